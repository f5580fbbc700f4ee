"""The main job's demo (scripts/demo.py, what scripts/run.sh runs after
the build) against the test build: its release key from tests/keys, its
built-in API ports, the harness's prefix and test CA. The demo must report
the install it saw, say so when the install fails, and leave no service
running either way."""

import os
import socket
import subprocess

import pytest

import install_support as support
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

    def run(key="test-release"):
        completed = subprocess.run(
            ["/usr/bin/python3", str(ROOT / "scripts" / "demo.py"), "--build", str(build_dir),
             "--key", str(KEYS / f"{key}.key"), "--pubkey", str(KEYS / f"{key}.pub"),
             "--port", str(PORTS[0]), "--fallback-port", str(PORTS[1]),
             "--pki", str(trusted_ca.directory), "--work", str(tmp_path / "release"),
             "--dir", wine_path(target)],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            env=support.wine_environment(), timeout=300)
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
