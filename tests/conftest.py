"""Shared fixtures of the end-to-end tests (tests/e2e) and of the tests of
the harness itself (tests/harness): the built setup (scripts/test.sh builds
it), run under a Wine prefix of the test process's own (workers.py: each
pytest-xdist worker has its own prefix, display and loopback), and release
services on loopback for it to talk to.

Tests marked `alone` need the machine to themselves (a tight bound on wall
time, say): `--alone=exclude` leaves them out and `--alone=only` runs only
them, which is how scripts/test.sh runs them after the parallel pass.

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

A wide-area line (wan_support.py): `wan` is a started `wan_support.WideArea`,
a release host in a network namespace of its own behind a line of set
bandwidth, round trip, loss and jitter, named in the hosts file the prefix
resolves through and with a certificate of the trusted test CA for that
name; `wan.release_service(folder)` starts a release service there. A test
names its lines with the `lines` mark, each becoming a case whose id is the
line's figures ("100mbit-120ms-0.5loss"); `--wan-line FIGURES` runs every
such test through that one line instead. Without a mark the line is
`wan_support.DEFAULT_LINE`.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

# The release service and the publisher tool are packages of their own
# under tools/; the harness's modules live in tests/support/.
_HERE = pathlib.Path(__file__).resolve().parent
for _folder in (_HERE.parent / "tools", _HERE / "support"):
    if str(_folder) not in sys.path:
        sys.path.insert(0, str(_folder))

import install_support  # noqa: E402
import reliability_support  # noqa: E402
import wan_support  # noqa: E402
import workers  # noqa: E402
from paths import ROOT, wine_path, worker_name  # noqa: E402,F401
from release_service import ReleaseService  # noqa: E402
from release_service.pki import make_test_pki  # noqa: E402

_ROWS_VARIABLE = "TARNWICK_RELIABILITY_ROWS"
_made_rows_folder = []       # the folder this controller made for the rows, if any
_ORDER = {}                  # node id -> place in the collection
_LOG_MARKS = pytest.StashKey()   # setup log -> its size when the test began


# ---- Test processes and passes ----------------------------------------------------------

def pytest_addoption(parser):
    parser.addoption("--alone", choices=("include", "exclude", "only"), default="include",
                     help="tests marked alone: run them too (include), leave them out "
                          "(exclude), or run only them (only)")
    # Kept as text: xdist hands the options to its workers as plain values.
    parser.addoption("--wan-line", metavar="FIGURES",
                     help="run every test that uses a wide-area line (the wan fixture) "
                          "through this one, e.g. 100mbit-120ms-0.5loss or "
                          "20mbit-200ms-1loss-10jitter")


def pytest_configure(config):
    if config.getoption("wan_line"):
        try:
            wan_support.Line.parse(config.getoption("wan_line"))
        except ValueError as error:
            raise pytest.UsageError(f"--wan-line: {error}")
    config.addinivalue_line(
        "markers", "alone: needs the machine to itself (a tight bound on wall time); "
                   "scripts/test.sh runs these one by one after the parallel pass")
    config.addinivalue_line(
        "markers", "lines(*lines): the wide-area lines (wan_support.Line) that the wan "
                   "fixture gives the test, one case each")
    if not hasattr(config, "workerinput") and not os.environ.get(_ROWS_VARIABLE):
        # The workers inherit this: where each one leaves its reliability rows.
        os.environ[_ROWS_VARIABLE] = tempfile.mkdtemp(prefix="tarnwick-rows-")
        _made_rows_folder.append(os.environ[_ROWS_VARIABLE])


# First: xdist's own hook reads the xdist_group marks that this one adds.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    # Every process collects the same tests in the same order: a row's place
    # in the reliability table is its test's place here.
    _ORDER.update((item.nodeid, index) for index, item in enumerate(items))
    _group_shared_fixtures(items)
    choice = config.getoption("alone")
    if choice == "include":
        return
    wanted = choice == "only"
    kept, dropped = [], []
    for item in items:
        (kept if (item.get_closest_marker("alone") is not None) == wanted else dropped).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


def pytest_generate_tests(metafunc):
    """One case for each line a test that uses `wan` names (its `lines`
    mark), or for the line given with --wan-line, with the line's figures
    as its id."""
    if "wan" not in metafunc.fixturenames:
        return
    chosen = metafunc.config.getoption("wan_line")
    marker = metafunc.definition.get_closest_marker("lines")
    lines = ([wan_support.Line.parse(chosen)] if chosen else list(marker.args) if marker
             else [wan_support.DEFAULT_LINE])
    metafunc.parametrize("wan", lines, indirect=True, ids=[line.name for line in lines])


def _shared_fixtures(item):
    """The fixtures of a test module (not of a conftest.py) that the test
    uses and that live for a module or class: pytest tears them down when
    its process moves on to a test of another module, and sets them up
    again when it comes back."""
    info = getattr(item, "_fixtureinfo", None)
    if info is None:
        return []
    return sorted(f"{d.baseid}::{d.argname}" for defs in info.name2fixturedefs.values()
                  for d in defs if d.scope in ("module", "class", "package")
                  and d.baseid.endswith(".py"))


def _group_shared_fixtures(items):
    """Tests that share such a fixture (a batch of setup runs, a prefix with
    a display) go to one xdist worker together, as an xdist_group (which
    --dist loadgroup keeps on one worker, in one go), so that it is set up
    once, not once in every worker or again after every move; tests joined
    by any such fixture form one group, and other tests spread freely.
    Session fixtures are set up at most once in each worker anyway; one
    that no two workers may set up at the same time takes an explicit
    xdist_group.

    The groups come first, the biggest first, so that the workers that
    take them are done about when the others have shared out the rest."""
    parent = {}

    def root(key):
        while parent.setdefault(key, key) != key:
            key = parent[key]
        return key

    uses = {item.nodeid: _shared_fixtures(item) for item in items}
    for keys in uses.values():
        for key in keys[1:]:
            parent[root(key)] = root(keys[0])
    for item in items:
        keys = uses[item.nodeid]
        if keys and item.get_closest_marker("xdist_group") is None:
            item.add_marker(pytest.mark.xdist_group(root(keys[0])))
    groups = [_group_of(item) for item in items]
    sizes = {group: groups.count(group) for group in set(groups) if group is not None}
    ranked = sorted(range(len(items)), key=lambda i: -sizes.get(groups[i], 0))
    items[:] = [items[i] for i in ranked]


def _group_of(item):
    marker = item.get_closest_marker("xdist_group")
    if marker is None:
        return None
    return marker.args[0] if marker.args else marker.kwargs.get("name")


@pytest.fixture(scope="session", autouse=True)
def worker_environment():
    """This process's own prefix and display (`workers.WorkerEnvironment`),
    first of all fixtures, so that every Windows program of the session
    runs there."""
    build = os.environ.get("TARNWICK_BUILD")
    if not build:
        yield None
        return
    environment = workers.WorkerEnvironment(build).start()
    try:
        yield environment
    finally:
        environment.stop()


# ---- The setup log of a failed test ---------------------------------------------------------

_LOG_LINES = 150


def _setup_logs():
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        return []
    return sorted(pathlib.Path(prefix, "drive_c", "users").glob(
        "*/Temp/tarnwick-setup/setup.log"))


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    item.stash[_LOG_MARKS] = {path: path.stat().st_size for path in _setup_logs()}


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report carries what the setup logged in this
    process's prefix while it ran (its last lines)."""
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    marks = item.stash.get(_LOG_MARKS, {})
    for path in _setup_logs():
        data = path.read_bytes()
        mark = marks.get(path, 0)
        lines = data[mark if mark <= len(data) else 0:].decode("utf-8", "replace").splitlines()
        if lines:
            report.sections.append((f"setup log {path} (worker {worker_name()})",
                                    "\n".join(lines[-_LOG_LINES:])))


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


