"""Shared fixtures of the end-to-end tests (tests/e2e) and of the tests of
the harness itself (tests/harness): the built setup, run under the
Wine prefix that the test harness prepared (scripts/test.sh), and release
services on loopback for it to talk to.

Release service fixtures (each a started `release_service.ReleaseService`
with an empty package folder of its own, no faults and an empty log; it is
stopped after the test):
- `release_service`: HTTPS with the localhost certificate of the test CA,
  which the prefix trusts; `second_service` is another one like it;
- `untrusted_service`: HTTPS with a localhost certificate of a CA that
  nobody trusts;
- `wrong_host_service`: HTTPS with a certificate of the trusted test CA,
  but for another host name;
- `http_service`: plain HTTP;
- `api`: HTTPS like `release_service`, at the test build's built-in API
  address (loopback port TARNWICK_TEST_API_PORT), which every setup of the
  test build asks.
"""

import os
import pathlib
import subprocess
import sys

import pytest

# The release service and the publisher tool are packages of their own
# under tools/; the harness's modules live in tests/support/.
_HERE = pathlib.Path(__file__).resolve().parent
for _folder in (_HERE.parent / "tools", _HERE / "support"):
    if str(_folder) not in sys.path:
        sys.path.insert(0, str(_folder))

import install_support  # noqa: E402
import reliability_support  # noqa: E402
from paths import ROOT, wine_path  # noqa: E402,F401
from release_service import ReleaseService  # noqa: E402
from release_service.pki import make_test_pki  # noqa: E402


def _wine_environment(extra=None):
    environment = dict(os.environ)
    # Without a display a message box returns at once instead of waiting.
    environment.pop("DISPLAY", None)
    if extra:
        environment.update(extra)
    return environment


@pytest.fixture(scope="session")
def build_dir():
    build = os.environ.get("TARNWICK_BUILD")
    if not build:
        pytest.fail("TARNWICK_BUILD is not set: run the tests through scripts/test.sh")
    if not os.environ.get("WINEPREFIX"):
        pytest.fail("WINEPREFIX is not set: run the tests through scripts/test.sh")
    return pathlib.Path(build)


@pytest.fixture(scope="session")
def setup_exe(build_dir):
    exe = build_dir / "native" / "installer" / "TarnwickSetup.exe"
    assert exe.is_file(), f"{exe} was not built"
    return exe


class Run:
    def __init__(self, completed):
        self.code = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr


@pytest.fixture(scope="session")
def run_setup(setup_exe):
    """Runs the setup under Wine with the given arguments; without a display,
    a message box returns at once instead of waiting for a click."""

    def run(*args, env=None, timeout=120):
        completed = subprocess.run(
            ["wine", str(setup_exe), *args],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            env=_wine_environment(env),
            timeout=timeout,
        )
        return Run(completed)

    return run


@pytest.fixture(scope="session")
def pki(build_dir):
    """The throwaway test PKI (`release_service.pki.Pki`), kept in the build
    tree and reused across runs."""
    return make_test_pki(build_dir / "pki")


@pytest.fixture(scope="session")
def trusted_ca(build_dir, pki):
    """Makes the prefix's WinHTTP trust the test CA; gives the `Pki`."""
    tool = build_dir / "tests" / "tools" / "trustCa.exe"
    assert tool.is_file(), f"{tool} was not built"
    completed = subprocess.run(
        ["wine", str(tool), wine_path(pki.ca_der)],
        stdin=subprocess.DEVNULL, capture_output=True, env=_wine_environment(), timeout=120,
    )
    if completed.returncode != 0:
        pytest.fail(f"trustCa failed with {completed.returncode}: "
                    f"{completed.stderr.decode(errors='replace')}")
    return pki


def _new_service(tmp_path, name, tls):
    packages = tmp_path / name
    packages.mkdir()
    return ReleaseService(packages, tls=tls)


# Every service fixture needs the trusted CA in the prefix, even those whose
# certificates must fail: only then does a refusal prove the reason named.

@pytest.fixture
def release_service(trusted_ca, tmp_path):
    with _new_service(tmp_path, "packages", trusted_ca.server_tls) as service:
        yield service


@pytest.fixture
def second_service(trusted_ca, tmp_path):
    with _new_service(tmp_path, "second-packages", trusted_ca.server_tls) as service:
        yield service


@pytest.fixture
def untrusted_service(trusted_ca, tmp_path):
    with _new_service(tmp_path, "untrusted-packages", trusted_ca.untrusted_tls) as service:
        yield service


@pytest.fixture
def wrong_host_service(trusted_ca, tmp_path):
    with _new_service(tmp_path, "wrong-host-packages", trusted_ca.wrong_host_tls) as service:
        yield service


@pytest.fixture
def http_service(tmp_path):
    with _new_service(tmp_path, "http-packages", None) as service:
        yield service


@pytest.fixture
def api(trusted_ca, tmp_path):
    packages = tmp_path / "api-packages"
    packages.mkdir()
    port = int(os.environ.get("TARNWICK_TEST_API_PORT", "47443"))
    with ReleaseService(packages, port=port, tls=trusted_ca.server_tls) as service:
        yield service


# ---- Install toolkit (install_support.py) -------------------------------------------

@pytest.fixture(scope="session")
def tools(build_dir):
    """`install_support.Tools` on the harness's prefix: registry, shortcuts,
    known folders and processes seen through inspect.exe."""
    return install_support.Tools(build_dir)


@pytest.fixture(scope="session")
def user_folders(tools):
    """The prefix's local application-data, Desktop and Programs folders as
    host paths (`install_support.UserFolders`)."""
    return tools.user_folders()


@pytest.fixture
def clean_registration(tools, user_folders):
    """No registration, no shortcuts and no default installation before and
    after the test: they live in the prefix, which all tests share."""
    install_support.remove_registration(tools, user_folders)
    yield
    install_support.remove_registration(tools, user_folders)


@pytest.fixture
def launchers(tools):
    """`install_support.Launchers`: starts test launchers in the prefix and,
    after the test, ends exactly those it started or was told to track."""
    started = install_support.Launchers(tools)
    yield started
    started.cleanup()


@pytest.fixture(scope="session", autouse=True)
def private_user_folders(build_dir):
    """Keeps the prefix's Desktop and the other profile folders inside the
    prefix for the whole run (a new prefix links them to the host's home
    folder); gives the host paths that were links before."""
    return install_support.make_user_folders_private()


# ---- The reliability table (reliability_support.py) -----------------------------------------

@pytest.fixture(scope="session")
def reliability_report(build_dir):
    """Collects the reliability suite's cases; at the end of the session
    writes their table to TARNWICK_RELIABILITY_REPORT, by default
    reliability.md in the build tree (docs/reliability.md is a copy)."""
    report = reliability_support.Report()
    yield report
    if report.rows:
        target = pathlib.Path(os.environ.get("TARNWICK_RELIABILITY_REPORT")
                              or build_dir / "reliability.md")
        target.write_text(report.markdown(), encoding="utf-8")
