"""Drives the real installer window: the executable under WebKitWebDriver on the X display that
xvfb-run gives the test, an isolated HOME, loopback servers, and X calls for what a window
manager or a keyboard does to the window."""

import http.server
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, "/usr/lib/python3/dist-packages")
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.options import ArgOptions  # noqa: E402
from Xlib import X, XK, display as xdisplay, protocol  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

from pngread import read_png  # noqa: E402  (beside this file)

def test_product(*args):
    """Runs the test product tool (the C++ tests' product definition) and returns its JSON answer."""
    tool = os.environ.get("OI_TEST_PRODUCT") or str(
        Path(__file__).resolve().parents[2] / "build" / "default" / "tests" / "test_product"
    )
    answer = subprocess.run([tool, *map(str, args)], check=True, capture_output=True, text=True).stdout
    return json.loads(answer) if answer.strip() else None


PROFILE = test_product("profile")
PRODUCT = PROFILE["name"]
TITLE = PROFILE["title"]
DRIVER = "/usr/bin/WebKitWebDriver"


# A tracking page that grows without end: the tracking window's web process has a memory limit
# of its own and is ended when it passes it. Its picture is held back by the server
# (hold_tracking_page), so the page is still loading while it grows: a loaded tracking page is
# taken away at once.
MEMORY_HOG = (
    "<!doctype html><title>hog</title><img src=\"/held.png\"><script>"
    "const kept = [];"
    "function grow() {"
    "  for (let i = 0; i < 4; i++) { const block = new Uint8Array(16 << 20); block.fill(1); kept.push(block); }"
    "  if (kept.length < 96) setTimeout(grow, 0);"
    "}"
    "grow();"
    "</script>"
)


def hold_tracking_page(server, seconds=30):
    """Makes `server` answer "/held.png" only after `seconds`, so a page that shows it does not
    finish loading before then."""
    server.delays["/held.png"] = seconds


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def refused_url():
    # A port that was just free: nothing listens there, so a request is refused at once.
    return f"http://127.0.0.1:{free_port()}"


