#!/usr/bin/python3
"""Draws the installer page's pictures into page/public/.

Every picture is drawn here from shapes so that the page carries no borrowed
artwork. Shapes are drawn at a multiple of the final size and averaged down,
which is what gives their edges antialiasing. Nothing depends on the
clock or on an unseeded random source, so a run gives the same bytes as the
previous one and the committed files only change when this script does.

Needs Pillow for the system Python (Debian package python3-pil).
"""

import math
import os
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter

PUBLIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "public")

BICUBIC = Image.Resampling.BICUBIC if hasattr(Image, "Resampling") else Image.BICUBIC
BILINEAR = Image.Resampling.BILINEAR if hasattr(Image, "Resampling") else Image.BILINEAR
BOX = Image.Resampling.BOX if hasattr(Image, "Resampling") else Image.BOX


def rgb(hexcolour):
    h = hexcolour.lstrip("#")
    return tuple(int(h[i:i + 2], 16) for i in (0, 2, 4))


def rgba(hexcolour, alpha=255):
    return rgb(hexcolour) + (alpha,)


class Linear:
    """Two-colour gradient; angle 0 runs top to bottom, 90 left to right."""

    def __init__(self, c0, c1, angle=0):
        self.c0, self.c1, self.angle = c0, c1, angle

    def render(self, size):
        w, h = size
        d = int(math.hypot(w, h)) + 4
        ramp = Image.linear_gradient("L").resize((d, d), BILINEAR)
        if self.angle:
            ramp = ramp.rotate(self.angle, resample=BICUBIC)
        left, top = (d - w) // 2, (d - h) // 2
        ramp = ramp.crop((left, top, left + w, top + h))
        return Image.composite(Image.new("RGBA", size, self.c1),
                               Image.new("RGBA", size, self.c0), ramp)


_RAMPS = {}


def radial_ramp(alpha, falloff, n=256):
    """An n x n alpha disc: `alpha` in the middle, zero from the inscribed circle out."""
    key = (alpha, falloff)
    if key not in _RAMPS:
        half = n / 2
        data = []
        for y in range(n):
            for x in range(n):
                d = math.hypot((x + 0.5 - half) / half, (y + 0.5 - half) / half)
                data.append(round(alpha * max(0.0, 1 - d) ** falloff))
        ramp = Image.new("L", (n, n))
        ramp.putdata(data)
        _RAMPS[key] = ramp
    return _RAMPS[key]


