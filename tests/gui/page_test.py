"""The installer page in the real window: the whole install against a loopback feed slowed enough
to see each view, the failure and its Retry, the close dialog, tracking, and another language.

Run under xvfb-run with OI_INSTALLER set to the product's installer (it embeds the page)."""

import os
import shutil
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import axe  # noqa: E402
import harness  # noqa: E402
from harness import Installer, LoopbackServer, Screen, settled_screenshot  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

BINARY = os.environ["OI_INSTALLER"]
ARTIFACTS = Path(os.environ.get("OI_GUI_ARTIFACTS", tempfile.gettempdir()))
READY = "return !!document.querySelector('#app header')"
SEVEN_ZIP = "/usr/bin/7zz"

# The blue theme.
BUTTON = (0x07, 0x81, 0xFC)
BAR = (0x07, 0x81, 0xFC)
TRACK = (0xE1, 0xF1, 0xFF)
RESULT_BACKGROUND = (0xF5, 0xFA, 0xFF)
SLIDE_CAPTION_AREA = (40, 140)


def view(installer):
    return installer.script(
        "const app = document.querySelector('#app');"
        "if (app.querySelector('.carousel')) return app.querySelector('.getting') ? 'getInfo' :"
        "  (app.querySelector('.speed') ? 'download' : 'install');"
        "if (app.querySelector('.retry')) return 'error';"
        "if (app.querySelector('.ok')) return 'success';"
        "return 'unknown';"
    )


def hold_quit(installer):
    """Holds the page's quit_app until window.releaseQuit() and notes when the outcome arrived,
    when the success view appeared and when the page asked to quit, so a slow test machine can
    still look at the success view, which the page leaves after 300 ms."""
    installer.script(
        "const channel = window.webkit.messageHandlers.oi;"
        "const post = channel.postMessage.bind(channel);"
        "new MutationObserver(() => {"
        "  if (!window.successShownAt && document.querySelector('.ok')) window.successShownAt = performance.now();"
        "}).observe(document.querySelector('#app'), {childList: true, subtree: true});"
        # When the outcome reached the page: its 300 ms count from there, and drawing the view can
        # itself take tens of milliseconds on a loaded machine.
        "const listeners = window.__oiBridge.listeners;"
        "if (!listeners.has('install_finished')) listeners.set('install_finished', new Set());"
        "listeners.get('install_finished').add(() => { window.finishedAt ??= performance.now(); });"
        "channel.postMessage = (message) => {"
        "  if (message.kind !== 'invoke' || message.command !== 'quit_app') return post(message);"
        "  window.quitAskedAt = performance.now();"
        "  return new Promise((resolve, reject) => { window.releaseQuit = () => post(message).then(resolve, reject); });"
        "};"
    )


def focused(installer):
    """The class that tells the focused element apart, or its tag when it has none of them."""
    return installer.script(
        "const e = document.activeElement;"
        "for (const name of ['retry', 'close', 'quit', 'continue', 'ok']) if (e.classList.contains(name)) return name;"
        "return e.tagName.toLowerCase();"
    )


def rect(installer, selector):
    return installer.script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)]",
        selector,
    )


def ring_around(image, box):
    """Whether a dark ring runs round `box` (left, top, right, bottom) a few pixels off its edge:
    the middle of every side has a dark pixel 2 to 4 pixels out, where only the page's light
    backgrounds are otherwise."""
    left, top, right, bottom = box
    middle_x, middle_y = (left + right) // 2, (top + bottom) // 2
    sides = [
        [(left - d, middle_y) for d in (2, 3, 4)],
        [(right - 1 + d, middle_y) for d in (2, 3, 4)],
        [(middle_x, top - d) for d in (2, 3, 4)],
        [(middle_x, bottom - 1 + d) for d in (2, 3, 4)],
    ]
    return all(any(max(image.pixel(x, y)) < 80 for x, y in side) for side in sides)


def record_slide_changes(installer):
    """Notes the page's own clock at every slide change from now on, in window.slideChanges."""
    installer.script(
        "window.slideChanges = [];"
        # Swiper also reports a change when a resize re-indexes its looped slides; only another
        # slide on show counts.
        "const swiper = document.querySelector('.carousel').swiper;"
        "let shown = swiper.realIndex;"
        "swiper.on('slideChange', (s) => {"
        "  if (s.realIndex === shown) return;"
        "  shown = s.realIndex;"
        "  window.slideChanges.push(performance.now());"
        "});"
        "window.recordingSince = performance.now();"
    )


def button_width(image, row=318, colour=BUTTON):
    """The width of the primary button on `row`: from its first to its last pixel of its colour."""
    xs = [x for x in range(image.width) if all(abs(a - b) <= 6 for a, b in zip(image.pixel(x, row), colour))]
    return xs[-1] - xs[0] + 1 if xs else 0