def wait_until(condition, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def write_executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class _QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that hangs up in the middle of a slowed body (a size request, an installer
        # that ends) is part of these tests, not a fault of the server.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


class LoopbackServer:
    """A threaded HTTP server on 127.0.0.1 that serves bytes by path and records every request
    target exactly as it arrived."""

    def __init__(self):
        self.files = {}
        self.requests = []
        # path → seconds to wait before answering, and → bytes per second of its body, so a
        # page's views stay long enough to be seen; path → answers to give before the file (a
        # status each), so a first attempt can fail; path → a location to answer 302 with.
        self.delays = {}
        self.rates = {}
        self.failures = {}
        self.redirects = {}
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with server.lock:
                    server.requests.append(self.path)
                path = self.path.split("?", 1)[0]
                time.sleep(server.delays.get(path, 0))
                if path in server.redirects:
                    self.send_response(302)
                    self.send_header("Location", server.redirects[path])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with server.lock:
                    failures = server.failures.get(path, [])
                    failure = failures.pop(0) if failures else None
                body = server.files.get(path)
                if body is None or failure is not None:
                    self.send_response(failure or 404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                content_type, data = body
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                rate = server.rates.get(path)
                if rate is None:
                    self.wfile.write(data)
                    return
                piece = max(1, rate // 20)
                for offset in range(0, len(data), piece):
                    self.wfile.write(data[offset : offset + piece])
                    time.sleep(0.05)

            def log_message(self, *args):
                pass

        self.httpd = _QuietServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def serve(self, path, data, content_type="application/octet-stream"):
        self.files[path] = (content_type, data if isinstance(data, bytes) else data.encode())

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def make_feed(server, work, core_padding=0):
    """The test product's release on `server`: a core component (a ZIP archive at /core.zip) and
    the application bundle. `core_padding` bytes (stored, not compressed) make the core's download
    take time."""
    release = test_product("release", work, "--core-format", "zip", "--core-padding", core_padding)
    for path, file in release["files"].items():
        content_type = "text/yaml" if path.endswith(".yml") else "application/octet-stream"
        server.serve(path, Path(file).read_bytes(), content_type)
    return server.base + release["feed"]


def install_args(feed_url):
    return {**PROFILE["installArgs"], "feedUrl": feed_url}


class Installer:
    """One installer process in its own HOME, started by WebKitWebDriver with --automation.

    `seven_zip` replaces the archive tool beside a copy of the executable; the copy also runs
    under a wrapper that records its exit status and time in HOME/exit-status."""

    def __init__(self, binary, env=None, seven_zip=None, ready="return window.pageReady === true", home=None):
        # A given HOME is the caller's and stays; a made one goes with close().
        self.keep_home = home is not None
        self.home = Path(home) if home is not None else Path(tempfile.mkdtemp(prefix="oi-gui-"))
        self.home.mkdir(parents=True, exist_ok=True)
        bin_dir = self.home / "bin"
        test_product("stand-ins", bin_dir)
        app_dir = self.home / "app"
        app_dir.mkdir(exist_ok=True)
        shutil.copy2(binary, app_dir / "online-installer")
        # The small program the installer runs for each system proxy lookup travels with it.
        lookup = Path(binary).parent / "online-installer-proxy-lookup"
        if lookup.exists():
            shutil.copy2(lookup, app_dir / lookup.name)
        if seven_zip is not None:
            write_executable(app_dir / "7z", seven_zip)
        else:
            shutil.copy2(Path(binary).parent / "7z", app_dir / "7z")
        write_executable(
            app_dir / "run",
            '#!/bin/sh\n"$(dirname "$0")/online-installer" "$@" &\n'
            'echo $! > "$HOME/installer.pid"\nwait $!\n'
            'status=$?\necho "$status $(date +%s.%N)" > "$HOME/exit-status.tmp"\n'
            'mv "$HOME/exit-status.tmp" "$HOME/exit-status"\n',
        )
        self.env = {
            "HOME": str(self.home),
            "PATH": f"{bin_dir}:/usr/bin:/bin",
            "DISPLAY": os.environ["DISPLAY"],
            "INSTALLER_CONFIG_URL": refused_url(),
            "INSTALLER_REPORT_URL": refused_url(),
        }
        # The sanitizer builds' settings reach the installer, so a report ends it and fails the test.
        for name in ("XAUTHORITY", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.env.update(env or {})
        self.driver_log = open(self.home / "driver.log", "w")
        # The port was free when picked; a test running beside this one may take it first, and
        # then the driver ends at once and another port is tried.
        for _attempt in range(3):
            port = free_port()
            self.driver_process = subprocess.Popen(
                [DRIVER, f"--port={port}"], env=self.env, stdout=self.driver_log, stderr=subprocess.STDOUT
            )
            if wait_until(lambda: _accepts(port) or self.driver_process.poll() is not None, timeout=10):
                if self.driver_process.poll() is None:
                    break
        options = ArgOptions()
        options.set_capability("webkitgtk:browserOptions", {"binary": str(app_dir / "run"), "args": ["--automation"]})
        url = f"http://127.0.0.1:{port}"
        self.driver = webdriver.Remote(command_executor=url, options=options)
        self.driver.set_script_timeout(30)
        # A busy machine (the other tests run beside these) can take seconds to mount the page.
        if not wait_until(lambda: self.driver.execute_script(ready), timeout=20):
            # Its window would otherwise stay on the display and stand in for the next test's.
            self.close()
            raise RuntimeError("the page did not load")

    # -- the page's bridge --

    def invoke(self, command, args=None):
        """('resolved', value) or ('rejected', text)."""
        return tuple(
            self.driver.execute_async_script(
                "const [command, args, done] = arguments;"
                "window.bridge.invoke(command, args ?? undefined).then("
                "  (value) => done(['resolved', value]), (text) => done(['rejected', text]));",
                command,
                args,
            )
        )

    def call_without_waiting(self, command, args=None):
        self.driver.execute_script("window.bridge.invoke(arguments[0], arguments[1] ?? undefined)", command, args)

    def ask_to_quit(self):
        """Calls quit_app. The main window may close before the driver has read the script's
        result, which it then reports as an error: what counts is what the process does next."""
        try:
            self.call_without_waiting("quit_app")
        except WebDriverException:
            pass

    def script(self, text, *args):
        return self.driver.execute_script(text, *args)

    # -- the process --

    def exit_status(self):
        """(status, time.time() of the exit) once the installer has ended, else None."""
        path = self.home / "exit-status"
        if not path.exists():
            return None
        status, when = path.read_text().split()
        return int(status), float(when)

    def log_text(self):
        path = self.home / PROFILE["logFile"]
        return path.read_text() if path.exists() else ""

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        self.driver_process.terminate()
        try:
            self.driver_process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.driver_process.kill()
        self.driver_log.close()
        output = (self.home / "driver.log").read_text(errors="replace")
        for report in ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"):
            if report in output:
                shutil.rmtree(self.home, ignore_errors=True)
                raise AssertionError("the installer's sanitizer reported:\n" + output[output.index(report) :][:4000])
        # Ending the session leaves the installer running, as a user's would be: end it here.
        pid_file = self.home / "installer.pid"
        if pid_file.exists() and self.exit_status() is None:
            try:
                os.kill(int(pid_file.read_text()), 15)
            except (ProcessLookupError, ValueError):
                pass
        wait_until(self.exit_status, timeout=5)
        if not self.keep_home:
            shutil.rmtree(self.home, ignore_errors=True)


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Screen:
    """The X display as a window manager and a keyboard see it."""

    def __init__(self):
        self.display = xdisplay.Display()
        self.root = self.display.screen().root

    def close(self):
        self.display.close()

    def windows(self, title=TITLE):
        found = []
        for window in self.root.query_tree().children:
            try:
                if window.get_wm_name() == title:
                    found.append(window)
            except Exception:
                continue
        return found

    def viewable_windows(self, title=None):
        shown = []
        for window in self.root.query_tree().children:
            try:
                if window.get_attributes().map_state != X.IsViewable:
                    continue
                if title is None or window.get_wm_name() == title:
                    shown.append(window)
            except Exception:
                continue
        return shown

    def main_window(self):
        windows = self.windows()
        return windows[0] if windows else None

    def request_close(self, window):
        """What a window manager sends for the title bar's close button."""
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(
            window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])
        )
        window.send_event(event, event_mask=X.NoEventMask)
        self.display.sync()

    def press(self, window, *names):
        """Presses the keys together (e.g. "Control_L", "w") with the input focus on `window`."""
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.display.sync()
        time.sleep(0.2)
        codes = [self.display.keysym_to_keycode(XK.string_to_keysym(name)) for name in names]
        for code in codes:
            xtest.fake_input(self.display, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(self.display, X.KeyRelease, code)
        self.display.sync()


def settled_screenshot(installer, timeout=3.0):
    """A screenshot once the view has painted its whole area: right after the window's size
    changes, the engine can still hand out a frame whose new strip is black."""
    deadline = time.monotonic() + timeout
    while True:
        png = installer.driver.get_screenshot_as_png()
        image = read_png(png)
        corner = image.pixel(image.width - 1, image.height - 1)
        if corner != (0, 0, 0) or time.monotonic() > deadline:
            return image, png
        time.sleep(0.1)


def web_processes(installer_pid):
    """The engine's web processes that the installer started (its children)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            name = (entry / "comm").read_text().strip()
        except (OSError, ValueError, IndexError):
            continue
        if parent == installer_pid and name.startswith("WebKitWebProces"):
            found.append(int(entry.name))
    return found


def web_process_cpu_seconds(installer_pid, seconds):
    """The processor time the installer's web processes used in the next `seconds`, together."""

    def ticks():
        used = {}
        for process in web_processes(installer_pid):
            try:
                fields = Path(f"/proc/{process}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            used[process] = int(fields[11]) + int(fields[12])
        return used

    before = ticks()
    time.sleep(seconds)
    after = ticks()
    return sum(value - before.get(process, 0) for process, value in after.items()) / os.sysconf("SC_CLK_TCK")
