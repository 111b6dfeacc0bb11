"""What a blind user hears: Debian's Orca drives the installer window on the test's own session
bus and accessibility bus, and every utterance it makes is written down (orca_speech.py) instead
of spoken. Each case runs the real installer through a scenario and checks what was said, in
order: at launch, during the download, on success, on a failure and its Retry, in the close
dialog, in Arabic.

Run under own_bus.py and on_display.py with OI_INSTALLER set to the product's installer."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import PROFILE, Installer, LoopbackServer, Screen  # noqa: E402

BINARY = os.environ["OI_INSTALLER"]
HERE = Path(__file__).resolve().parent
READY = "return !!document.querySelector('#app header')"
SEVEN_ZIP = "/usr/bin/7zz"
PRODUCT = PROFILE["name"]
LANG = HERE.parents[1] / "page" / "src" / "lang"
EN = json.loads((LANG / "en.json").read_text())
AR = json.loads((LANG / "ar.json").read_text())
UNREACHABLE = "The installer could not reach the download server. Check your internet connection, then choose Retry."
PERCENT = re.compile(r"^(?:(Downloading|Installing) )?(\d+) percent\.$")


class Orca:
    """The screen reader as a user runs it, on this session's accessibility bus."""

    def __init__(self):
        self.folder = Path(tempfile.mkdtemp(prefix="oi-orca-"))
        self.log = self.folder / "speech.jsonl"
        self.log.touch()
        # What a desktop sets when the user turns the screen reader on; the installer asks it.
        subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
             "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "ScreenReaderEnabled", "<true>"],
            check=True, capture_output=True,
        )
        self.output = open(self.folder / "orca.out", "w")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(HERE / "orca_speech.py"), str(self.log), "-u", str(self.folder / "prefs")],
            stdout=self.output, stderr=subprocess.STDOUT,
        )
        if not harness.wait_until(lambda: self.said(), timeout=30, step=0.1):
            self.close()
            raise RuntimeError("Orca did not start: " + (self.folder / "orca.out").read_text()[-2000:])
        self.start = len(self.utterances())

    def utterances(self):
        return [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]

    def said(self):
        """The speech since Orca started, without key echo, as (time, text, interrupt)."""
        return [(u["t"], u["text"], u["interrupt"]) for u in self.utterances() if u["kind"] == "speech"][
            getattr(self, "start", 0):
        ]

    def texts(self):
        return [text for _, text, _ in self.said()]

    def wait_for(self, pattern, timeout=30, after=0):
        """The time of the first utterance from index `after` on that matches, or fails."""
        regex = re.compile(pattern)

        def found():
            for index, (when, text, _) in enumerate(self.said()):
                if index >= after and regex.search(text):
                    return (index, when)
            return None

        hit = harness.wait_until(found, timeout=timeout, step=0.1)
        if not hit:
            raise AssertionError(f"Orca never said /{pattern}/; it said {self.texts()}")
        return hit

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.output.close()


def in_order(test, said, expected):
    """Each pattern of `expected` matches a later utterance than the one before it."""
    at = 0
    for pattern in expected:
        regex = re.compile(pattern)
        while at < len(said) and not regex.search(said[at]):
            at += 1
        test.assertLess(at, len(said), f"/{pattern}/ not said in order; Orca said {said}")
        at += 1


