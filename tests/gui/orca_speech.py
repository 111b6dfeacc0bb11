#!/usr/bin/python3
"""Debian's Orca screen reader with its speech written down instead of spoken.

    orca_speech.py SPEECH_LOG [ORCA ARGUMENTS...]

Orca runs as it does for a user (its own scripts for the web engine, its own settings from the
folder given with -u), but its speech server is replaced by a recorder: every utterance becomes
one JSON line in SPEECH_LOG, {"t": seconds since the epoch, "text": ..., "interrupt": bool}, in
the order Orca spoke them. An utterance with interrupt cuts off whatever was still being said.
Key echo and single characters are recorded too, marked "kind"."""

import json
import sys
import threading
import time

sys.path.insert(0, "/usr/lib/python3/dist-packages")
from orca import speech, speechserver  # noqa: E402

LOG_PATH = sys.argv[1]
_lock = threading.Lock()
_log = open(LOG_PATH, "a", buffering=1, encoding="utf-8")


def _record(text, interrupt, kind="speech"):
    line = json.dumps({"t": time.time(), "text": text, "interrupt": bool(interrupt), "kind": kind}, ensure_ascii=False)
    with _lock:
        _log.write(line + "\n")


class Recorder(speechserver.SpeechServer):
    """A speech server that speaks nothing and forgets nothing."""

    @staticmethod
    def getFactoryName():
        return "recorder"

    def getInfo(self):
        return ["Recorder", "recorder"]

    def getVoiceFamilies(self):
        return []

    def speak(self, text=None, acss=None, interrupt=True):
        if text:
            _record(text, interrupt)

    def speakCharacter(self, character, acss=None):
        _record(character, False, "character")

    def speakKeyEvent(self, event, acss=None):
        _record(getattr(event, "event_string", ""), False, "key")

    def sayAll(self, utteranceIterator, progressCallback):
        for context, _acss in utteranceIterator:
            _record(context.utterance, False, "sayall")
            progressCallback(context, speechserver.SayAllContext.COMPLETED)

    def stop(self):
        pass

    def shutdown(self):
        pass

    def reset(self, text=None, acss=None):
        pass

    def updateCapitalizationStyle(self):
        pass

    def updatePunctuationLevel(self):
        pass


_recorder = Recorder()


def _init():
    speech._speechserver = _recorder


speech.init = _init

# Orca's own launcher, with one change: it refuses to start beside another Orca of the same user,
# and each test's Orca has a bus of its own (as may the developer's own screen reader).
sys.argv = ["orca", *sys.argv[2:]]
launcher = {"__name__": "orca_launcher", "__file__": "/usr/bin/orca"}
exec(compile(open("/usr/bin/orca", encoding="utf-8").read(), "/usr/bin/orca", "exec"), launcher)
launcher["otherOrcas"] = lambda: []
sys.exit(launcher["main"]())