@pytest.fixture
def wan(request, trusted_ca):
    """A release host behind a wide-area line (`wan_support.WideArea`),
    stopped after the test; skipped where no line can be made (outside a
    network namespace of the test process's own)."""
    try:
        area = wan_support.WideArea(request.param, pki=trusted_ca).start()
    except wan_support.Unavailable as reason:
        pytest.skip(str(reason))
    try:
        yield area
    finally:
        area.stop()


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
def private_user_folders(worker_environment, build_dir):
    """Keeps the prefix's Desktop and the other profile folders inside the
    prefix for the whole run (a new prefix links them to the host's home
    folder); gives the host paths that were links before."""
    return install_support.make_user_folders_private()


# ---- The reliability table (reliability_support.py) -----------------------------------------

def _current_test_place():
    # "NODEID (call)"; under --dist loadgroup xdist adds "@GROUP" to the id.
    current = os.environ.get("PYTEST_CURRENT_TEST", "").rsplit(" (", 1)[0]
    return _ORDER.get(current, _ORDER.get(current.rsplit("@", 1)[0], len(_ORDER)))


@pytest.fixture(scope="session")
def reliability_report(build_dir):
    """Collects the reliability suite's cases. Each test process leaves its
    rows in the folder of TARNWICK_RELIABILITY_ROWS; at the end of the run
    the rows of all of them (of every pass scripts/test.sh makes) become
    one table in TARNWICK_RELIABILITY_REPORT, by default reliability.md in
    the build tree (docs/reliability.md is a copy)."""
    report = reliability_support.Report(place=_current_test_place)
    yield report
    if report.rows:
        folder = pathlib.Path(os.environ[_ROWS_VARIABLE])
        folder.mkdir(parents=True, exist_ok=True)
        report.save(folder / f"{worker_name()}-{os.getpid()}.json")


def pytest_sessionfinish(session):
    if hasattr(session.config, "workerinput"):
        return  # the controller writes the table, once every worker is done
    folder = pathlib.Path(os.environ.get(_ROWS_VARIABLE, ""))
    build = os.environ.get("TARNWICK_BUILD")
    if not build or not folder.is_dir():
        return
    report = reliability_support.Report.load(sorted(folder.glob("*.json")))
    if report.rows:
        target = pathlib.Path(os.environ.get("TARNWICK_RELIABILITY_REPORT")
                              or pathlib.Path(build) / "reliability.md")
        target.write_text(report.markdown(), encoding="utf-8")
    if str(folder) in _made_rows_folder:
        shutil.rmtree(folder, ignore_errors=True)
