"""The installer window in the real engine: commands and events over the bridge, close requests,
quitting, the tracking window, the window's frame and what it shows.

Run under xvfb-run with OI_INSTALLER set to an installer built with tests/gui/page."""

import os
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Installer, LoopbackServer, Screen  # noqa: E402

BINARY = os.environ["OI_INSTALLER"]
ARTIFACTS = Path(os.environ.get("OI_GUI_ARTIFACTS", tempfile.gettempdir()))


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.trace_url = 'http://127.0.0.1:9/t?q="quoted"&b=back\\slash'
        cls.installer = Installer(BINARY, env={"TRACE_URL": cls.trace_url})

    @classmethod
    def tearDownClass(cls):
        cls.installer.close()

    def test_round_trips_and_rejections(self):
        cases = [
            ("log", {"message": "from the page"}, ("resolved", None)),
            ("log", {"message": ""}, ("resolved", None)),
            ("nope", {}, ("rejected", "command nope not found")),
            ("Init", {}, ("rejected", "command Init not found")),
            ("quit-app", {}, ("rejected", "command quit-app not found")),
            (
                "log",
                {},
                ("rejected", "invalid args `message` for command `log`: command log missing required key message"),
            ),
            (
                "log",
                {"message": 7},
                ("rejected", "invalid args `message` for command `log`: invalid type: number, expected a string"),
            ),
            (
                "post_state_to_tracer",
                {"url": None},
                (
                    "rejected",
                    "invalid args `url` for command `post_state_to_tracer`: invalid type: null, expected a string",
                ),
            ),
            (
                "write_extra_app_info",
                {"name": "x"},
                (
                    "rejected",
                    "invalid args `info` for command `write_extra_app_info`: "
                    "command write_extra_app_info missing required key info",
                ),
            ),
            (
                "install",
                {"name": 5},
                ("rejected", "invalid args `name` for command `install`: invalid type: number, expected a string"),
            ),
            ("write_extra_app_info", {"name": "Nothing Here", "info": "{}"}, ("resolved", None)),
            # No screen reader runs on the test's display (its session has no accessibility bus).
            ("screen_reader_running", {}, ("resolved", False)),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.installer.invoke(command, args), expected)
        log = self.installer.log_text()
        self.assertIn("[INFO][online_installer] from the page\n", log)
        self.assertIn("[INFO][online_installer] \n", log)
        # A rejected install touched nothing: no event reached the page.
        self.assertEqual(self.installer.script("return window.received"), [])

    def test_init_hands_the_trace_url_over_intact(self):
        status, text = self.installer.invoke("init")
        self.assertEqual(status, "resolved")
        parsed = self.installer.script("return JSON.parse(arguments[0])", text)
        self.assertEqual(parsed, {"env": {"traceURL": self.trace_url}})
        self.assertIn("start init installer app, " + self.trace_url, self.installer.log_text())

    def test_a_malformed_message_is_refused(self):
        answer = self.installer.driver.execute_async_script(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.oi.postMessage({kind: 'open', path: '/etc/passwd'})"
            "  .then((v) => done(['resolved', v]), (e) => done(['rejected', String(e.message ?? e)]));"
        )
        self.assertEqual(answer, ["rejected", "malformed message to the installer window"])


