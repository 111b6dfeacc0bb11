"""What a screen reader gets from the installer window: the accessibility tree the engine publishes
over AT-SPI, read in each view as an assistive technology reads it (not the DOM, which can say
more than the engine passes on).

Run under own_bus.py and on_display.py with OI_INSTALLER set to the product's installer."""

import os
import re
import sys
import tempfile
import unittest
from pathlib import Path

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Installer, LoopbackServer, Screen  # noqa: E402

BINARY = os.environ["OI_INSTALLER"]
READY = "return !!document.querySelector('#app header')"
SEVEN_ZIP = "/usr/bin/7zz"
SPEED = re.compile(r"^\d+\.\d\d (KB|MB)/s$")


class Node:
    """One accessible object as a screen reader sees it."""

    def __init__(self, accessible):
        self.role = accessible.get_role_name()
        self.name = accessible.get_name() or ""
        self.text = Atspi.Text.get_text(accessible, 0, -1) if "Text" in accessible.get_interfaces() else ""
        attributes = accessible.get_attributes() or {}
        self.value_text = attributes.get("valuetext")
        self.live = attributes.get("live")
        states = accessible.get_state_set()
        self.focused = states.contains(Atspi.StateType.FOCUSED)
        self.showing = states.contains(Atspi.StateType.SHOWING)

    def __repr__(self):
        return f"{self.role}({self.name!r}, {self.text!r})"


def accessible_tree():
    """Every object of the installer's windows, depth first, or [] while it has not registered."""
    desktop = Atspi.get_desktop(0)
    nodes = []

    def walk(accessible):
        if accessible is None:
            return
        nodes.append(Node(accessible))
        for index in range(accessible.get_child_count()):
            walk(accessible.get_child_at_index(index))

    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is not None and application.get_name() == "online-installer":
            walk(application)
    return nodes


def find(nodes, role, text=None, name=None):
    return [
        n
        for n in nodes
        if n.role == role
        and (text is None or (text.match(n.text) if isinstance(text, re.Pattern) else n.text == text))
        and (name is None or n.name == name)
    ]


class ScreenReader(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer()
        self.feed_url = harness.make_feed(self.server, Path(tempfile.mkdtemp(prefix="oi-feed-")), core_padding=700_000)
        self.screen = Screen()
        # The installer joins the accessibility bus of this session.
        self.bus = {"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]}

    def tearDown(self):
        self.screen.close()
        self.server.close()

    def heard(self, what, expectation, timeout=15):
        """Waits until `expectation(tree)` holds; the engine publishes changes a moment after the DOM."""
        last = []

        def holds():
            nonlocal last
            last = accessible_tree()
            return expectation(last)

        self.assertTrue(harness.wait_until(holds, timeout=timeout, step=0.2), f"{what}: the tree was {last}")
        return last

    def view(self, installer, name):
        query = {
            "getInfo": "return !!document.querySelector('.getting')",
            "download": "return !!document.querySelector('.speed')",
            "install": "return !!document.querySelector('.progress') && !document.querySelector('.speed')",
            "error": "return !!document.querySelector('.retry')",
            "success": "return !!document.querySelector('.ok')",
        }[name]
        self.assertTrue(harness.wait_until(lambda: installer.script(query), timeout=30, step=0.05), f"no {name} view")

    def test_each_view_as_heard(self):
        self.server.delays["/latest-mac.yml"] = 6
        self.server.rates["/core.zip"] = 80_000
        installer = Installer(
            BINARY,
            env={"FEED_URL": self.feed_url, **self.bus},
            seven_zip=f'#!/bin/sh\nsleep 6\nexec {SEVEN_ZIP} "$@"\n',
            ready=READY,
        )
        try:
            # The page's quit is held so that the success view stays to be read.
            installer.script(
                "const channel = window.webkit.messageHandlers.oi; const post = channel.postMessage.bind(channel);"
                "channel.postMessage = (m) => m.kind === 'invoke' && m.command === 'quit_app' ? new Promise(() => {}) : post(m);"
            )
            cases = [
                # The first view: its sentence, and of the four slide captions only the one shown.
                (
                    "getInfo",
                    lambda t: find(t, "paragraph", "Retrieving installation info, please be patient...")
                    and len([n for n in t if n.role == "section" and n.text]) <= 2
                    and len({n.text for n in t if n.role == "section" and n.text}) == 1,
                ),
                # The bar by its phase's name with whole percents, the status as a polite live
                # region, and the speed as text to read.
                (
                    "download",
                    lambda t: [n for n in find(t, "progress bar", name="Downloading") if re.fullmatch(r"\d+ %", n.value_text or "")]
                    and [n for n in find(t, "status bar", "Downloading...") if n.live == "polite"]
                    and any(SPEED.match(n.text) or SPEED.match(n.name) for n in t),
                ),
                (
                    "install",
                    lambda t: find(t, "progress bar", name="Installing")
                    and find(t, "status bar", "Installing core, please be patient..."),
                ),
                (
                    "success",
                    lambda t: find(t, "status bar", re.compile(r"^Installation complete\b"))
                    and find(t, "push button", name="OK"),
                ),
            ]
            for view, expectation in cases:
                with self.subTest(view=view):
                    self.view(installer, view)
                    self.heard(view, expectation)
        finally:
            installer.close()

    def test_the_failure_and_the_close_dialog_as_heard(self):
        self.server.failures["/latest-mac.yml"] = [500] * 6
        installer = Installer(
            BINARY,
            env={"FEED_URL": self.feed_url, "INSTALLER_CONFIG_URL": harness.refused_url(), **self.bus},
            ready=READY,
        )
        try:
            self.view(installer, "error")
            # Said at once, and the keyboard is on the way out.
            tree = self.heard(
                "error",
                lambda t: [n for n in find(t, "notification", "Installation failed") if n.live == "assertive"]
                and [n for n in find(t, "push button", name="Retry") if n.focused],
            )
            message = installer.script("return document.querySelector('.message').innerText")
            self.assertTrue([n for n in tree if n.text == message], message)

            self.screen.request_close(harness.wait_until(self.screen.main_window))
            question = "The installation did not finish. Do you want to exit the installer?"
            # A named dialog whose three buttons are named, its own Retry focused; what is behind
            # it is out of reach, so the view's Retry is no longer there.
            self.heard(
                "dialog",
                lambda t: find(t, "dialog", name=question)
                and [n for n in find(t, "push button", name="Retry") if n.focused]
                and len(find(t, "push button", name="Retry")) == 1
                and find(t, "push button", name="Close")
                and find(t, "push button", name="Exit"),
            )
        finally:
            installer.close()

    def test_the_close_dialog_in_arabic(self):
        self.server.delays["/latest-mac.yml"] = 30
        installer = Installer(BINARY, env={"FEED_URL": self.feed_url, "LANG": "ar_EG.UTF-8", **self.bus}, ready=READY)
        try:
            self.screen.request_close(harness.wait_until(self.screen.main_window))
            self.heard(
                "dialog",
                lambda t: find(t, "dialog", name="هل أنت متأكد من أنك تريد الخروج من التثبيت؟")
                and find(t, "push button", name="إغلاق"),
            )
        finally:
            installer.close()


if __name__ == "__main__":
    unittest.main()
