#!/usr/bin/python3
"""Runs the demo install in the installer window on a virtual display and saves a screenshot of
every view it shows: demo-window.py <installer> <feed url> <home> <screenshot folder>."""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "gui"))
import harness  # noqa: E402

VIEW = (
    "const app = document.querySelector('#app');"
    "if (!app) return 'none';"
    "if (document.querySelector('.dialog')) return 'dialog';"
    "if (app.querySelector('.getting')) return 'getinfo';"
    "if (app.querySelector('.speed')) return 'download';"
    "if (app.querySelector('.track')) return 'install';"
    "if (app.querySelector('.retry')) return 'error';"
    "if (app.querySelector('.ok')) return 'success';"
    "return 'none';"
)

BAR = "const bar = document.querySelector('.track'); return bar ? Number(bar.getAttribute('aria-valuenow')) : 0;"


def main(installer, feed_url, home, folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    window = harness.Installer(
        installer,
        env={"FEED_URL": feed_url},
        ready="return !!document.querySelector('#app header')",
        home=home,
    )
    saved = []
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and window.exit_status() is None:
            try:
                name = window.script(VIEW)
                if name not in saved and name != "none":
                    if name == "download":
                        # A picture of the download with an empty bar shows nothing of it: it is
                        # taken on the way (the paced server gives the download several seconds).
                        harness.wait_until(lambda: window.script(VIEW) != name or window.script(BAR) >= 40, timeout=10)
                    # A frame or two for the new view to be painted (the success view has
                    # 300 ms before the page quits), then a frame whose whole area is.
                    time.sleep(0.1)
                    _, png = harness.settled_screenshot(window)
                    (folder / f"{len(saved) + 1}-{name}.png").write_bytes(png)
                    saved.append(name)
                    print(f"   {name}: {folder / f'{len(saved)}-{name}.png'}", flush=True)
            except Exception:
                # The window is gone: the page quit after its success view.
                break
            time.sleep(0.02)
        status = harness.wait_until(window.exit_status, timeout=5)
    finally:
        window.close()
    if status is None:
        print("the installer did not finish", file=sys.stderr)
        return 1
    return 0 if "success" in saved else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
