"""Screenshots of a Windows program's windows under Wine, as a user sees
them: the window with its title bar and frame, and nothing else of the
display. The window tests (tests/e2e/test_window.py) and the main job's
window run (scripts/demo.py) take theirs with this.

    frame_windows(prefix, environment)      once, after the prefix is booted
    screenshot(display, [rect, ...], path)  rect: left, top, width, height

Needs xwd (x11-apps) and ImageMagick's convert.
"""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import tempfile
from typing import Iterable, Mapping, Sequence

# Debian's fonts-wine.
WINE_FONTS = pathlib.Path("/usr/share/wine/fonts")
# Room around the windows, so that the frame's edge shows.
MARGIN = 8


def frame_windows(prefix, environment: Mapping[str, str]) -> None:
    """Makes the windows of a prefix on a display without a window manager
    look as on Windows. Debian's Wine 8 does not pick up its own fonts from
    its data folder, and the GUI font falls back to whatever fontconfig
    offers; from the prefix's font folder the default GUI font is Wine's
    Tahoma, with Cyrillic, and the caption buttons get their Marlett glyphs.
    With no window manager nobody draws a title bar, so Wine draws the
    title bar and frame itself ("Decorated" off)."""
    fonts = pathlib.Path(prefix) / "drive_c" / "windows" / "Fonts"
    fonts.mkdir(parents=True, exist_ok=True)
    for font in WINE_FONTS.glob("*.ttf"):
        shutil.copy(font, fonts / font.name)
    # Output through a file, not a pipe: a program of the prefix that starts
    # with this one would hold a pipe open.
    with tempfile.TemporaryFile() as output:
        code = subprocess.run(
            ["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Decorated", "/d",
             "N", "/f"], env=dict(environment), stdin=subprocess.DEVNULL, stdout=output,
            stderr=output, timeout=120).returncode
        output.seek(0)
        if code != 0:
            raise RuntimeError(f"reg add Decorated exited with {code}: "
                               f"{output.read().decode(errors='replace')}")


def crop_box(rects: Iterable[Sequence[int]], margin: int = MARGIN):
    """The box around all `rects` (left, top, width, height), with `margin`
    and never left of or above the screen: left, top, width, height; None
    for no rect."""
    rects = list(rects)
    if not rects:
        return None
    left = max(0, min(r[0] for r in rects) - margin)
    top = max(0, min(r[1] for r in rects) - margin)
    right = max(r[0] + r[2] for r in rects) + margin
    bottom = max(r[1] + r[3] for r in rects) + margin
    return left, top, right - left, bottom - top


def screenshot(display: str, rects: Iterable[Sequence[int]], target) -> pathlib.Path:
    """The part of `display` around the windows at `rects` as a PNG at
    `target` (the whole display without rects)."""
    target = pathlib.Path(target)
    target.parent.mkdir(parents=True, exist_ok=True)
    box = crop_box(rects)
    crop = [] if box is None else ["-crop", "{2}x{3}+{0}+{1}".format(*box), "+repage"]
    raw = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                         capture_output=True, check=True, timeout=60).stdout
    subprocess.run(["convert", "xwd:-", *crop, f"png:{target}"], input=raw, check=True,
                   capture_output=True, timeout=60)
    return target