def release_quit(installer):
    """Lets the held quit_app go on, after the script has answered: the window closes while a
    script that quits at once would still wait on it."""
    installer.script("setTimeout(() => window.releaseQuit(), 50)")


class Page(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()
        self.tracking = LoopbackServer()
        self.tracking.serve("/track", "<title>tracked</title>", "text/html")
        self.feed_url = harness.make_feed(self.server, Path(tempfile.mkdtemp(prefix="oi-feed-")), core_padding=700_000)
        self.screen = Screen()

    def tearDown(self):
        self.screen.close()
        self.server.close()
        self.tracking.close()

    def start(self, env=None, slow_extraction=1.5):
        environment = {"FEED_URL": self.feed_url, "TRACE_URL": self.tracking.base + "/track"}
        environment.update(env or {})
        # The archive tool takes a moment, so the install view stays on screen long enough.
        seven_zip = f'#!/bin/sh\nsleep {slow_extraction}\nexec {SEVEN_ZIP} "$@"\n'
        return Installer(BINARY, env=environment, seven_zip=seven_zip, ready=READY)

    def shoot(self, installer, name, settle_ms=150):
        # Two frames, so what the DOM says is also what has been painted.
        installer.driver.execute_async_script(
            "const [ms, done] = arguments;"
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, ms)));",
            settle_ms,
        )
        image, png = settled_screenshot(installer)
        (ARTIFACTS / f"page_{name}.png").write_bytes(png)
        return image

    def states(self):
        """The states the tracking page was visited with, in order."""
        return [p.split("state=")[1].split("&")[0] for p in self.tracking.seen() if p.startswith("/track?")]

    def assertColour(self, actual, expected, tolerance=6):
        self.assertTrue(all(abs(a - e) <= tolerance for a, e in zip(actual, expected)), f"{actual} is not {expected}")

    def wait_view(self, installer, name, timeout=20):
        self.assertTrue(harness.wait_until(lambda: view(installer) == name, timeout=timeout, step=0.05), f"no {name} view, last {view(installer)}")

    def test_the_whole_install_view_by_view(self):
        # Long enough for a busy machine to show and read the first view before the feed arrives.
        self.server.delays["/latest-mac.yml"] = 4
        # Slow enough for the download view to stay while a loaded machine reads and shoots it.
        self.server.rates["/core.zip"] = 120_000
        installer = self.start()
        try:
            hold_quit(installer)
            self.wait_view(installer, "getInfo", timeout=5)
            # The page asks for its size at mount; on a busy machine the first view can be on
            # screen a moment before the resize lands.
            size = "return [window.innerWidth, window.innerHeight]"
            self.assertTrue(harness.wait_until(lambda: installer.script(size) == [588, 388], timeout=10))
            image = self.shoot(installer, "getinfo")
            self.assertEqual((image.width, image.height), (588, 388))
            text = installer.script("return document.querySelector('#app').innerText")
            self.assertIn("Retrieving installation info, please be patient...", text)
            self.assertIn("Download films and series from your streaming service", text)

            self.wait_view(installer, "download")
            time.sleep(1.2)
            image = self.shoot(installer, "download")
            bar = installer.script(
                "const r = document.querySelector('.track').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]"
            )
            self.assertEqual([bar[0], bar[2], bar[3]], [17, 554, 8])
            self.assertColour(image.pixel(20, int(bar[1]) + 4), BAR)
            self.assertColour(image.pixel(566, int(bar[1]) + 4), TRACK)
            status = installer.script("return [document.querySelector('.info').innerText, document.querySelector('.speed').innerText]")
            self.assertEqual(status[0], "Downloading...")
            self.assertRegex(status[1], r"^\d+\.\d\d (KB|MB)/s$")
            # What assistive technology reads: the status text a live region laid out as a block
            # (where the row's look is the same: text on the left, speed on the right), the bar
            # named by its phase with whole percents, one slide at a time.
            reading = installer.script(
                "const info = document.querySelector('.info'), speed = document.querySelector('.speed');"
                "const bar = document.querySelector('[role=progressbar]');"
                "return [info.getAttribute('role'), getComputedStyle(info).display, getComputedStyle(info.parentElement).display,"
                "  Math.round(info.getBoundingClientRect().left), Math.round(speed.getBoundingClientRect().right),"
                "  Math.round(info.getBoundingClientRect().top) === Math.round(speed.getBoundingClientRect().top),"
                "  bar.getAttribute('aria-label'), bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuetext'),"
                "  document.querySelectorAll('.swiper-slide:not([aria-hidden=true])').length]"
            )
            self.assertEqual(reading[:6], ["status", "block", "block", 17, 571, True])
            self.assertEqual(reading[6], "Downloading")
            self.assertRegex(reading[7], r"^\d+$")
            self.assertEqual(reading[8], reading[7] + " %")
            self.assertEqual(reading[9], 1)

            self.wait_view(installer, "install")
            image = self.shoot(installer, "install")
            self.assertEqual(
                installer.script("return document.querySelector('.info').innerText"),
                "Installing core, please be patient...",
            )
            self.assertFalse(installer.script("return !!document.querySelector('.speed')"))

            self.wait_view(installer, "success", timeout=30)
            image = self.shoot(installer, "success")
            self.assertEqual(
                installer.script("return document.querySelector('[role=status]').textContent.trim()"),
                f"Installation complete {harness.PRODUCT} is opening.",
            )
            self.assertColour(image.pixel(20, 20), RESULT_BACKGROUND)
            self.assertGreaterEqual(button_width(image), 163)
            # The page asked to quit 300 ms after the success arrived; the quit was held for the
            # picture above and goes on now: the window closes and the process ends 1.5 s later.
            # On a busy machine the picture can be taken before the page's 300 ms are up.
            self.assertTrue(harness.wait_until(lambda: installer.script("return !!window.quitAskedAt"), timeout=20))
            # The page's 300 ms by its own clock; a loaded machine runs a timer late, never early,
            # so only the lower bound is exact and the upper one catches a timer that never fires
            # on its own. The view was on screen before the page asked.
            asked = installer.script("return [window.quitAskedAt - window.finishedAt, window.quitAskedAt > window.successShownAt]")
            self.assertGreaterEqual(asked[0], 299)
            self.assertLess(asked[0], 5000)
            self.assertTrue(asked[1])
            released = time.time()
            release_quit(installer)
            status, when = harness.wait_until(installer.exit_status, timeout=20)
            self.assertEqual(status, 0)
            self.assertGreater(when - released, 1.3)
            # The tracking window loads each visit on its own; on a busy machine the last one can lag.
            harness.wait_until(lambda: self.states() == ["Parsing", "Downloading", "Installing", "success"], timeout=5)
            self.assertEqual(self.states(), ["Parsing", "Downloading", "Installing", "success"])
            self.assertIn("[INFO][online_installer] frontend init", installer.log_text())
        finally:
            installer.close()

    def test_a_failure_then_retry_succeeds(self):
        self.server.failures["/latest-mac.yml"] = [500, 500, 500, 500, 500, 500]
        # A tracking page still loading is superseded by the next one: the failure takes a moment,
        # as it would over a network, so the Parsing visit completes first.
        self.server.delays["/latest-mac.yml"] = 0.5
        installer = self.start(env={"INSTALLER_CONFIG_URL": harness.refused_url()}, slow_extraction=1.0)
        try:
            self.wait_view(installer, "error", timeout=30)
            image = self.shoot(installer, "error")
            self.assertColour(image.pixel(20, 20), RESULT_BACKGROUND)
            message = installer.script("return document.querySelector('.message').innerText")
            self.assertTrue(message)
            # Said in words to assistive technology, drawn nowhere; the message can be selected.
            self.assertEqual(
                installer.script(
                    "const alert = document.querySelector('[role=alert]');"
                    "return [alert.textContent, alert.getBoundingClientRect().width,"
                    "  getComputedStyle(document.querySelector('.message')).webkitUserSelect]"
                ),
                ["Installation failed", 1, "text"],
            )
            retry = installer.script("const r = document.querySelector('.retry').getBoundingClientRect(); return [r.width, r.left + r.width / 2, r.top + r.height / 2]")
            self.assertGreaterEqual(retry[0], 100)
            self.assertColour(image.pixel(int(retry[1]) - 40, int(retry[2])), BUTTON)
            # The failure gives Retry the keyboard without a ring: the view looks as it did.
            self.assertEqual(focused(installer), "retry")
            self.assertFalse(ring_around(image, rect(installer, ".retry")))
            # The tracking window loads each visit on its own; on a busy machine the last one can lag.
            harness.wait_until(lambda: self.states() == ["Parsing", "error"], timeout=5)
            self.assertEqual(self.states(), ["Parsing", "error"])

            self.server.failures["/latest-mac.yml"] = []
            # Held, or a loaded machine can leave the success view before it is seen.
            hold_quit(installer)
            installer.driver.find_element("css selector", ".retry").click()
            self.wait_view(installer, "success", timeout=30)
            self.assertTrue(harness.wait_until(lambda: installer.script("return !!window.quitAskedAt"), timeout=20))
            release_quit(installer)
            status, _ = harness.wait_until(installer.exit_status, timeout=20)
            self.assertEqual(status, 0)
            states = [p.split("state=")[1].split("&")[0] for p in self.tracking.seen() if p.startswith("/track?")]
            self.assertEqual(states[2:], ["Parsing", "Downloading", "Installing", "success"])
        finally:
            installer.close()

    def test_the_close_dialog_and_each_way_out_of_it(self):
        self.server.delays["/latest-mac.yml"] = 30
        installer = self.start()
        try:
            window = harness.wait_until(self.screen.main_window)
            dialog = "return !!document.querySelector('.dialog')"
            ways = [
                ("continue", lambda: installer.driver.find_element("css selector", ".continue").click()),
                ("close icon", lambda: installer.driver.find_element("css selector", ".close").click()),
                ("outside", lambda: installer.script("document.querySelector('.mask').dispatchEvent(new MouseEvent('click', {bubbles: true}))")),
                ("escape", lambda: installer.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")),
            ]
            for name, close in ways:
                with self.subTest(way=name):
                    self.screen.request_close(window)
                    self.assertTrue(harness.wait_until(lambda: installer.script(dialog), timeout=5))
                    close()
                    self.assertTrue(harness.wait_until(lambda: not installer.script(dialog), timeout=5))
                    self.assertIsNotNone(self.screen.main_window())
            self.screen.press(window, "Control_L", "w")
            self.assertTrue(harness.wait_until(lambda: installer.script(dialog), timeout=5))
            image = self.shoot(installer, "close_dialog")
            box = installer.script(
                "const r = document.querySelector('.dialog').getBoundingClientRect();"
                "return [r.width, r.height, Math.round(r.top + r.height / 2)]"
            )
            self.assertEqual(box[:2], [436, 156])
            self.assertEqual(box[2], 194)  # centred vertically
            self.assertEqual(
                installer.script("return getComputedStyle(document.querySelector('.mask')).backgroundColor"),
                "rgba(20, 20, 20, 0.15)",
            )
            self.assertColour(image.pixel(300, 120 + 40 + 48 + 30), (255, 255, 255))  # footer
            self.assertColour(image.pixel(300, 120 + 20), (0xF5, 0xF5, 0xF5))  # header
            self.assertGreaterEqual(button_width(image, row=120 + 40 + 48 + 34), 100)
            self.assertEqual(
                installer.script("return [...document.querySelectorAll('.dialog button')].map((b) => b.innerText.trim())"),
                ["", "Exit", "Continue"],
            )
            asked = time.time()
            # Clicked from the page after the script has answered: the window closes while a
            # WebDriver click, or a script that clicks at once, would still wait on it.
            installer.script("setTimeout(() => document.querySelector('.quit').click(), 50)")
            status, when = harness.wait_until(installer.exit_status, timeout=20)
            self.assertEqual(status, 0)
            self.assertGreater(when - asked, 1.3)
        finally:
            installer.close()

    def test_no_context_menu_no_reload_and_hover_colours(self):
        self.server.delays["/latest-mac.yml"] = 30
        installer = self.start()
        try:
            prevented = installer.script(
                "const events = [new MouseEvent('contextmenu', {bubbles: true, cancelable: true}),"
                "  new KeyboardEvent('keydown', {key: 'F5', bubbles: true, cancelable: true}),"
                "  new KeyboardEvent('keydown', {key: 'a', bubbles: true, cancelable: true})];"
                "return events.map((event) => { document.body.dispatchEvent(event); return event.defaultPrevented; });"
            )
            self.assertEqual(prevented, [True, True, False])

            window = harness.wait_until(self.screen.main_window)
            self.screen.request_close(window)
            self.assertTrue(harness.wait_until(lambda: installer.script("return !!document.querySelector('.dialog')")))
            style = "const s = getComputedStyle(arguments[0]); return [s.backgroundColor, s.color, s.borderTopColor];"
            cont = installer.driver.find_element("css selector", ".continue")
            quit_button = installer.driver.find_element("css selector", ".quit")
            self.assertEqual(installer.script(style, cont)[0], "rgb(7, 129, 252)")
            ActionChains(installer.driver).move_to_element(cont).perform()
            self.assertTrue(
                harness.wait_until(lambda: installer.script(style, cont)[:2] == ["rgb(48, 159, 255)", "rgb(255, 255, 255)"])
            )
            ActionChains(installer.driver).move_to_element(quit_button).perform()
            self.assertTrue(
                harness.wait_until(lambda: installer.script(style, quit_button)[1:] == ["rgb(48, 159, 255)", "rgb(48, 159, 255)"])
            )
        finally:
            installer.close()

    def test_keyboard_in_the_close_dialog_over_the_error_view(self):
        self.server.failures["/latest-mac.yml"] = [500] * 100
        installer = self.start(env={"INSTALLER_CONFIG_URL": harness.refused_url()})
        try:
            self.wait_view(installer, "error", timeout=30)
            # The failure puts the keyboard on Retry.
            self.assertTrue(harness.wait_until(lambda: focused(installer) == "retry", timeout=5))
            window = harness.wait_until(self.screen.main_window)
            feed_requests = len(self.server.seen())
            dialog = "return !!document.querySelector('.dialog')"

            def press(*chord):
                actions = ActionChains(installer.driver)
                for key in chord[:-1]:
                    actions.key_down(key)
                actions.send_keys(chord[-1])
                for key in reversed(chord[:-1]):
                    actions.key_up(key)
                actions.perform()

            def open_dialog():
                self.screen.request_close(window)
                self.assertTrue(harness.wait_until(lambda: installer.script(dialog), timeout=5))
                # The safe choice has the keyboard (over a failure there is nothing to continue:
                # it is Retry); the page behind takes none of it.
                self.assertTrue(harness.wait_until(lambda: focused(installer) == "continue", timeout=5))
                self.assertEqual(installer.script("return [document.querySelector('header').inert, document.querySelector('main').inert]"), [True, True])

            def closed_back_on_retry():
                self.assertTrue(harness.wait_until(lambda: not installer.script(dialog), timeout=5))
                self.assertTrue(harness.wait_until(lambda: focused(installer) == "retry", timeout=5))
                self.assertEqual(view(installer), "error")
                self.assertEqual(installer.script("return [document.querySelector('header').inert, document.querySelector('main').inert]"), [False, False])

            open_dialog()
            self.assertEqual(
                installer.script("const d = document.querySelector('.dialog'); return document.getElementById(d.getAttribute('aria-labelledby')).innerText"),
                "The installation did not finish. Do you want to exit the installer?",
            )
            self.assertEqual(installer.script("return document.activeElement.innerText"), "Retry")
            # Tab and Shift+Tab go round the dialog's three buttons and never reach the page behind;
            # the focused one, and only it, has a ring.
            steps = [
                ((Keys.TAB,), "close"),
                ((Keys.TAB,), "quit"),
                ((Keys.TAB,), "continue"),
                ((Keys.TAB,), "close"),
                ((Keys.SHIFT, Keys.TAB), "continue"),
                ((Keys.SHIFT, Keys.TAB), "quit"),
            ]
            boxes = {name: rect(installer, "." + name) for name in ("close", "quit", "continue")}
            for chord, expected in steps:
                with self.subTest(keys=chord, expected=expected):
                    press(*chord)
                    self.assertTrue(harness.wait_until(lambda: focused(installer) == expected, timeout=5), focused(installer))
                    image = self.shoot(installer, f"focus_{expected}")
                    rings = {name: ring_around(image, box) for name, box in boxes.items()}
                    self.assertEqual(rings, {name: name == expected for name in boxes})
            # Escape closes it from anywhere inside and the focus goes back where it was.
            press(Keys.ESCAPE)
            closed_back_on_retry()
            self.assertEqual(len([p for p in self.server.seen()[feed_requests:] if p.startswith("/latest-mac.yml")]), 0)

            # Enter right after opening is the dialog's Retry: a new attempt, which fails again
            # and says so.
            open_dialog()
            press(Keys.ENTER)
            self.assertTrue(harness.wait_until(lambda: not installer.script(dialog), timeout=5))
            self.assertTrue(
                harness.wait_until(lambda: [p for p in self.server.seen()[feed_requests:] if p.startswith("/latest-mac.yml")], timeout=10)
            )
            self.assertTrue(
                harness.wait_until(
                    lambda: installer.script("return document.querySelector('[role=alert]').innerText.trim()") == "Installation failed again",
                    timeout=30,
                )
            )
            self.assertTrue(harness.wait_until(lambda: focused(installer) == "retry", timeout=5))
        finally:
            installer.close()

    def test_no_focus_ring_after_a_mouse_press(self):
        self.server.delays["/latest-mac.yml"] = 30
        installer = self.start()
        try:
            window = harness.wait_until(self.screen.main_window)
            self.screen.request_close(window)
            self.assertTrue(harness.wait_until(lambda: installer.script("return !!document.querySelector('.dialog')")))
            boxes = {name: rect(installer, "." + name) for name in ("close", "quit", "continue")}
            # Pressed and let go elsewhere in the dialog: the press alone, no click on Exit. No
            # button has a ring, whichever of them the press left focused.
            quit_button = installer.driver.find_element("css selector", ".quit")
            ActionChains(installer.driver).click_and_hold(quit_button).move_by_offset(0, -60).release().perform()
            image = self.shoot(installer, "dialog_after_press")
            self.assertIsNone(installer.exit_status())
            self.assertIn(focused(installer), ("quit", "continue"))
            self.assertEqual({name: ring_around(image, box) for name, box in boxes.items()}, dict.fromkeys(boxes, False))
            self.assertFalse(installer.script("return !!document.querySelector(':focus-visible')"))
        finally:
            installer.close()

    def test_the_carousel_pace_and_reduced_motion(self):
        self.server.delays["/latest-mac.yml"] = 60
        installer = self.start()
        try:
            self.wait_view(installer, "getInfo", timeout=5)
            self.assertFalse(installer.script("return matchMedia('(prefers-reduced-motion: reduce)').matches"))
            self.assertEqual(installer.script("return getComputedStyle(document.querySelector('.caption')).lineHeight"), "24px")
            record_slide_changes(installer)
            # Four changes by the page's own clock: a step every 3000 ms, the 1500 ms fade within it.
            # The margins leave room for a busy machine and still tell 3000 from 4500.
            self.assertTrue(harness.wait_until(lambda: installer.script("return window.slideChanges.length >= 4"), timeout=40))
            changes = installer.script("return window.slideChanges")
            average = (changes[3] - changes[0]) / 3
            self.assertGreater(average, 2500)
            self.assertLess(average, 3900)
        finally:
            installer.close()

        # The engine follows the toolkit's animation setting: off in the user's GTK settings file
        # is reduced motion for the page.
        home = Path(tempfile.mkdtemp(prefix="oi-gui-reduced-"))
        settings = home / ".config" / "gtk-3.0" / "settings.ini"
        settings.parent.mkdir(parents=True)
        settings.write_text("[Settings]\ngtk-enable-animations=0\n")
        installer = Installer(BINARY, env={"FEED_URL": self.feed_url, "TRACE_URL": self.tracking.base + "/track"}, ready=READY, home=home)
        try:
            self.wait_view(installer, "getInfo", timeout=5)
            self.assertTrue(installer.script("return matchMedia('(prefers-reduced-motion: reduce)').matches"))
            record_slide_changes(installer)
            # Seven seconds by the page's clock, two steps and more of the normal pace: the first
            # slide stays, shown at once.
            self.assertTrue(
                harness.wait_until(lambda: installer.script("return performance.now() - window.recordingSince > 7000"), timeout=30)
            )
            self.assertEqual(installer.script("return window.slideChanges"), [])
            shown = installer.script(
                "const s = document.querySelector('.carousel').swiper;"
                "const slide = s.slides[s.activeIndex];"
                "return [s.realIndex, getComputedStyle(slide).opacity, slide.getAttribute('aria-hidden')]"
            )
            self.assertEqual(shown, [0, "1", None])
            self.shoot(installer, "reduced_motion")
        finally:
            installer.close()
            shutil.rmtree(home, ignore_errors=True)

    def test_languages(self):
        self.server.delays["/latest-mac.yml"] = 30
        # LANG → a text of the first view and a caption. Deprecated codes are tables' names like
        # any other: iw and in have no tables, so they read English, not Hebrew and Indonesian.
        # The document speaks the language of the table shown, in its direction.
        cases = [
            ("ja_JP.UTF-8", "しばらくお待ちください...", "お気に入りの動画配信サービスから映画やドラマをダウンロード", "ja", "ltr"),
            ("iw_IL.UTF-8", "Retrieving installation info, please be patient...", "Download films and series from your streaming service", "en", "ltr"),
            ("in_ID.UTF-8", "Retrieving installation info, please be patient...", "Download films and series from your streaming service", "en", "ltr"),
            ("he_IL.UTF-8", "מאחזר את פרטי ההתקנה", "Download films and series from your streaming service", "he", "rtl"),
        ]
        for lang, status, caption, tag, direction in cases:
            with self.subTest(lang=lang):
                installer = self.start(env={"LANG": lang})
                try:
                    self.wait_view(installer, "getInfo", timeout=5)
                    self.assertIn(status, installer.script("return document.querySelector('.getting').innerText"))
                    self.assertIn(caption, installer.script("return document.querySelector('.carousel').innerText"))
                    self.assertEqual(installer.script("return [document.documentElement.lang, document.dir]"), [tag, direction])
                    if lang.startswith("ja"):
                        self.shoot(installer, "japanese")
                finally:
                    installer.close()

    def test_direction_and_texts_for_assistive_technology(self):
        """Arabic is laid out right to left: the status text from the right edge with its dots at
        its end on the left, the speed on the left, the close dialog mirrored. German and Japanese
        stay as they were. Each speaks its own language, names the close icon in it and says the
        outcome in it."""
        # LANG → lang, dir, close label, success text
        product = harness.PRODUCT
        cases = [
            ("ar_EG.UTF-8", "ar", "rtl", "إغلاق", f"اكتمل التثبيت جارٍ فتح {product}."),
            ("de_DE.UTF-8", "de", "ltr", "Schließen", f"Installation abgeschlossen {product} wird geöffnet."),
            ("ja_JP.UTF-8", "ja", "ltr", "閉じる", f"インストールが完了しました {product} を起動しています。"),
        ]
        # Slow enough for the download view to be measured and the dialog looked at on a busy machine.
        self.server.rates["/core.zip"] = 50_000
        text_box = (
            "const range = document.createRange(); range.selectNodeContents(arguments[0]);"
            "const r = range.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.right)]"
        )
        for lang, tag, direction, close_label, done in cases:
            with self.subTest(lang=lang):
                installer = self.start(env={"LANG": lang})
                try:
                    hold_quit(installer)
                    self.assertEqual(installer.script("return [document.documentElement.lang, document.dir]"), [tag, direction])

                    self.wait_view(installer, "download", timeout=30)
                    self.assertTrue(harness.wait_until(lambda: installer.script("return document.querySelector('.speed').innerText !== ''"), timeout=10))
                    self.shoot(installer, f"download_{tag}")
                    info = installer.script(text_box, installer.driver.find_element("css selector", ".info"))
                    speed = installer.script(text_box, installer.driver.find_element("css selector", ".speed"))
                    if direction == "rtl":
                        self.assertLessEqual(571 - info[1], 1, info)
                        self.assertLessEqual(abs(speed[0] - 17), 1, speed)
                        # The dots close the sentence: they stand at its left end.
                        dots = installer.script(
                            "const text = document.querySelector('.info').firstChild, range = document.createRange();"
                            "range.setStart(text, text.length - 3); range.setEnd(text, text.length);"
                            "return Math.round(range.getBoundingClientRect().left)"
                        )
                        self.assertLessEqual(abs(dots - info[0]), 1, (dots, info))
                    else:
                        self.assertLessEqual(abs(info[0] - 17), 1, info)
                        self.assertLessEqual(571 - speed[1], 1, speed)

                    window = harness.wait_until(self.screen.main_window)
                    self.screen.request_close(window)
                    self.assertTrue(harness.wait_until(lambda: installer.script("return !!document.querySelector('.dialog')"), timeout=5))
                    self.shoot(installer, f"dialog_{tag}")
                    self.assertEqual(installer.script("return document.querySelector('.close').getAttribute('aria-label')"), close_label)
                    # The dialog is 436 px wide, centred in 588: from 76 to 512.
                    close, icon, quit_button, cont = (rect(installer, s) for s in (".close", ".icon", ".quit", ".continue"))
                    if direction == "rtl":
                        self.assertEqual((close[0], icon[2], cont[0], quit_button[0]), (76 + 12, 512 - 32, 76 + 20, cont[2] + 8))
                    else:
                        self.assertEqual((close[2], icon[0], cont[2], cont[0]), (512 - 12, 76 + 32, 512 - 20, quit_button[2] + 8))
                    installer.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
                    self.assertTrue(harness.wait_until(lambda: not installer.script("return !!document.querySelector('.dialog')"), timeout=5))

                    self.wait_view(installer, "success", timeout=30)
                    self.assertEqual(installer.script("return document.querySelector('[role=status]').textContent.trim()"), done)
                    self.assertTrue(harness.wait_until(lambda: installer.script("return !!window.quitAskedAt"), timeout=20))
                    release_quit(installer)
                    status, _ = harness.wait_until(installer.exit_status, timeout=20)
                    self.assertEqual(status, 0)
                finally:
                    installer.close()

    def test_accessibility_rules_in_every_view(self):
        """axe-core's WCAG 2.2 A/AA and best-practice rules in each view and in the close dialog over the first and
        the error view. The default look keeps its colours, whose contrast is known to be short;
        with more contrast requested nothing at all may be found."""
        for look, allowed in (("default", {"color-contrast"}), ("more contrast", set())):
            with self.subTest(look=look):
                found = {}
                work = Path(tempfile.mkdtemp(prefix="oi-gui-axe-"))

                def home(name):
                    # One HOME per installer: the harness reads each one's exit from it.
                    home = work / name
                    if look == "more contrast":
                        settings = home / ".config" / "gtk-3.0" / "settings.ini"
                        settings.parent.mkdir(parents=True)
                        settings.write_text("[Settings]\ngtk-theme-name=HighContrast\n")
                    return home

                def check(installer, name):
                    violations = axe.audit(installer)
                    print(f"axe, {look}, {name}:", violations, file=sys.stderr)
                    found[name] = [(rule, targets) for rule, targets in violations if rule not in allowed]

                def over_dialog(installer, name):
                    # The window of the installer closed just before can still be there a moment.
                    self.assertTrue(harness.wait_until(lambda: len(self.screen.windows()) == 1, timeout=10))
                    self.screen.request_close(self.screen.main_window())
                    self.assertTrue(harness.wait_until(lambda: installer.script("return !!document.querySelector('.dialog')"), timeout=5))
                    check(installer, name)
                    installer.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
                    self.assertTrue(harness.wait_until(lambda: not installer.script("return !!document.querySelector('.dialog')"), timeout=5))

                try:
                    # Each view is held long enough for the audit on a busy machine.
                    self.server.delays["/latest-mac.yml"] = 8
                    self.server.rates["/core.zip"] = 80_000
                    installer = Installer(
                        BINARY,
                        env={"FEED_URL": self.feed_url, "TRACE_URL": self.tracking.base + "/track"},
                        seven_zip=f'#!/bin/sh\nsleep 6\nexec {SEVEN_ZIP} "$@"\n',
                        ready=READY,
                        home=home("install"),
                    )
                    try:
                        hold_quit(installer)
                        self.wait_view(installer, "getInfo", timeout=5)
                        check(installer, "getinfo")
                        over_dialog(installer, "dialog over getinfo")
                        self.wait_view(installer, "download", timeout=20)
                        check(installer, "download")
                        self.wait_view(installer, "install", timeout=30)
                        check(installer, "install")
                        self.wait_view(installer, "success", timeout=30)
                        check(installer, "success")
                        self.assertTrue(harness.wait_until(lambda: installer.script("return !!window.quitAskedAt"), timeout=20))
                        release_quit(installer)
                        harness.wait_until(installer.exit_status, timeout=20)
                    finally:
                        installer.close()

                    self.server.delays.pop("/latest-mac.yml")
                    self.server.failures["/latest-mac.yml"] = [500] * 6
                    installer = Installer(
                        BINARY,
                        env={"FEED_URL": self.feed_url, "TRACE_URL": self.tracking.base + "/track", "INSTALLER_CONFIG_URL": harness.refused_url()},
                        ready=READY,
                        home=home("failure"),
                    )
                    try:
                        self.wait_view(installer, "error", timeout=30)
                        check(installer, "error")
                        over_dialog(installer, "dialog over error")
                    finally:
                        installer.close()
                        self.server.failures["/latest-mac.yml"] = []
                finally:
                    shutil.rmtree(work, ignore_errors=True)
                self.assertEqual(list(found), ["getinfo", "dialog over getinfo", "download", "install", "success", "error", "dialog over error"])
                self.assertEqual({name: v for name, v in found.items() if v}, {})

    def test_more_contrast_on_request(self):
        """The toolkit's high-contrast theme is the page's request for more contrast: the error
        text and the buttons' white text reach 4.5:1, the bar's fill 3:1 against its track."""
        self.server.failures["/latest-mac.yml"] = [500] * 6
        home = Path(tempfile.mkdtemp(prefix="oi-gui-contrast-"))
        settings = home / ".config" / "gtk-3.0" / "settings.ini"
        settings.parent.mkdir(parents=True)
        settings.write_text("[Settings]\ngtk-theme-name=HighContrast\n")
        installer = Installer(
            BINARY,
            env={"FEED_URL": self.feed_url, "TRACE_URL": self.tracking.base + "/track", "INSTALLER_CONFIG_URL": harness.refused_url()},
            ready=READY,
            home=home,
        )
        try:
            self.assertTrue(installer.script("return matchMedia('(prefers-contrast: more)').matches"))
            self.wait_view(installer, "error", timeout=30)
            image = self.shoot(installer, "error_more_contrast")
            colours = installer.script(
                "const root = getComputedStyle(document.documentElement);"
                "const retry = getComputedStyle(document.querySelector('.retry'));"
                "return [retry.backgroundColor, retry.color, getComputedStyle(document.querySelector('.message')).color,"
                "  root.getPropertyValue('--progress-bar-color').trim(), root.getPropertyValue('--progress-bg-color').trim()]"
            )
            self.assertEqual(colours[:3], ["rgb(3, 106, 211)", "rgb(255, 255, 255)", "rgba(0, 0, 0, 0.75)"])
            self.assertGreaterEqual(contrast((3, 106, 211), (255, 255, 255)), 4.5)
            self.assertGreaterEqual(contrast(over((0, 0, 0, 0.75), RESULT_BACKGROUND), RESULT_BACKGROUND), 4.5)
            self.assertGreaterEqual(contrast(hex_colour(colours[3]), hex_colour(colours[4])), 3)
            # What is drawn is what the styles say.
            retry = rect(installer, ".retry")
            self.assertColour(image.pixel(retry[0] + 4, (retry[1] + retry[3]) // 2), (3, 106, 211))
            # The close dialog's plain button has an edge that can be seen.
            self.screen.request_close(harness.wait_until(self.screen.main_window))
            self.assertTrue(harness.wait_until(lambda: installer.script("return !!document.querySelector('.dialog')"), timeout=5))
            border = installer.script("return getComputedStyle(document.querySelector('.quit')).borderTopColor")
            self.assertEqual(border, "rgb(118, 118, 118)")
            self.assertGreaterEqual(contrast((118, 118, 118), (255, 255, 255)), 3)
            self.shoot(installer, "dialog_more_contrast")
        finally:
            installer.close()
            shutil.rmtree(home, ignore_errors=True)


def luminance(colour):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(c) for c in colour[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    high, low = sorted((luminance(a), luminance(b)), reverse=True)
    return (high + 0.05) / (low + 0.05)


def over(rgba, background):
    *rgb, alpha = rgba
    return tuple(round(c * alpha + b * (1 - alpha)) for c, b in zip(rgb, background))


def hex_colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i : i + 2], 16) for i in (0, 2, 4))


if __name__ == "__main__":
    unittest.main(verbosity=2)
