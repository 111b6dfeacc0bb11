"""What a blind user hears: Debian's Orca drives the installer window on the test's own session
bus and accessibility bus, and every utterance it makes is written down (orca_speech.py) instead
of spoken. Each case runs the real installer through a scenario and checks what was said, in
order: at launch, during the download, on success, on a failure and its Retry, in the close
dialog; the whole install and the failure in English and in Arabic.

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
UNREACHABLE = "The installer could not reach the download server. Check your internet connection, then choose Retry."
# Orca's own words (role names, "percent") are its locale's: English here, whatever the page says.
LANGUAGES = {"en": "en_US.UTF-8", "ar": "ar_EG.UTF-8"}


class Words:
    """The page's texts in one language, as the patterns Orca's utterances are checked with."""

    def __init__(self, code):
        self.table = json.loads((LANG / f"{code}.json").read_text())

    def __call__(self, key, **args):
        text = self.table.get(key, EN[key])
        for name, value in args.items():
            text = text.replace("%{" + name + "}", value)
        return re.escape(text)

    def percent(self):
        """An utterance of a bar's value: its phase's word first when the bar has just taken the focus."""
        return re.compile(rf"^(?:({self('Downloading')}|{self('Installing')}) )?(\d+) percent\.$")


class Orca:
    """The screen reader as a user runs it, on this session's accessibility bus."""

    def __init__(self):
        self.folder = Path(tempfile.mkdtemp(prefix="oi-orca-"))
        self.log = self.folder / "speech.jsonl"
        self.log.touch()
        # Utterances before this index came before the test's own: Orca's greeting.
        self.start = 0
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
        self.start = len(self.said())

    def utterances(self):
        return [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]

    def said(self):
        """The speech since Orca started, without key echo, as (time, text, interrupt)."""
        speech = [(u["t"], u["text"], u["interrupt"]) for u in self.utterances() if u["kind"] == "speech"]
        return speech[self.start :]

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
        for code, language in LANGUAGES.items():
            with self.subTest(language=code):
                self.whole_install(Words(code), language)

    def whole_install(self, w, language):
        # Long enough in each view for a reader to say it, also when the reader starts late on a
        # loaded machine: the feed, a download of about eight seconds, an unpacking of two.
        self.server.delays["/latest-mac.yml"] = 6
        self.server.rates["/core.zip"] = 1_500_000
        heard_before = len(self.orca.said())
        installer = self.start(language)
        try:
            index, success = self.orca.wait_for(rf"^{w('Installation complete')} ", timeout=90, after=heard_before)
            said = self.orca.texts()[heard_before:]
            index -= heard_before
            # At launch: the page's heading and what it is doing. Orca sometimes cuts its own
            # utterance of the landmark short at the window's first focus events (seen with Arabic,
            # whose view is otherwise the same): it then ends without its period and without the
            # description, which the English run and the failure scenario still hear whole.
            heading = rf"^landmark {w('Installing %{app}', app=PRODUCT)}"
            launch = [rf"{heading}\.$", rf"^{w('Getting installation information')}"]
            if not any(re.match(rf"{heading}\.$", t) for t in said) and any(re.match(rf"{heading}$", t) for t in said):
                print(f"Orca cut its launch utterance short: {said}", file=sys.stderr)
                launch = [rf"{heading}$"]
            in_order(
                self,
                said,
                [
                    *launch,
                    # Each phase in words before its numbers.
                    rf"^{w('Downloading')} \d+ percent\.$",
                    rf"^{w('Installing')} \d+ percent\.$",
                    rf"^{w('OK')} push button\.$",
                    rf"^{w('Installation complete')} {w('%{app} is opening.', app=PRODUCT)}$",
                ],
            )
            # Whole numbers, rising within a phase and never after the outcome, and not a flood:
            # the reader's own pace, not one per event.
            percent = w.percent()
            numbers = [(m.group(1), int(m.group(2))) for m in map(percent.match, said[:index]) if m]
            phases = [[]]
            for phase, value in numbers:
                if phase and phases[-1]:
                    phases.append([])
                phases[-1].append(value)
            self.assertEqual(len(phases), 2, numbers)
            for values in phases:
                self.assertEqual(values, sorted(values), numbers)
            self.assertLessEqual(len(numbers), 8, numbers)
            self.assertFalse([t for t in said[index + 1 :] if percent.match(t)], said)
            # The window stays while the success is said, and then goes by itself.
            self.assertTrue(harness.wait_until(installer.exit_status, timeout=20), "the installer did not quit")
            status, ended = installer.exit_status()
            self.assertEqual(status, 0)
            self.assertGreater(ended - success, 3.0)
        finally:
            installer.close()

    def test_a_failure_its_retry_and_the_close_dialog_as_heard(self):
        self.server.failures["/latest-mac.yml"] = [500] * 1000
        # Each attempt takes a moment, so that its first view is said before it fails.
        self.server.delays["/latest-mac.yml"] = 0.5
        for code, language in LANGUAGES.items():
            with self.subTest(language=code):
                self.failure_and_retry(Words(code), language)

    def failure_and_retry(self, w, language):
        heard_before = len(self.orca.said())
        installer = self.start(language)
        try:
            first, _ = self.orca.wait_for(rf"^{w('Installation failed')} ", timeout=60, after=heard_before)
            window = harness.wait_until(self.screen.main_window)
            # Retry from the keyboard: it has the focus.
            self.screen.press(window, "Return")
            second, _ = self.orca.wait_for(rf"^{w('Installation failed again')} ", timeout=60, after=first + 1)
            # Over the failed install the dialog offers what is left: exit, or try again.
            self.screen.request_close(window)
            question, _ = self.orca.wait_for(r"dialog$", after=second + 1)
            time.sleep(2)
            self.screen.press(window, "Escape")
            self.orca.wait_for(rf"^{w('Installation failed again')} ", after=question + 2)
            said = self.orca.texts()[heard_before:]
            reason = f"{w(UNREACHABLE)} get yml info failure\\.$"
            in_order(
                self,
                said,
                [
                    rf"^{w('Retry')} push button\.$",
                    rf"^{w('Installation failed')} {reason}",
                    # Retry is heard starting again, then failing again: not the same words twice.
                    rf"^landmark {w('Installing %{app}', app=PRODUCT)}\.$",
                    rf"^{w('Getting installation information')}",
                    rf"^{w('Retry')} push button\.$",
                    rf"^{w('Installation failed again')} {reason}",
                    rf"^{w('The installation did not finish. Do you want to exit the installer?')} dialog$",
                    rf"^{w('Retry')} push button\.$",
                    # Escape: back to the view behind, its Retry said with its reason.
                    rf"^{w('Retry')} push button\.$",
                    rf"^{w('Installation failed again')} {reason}",
                ],
            )
            # The question is said once.
            self.assertEqual(len([t for t in said if t.endswith(" dialog")]), 1, said)
        finally:
            installer.close()

    def test_the_close_dialog_during_the_download(self):
        # Slow enough that the download outlasts the dialog and the reader's pace with room to spare
        # on a loaded machine (the test ends with the dialog, not with the download).
        self.server.rates["/core.zip"] = 400_000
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


if __name__ == "__main__":
    unittest.main()