class Speech(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()
        self.feed_url = harness.make_feed(self.server, Path(tempfile.mkdtemp(prefix="oi-feed-")), core_padding=12_000_000)
        self.screen = Screen()
        self.orca = Orca()
        self.bus = {"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]}

    def tearDown(self):
        # What was heard, for whoever reads the test's output.
        print(f"\n{self.id()}: Orca said {self.orca.texts()}", file=sys.stderr)
        self.orca.close()
        self.screen.close()
        self.server.close()

    def start(self, language="en_US.UTF-8", **env):
        return Installer(
            BINARY,
            env={"FEED_URL": self.feed_url, "LANG": language, **self.bus, **env},
            seven_zip=f'#!/bin/sh\nsleep 2\nexec {SEVEN_ZIP} "$@"\n',
            ready=READY,
        )

    def test_a_whole_install_as_heard(self):
        # Long enough in each view for a reader to say it: the feed, a download of about eight
        # seconds, an unpacking of two.
        self.server.delays["/latest-mac.yml"] = 3
        self.server.rates["/core.zip"] = 1_500_000
        installer = self.start()
        try:
            index, success = self.orca.wait_for(r"^Installation complete", timeout=90)
            said = self.orca.texts()
            in_order(
                self,
                said,
                [
                    # At launch: the page's heading and what it is doing.
                    rf"^landmark Installing {re.escape(PRODUCT)}\.$",
                    r"^Retrieving installation info, please be patient\.\.\.$",
                    # Each phase in words before its numbers.
                    r"^Downloading \d+ percent\.$",
                    r"^Installing \d+ percent\.$",
                    r"^OK push button\.$",
                    rf"^Installation complete {re.escape(PRODUCT)} is opening\.$",
                ],
            )
            # Whole numbers, rising within a phase and never after the outcome, and not a flood:
            # the reader's own pace, not one per event.
            numbers = [(m.group(1), int(m.group(2))) for m in map(PERCENT.match, said[:index]) if m]
            phases = [[]]
            for phase, value in numbers:
                if phase and phases[-1]:
                    phases.append([])
                phases[-1].append(value)
            self.assertEqual(len(phases), 2, numbers)
            for values in phases:
                self.assertEqual(values, sorted(values), numbers)
            self.assertLessEqual(len(numbers), 8, numbers)
            self.assertFalse([t for t in said[index + 1 :] if PERCENT.match(t)], said)
            # The window stays while the success is said, and then goes by itself.
            self.assertTrue(harness.wait_until(installer.exit_status, timeout=20), "the installer did not quit")
            status, ended = installer.exit_status()
            self.assertEqual(status, 0)
            self.assertGreater(ended - success, 3.0)
        finally:
            installer.close()

    def test_a_failure_its_retry_and_the_close_dialog_as_heard(self):
        self.server.failures["/latest-mac.yml"] = [500] * 100
        # Each attempt takes a moment, so that its first view is said before it fails.
        self.server.delays["/latest-mac.yml"] = 0.5
        installer = self.start()
        try:
            first, _ = self.orca.wait_for(r"^Installation failed ", timeout=60)
            window = harness.wait_until(self.screen.main_window)
            # Retry from the keyboard: it has the focus.
            self.screen.press(window, "Return")
            second, _ = self.orca.wait_for(r"^Installation failed again ", timeout=60, after=first + 1)
            # Over the failed install the dialog offers what is left: exit, or try again.
            self.screen.request_close(window)
            question, _ = self.orca.wait_for(r"dialog$", after=second + 1)
            time.sleep(2)
            self.screen.press(window, "Escape")
            self.orca.wait_for(r"^Installation failed again ", after=question + 2)
            said = self.orca.texts()
            in_order(
                self,
                said,
                [
                    r"^Retry push button\.$",
                    rf"^Installation failed {re.escape(UNREACHABLE)} get yml info failure\.$",
                    # Retry is heard starting again, then failing again: not the same words twice.
                    rf"^landmark Installing {re.escape(PRODUCT)}\.$",
                    r"^Retrieving installation info",
                    r"^Retry push button\.$",
                    rf"^Installation failed again {re.escape(UNREACHABLE)} get yml info failure\.$",
                    r"^The installation did not finish\. Do you want to exit the installer\? dialog$",
                    r"^Retry push button\.$",
                    # Escape: back to the view behind, its Retry said with its reason.
                    r"^Retry push button\.$",
                    r"^Installation failed again ",
                ],
            )
            # The question is said once.
            self.assertEqual(len([t for t in said if "Do you want to exit" in t]), 1, said)
        finally:
            installer.close()

    def test_the_close_dialog_during_the_download(self):
        self.server.rates["/core.zip"] = 800_000
        installer = self.start()
        try:
            downloading, _ = self.orca.wait_for(r"^Downloading \d+ percent\.$", timeout=60)
            window = harness.wait_until(self.screen.main_window)
            time.sleep(1)
            self.screen.request_close(window)
            question, asked = self.orca.wait_for(r"dialog$", after=downloading + 1)
            # The download goes on behind the dialog for longer than the reader's pace of updates:
            # nothing of it is said while the question is up.
            time.sleep(11)
            self.screen.press(window, "Escape")
            back, _ = self.orca.wait_for(r"^Downloading \d+ percent\.$", after=question + 1)
            said = self.orca.texts()
            self.assertEqual(said[question], "Are you sure you want to exit the installation? dialog", said)
            self.assertEqual(said[question + 1], "Continue push button.", said)
            # Nothing between the question and the focus coming back: no number cut it off.
            self.assertEqual(back, question + 2, said)
        finally:
            installer.close()

    def test_a_failure_in_arabic(self):
        self.server.failures["/latest-mac.yml"] = [500] * 100
        installer = self.start("ar_EG.UTF-8")
        try:
            self.orca.wait_for(r"get yml info failure\.$", timeout=60)
            heading = AR["Installing %{app}"].replace("%{app}", PRODUCT)
            in_order(
                self,
                self.orca.texts(),
                [
                    rf"^landmark {re.escape(heading)}\.$",
                    rf"^{re.escape(AR['Getting installation information'])}",
                    rf"^{re.escape(AR['Retry'])} push button\.$",
                    rf"^{re.escape(AR['Installation failed'])} {re.escape(AR[UNREACHABLE])} get yml info failure\.$",
                ],
            )
        finally:
            installer.close()


if __name__ == "__main__":
    unittest.main()
