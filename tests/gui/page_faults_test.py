"""The product's installer when its web processes meet trouble: a tracking server that redirects
every visit somewhere the tracking window must not go or that exhausts its memory, the main
view's web process ended in the middle of the install or after its success, and a page that never
asks to quit. Every case ends with the product installed and the installer ending by itself with
status 0.

Run under xvfb-run with OI_INSTALLER set to the product's installer (it embeds the page)."""

import os
import signal
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Installer, LoopbackServer  # noqa: E402
from page_test import READY, hold_quit, view  # noqa: E402

BINARY = os.environ["OI_INSTALLER"]
# The asan preset's installer carries UBSan's handlers.
UNDEFINED_BEHAVIOUR_SANITIZER = b"__ubsan_handle" in Path(BINARY).read_bytes()


def end_web_processes(installer):
    """Ends every web process of the installer (the main view's and the tracking view's)."""
    pid = int((installer.home / "installer.pid").read_text())
    processes = harness.web_processes(pid)
    for process in processes:
        os.kill(process, signal.SIGKILL)
    return processes


class Faults(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()
        self.tracking = LoopbackServer()
        self.tracking.serve("/hog.html", harness.MEMORY_HOG, "text/html")
        harness.hold_tracking_page(self.tracking)
        self.feed_url = harness.make_feed(self.server, Path(tempfile.mkdtemp(prefix="oi-feed-")), core_padding=700_000)

    def tearDown(self):
        self.server.close()
        self.tracking.close()

    def test_every_fault_ends_installed_with_status_0(self):
        # name, where each tracking visit goes (redirected to, or a page of the tracking server),
        # what happens to the page, what the log must say
        cases = [
            ("tracking redirected to a file", "file:///etc/hostname", None, "web process of the tracking window ended: it crashed"),
            ("tracking redirected to about:", "about:blank", None, "tracking window refused to open about:blank"),
            ("tracking redirected to data:", "data:text/html,x", None, "tracking window refused to open data:text/html,x"),
            ("tracking page out of memory", "/hog.html", "slow-feed", "ended: it exceeded its memory limit"),
            ("main view ended while downloading", None, "end-while-downloading", "web process of the main window ended: it crashed; reloading its page"),
            ("main view ended after success", None, "end-after-success", "web process of the main window ended after the successful install"),
            ("page never asks to quit", None, "never-quit", "the page did not ask to quit after the successful install"),
        ]
        for name, target, fault, logged in cases:
            with self.subTest(name):
                # Under the asan preset, JavaScriptCore (not instrumented) releases its shared
                # pointers through the executable's instrumented library code when the slow
                # feed's long-held reply goes at exit, and UBSan's vptr check aborts the process;
                # the case runs in the default build.
                if fault == "slow-feed" and UNDEFINED_BEHAVIOUR_SANITIZER:
                    self.skipTest("JavaScriptCore's shared pointers trip UBSan's vptr check")
                self.run_case(name, target, fault, logged)

    def run_case(self, name, target, fault, logged):
        if target is None or target.startswith("/"):
            trace = self.tracking.base + (target or "/track")
        else:
            self.tracking.redirects["/redirect"] = target
            trace = self.tracking.base + "/redirect"
        # The download takes a few seconds, so it can be caught in the middle and a tracking page
        # has time to meet its memory limit.
        self.server.rates["/core.zip"] = 150_000
        # A loaded machine could finish the install before the tracking page has used up its
        # memory: the feed then takes its time, and the page meanwhile grows from the first visit.
        # (20 s: the feed's request gives up after 30 s without a byte.)
        if fault == "slow-feed":
            self.server.delays["/latest-mac.yml"] = 20
        else:
            self.server.delays.pop("/latest-mac.yml", None)
        installer = Installer(BINARY, env={"FEED_URL": self.feed_url, "TRACE_URL": trace}, ready=READY)
        try:
            if fault == "end-while-downloading":
                self.assertTrue(harness.wait_until(lambda: view(installer) == "download", timeout=20))
                self.assertTrue(end_web_processes(installer))
            elif fault in ("end-after-success", "never-quit"):
                hold_quit(installer)
                self.assertTrue(harness.wait_until(lambda: view(installer) == "success", timeout=30))
                # Ended at once: the shell quits for a page that has not asked 5 s after success.
                if fault == "end-after-success":
                    self.assertTrue(end_web_processes(installer))
                else:
                    self.assertTrue(harness.wait_until(lambda: installer.script("return !!window.quitAskedAt"), timeout=20))
            ended = harness.wait_until(installer.exit_status, timeout=90)
            self.assertIsNotNone(ended, f"{name}: the installer did not end by itself")
            log = installer.log_text()
            self.assertEqual(ended[0], 0, log)
            self.assertIn(logged, log)
            self.assertEqual(log.count("[INFO][online_installer] quit app\n"), 1, log)
            bundle = installer.home / "Applications" / f"{harness.PRODUCT}.app" / "Contents" / "version"
            self.assertEqual(bundle.read_text(), "new")
            # The tracking server saw the visits it was sent, whatever became of them.
            if target is not None:
                self.assertTrue(self.tracking.seen())
        finally:
            installer.close()
            self.tracking.requests.clear()


if __name__ == "__main__":
    unittest.main(verbosity=2)