class Events(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()
        self.feed_url = harness.make_feed(self.server, Path(tempfile.mkdtemp(prefix="oi-feed-")))
        self.installer = Installer(BINARY)

    def tearDown(self):
        self.installer.close()
        self.server.close()

    def test_an_install_reports_every_phase_in_order_before_its_answer(self):
        answer = self.installer.driver.execute_async_script(
            "const [args, done] = arguments;"
            "window.bridge.invoke('install', args).then("
            "  (v) => done(['resolved', v, window.received.length]), (e) => done(['rejected', e]));",
            harness.install_args(self.feed_url),
        )
        received = self.installer.script("return window.received")
        self.assertEqual(answer[:2], ["resolved", None])
        # The answer comes after the finish event has reached the page.
        self.assertEqual(answer[2], len(received))
        names = [name for name, _ in received]
        self.assertEqual(names.count("install_finished"), 1)
        self.assertEqual(received[-1], ["install_finished", {"error": False, "message": None}])
        states = [payload["state"] for name, payload in received if name == "install_state_changed"]
        self.assertEqual(states[0], "Parsing")
        order = {"Parsing": 1, "Downloading": 2, "Installing": 3}
        self.assertEqual(states, sorted(states, key=order.get), "phases arrived out of order")
        self.assertIn("Downloading", states)
        installing_roles = [p["role"] for n, p in received if n == "install_state_changed" and p["state"] == "Installing"]
        self.assertEqual(installing_roles[-1], "installer")
        downloading = [p["progress"] for n, p in received if n == "install_state_changed" and p["state"] == "Downloading"]
        self.assertEqual(downloading, sorted(downloading))
        key_orders = self.installer.script("return window.received.map(([name, payload]) => Object.keys(payload).join())")
        for (name, _), keys in zip(received, key_orders):
            self.assertEqual(keys, "state,role,progress,total_bytes" if name == "install_state_changed" else "error,message")
        self.assertTrue((self.installer.home / "Applications" / f"{harness.PRODUCT}.app" / "Contents" / "version").exists())

    def test_listeners_stop_when_asked(self):
        self.installer.script(
            "window.late = [];"
            "window.bridge.listen('install_finished', (e) => window.late.push(e.payload))"
            "  .then((stop) => { window.stopLate = stop; });"
        )
        harness.wait_until(lambda: self.installer.script("return typeof window.stopLate === 'function'"))
        self.installer.script("window.stopLate()")
        self.installer.driver.execute_async_script(
            "const [args, done] = arguments; window.bridge.invoke('install', args).then(done, done);",
            harness.install_args(self.server.base + "/missing.yml"),
        )
        finished = [p for n, p in self.installer.script("return window.received") if n == "install_finished"]
        self.assertEqual(len(finished), 1)
        self.assertTrue(finished[0]["error"])
        self.assertEqual(self.installer.script("return window.late"), [])


class Window(unittest.TestCase):
    def setUp(self):
        self.screen = Screen()
        self.installer = Installer(BINARY)

    def tearDown(self):
        self.installer.close()
        self.screen.close()

    def test_frame_title_size_and_place(self):
        window = harness.wait_until(self.screen.main_window)
        self.assertIsNotNone(window, "no window titled " + harness.TITLE)
        geometry = window.get_geometry()
        self.assertEqual((geometry.width, geometry.height), (586, 380))
        screen = self.screen.display.screen()
        self.assertEqual(geometry.x, (screen.width_in_pixels - 586) // 2)
        self.assertEqual(geometry.y, (screen.height_in_pixels - 380) // 2)
        hints = window.get_wm_normal_hints()
        # Not resizable: the window manager is told that the smallest and largest size are one.
        self.assertEqual((hints.min_width, hints.min_height), (586, 380))
        self.assertEqual((hints.max_width, hints.max_height), (586, 380))
        # The tracking window is never shown: only the main window is on screen.
        self.assertEqual(len(self.screen.viewable_windows()), 1)

        self.installer.driver.execute_async_script(
            "const done = arguments[0]; window.bridge.setSize(588, 388).then(() => done(), done);"
        )
        self.assertTrue(harness.wait_until(lambda: (window.get_geometry().width, window.get_geometry().height) == (588, 388)))
        # The page learns its new size after the frame has it, on WebKit's own next turn.
        self.assertTrue(harness.wait_until(lambda: self.installer.script("return [innerWidth, innerHeight]") == [588, 388]))

    def test_page_files_and_what_the_page_may_do(self):
        facts = self.installer.script(
            "return {url: location.href, text: document.getElementById('text').textContent,"
            " charset: document.characterSet, inline: window.inlineScriptRan === true,"
            " secure: window.isSecureContext}"
        )
        self.assertEqual(
            facts,
            {"url": "installer://app/index.html", "text": "Größe ✓", "charset": "UTF-8", "inline": False, "secure": True},
        )
        # Unknown paths fall back to index.html; file types come with their content types.
        fetched = self.installer.driver.execute_async_script(
            "const done = arguments[0];"
            "Promise.all(['/assets/style.css', '/bridge.js', '/trace', '/no/such/page'].map(async (path) => {"
            "  const response = await fetch(path);"
            "  const text = await response.text();"
            "  return [path, response.headers.get('content-type'), text.includes('Shell test page')];"
            "})).then(done, (e) => done(String(e)));"
        )
        self.assertEqual(
            fetched,
            [
                ["/assets/style.css", "text/css; charset=utf-8", False],
                ["/bridge.js", "text/javascript; charset=utf-8", False],
                ["/trace", "text/html; charset=utf-8", False],
                ["/no/such/page", "text/html; charset=utf-8", True],
            ],
        )
        # The window stays on the installer's pages: navigations elsewhere are refused.
        server = LoopbackServer()
        try:
            server.serve("/elsewhere.html", "<title>elsewhere</title>", "text/html")
            self.installer.script("location.href = arguments[0]", server.base + "/elsewhere.html")
            self.installer.script("window.open(arguments[0])", server.base + "/elsewhere.html")
            time.sleep(1.0)
            self.assertEqual(self.installer.script("return location.href"), "installer://app/index.html")
            self.assertEqual(server.seen(), [])
        finally:
            server.close()

    def test_close_requests_go_to_the_page_and_the_window_stays(self):
        window = harness.wait_until(self.screen.main_window)
        # Nobody listens yet: the window just stays.
        self.screen.request_close(window)
        time.sleep(0.5)
        self.assertIsNotNone(self.screen.main_window())
        self.installer.script("window.listenForClose()")
        harness.wait_until(lambda: self.installer.script("return window.__oiBridge.closeHandlers.size === 1"))
        self.screen.request_close(window)
        self.assertTrue(harness.wait_until(lambda: self.installer.script("return window.closeRequests") == 1))
        self.screen.press(window, "Control_L", "w")
        self.assertTrue(harness.wait_until(lambda: self.installer.script("return window.closeRequests") == 2))
        self.assertEqual(len(self.screen.windows()), 1)
        self.assertIsNone(self.installer.exit_status())

    def test_screenshot(self):
        self.installer.driver.execute_async_script(
            "const done = arguments[0]; window.bridge.setSize(588, 388).then(() => setTimeout(done, 200), done);"
        )
        image, png = harness.settled_screenshot(self.installer)
        (ARTIFACTS / "shell_window.png").write_bytes(png)
        self.assertEqual((image.width, image.height), (588, 388))
        samples = {(10, 10): (0xE5, 0x48, 0x4D), (119, 79): (0xE5, 0x48, 0x4D), (300, 300): (0x1F, 0x6F, 0xEB), (587, 387): (0x1F, 0x6F, 0xEB)}
        for (x, y), colour in samples.items():
            with self.subTest(x=x, y=y):
                self.assertColour(image.pixel(x, y), colour)
        # The status text is drawn in white over the blue.
        self.assertTrue(any(image.pixel(x, 27) == (255, 255, 255) for x in range(140, 200)))

    def assertColour(self, actual, expected):
        self.assertTrue(all(abs(a - e) <= 3 for a, e in zip(actual, expected)), f"{actual} is not {expected}")


class Tracking(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()
        self.installer = Installer(BINARY)

    def tearDown(self):
        self.installer.close()
        self.server.close()

    def test_tracking_urls_arrive_exactly(self):
        # Each tracked page says when it is the tracking window's document (its script runs), and
        # the next URL goes only then: what is checked here is how each URL arrives, not visits
        # that overtake one another.
        self.server.serve("/track", "<title>tracked</title><script>fetch('/loaded' + location.search)</script>", "text/html")
        self.server.serve("/loaded", "", "text/plain")
        urls = [
            self.server.base + "/track?state=it's&nocache=1",
            self.server.base + "/track?state=back\\slash&nocache=2",
            self.server.base + "/track?state=line\nbreak&nocache=3",
            # Were the URL pasted into the script as it stands, this would navigate to /injected.
            self.server.base + "/track?state=\");location.replace('/injected');(\"&nocache=4",
            self.server.base + "/track?state=</script>'\"\\u2028&nocache=5",
        ]
        for url in urls:
            with self.subTest(url=url):
                # What the engine makes of the URL itself is the request the server must see.
                expected = self.installer.script("const u = new URL(arguments[0]); return u.pathname + u.search", url)
                self.assertEqual(self.installer.invoke("post_state_to_tracer", {"url": url}), ("resolved", None))
                self.assertTrue(harness.wait_until(lambda: expected in self.server.seen()), self.server.seen())
                loaded = "/loaded" + expected[len("/track") :]
                self.assertTrue(harness.wait_until(lambda: loaded in self.server.seen(), timeout=30), self.server.seen())
        time.sleep(0.5)
        self.assertNotIn("/injected", self.server.seen())
        self.assertIn("postStateToTracker " + urls[0], self.installer.log_text())

    def test_a_tracking_page_cannot_reach_the_bridge(self):
        self.server.serve(
            "/probe.html",
            "<!doctype html><script>"
            "const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.oi;"
            "if (!channel) location.replace('/result?bridge=absent');"
            "else channel.postMessage({kind: 'invoke', command: 'log', args: {message: 'tracking page reached the bridge'}})"
            "  .then(() => location.replace('/result?bridge=answered'), () => location.replace('/result?bridge=refused'));"
            "</script>",
            "text/html",
        )
        self.server.serve("/result", "", "text/html")
        self.installer.invoke("post_state_to_tracer", {"url": self.server.base + "/probe.html"})
        result = harness.wait_until(lambda: [p for p in self.server.seen() if p.startswith("/result")])
        self.assertEqual(result, ["/result?bridge=absent"])
        self.assertNotIn("tracking page reached the bridge", self.installer.log_text())


class TrackingFaults(unittest.TestCase):
    """Whatever the tracking server answers, the main window keeps its page, its bridge and its
    events, later tracking visits still go out, and a successful install still ends the
    installer with status 0 (this test page never asks to quit, so the shell does)."""

    def setUp(self):
        self.server = LoopbackServer()
        self.feed_url = harness.make_feed(self.server, Path(tempfile.mkdtemp(prefix="oi-feed-")))
        self.server.serve("/after", "<title>after</title>", "text/html")
        self.server.serve("/hog.html", harness.MEMORY_HOG, "text/html")
        harness.hold_tracking_page(self.server)
        # Reports its visit, then never yields, while its picture keeps the load from finishing.
        self.server.serve(
            "/busy.html",
            "<!doctype html><img src=\"/held.png\"><script>fetch('/busy-reported').then(() => { for (;;) {} })</script>",
            "text/html",
        )
        self.server.serve("/busy-reported", "", "text/plain")
        self.server.serve(
            "/to-installer.html", "<script>location.replace('installer://app/index.html')</script>", "text/html"
        )

    def tearDown(self):
        self.server.close()

    def test_the_window_outlives_what_the_tracking_page_meets(self):
        # name, where the tracking visit is sent (a location the server redirects to, or a page
        # of its own), the log line the shell must write
        cases = [
            # The engine answers this redirect by ending the web process that follows it.
            ("file", "file:///etc/hostname", "web process of the tracking window ended: it crashed"),
            ("about", "about:blank", "tracking window refused to open about:blank"),
            ("data", "data:text/html,<title>data</title>", "tracking window refused to open data:text/html,"),
            ("script", "/to-installer.html", "tracking window refused to open installer://app/index.html\n"),
            ("memory", "/hog.html", "web process of the tracking window ended: it exceeded its memory limit"),
            ("busy", "/busy.html", "/busy.html still busy 10 s after its visit began; ending it"),
        ]
        for name, target, logged in cases:
            with self.subTest(name):
                if target.startswith("/"):
                    visit = self.server.base + target
                else:
                    self.server.redirects["/track-" + name] = target
                    visit = self.server.base + "/track-" + name
                installer = Installer(BINARY)
                try:
                    self.assertEqual(installer.invoke("post_state_to_tracer", {"url": visit}), ("resolved", None))
                    self.assertTrue(
                        harness.wait_until(lambda: logged in installer.log_text(), timeout=30), installer.log_text()
                    )
                    if name == "busy":
                        self.assertIn("/busy-reported", self.server.seen())
                        # The spinning page takes what it can get of a core; once it is cut off,
                        # the web processes are idle (the main page and the tracking window's
                        # blank page): under a tenth of a core, where the spinning page took half
                        # of one on a loaded 2-core machine.
                        time.sleep(1)
                        pid = int((installer.home / "installer.pid").read_text())
                        used = harness.web_process_cpu_seconds(pid, 6)
                        self.assertLess(used, 0.6, "web processes still busy after the tracking page was cut off")
                    # The tracking window takes the next visit as before.
                    after = self.server.base + "/after?case=" + name
                    self.assertEqual(installer.invoke("post_state_to_tracer", {"url": after}), ("resolved", None))
                    self.assertTrue(
                        harness.wait_until(lambda: "/after?case=" + name in self.server.seen(), timeout=20),
                        self.server.seen(),
                    )
                    self.assertMainWindowWorks(installer, name)
                finally:
                    installer.close()

    def assertMainWindowWorks(self, installer, name):
        self.assertEqual(installer.script("return location.href"), "installer://app/index.html")
        self.assertEqual(installer.invoke("log", {"message": "main window after " + name}), ("resolved", None))
        image, png = harness.settled_screenshot(installer)
        (ARTIFACTS / f"tracking_fault_{name}.png").write_bytes(png)
        # The test page's own colours, not a white or black view.
        for (x, y), colour in {(10, 10): (0xE5, 0x48, 0x4D), (300, 300): (0x1F, 0x6F, 0xEB)}.items():
            pixel = image.pixel(x, y)
            self.assertTrue(all(abs(a - e) <= 3 for a, e in zip(pixel, colour)), f"{name}: {pixel} at {(x, y)}")
        installer.call_without_waiting("install", harness.install_args(self.feed_url))
        finished = harness.wait_until(
            lambda: [p for n, p in installer.script("return window.received") if n == "install_finished"], timeout=30
        )
        self.assertEqual(finished, [{"error": False, "message": None}])
        ended = harness.wait_until(installer.exit_status, timeout=30)
        self.assertIsNotNone(ended, "the installer did not end after the successful install")
        self.assertEqual(ended[0], 0)


class Quit(unittest.TestCase):
    def setUp(self):
        self.screen = Screen()
        self.server = LoopbackServer()
        self.feed_url = harness.make_feed(self.server, Path(tempfile.mkdtemp(prefix="oi-feed-")))

    def tearDown(self):
        self.screen.close()
        self.server.close()

    def test_quit_app_closes_at_once_and_exits_later_ending_7z(self):
        # An archive tool that never finishes by itself, so quitting finds it running.
        installer = Installer(
            BINARY, seven_zip='#!/bin/sh\necho $$ > "$HOME/seven-zip.pid"\nexec sleep 60\n'
        )
        try:
            installer.call_without_waiting("install", harness.install_args(self.feed_url))
            pid_file = installer.home / "seven-zip.pid"
            self.assertTrue(harness.wait_until(pid_file.exists, timeout=20))
            seven_zip = int(pid_file.read_text())
            self.assertTrue(process_alive(seven_zip))
            asked = time.time()
            installer.ask_to_quit()
            # The window goes at once, the process 1.5 s later. On a loaded machine either can take
            # seconds more, so what is checked is the order and the delay's lower bound; the upper
            # bounds only catch a hang.
            self.assertTrue(harness.wait_until(lambda: not self.screen.windows(), timeout=10), "main window still there")
            closed = time.time() - asked
            ended = harness.wait_until(installer.exit_status, timeout=20)
            self.assertIsNotNone(ended, "the installer did not exit")
            status, when = ended
            self.assertEqual(status, 0)
            self.assertLessEqual(closed, when - asked)
            self.assertGreaterEqual(when - asked, 1.4)
            self.assertTrue(harness.wait_until(lambda: not process_alive(seven_zip), timeout=2))
            self.assertEqual(installer.log_text().count("[INFO][online_installer] quit app\n"), 1)
        finally:
            installer.close()

    def test_a_second_quit_app_changes_nothing(self):
        installer = Installer(BINARY)
        try:
            asked = time.time()
            installer.ask_to_quit()
            installer.driver.set_script_timeout(2)
            try:
                installer.call_without_waiting("quit_app")
            except Exception:
                pass  # the session's window may already be gone
            status, when = harness.wait_until(installer.exit_status, timeout=20)
            self.assertEqual(status, 0)
            self.assertGreaterEqual(when - asked, 1.4)
        finally:
            installer.close()

    def test_ctrl_q_quits_at_once(self):
        installer = Installer(BINARY)
        try:
            installer.script("window.listenForClose()")
            window = harness.wait_until(self.screen.main_window)
            pressed = time.time()
            self.screen.press(window, "Control_L", "q")
            status, when = harness.wait_until(installer.exit_status, timeout=20)
            self.assertEqual(status, 0)
            # Not the page's way out, which waits 1.5 s before the exit: that one logs "quit app".
            # The time only catches a hang; a loaded machine took 1.4 s from the key press.
            self.assertNotIn("quit app", installer.log_text())
            self.assertLess(when - pressed, 10.0)
        finally:
            installer.close()


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A child that ended but was not reaped yet is gone for this purpose.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
