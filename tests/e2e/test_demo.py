"""The main job's demo (scripts/demo.py, what scripts/run.sh runs after
the build) against the test build: its release key from tests/keys, its
built-in API ports, the harness's prefix and test CA. The demo must report
the install it saw, say so when the install fails, and leave no service
running either way."""

import os
import re
import socket
import subprocess

import pytest

import install_support as support
import windowshots
from paths import ROOT, wine_path

# The test build's built-in API ports (scripts/test.sh).
_PRIMARY = int(os.environ.get("TARNWICK_TEST_API_PORT", "47443"))
PORTS = (_PRIMARY, _PRIMARY + 1)
KEYS = ROOT / "tests" / "keys"


@pytest.fixture(autouse=True)
def clean_user_state(tools, user_folders):
    support.remove_registration(tools, user_folders)
    yield
    support.remove_registration(tools, user_folders)


@pytest.fixture
def demo(build_dir, trusted_ca, tmp_path):
    """Runs the demo with a release key of tests/keys; gives the exit code,
    the output and the install directory (a host path)."""
    target = tmp_path / "Games" / "Tarnwick Launcher"

    def run(key="test-release", *, prefix=None):
        window = ["--window", prefix.display] if prefix is not None else []
        completed = subprocess.run(
            ["/usr/bin/python3", str(ROOT / "scripts" / "demo.py"), "--build", str(build_dir),
             "--key", str(KEYS / f"{key}.key"), "--pubkey", str(KEYS / f"{key}.pub"),
             "--port", str(PORTS[0]), "--fallback-port", str(PORTS[1]),
             "--pki", str(trusted_ca.directory), "--work", str(tmp_path / "release"),
             "--dir", wine_path(target), *window],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            env=support.wine_environment(prefix=prefix and prefix.path), timeout=300)
        return completed.returncode, completed.stdout + completed.stderr, target

    return run


def listening(port):
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def test_the_demo_installs_from_its_release_and_reports_what_it_left(demo, tools):
    code, output, target = demo()
    assert code == 0, output
    directory = wine_path(target)

    # What it reports is what the prefix holds.
    for name in ("Tarnwick Launcher.exe", "TarnwickSetup.exe", "Uninstall.exe",
                 "data/settings.ini", "readme.txt"):
        size = (target / name).stat().st_size
        assert f"{size:>8}  {name}\n" in output, name
    assert "none (a successful install removes it)" in output
    assert tools.registry_values(support.UNINSTALL_KEY)["InstallLocation"].data == directory
    assert f"InstallLocation    REG_SZ    {directory}\n" in output
    assert f'"{directory}\\Tarnwick Launcher.exe" "%1"' in output
    assert output.count(f"-> {directory}\\Tarnwick Launcher.exe") == 2

    # The launcher's own record, read here and as the demo printed it.
    (start,) = support.starts(support.read_records(target / "launcher-starts.jsonl"))
    assert start["cwd"].rstrip("\\").lower() == directory.lower()
    assert f"  cwd: {start['cwd']}\n" in output
    assert not any(name.upper().startswith("TARNWICK_SETUP_")
                   for name in start["tarnwickVariables"])
    assert "handed-package variables that reached it: none" in output
    # It went through the release API, which it served itself and stopped.
    assert "GET /packages/TarnwickLauncher-1.4.0-amd64.zip HTTP/1.1\" 200" in output
    assert not any(listening(port) for port in PORTS)

    # The report ends with the setup's own log of the run.
    report_log = output[output.index("== The setup log of this run"):]
    assert "] start: setup 3, command line " in report_log
    assert "release 1.4.0 chosen: amd64, " in report_log
    assert "] end: exit code 0 after " in report_log


def test_a_refused_release_fails_the_demo_with_the_setups_code(demo):
    # Signed with a key that the test setup does not trust.
    code, output, target = demo(key="test-qa")
    assert code == 1, output
    assert "exit code: 4" in output
    assert "demo: FAILED: the setup exited with code 4" in output
    assert "code=4" in output  # the result file, as printed
    assert "] end: exit code 4 after " in output  # and the log of the run
    assert "the setup installed and started the launcher" not in output
    assert not (target / "Tarnwick Launcher.exe").exists()
    assert not any(listening(port) for port in PORTS)


def pixel(picture, x, y):
    text = subprocess.run(["convert", str(picture), "-crop", f"1x1+{x}+{y}", "-depth", "8",
                           "txt:-"], capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in re.search(r"\((\d+),(\d+),(\d+)", text).groups())


def test_the_window_run_saves_the_framed_window_as_the_docs_show_it(demo, build_dir, tmp_path):
    prefix = support.display_prefix(build_dir, "wineprefix-demo-window")
    if prefix is None:
        pytest.skip("no display for window tests (TARNWICK_TEST_DISPLAY)")
    with prefix:
        code, output, target = demo(prefix=prefix)
    assert code == 0, output
    rects = re.findall(r'^window "Установка Tarnwick Launcher" rect=(\d+),(\d+),(\d+),(\d+)$',
                       output, re.M)
    assert len(rects) == 2, output
    for name, rect in zip(("setup-ready.png", "setup-finished.png"), rects):
        shot = tmp_path / "release" / name
        assert f"screenshot: {shot}" in output
        # The window with its frame and the margin around it, not the display.
        box = windowshots.crop_box([tuple(map(int, rect))])
        size = subprocess.run(["identify", "-format", "%w %h", str(shot)], capture_output=True,
                              text=True, check=True).stdout
        assert tuple(map(int, size.split())) == box[2:], (name, rect)
        # Wine's blue title bar at the top, drawn without a window manager.
        x, y = int(rect[0]) - box[0] + 100, int(rect[1]) - box[1] + 10
        red, green, blue = pixel(shot, x, y)
        assert blue > 80 and blue > 2 * red, (name, (red, green, blue))