class Canvas:
    """An RGBA picture addressed in final pixels but stored `scale` times larger."""

    def __init__(self, w, h, scale):
        self.w, self.h, self.s = w, h, scale
        self.size = (w * scale, h * scale)
        self.im = Image.new("RGBA", self.size, (0, 0, 0, 0))

    def layer(self):
        return Canvas(self.w, self.h, self.s)

    def xy(self, *values):
        return [v * self.s for v in values]

    def mask(self):
        m = Image.new("L", self.size, 0)
        return m, ImageDraw.Draw(m)

    def fill_mask(self, mask, fill):
        """Composites `fill` (an RGBA colour or a Linear) through `mask`."""
        box = mask.getbbox()
        if box is None:
            return
        if isinstance(fill, Linear):
            patch = fill.render((box[2] - box[0], box[3] - box[1]))
        else:
            patch = Image.new("RGBA", (box[2] - box[0], box[3] - box[1]), fill)
        m = mask.crop(box)
        patch.putalpha(ImageChops.multiply(patch.getchannel("A"), m))
        self.im.alpha_composite(patch, dest=box[:2])

    # Shapes: each takes final-pixel coordinates.

    def rect(self, box, fill, radius=0):
        m, d = self.mask()
        b = self.xy(*box)
        if radius:
            d.rounded_rectangle(b, radius=radius * self.s, fill=255)
        else:
            d.rectangle(b, fill=255)
        self.fill_mask(m, fill)

    def ring_rect(self, box, colour, width, radius=0):
        m, d = self.mask()
        d.rounded_rectangle(self.xy(*box), radius=radius * self.s, outline=255,
                            width=round(width * self.s))
        self.fill_mask(m, colour)

    def circle(self, cx, cy, r, fill):
        m, d = self.mask()
        d.ellipse(self.xy(cx - r, cy - r, cx + r, cy + r), fill=255)
        self.fill_mask(m, fill)

    def ellipse(self, box, fill):
        m, d = self.mask()
        d.ellipse(self.xy(*box), fill=255)
        self.fill_mask(m, fill)

    def ring(self, cx, cy, r, colour, width, start=0, end=360):
        m, d = self.mask()
        box = self.xy(cx - r, cy - r, cx + r, cy + r)
        w = round(width * self.s)
        if end - start >= 360:
            d.ellipse(box, outline=255, width=w)
        else:
            d.arc(box, start, end, fill=255, width=w)
            # Round the ends of an open arc.
            for a in (start, end):
                ex = cx + (r - width / 2) * math.cos(math.radians(a))
                ey = cy + (r - width / 2) * math.sin(math.radians(a))
                d.ellipse(self.xy(ex - width / 2, ey - width / 2,
                                  ex + width / 2, ey + width / 2), fill=255)
        self.fill_mask(m, colour)

    def polygon(self, points, fill):
        m, d = self.mask()
        d.polygon([tuple(self.xy(x, y)) for x, y in points], fill=255)
        self.fill_mask(m, fill)

    def stroke(self, points, colour, width):
        """A polyline with round caps and joins."""
        m, d = self.mask()
        pts = [tuple(self.xy(x, y)) for x, y in points]
        w = width * self.s
        d.line(pts, fill=255, width=round(w), joint="curve")
        for x, y in pts:
            d.ellipse((x - w / 2, y - w / 2, x + w / 2, y + w / 2), fill=255)
        self.fill_mask(m, colour)

    def sparkle(self, cx, cy, r, colour, waist=0.26):
        pts = []
        for i in range(8):
            a = math.pi / 4 * i - math.pi / 2
            rr = r if i % 2 == 0 else r * waist
            pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
        self.polygon(pts, colour)

    def glow(self, cx, cy, rx, ry, colour, alpha, falloff=2.0):
        """A soft elliptical light that fades to nothing at its rim."""
        w, h = max(2, round(2 * rx * self.s)), max(2, round(2 * ry * self.s))
        ramp = radial_ramp(alpha, falloff).resize((w, h), BICUBIC)
        patch = Image.new("RGBA", (w, h), colour[:3] + (255,))
        patch.putalpha(ramp)
        whole = Image.new("RGBA", self.size, (0, 0, 0, 0))
        whole.paste(patch, (round((cx - rx) * self.s), round((cy - ry) * self.s)))
        self.im.alpha_composite(whole)

    # Groups: draw into a layer, then place it with these.

    def place(self, other, rotate=0, center=None, shadow=None, clip=None):
        im = other.im
        if clip is not None:
            im = im.copy()
            im.putalpha(ImageChops.multiply(im.getchannel("A"), clip))
        if rotate:
            c = tuple(self.xy(*center)) if center else None
            im = im.rotate(rotate, resample=BICUBIC, center=c)
        if shadow:
            dx, dy, blur, colour = shadow
            a = im.getchannel("A").point(lambda v: v * colour[3] // 255)
            sh = Image.new("RGBA", self.size, colour[:3] + (0,))
            sh.putalpha(a)
            sh = sh.filter(ImageFilter.GaussianBlur(blur * self.s))
            moved = Image.new("RGBA", self.size, (0, 0, 0, 0))
            moved.paste(sh, (round(dx * self.s), round(dy * self.s)))
            self.im.alpha_composite(moved)
        self.im.alpha_composite(im)

    def shape_mask(self, draw):
        """An L mask from a callable drawing on (ImageDraw, to_pixels)."""
        m, d = self.mask()
        draw(d, self.xy)
        return m

    def final(self, density=1):
        # A plain box average: Lanczos rings around every edge, which looks no
        # better at these sizes and costs a fifth more bytes in the PNG.
        return self.im.resize((self.w * density, self.h * density), BOX)


def bezier(p0, p1, p2, steps=24):
    out = []
    for i in range(steps + 1):
        t = i / steps
        u = 1 - t
        out.append((u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0],
                    u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1]))
    return out


def save_png(im, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    im.save(tmp, format="PNG", optimize=True)
    os.replace(tmp, path)


# --------------------------------------------------------------------------
# Slides: 1172 x 500, shown at half size behind a white caption that the page
# writes at x 80..560, y 200..400 of the picture. That corner stays dark and
# plain; each slide's motif lives on the right half.

SLIDE_W, SLIDE_H, SLIDE_SCALE = 1172, 500, 2

NAVY = "#052D62"
BLUE = "#0781FC"
SKY = "#309FFF"
DEEP = "#021B3F"
ACTIVE = "#0064D6"
LIGHT = "#82CDFF"
PALE = "#E1F1FF"
WHITE = "#FFFFFF"

# The motif's centre; everything on the right half is placed around it.
MX, MY = 880, 245


_BACKDROP = []


def backdrop():
    """The slides' shared background, worked out per pixel in floating point.

    Its colour is rounded once, at the end. Layering soft lights as 8-bit
    images rounds at every step and scatters off-by-one noise over the whole
    slide, which PNG stores at great cost; rounded once, a smooth field only
    changes where it crosses a level, and those contours compress well. The
    base runs left to right so that its rows repeat; the one big light behind
    the motif is what costs bytes.
    """
    if _BACKDROP:
        return _BACKDROP[0]
    w, h = SLIDE_W, SLIDE_H
    left, right, light = rgb(DEEP), rgb("#0A4FA6"), rgb(BLUE)
    gx, gy, grx, gry, galpha, gfall = MX, MY, 470.0, 360.0, 120 / 255, 1.6
    # The band leans right as it rises; `across` is the distance over it.
    lean_c, lean_s = math.cos(math.radians(24)), math.sin(math.radians(24))
    band_peak, band_half = 14 / 255, 150
    ring_r, ring_alpha = 262, 13 / 255
    data = []
    for y in range(h):
        py = y + 0.5
        for x in range(w):
            px = x + 0.5
            t = px / w
            r = left[0] + (right[0] - left[0]) * t
            g = left[1] + (right[1] - left[1]) * t
            b = left[2] + (right[2] - left[2]) * t
            d = math.hypot((px - gx) / grx, (py - gy) / gry)
            if d < 1:
                a = galpha * (1 - d) ** gfall
                r += (light[0] - r) * a
                g += (light[1] - g) * a
                b += (light[2] - b) * a
            across = (px - 660) * lean_c + (py - 250) * lean_s
            if -band_half < across < band_half:
                a = band_peak * (1 - (across / band_half) ** 2) ** 2
                r += (255 - r) * a
                g += (255 - g) * a
                b += (255 - b) * a
            # One hairline circle around the motif, its edge covered by area.
            edge = abs(math.hypot(px - MX, py - MY) - ring_r)
            if edge < 1.5:
                a = ring_alpha * min(1.0, 1.5 - edge)
                r += (255 - r) * a
                g += (255 - g) * a
                b += (255 - b) * a
            data.append((int(r + 0.5), int(g + 0.5), int(b + 0.5), 255))
    im = Image.new("RGBA", (w, h))
    im.putdata(data)
    _BACKDROP.append(im)
    return im


def slide_canvas(seed):
    """A transparent canvas for one slide's motif, with the corner dots on it."""
    c = Canvas(SLIDE_W, SLIDE_H, SLIDE_SCALE)
    rnd = random.Random(seed)
    for row in range(5):
        for col in range(7):
            x, y = 1150 - col * 22, 26 + row * 22
            a = max(0, 70 - 9 * col - 11 * row)
            if a > 8 and rnd.random() > 0.12:
                c.circle(x, y, 2.2, rgba(LIGHT, a))
    return c


def glass(c, box, radius, alpha=30, edge=70, width=1.5):
    c.rect(box, Linear(rgba(WHITE, alpha + 12), rgba(WHITE, max(0, alpha - 14)), 20),
           radius)
    c.ring_rect(box, rgba(WHITE, edge), width, radius)


def poster(c, box, g0, g1, dim=0):
    """A film's poster: sky, sun, hills and a title block."""
    x0, y0, x1, y1 = box
    w, h = x1 - x0, y1 - y0
    p = c.layer()
    p.rect(box, Linear(rgba(g0), rgba(g1)), 14)
    p.circle(x1 - w * 0.26, y0 + h * 0.22, w * 0.13, rgba(PALE, 200))
    foot = y1 - h * 0.21
    p.polygon([(x0, foot), (x0 + w * 0.38, y0 + h * 0.47), (x0 + w * 0.72, foot)], rgba(NAVY, 170))
    p.polygon([(x0 + w * 0.38, foot), (x0 + w * 0.74, y0 + h * 0.58), (x1, y0 + h * 0.66),
               (x1, foot)], rgba(DEEP, 150))
    p.rect((x0, foot, x1, y1), rgba(DEEP, 150))
    p.rect((x0 + w * 0.1, foot + h * 0.064, x0 + w * 0.64, foot + h * 0.1), rgba(WHITE, 210),
           h * 0.018)
    p.rect((x0 + w * 0.1, foot + h * 0.127, x0 + w * 0.44, foot + h * 0.154), rgba(WHITE, 120),
           h * 0.014)
    if dim:
        p.rect(box, rgba(DEEP, dim))
    p.ring_rect(box, rgba(WHITE, 90), 2, 14)
    clipm = p.shape_mask(lambda d, s: d.rounded_rectangle(s(*box), radius=14 * c.s, fill=255))
    c.place(p, shadow=(0, 12, 16, rgba(DEEP, 170)), clip=clipm)


def slide_films():
    # Everything here stays square to the pixel grid: a turned raster costs
    # several times the bytes of the same shapes drawn upright.
    c = slide_canvas(0)

    # Film strip running out of the picture behind the posters.
    top, bottom = 288, 392
    c.rect((604, top + 6, 1200, bottom + 6), rgba(DEEP, 110), 10)
    c.rect((604, top, 1200, bottom), rgba("#03214D"), 10)
    for i in range(24):
        x = 616 + i * 24
        c.rect((x, top + 9, x + 12, top + 20), rgba(PALE, 120), 2.5)
        c.rect((x, bottom - 20, x + 12, bottom - 9), rgba(PALE, 120), 2.5)
    fy0, fy1 = top + 30, bottom - 30
    for i, shade in enumerate((SKY, BLUE, ACTIVE, SKY, BLUE, ACTIVE)):
        x = 626 + i * 100
        c.rect((x, fy0, x + 88, fy1), Linear(rgba(shade), rgba(NAVY)), 5)
        c.circle(x + 66, fy0 + 13, 6, rgba(PALE, 160))
        c.polygon([(x + 4, fy1), (x + 34, fy0 + 14), (x + 62, fy1)], rgba(NAVY, 200))
        c.polygon([(x + 40, fy1), (x + 62, fy0 + 24), (x + 86, fy1)], rgba(DEEP, 170))

    # Three posters, the side ones set back: films and a series' episodes.
    poster(c, (MX - 196, 92, MX - 64, 278), SKY, ACTIVE, 70)
    poster(c, (MX + 64, 92, MX + 196, 278), LIGHT, BLUE, 70)
    poster(c, (MX - 82, 58, MX + 82, 304), BLUE, NAVY)

    # Play button in front.
    px, py = MX + 84, 272
    c.glow(px, py, 90, 90, rgb(SKY), 110)
    c.circle(px, py + 6, 44, rgba(DEEP, 90))
    c.circle(px, py, 44, Linear(rgba(WHITE), rgba(PALE)))
    c.polygon([(px - 13, py - 21), (px - 13, py + 21), (px + 23, py)],
              Linear(rgba(SKY), rgba(ACTIVE)))

    c.sparkle(MX - 214, 70, 12, rgba(WHITE, 200))
    c.sparkle(MX + 232, 60, 8, rgba(LIGHT, 220))
    c.circle(MX - 236, 118, 3, rgba(LIGHT, 200))
    return c


def slide_hd():
    c = slide_canvas(1)
    sx0, sy0, sx1, sy1 = MX - 200, 78, MX + 200, 318

    # Stand.
    c.polygon([(MX - 34, sy1), (MX + 34, sy1), (MX + 48, sy1 + 62), (MX - 48, sy1 + 62)],
              Linear(rgba("#0B3E80"), rgba(NAVY)))
    c.rect((MX - 110, sy1 + 58, MX + 110, sy1 + 72), Linear(rgba(LIGHT, 200), rgba(BLUE, 200)), 7)

    # Bezel and screen.
    mon = c.layer()
    mon.rect((sx0, sy0, sx1, sy1), Linear(rgba("#0E3C78"), rgba(DEEP)), 18)
    mon.ring_rect((sx0, sy0, sx1, sy1), rgba(WHITE, 80), 2, 18)
    c.place(mon, shadow=(0, 16, 20, rgba(DEEP, 190)))

    ix0, iy0, ix1, iy1 = sx0 + 14, sy0 + 14, sx1 - 14, sy1 - 14
    scene = c.layer()
    scene.rect((ix0, iy0, ix1, iy1), Linear(rgba(SKY), rgba(ACTIVE)))
    scene.glow(ix1 - 90, iy0 + 60, 120, 110, rgb(PALE), 130)
    scene.circle(ix1 - 90, iy0 + 60, 30, rgba(PALE, 235))
    scene.polygon([(ix0 - 10, iy1), (ix0 + 110, iy0 + 96), (ix0 + 180, iy0 + 150),
                   (ix0 + 250, iy0 + 90), (ix1 + 10, iy1)], Linear(rgba("#0B56B8"), rgba(NAVY)))
    scene.polygon([(ix0 + 110, iy0 + 96), (ix0 + 130, iy0 + 114), (ix0 + 104, iy0 + 122),
                   (ix0 + 88, iy0 + 116)], rgba(PALE, 200))
    scene.polygon([(ix0 + 250, iy0 + 90), (ix0 + 272, iy0 + 112), (ix0 + 246, iy0 + 118),
                   (ix0 + 230, iy0 + 110)], rgba(PALE, 200))
    scene.polygon([(ix0 - 10, iy1), (ix0 + 70, iy1 - 60), (ix0 + 170, iy1 - 30),
                   (ix1 - 40, iy1 - 74), (ix1 + 10, iy1)], rgba(DEEP, 220))
    # Playback bar along the bottom of the picture.
    scene.rect((ix0 + 20, iy1 - 22, ix1 - 20, iy1 - 16), rgba(WHITE, 70), 3)
    scene.rect((ix0 + 20, iy1 - 22, ix0 + 210, iy1 - 16), rgba(SKY), 3)
    scene.circle(ix0 + 210, iy1 - 19, 7, rgba(WHITE))
    clipm = scene.shape_mask(lambda d, s: d.rounded_rectangle(s(ix0, iy0, ix1, iy1), radius=8 * 2,
                                                              fill=255))
    c.place(scene, clip=clipm)

    # Focus brackets: the picture is sharp.
    g, arm = 14, 30
    for (x, y, hx, vy) in ((sx0 - g, sy0 - g, 1, 1), (sx1 + g, sy0 - g, -1, 1),
                           (sx0 - g, sy1 + g, 1, -1), (sx1 + g, sy1 + g, -1, -1)):
        c.stroke([(x + hx * arm, y), (x, y), (x, y + vy * arm)], rgba(LIGHT, 170), 3)

    # Pixels growing finer towards the screen.
    for i, (size, a) in enumerate(((22, 60), (16, 90), (11, 130), (7, 170))):
        x = sx0 - 96 + i * 24
        c.rect((x, 250 - size / 2, x + size, 250 + size / 2), rgba(LIGHT, a), 2)

    # "HD" badge, lettering built from bars and a half ellipse.
    bx0, by0, bx1, by1 = sx1 - 80, sy0 - 38, sx1 + 52, sy0 + 42
    badge = c.layer()
    badge.rect((bx0, by0, bx1, by1), Linear(rgba(WHITE), rgba(PALE)), 16)
    c.place(badge, shadow=(0, 8, 10, rgba(DEEP, 170)))
    t, ly0, ly1 = 11, by0 + 18, by1 - 18
    hx = bx0 + 22
    letters = c.shape_mask(lambda d, s: (
        d.rectangle(s(hx, ly0, hx + t, ly1), fill=255),
        d.rectangle(s(hx + 30, ly0, hx + 30 + t, ly1), fill=255),
        d.rectangle(s(hx, (ly0 + ly1) / 2 - t / 2, hx + 30 + t, (ly0 + ly1) / 2 + t / 2), fill=255),
    ))
    dx0, dx1, r = hx + 52, bx1 - 20, 20
    ld = ImageDraw.Draw(letters)
    s = c.xy
    ld.rectangle(s(dx0, ly0, dx1 - r, ly1), fill=255)
    ld.pieslice(s(dx1 - 2 * r, ly0, dx1, ly1), -90, 90, fill=255)
    ld.rectangle(s(dx0 + t, ly0 + t, dx1 - r, ly1 - t), fill=0)
    ld.pieslice(s(dx1 - 2 * r + t, ly0 + t, dx1 - t, ly1 - t), -90, 90, fill=0)
    c.fill_mask(letters, Linear(rgba(SKY), rgba(ACTIVE)))

    c.sparkle(bx1 + 14, by1 + 36, 10, rgba(WHITE, 220))
    c.sparkle(sx0 + 8, sy0 - 30, 7, rgba(LIGHT, 200))
    return c


def slide_tracks():
    c = slide_canvas(2)
    fx0, fy0, fx1, fy1 = MX - 226, 86, MX + 144, 330

    frame = c.layer()
    frame.rect((fx0, fy0, fx1, fy1), Linear(rgba("#0C4A97", 235), rgba(DEEP, 235)), 20)
    frame.ring_rect((fx0, fy0, fx1, fy1), rgba(WHITE, 80), 2, 20)
    c.place(frame, shadow=(0, 16, 20, rgba(DEEP, 190)))

    # Waveform: bar heights from a few summed sines, the same every run.
    n, gap = 29, 11.5
    wx = (fx0 + fx1) / 2 - (n - 1) * gap / 2
    mid = 178
    for i in range(n):
        t = i / (n - 1)
        env = math.sin(math.pi * t) ** 0.7
        h = 8 + 62 * env * abs(0.55 * math.sin(i * 0.9) + 0.35 * math.sin(i * 2.3 + 1) + 0.25)
        x = wx + i * gap
        colour = Linear(rgba(WHITE), rgba(SKY))
        c.rect((x - 3, mid - h / 2, x + 3, mid + h / 2), colour, 3)

    # Subtitle lines on their usual dark band.
    c.rect((fx0 + 70, fy1 - 86, fx1 - 70, fy1 - 26), rgba(DEEP, 170), 10)
    c.rect((fx0 + 90, fy1 - 74, fx1 - 90, fy1 - 62), rgba(WHITE, 235), 6)
    c.rect((fx0 + 130, fy1 - 50, fx1 - 130, fy1 - 38), rgba(WHITE, 170), 6)

    # Speech bubble: a second language.
    bb = c.layer()
    qx0, qy0, qx1, qy1 = fx1 - 64, fy0 - 52, fx1 + 78, fy0 + 32
    bb.rect((qx0, qy0, qx1, qy1), Linear(rgba(SKY), rgba(BLUE)), 18)
    bb.polygon([(qx0 + 26, qy1 - 4), (qx0 + 58, qy1 - 4), (qx0 + 18, qy1 + 24)], rgba(BLUE))
    bb.rect((qx0 + 22, qy0 + 22, qx1 - 22, qy0 + 32), rgba(WHITE, 240), 5)
    bb.rect((qx0 + 22, qy0 + 44, qx1 - 52, qy0 + 54), rgba(WHITE, 170), 5)
    c.place(bb, shadow=(0, 10, 12, rgba(DEEP, 170)))

    # Audio tracks: a speaker badge and three track pills, one chosen.
    sx, sy = fx0 - 6, fy1 - 6
    c.circle(sx, sy + 6, 40, rgba(DEEP, 110))
    c.circle(sx, sy, 40, Linear(rgba(WHITE), rgba(PALE)))
    c.polygon([(sx - 20, sy - 9), (sx - 10, sy - 9), (sx + 4, sy - 22), (sx + 4, sy + 22),
               (sx - 10, sy + 9), (sx - 20, sy + 9)], rgba(BLUE))
    c.ring(sx + 4, sy, 12, rgba(BLUE), 4.5, -50, 50)
    c.ring(sx + 4, sy, 22, rgba(SKY), 4.5, -50, 50)

    for i, chosen in enumerate((False, True, False)):
        y = 128 + i * 40
        x0, x1 = fx1 + 24, fx1 + 116
        if chosen:
            c.rect((x0, y, x1, y + 28), Linear(rgba(WHITE), rgba(PALE)), 14)
            c.circle(x0 + 14, y + 14, 7, rgba(BLUE))
            c.rect((x0 + 28, y + 10, x1 - 14, y + 18), rgba(BLUE, 200), 4)
        else:
            glass(c, (x0, y, x1, y + 28), 14, 26, 60)
            c.ring(x0 + 14, y + 14, 7, rgba(WHITE, 140), 2)
            c.rect((x0 + 28, y + 10, x1 - 22, y + 18), rgba(WHITE, 120), 4)

    c.sparkle(fx0 + 30, fy0 - 30, 9, rgba(WHITE, 210))
    c.circle(fx1 + 60, fy1 + 40, 3, rgba(LIGHT, 200))
    return c


def shield_points(cx, top, w, h):
    l, r = cx - w / 2, cx + w / 2
    shoulder = top + h * 0.12
    waist = top + h * 0.5
    pts = bezier((l, shoulder), (cx - w * 0.2, shoulder), (cx, top), 12)
    pts += bezier((cx, top), (cx + w * 0.2, shoulder), (r, shoulder), 12)[1:]
    pts += [(r, waist)]
    pts += bezier((r, waist), (r, top + h * 0.84), (cx, top + h), 20)[1:]
    pts += bezier((cx, top + h), (l, top + h * 0.84), (l, waist), 20)[1:]
    return pts


def slide_fast():
    c = slide_canvas(3)
    cx, cy = MX + 40, 240

    # Progress ring around the shield: the transfer is nearly done.
    c.ring(cx, cy, 168, rgba(WHITE, 22), 10)
    c.ring(cx, cy, 168, Linear(rgba(LIGHT), rgba(SKY), 90), 10, -90, 215)
    a = math.radians(215)
    c.circle(cx + 163 * math.cos(a), cy + 163 * math.sin(a), 11, rgba(WHITE))

    # Speed lines trailing off to the left.
    lines = [(-52, 150, 6), (-22, 220, 8), (10, 190, 7), (42, 240, 8), (74, 130, 6)]
    for dy, length, width in lines:
        y = cy + dy
        x1 = cx - 118
        c.rect((x1 - length, y - width / 2, x1, y + width / 2),
               Linear(rgba(WHITE, 0), rgba(WHITE, 200), 90), width / 2)

    sh = c.layer()
    sw, shh = 200, 236
    outer = shield_points(cx, cy - shh / 2, sw, shh)
    inner = shield_points(cx, cy - shh / 2 + 16, sw - 34, shh - 34)
    sh.polygon(outer, Linear(rgba(SKY), rgba(ACTIVE)))
    sh.polygon(inner, Linear(rgba(BLUE), rgba("#0050B0")))
    sh.glow(cx - 30, cy - 60, 80, 60, rgb(WHITE), 40)
    c.place(sh, shadow=(0, 16, 18, rgba(DEEP, 190)))
    c.stroke([(cx - 46, cy + 2), (cx - 12, cy + 36), (cx + 52, cy - 34)], rgba(WHITE), 22)

    c.sparkle(cx + 128, cy - 128, 12, rgba(WHITE, 220))
    c.sparkle(cx + 176, cy + 96, 7, rgba(LIGHT, 210))
    c.circle(cx - 150, cy - 140, 3, rgba(LIGHT, 200))
    return c


def write_slides():
    for i, make in enumerate((slide_films, slide_hd, slide_tracks, slide_fast)):
        im = backdrop().copy()
        im.alpha_composite(make().final())
        save_png(im.convert("RGB"), os.path.join(PUBLIC, "swiper", "slide%02d.png" % i))


# --------------------------------------------------------------------------
# Result pictures: 180 x 120, transparent, shown on the theme's header colour.

THEMES = {
    # default, hover, active, tint, dark
    "blue": ("#0781FC", "#309FFF", "#0064D6", "#E1F1FF", "#052D62"),
    "green": ("#0BC86C", "#2CD47D", "#00A158", "#CFE7DB", "#1F382B"),
    "orange": ("#FD8200", "#FF9F29", "#D66800", "#FFEFDE", "#3D3024"),
    "cyan": ("#20CDB9", "#28D1BE", "#18AB9F", "#B8F9F1", "#1F382B"),
}

WARM_TOP, WARM, WARM_DEEP = "#FF8A5C", "#F2553D", "#D93A2B"

RESULT_W, RESULT_H, RESULT_SCALE = 180, 120, 4


def result_common(c, tint, glow_colour):
    cx, cy = 90, 60
    c.circle(cx, cy, 50, rgba(tint, 150))
    c.ring(cx, cy, 50, rgba(tint), 1.5)
    # Soft coloured shadow under the main disc.
    sh = c.layer()
    sh.circle(cx, cy + 6, 34, rgba(glow_colour, 120))
    c.im.alpha_composite(sh.im.filter(ImageFilter.GaussianBlur(6 * c.s)))
    return cx, cy


def succeed_picture(theme):
    default, hover, active, tint, dark = THEMES[theme]
    c = Canvas(RESULT_W, RESULT_H, RESULT_SCALE)
    cx, cy = result_common(c, tint, default)
    c.circle(cx, cy, 34, Linear(rgba(hover), rgba(active)))
    c.ring(cx, cy, 34, rgba(WHITE, 70), 1.5)
    c.ellipse((cx - 22, cy - 28, cx + 10, cy - 14), rgba(WHITE, 40))
    c.stroke([(cx - 15, cy + 1), (cx - 4, cy + 12), (cx + 16, cy - 10)], rgba(WHITE), 7)

    c.sparkle(140, 24, 9, rgba(hover))
    c.sparkle(155, 44, 4.5, rgba(default, 200))
    c.sparkle(34, 90, 6, rgba(hover, 220))
    c.ring(36, 30, 5, rgba(default, 200), 2)
    c.circle(146, 92, 4, rgba(default, 180))
    c.circle(24, 58, 2.5, rgba(hover, 200))
    c.circle(160, 70, 2.5, rgba(dark, 90))
    conf = c.layer()
    conf.rect((48, 14, 60, 19), rgba(default, 190), 2.5)
    c.place(conf, rotate=-30, center=(54, 16))
    conf = c.layer()
    conf.rect((124, 100, 136, 105), rgba(hover, 200), 2.5)
    c.place(conf, rotate=25, center=(130, 102))
    return c


def error_picture(theme):
    default, hover, active, tint, dark = THEMES[theme]
    c = Canvas(RESULT_W, RESULT_H, RESULT_SCALE)
    cx, cy = result_common(c, tint, WARM)
    c.circle(cx, cy, 34, Linear(rgba(WARM_TOP), rgba(WARM_DEEP)))
    c.ring(cx, cy, 34, rgba(WHITE, 70), 1.5)
    c.ellipse((cx - 22, cy - 28, cx + 10, cy - 14), rgba(WHITE, 40))
    c.rect((cx - 4, cy - 20, cx + 4, cy + 6), rgba(WHITE), 4)
    c.circle(cx, cy + 16, 4.5, rgba(WHITE))

    # Small crosses in the warm colour, dots in the theme's own.
    for x, y, r, a in ((142, 26, 5, 220), (32, 88, 3.5, 190)):
        c.stroke([(x - r, y - r), (x + r, y + r)], rgba(WARM, a), 2.6)
        c.stroke([(x - r, y + r), (x + r, y - r)], rgba(WARM, a), 2.6)
    c.ring(36, 30, 5, rgba(default, 200), 2)
    c.circle(150, 88, 4, rgba(default, 170))
    c.circle(158, 54, 2.5, rgba(hover, 200))
    c.circle(24, 58, 2.5, rgba(WARM_TOP, 200))
    c.circle(130, 104, 2.5, rgba(dark, 90))
    return c


def write_results():
    # The result pictures also come at twice their size, for screens of two device pixels per
    # point (every Mac since 2016), which the page offers through srcset.
    for theme in THEMES:
        for name, draw in (("succeed", succeed_picture), ("error", error_picture)):
            picture = draw(theme)
            save_png(picture.final(), os.path.join(PUBLIC, theme, name + ".png"))
            save_png(picture.final(2), os.path.join(PUBLIC, theme, name + "@2x.png"))


def main():
    write_slides()
    write_results()
    return 0


if __name__ == "__main__":
    sys.exit(main())
