"""Whole installs by the real TarnwickSetup.exe under Wine, checked from
outside: the installed files, the result file, the lock, the setup copy and
the uninstaller, the registration and shortcuts, and the launcher the setup
starts. The test build asks its built-in release API on loopback port
TARNWICK_TEST_API_PORT (47443 unless scripts/test.sh was told otherwise),
where `api` serves; QA runs name their own service.

The package's launcher is the test launcher (tests/tools/testLauncher.cpp):
it records each start in the file named by TARNWICK_TEST_RECORD, which the
setup passes on to it like any other variable."""

import hashlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import time
import zipfile

import pytest

import install_support as support
import signing
from paths import wine_path, worker_dir
from release_service import ReleaseService, faults

HANDED_VARIABLES = ("TARNWICK_SETUP_PAYLOAD", "TARNWICK_SETUP_SIG", "TARNWICK_SETUP_VERSION",
                    "TARNWICK_SETUP_ARCH", "TARNWICK_SETUP_API")
EXTRA_FILES = {"data/game.cfg": b"fullscreen=1\n", "readme.txt": b"Tarnwick\n",
               "bin/deep/core.dll": bytes(range(256)) * 300}


@pytest.fixture
def qa_service(release_service):
    return release_service


@pytest.fixture(autouse=True)
def clean_user_state(tools, user_folders):
    """No registration, no shortcuts and no default installation before and
    after each test: they live in the prefix, which all tests share."""
    support.remove_registration(tools, user_folders)
    yield
    support.remove_registration(tools, user_folders)


@pytest.fixture
def target(tmp_path):
    """An install directory with a blank in its name; not created."""
    return tmp_path / "Games" / "Tarnwick Launcher"


@pytest.fixture
def record(tmp_path):
    return tmp_path / "launcher-starts.jsonl"


@pytest.fixture
def package(build_dir):
    return support.launcher_package(build_dir, EXTRA_FILES)


@pytest.fixture
def setup(run_setup, record):
    """Runs the setup with the launcher's record file set; gives the run."""

    def run(*args, env=None, timeout=180):
        return run_setup(*args, env={support.RECORD_VARIABLE: wine_path(record), **(env or {})},
                         timeout=timeout)

    return run


def qa_env(service, **extra):
    return {"TARNWICK_QA": "1", "QUARRIX_URL": service.base_url(),
            "TARNWICK_QA_RELEASE_PUBKEY": signing.public_key_text("test-qa"), **extra}


def directory_args(path):
    """"/D=" and the directory as separate words: Wine rebuilds the command
    line from them without quotes, so the raw line carries the blanks."""
    words = wine_path(path).split(" ")
    return [f"/D={words[0]}", *words[1:]]


def read_result(path):
    text = path.read_bytes()
    assert text[:2] == b"\xff\xfe"
    lines = text[2:].decode("utf-16-le").split("\r\n")
    assert lines[0] == "[result]" and lines[-1] == ""
    return dict(line.split("=", 1) for line in lines[1:-1])


def package_entries(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()
                if not info.is_dir()}


def installed_files(directory):
    return {p.relative_to(directory).as_posix(): p.read_bytes()
            for p in sorted(pathlib.Path(directory).rglob("*")) if p.is_file()}


def starts(record):
    return support.starts(support.read_records(record))


def metadata_requests(service):
    return [r for r in service.requests if r.path == "/updates/latest"]


def expected_registration(directory):
    d = wine_path(directory)
    launcher = d + "\\Tarnwick Launcher.exe"
    setup = d + "\\TarnwickSetup.exe"
    return {
        support.UNINSTALL_KEY: {
            "DisplayName": "Tarnwick Launcher",
            "Publisher": "Tarnwick",
            "InstallLocation": d,
            "DisplayIcon": launcher,
            "SetupVersion": "3",
            "DisplayVersion": "1.4.0",
            "UninstallString": f'"{setup}" /UNINSTALL',
            "QuietUninstallString": f'"{setup}" /UNINSTALL /S',
            "ModifyPath": f'"{setup}"',
            # What Windows' app list shows: the files' size in KiB, rounded up.
            "EstimatedSize": (installed_bytes(directory) + 1023) // 1024,
            "NoRepair": 1,
        },
        support.PROTOCOL_KEY: {"": "URL:Tarnwick Protocol", "URL Protocol": ""},
        support.PROTOCOL_KEY + r"\DefaultIcon": {"": launcher + ",0"},
        support.PROTOCOL_KEY + r"\shell\open\command": {"": f'"{launcher}" "%1"'},
    }


NUMBERS = {"EstimatedSize", "NoRepair"}


def installed_bytes(directory) -> int:
    return sum(p.stat().st_size for p in pathlib.Path(directory).rglob("*") if p.is_file())


def registered(tools):
    """The registration as the prefix holds it: key -> {name: text or
    number}; the numbers are REG_DWORD, everything else terminated REG_SZ."""
    found = {}
    for key in expected_registration(pathlib.Path("/nonexistent")):
        values = tools.registry_values(key)
        if values is not None:
            for name, value in values.items():
                if name in NUMBERS:
                    assert value.type == "REG_DWORD", (name, value)
                else:
                    assert value.type == "REG_SZ" and value.terminated, (name, value)
            found[key] = {name: v.data for name, v in values.items()}
    return found


def shortcut_paths(user_folders):
    return [user_folders.programs / "Tarnwick Launcher" / "Tarnwick Launcher.lnk",
            user_folders.desktop / "Tarnwick Launcher.lnk"]


# ---- A whole silent install ---------------------------------------------------------------

def test_silent_install_puts_everything_in_place_and_starts_the_launcher(
        setup, api, package, target, record, tools, user_folders, setup_exe, build_dir):
    support.publish_package(api, package, "1.4.0")
    # Variables that must never reach the launcher: a handed package that is
    # not usable (the run goes online) and an API override.
    env = {"TARNWICK_SETUP_PAYLOAD": "C:\\nowhere\\package.zip", "TARNWICK_SETUP_VERSION": "1.4.0",
           "TARNWICK_SETUP_SIG": "x", "TARNWICK_SETUP_ARCH": "amd64",
           "TARNWICK_SETUP_API": "https://localhost:1"}
    run = setup("/S", *directory_args(target), env=env)
    assert run.code == 0, run.stderr

    files = installed_files(target)
    assert files.pop("TarnwickSetup.exe") == setup_exe.read_bytes()
    assert files.pop("Uninstall.exe") == (
        build_dir / "native" / "uninstaller" / "Uninstall.exe").read_bytes()
    assert files == package_entries(package)
    assert not (target / ".setup-staging").exists()

    assert registered(tools) == expected_registration(target)
    for link in shortcut_paths(user_folders):
        shortcut = tools.shortcut(link)
        assert shortcut.target.lower() == (wine_path(target) + "\\Tarnwick Launcher.exe").lower()
        assert shortcut.working_directory.lower() == wine_path(target).lower()
        assert shortcut.description == "Tarnwick Launcher"
        assert shortcut.arguments == ""

    (start,) = support.wait_for_records(record)
    assert start["image"].lower() == (wine_path(target) + "\\Tarnwick Launcher.exe").lower()
    assert start["cwd"].rstrip("\\").lower() == wine_path(target).lower()
    assert start["arguments"] == []
    assert not set(HANDED_VARIABLES) & {name.upper() for name in start["environment"]}
    # The handed version was what the run asked the release API for.
    (query,) = metadata_requests(api)
    assert query.query == {"platform": "windows", "architecture": "amd64", "version": "1.4.0"}


def test_an_install_over_an_earlier_one_keeps_foreign_files_and_replaces_the_rest(
        setup, api, build_dir, target, record):
    support.publish_package(api, support.launcher_package(build_dir, EXTRA_FILES), "1.4.0")
    assert setup("/S", *directory_args(target)).code == 0
    (target / "saves.dat").write_bytes(b"mine")
    newer = support.launcher_package(build_dir, {"data/game.cfg": b"fullscreen=0\n"})
    support.publish_package(api, newer, "1.5.0")
    assert setup("/S", "/update", *directory_args(target)).code == 0
    files = installed_files(target)
    assert files["saves.dat"] == b"mine"
    assert files["data/game.cfg"] == b"fullscreen=0\n"
    assert files["readme.txt"] == EXTRA_FILES["readme.txt"]   # not in the newer package
    assert not [name for name in files if name.endswith(".old")]
    assert len(support.wait_for_records(record, 2)) == 2


def test_the_default_directory_is_the_registered_install_location(
        setup, api, package, tmp_path, tools, record):
    support.publish_package(api, package, "1.4.0")
    registered_dir = tmp_path / "Registered Place"
    tools.set_registry_value(support.UNINSTALL_KEY, "InstallLocation", wine_path(registered_dir))
    assert setup("/S").code == 0
    assert (registered_dir / "Tarnwick Launcher.exe").is_file()
    support.wait_for_records(record)


def test_without_a_registration_the_default_is_local_app_data(
        setup, api, package, user_folders, record):
    support.publish_package(api, package, "1.4.0")
    default = user_folders.local_app_data / "Tarnwick"
    try:
        assert setup("/S").code == 0
        assert (default / "Tarnwick Launcher.exe").is_file()
        support.wait_for_records(record)
    finally:
        shutil.rmtree(default, ignore_errors=True)


# ---- Hostile registry values ----------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["a final separator", "a drive root", "a relative path",
                                  "a file's path"])
def test_a_registered_folder_that_cannot_be_used_is_no_default(
        kind, setup, api, package, tmp_path, tools, user_folders, record, reliability_report):
    support.publish_package(api, package, "1.4.0")
    registered = tmp_path / "Registered Place"
    registered.mkdir()
    (tmp_path / "a file").write_bytes(b"not a folder")
    value = {"a final separator": wine_path(registered) + "\\", "a drive root": "C:\\",
             "a relative path": "Games\\Tarnwick", "a file's path": wine_path(tmp_path / "a file")}[kind]
    tools.set_registry_value(support.UNINSTALL_KEY, "InstallLocation", value)
    default = user_folders.local_app_data / "Tarnwick"
    expected = "exit 0, installed into the default folder (LocalAppData\\Tarnwick) and the " \
               "launcher started; nothing written at the registered value"
    try:
        with reliability_report.case("Hostile registry values", f"InstallLocation with {kind}, "
                                     "a run without /D=", expected) as row:
            run = setup("/S")
            row.observed = f"exit {run.code}"
            assert run.code == 0, run
            assert (default / support.LAUNCHER_NAME).is_file()
            support.wait_for_records(record)
            assert list(registered.iterdir()) == []
            assert (tmp_path / "a file").read_bytes() == b"not a folder"
            row.observed += ", installed into the default folder, launcher started"
    finally:
        shutil.rmtree(default, ignore_errors=True)


@pytest.mark.parametrize("kind", ["-1.0.0", "20 digits", "10,000 nines", "a lone surrogate"])
def test_a_registered_version_that_is_no_version_is_no_floor(
        kind, setup, api, build_dir, target, tools, reliability_report):
    support.publish_package(api, support.launcher_package(build_dir, {"release.txt": b"1.5.0"}),
                            "1.5.0")
    assert setup("/S", *directory_args(target)).code == 0
    value = {"-1.0.0": "-1.0.0", "20 digits": "1" * 20, "10,000 nines": "9" * 10000,
             "a lone surrogate": "1.\ud8000.0"}[kind]
    if kind == "a lone surrogate":
        tools.set_registry_text_units(support.UNINSTALL_KEY, "DisplayVersion", value)
    else:
        tools.set_registry_value(support.UNINSTALL_KEY, "DisplayVersion", value)
    support.publish_package(api, support.launcher_package(build_dir, {"release.txt": b"1.6.0"}),
                            "1.6.0")
    expected = "exit 0: the release installs (the value is no floor), and 1.6.0 is registered"
    with reliability_report.case("Hostile registry values", f"DisplayVersion {kind}",
                                 expected) as row:
        run = setup("/S", *directory_args(target))
        row.observed = f"exit {run.code}"
        assert run.code == 0, (run, read_result(target / ".setup-result.ini"))
        assert (target / "release.txt").read_bytes() == b"1.6.0"
        assert installed_version(tools) == "1.6.0"
        row.observed += ", 1.6.0 installed and registered"


@pytest.mark.parametrize("spelling", ["a final separator in InstallLocation",
                                      "/D= through the Z: drive", "/qa without TARNWICK_QA=1"])
def test_a_downgrade_is_refused_whatever_the_spelling_of_the_folder(
        spelling, setup, api, build_dir, tools, user_folders, reliability_report):
    # In the prefix's C: drive, which Wine's Z: drive shows as well.
    target = user_folders.local_app_data / "Downgrade Games" / "Tarnwick"
    windows = tools.known_folder("localappdata") + "\\Downgrade Games\\Tarnwick"
    try:
        support.publish_package(api, support.launcher_package(build_dir, {"release.txt": b"3.0.0"}),
                                "3.0.0")
        assert setup("/S", f"/D={windows.split(' ')[0]}", *windows.split(" ")[1:]).code == 0
        assert installed_version(tools) == "3.0.0"
        args = ["/S", *directory_args(target)]  # the Z: spelling of the folder
        assert args[1].startswith("/D=Z:")
        if spelling == "a final separator in InstallLocation":
            tools.set_registry_value(support.UNINSTALL_KEY, "InstallLocation", windows + "\\")
            args = ["/S", f"/D={windows.split(' ')[0]}", *windows.split(" ")[1:]]
        elif spelling == "/qa without TARNWICK_QA=1":
            args = ["/S", "/qa", f"/D={windows.split(' ')[0]}", *windows.split(" ")[1:]]
        support.publish_package(api, support.launcher_package(build_dir, {"release.txt": b"2.0.0"}),
                                "2.0.0")
        expected = "exit 3 \"release older than installed version\"; 3.0.0 stays installed"
        with reliability_report.case("Downgrades", f"2.0.0 over a registered 3.0.0 with "
                                     f"{spelling}", expected) as row:
            run = setup(*args)
            result = read_result(target / ".setup-result.ini")
            row.observed = f"exit {run.code} \"{result['detail']}\""
            assert (run.code, result["detail"]) == (3, "release older than installed version")
            assert (target / "release.txt").read_bytes() == b"3.0.0"
            row.observed += ", 3.0.0 still installed"
    finally:
        shutil.rmtree(target.parent, ignore_errors=True)


def test_a_large_package_installs_byte_for_byte(setup, api, build_dir, target, record):
    package = support.large_package(build_dir)   # 64 MiB in 500 files
    support.publish_package(api, package, "1.4.0")
    started = time.monotonic()
    run = setup("/S", *directory_args(target), timeout=600)
    seconds = time.monotonic() - started
    assert run.code == 0
    files = installed_files(target)
    del files["TarnwickSetup.exe"], files["Uninstall.exe"]
    assert files == package_entries(package)
    print(f"silent install of 64 MiB in 500 files: {seconds:.1f} s")


# ---- QA mode ---------------------------------------------------------------------------------

@pytest.mark.parametrize("no_launch, launched", [("1", False), ("0", True), (None, True)])
def test_qa_mode_installs_files_but_registers_nothing(
        setup, qa_service, package, target, record, tools, user_folders, no_launch, launched):
    support.publish_package(qa_service, package, "1.4.0", key="test-qa")
    env = qa_env(qa_service)
    if no_launch is not None:
        env["TARNWICK_SETUP_NO_LAUNCH"] = no_launch
    run = setup("/S", "/qa", *directory_args(target), env=env)
    assert run.code == 0
    assert {"Tarnwick Launcher.exe", "TarnwickSetup.exe", "Uninstall.exe"} <= set(
        installed_files(target))
    assert registered(tools) == {}
    assert not any(link.exists() for link in shortcut_paths(user_folders))
    if launched:
        support.wait_for_records(record)
    else:
        time.sleep(2)
        assert starts(record) == []


def test_qa_switch_without_tarnwick_qa_removes_the_overrides(
        setup, api, qa_service, package, target, record, tools):
    # Signed with the release key: QA mode is off, so the QA key would not do.
    support.publish_package(api, package, "1.4.0")
    support.publish_package(qa_service, package, "1.4.0")
    env = qa_env(qa_service)
    env["TARNWICK_QA"] = "0"
    run = setup("/S", "/qa", *directory_args(target), env=env)
    assert run.code == 0
    assert metadata_requests(qa_service) == []
    assert len(metadata_requests(api)) == 1
    # The switch still keeps the registration away.
    assert registered(tools) == {}
    (start,) = support.wait_for_records(record)
    assert not {"QUARRIX_URL", "TARNWICK_QA_RELEASE_PUBKEY"} & set(start["environment"])


# ---- The command line --------------------------------------------------------------------------

def test_a_quoted_directory_as_the_last_argument(setup, api, package, target, record):
    support.publish_package(api, package, "1.4.0")
    # One word with a blank: Wine quotes it on the command line.
    run = setup("/S", "/D=" + wine_path(target))
    assert run.code == 0
    assert (target / "Tarnwick Launcher.exe").is_file()


@pytest.mark.parametrize("case, args", [
    ("quoted directory before /S", lambda d: ["/D=" + wine_path(d), "/S"]),
    ("unknown switch", lambda d: ["/S", "/silent", "/D=" + wine_path(d)]),
    ("root directory", lambda d: ["/S", "/D=C:\\"]),
    ("relative directory", lambda d: ["/S", "/D=Games\\Tarnwick"]),
    ("trailing separator", lambda d: ["/S", "/D=" + wine_path(d) + "\\"]),
    ("directory switch without a directory", lambda d: ["/S", "/D="]),
    ("dot segments that lead to the root", lambda d: ["/S", "/D=C:\\Tarnwick\\.."]),
    ("dot segments below the root", lambda d: ["/S", "/D=C:\\Games\\Tarnwick\\..\\..\\.."]),
    # Windows drops blanks and dots at the end of a name: another folder.
    ("a trailing blank", lambda d: ["/S", "/D=" + wine_path(d) + " "]),
    ("a trailing dot", lambda d: ["/S", "/D=" + wine_path(d) + "."]),
    ("a folder name ending in a dot", lambda d: ["/S", "/D=" + wine_path(d) + ".\\x"]),
])
def test_usage_failures_exit_with_64_and_touch_nothing(setup, api, target, case, args):
    drive_c = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c"
    run = setup(*args(target))
    assert run.code == 64, case
    assert not target.exists()
    assert api.requests == []
    # Nothing was written into the root of the drive that the text leads to.
    assert not (drive_c / ".setup-result.ini").exists()
    assert not (drive_c / ".setup.lock").exists()


def test_dot_segments_in_the_directory_are_resolved_before_the_install(
        setup, api, package, target, record):
    support.publish_package(api, package, "1.4.0")
    words = (wine_path(target) + "\\sub\\.\\..").split(" ")
    run = setup("/S", f"/D={words[0]}", *words[1:])
    assert run.code == 0, run
    assert (target / "Tarnwick Launcher.exe").is_file()
    assert not (target / "sub").exists()


def test_nothing_listening_is_a_network_failure_with_a_result_file(setup, trusted_ca, target):
    run = setup("/S", *directory_args(target))
    assert run.code == 3
    result = read_result(target / ".setup-result.ini")
    assert (result["version"], result["arch"], result["code"]) == ("", "", "3")
    assert result["error"] == ("Не удалось скачать Tarnwick Launcher. Проверьте подключение "
                               "к интернету и попробуйте ещё раз.")
    assert not (target / ".setup.lock").exists()


# ---- The lock ---------------------------------------------------------------------------------------

def test_a_second_setup_on_a_locked_directory_fails_at_once(setup, api, package, target, record,
                                                            setup_exe):
    support.publish_package(api, package, "1.4.0")
    api.add_fault("/packages/", faults.delay(6), times=1)
    first = subprocess.Popen(
        ["wine", str(setup_exe), "/S", *directory_args(target)], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=support.wine_environment({support.RECORD_VARIABLE: wine_path(record)}))
    try:
        lock = target / ".setup.lock"
        deadline = time.monotonic() + 60
        while not lock.exists():
            assert time.monotonic() < deadline, "the first setup never took the lock"
            assert first.poll() is None, "the first setup ended early"
            time.sleep(0.05)
        (target / "Tarnwick Launcher.exe").write_bytes(b"old launcher")
        second = setup("/S", "/update", *directory_args(target))
        assert second.code == 5
        assert lock.exists()
        assert first.wait(timeout=180) == 0
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert not (target / ".setup.lock").exists()
    # The failed update restarted nothing; the first setup started its launcher.
    assert len(support.wait_for_records(record)) == 1


def test_a_stale_lock_does_not_block(setup, api, package, target, record):
    support.publish_package(api, package, "1.4.0")
    target.mkdir(parents=True)
    (target / ".setup.lock").write_bytes(b"left by a killed setup")
    assert setup("/S", *directory_args(target)).code == 0
    assert not (target / ".setup.lock").exists()


# ---- Failed updates ------------------------------------------------------------------------------

@pytest.mark.parametrize("update, restarted", [(True, True), (False, False)])
def test_a_failed_silent_update_restarts_the_old_launcher(
        setup, api, package, target, record, update, restarted):
    support.publish_package(api, package, "1.4.0")
    assert setup("/S", *directory_args(target)).code == 0
    support.wait_for_records(record)
    (target / "TarnwickSetup.exe").write_bytes(b"older setup")
    (target / "Uninstall.exe").write_bytes(b"older uninstaller")

    # Release 1.5.0 carries a signature over other bytes.
    support.publish_package(api, package, "1.5.0", signature=signing.sign(
        "1.5.0", hashlib.sha256(b"other bytes").hexdigest(), len(package)))
    run = setup("/S", *(["/update"] if update else []), *directory_args(target))
    assert run.code == 4
    result = read_result(target / ".setup-result.ini")
    assert (result["version"], result["code"]) == ("", "4")
    assert result["detail"] == "Ed25519 package signature mismatch"
    assert (target / "TarnwickSetup.exe").read_bytes() == b"older setup"
    assert (target / "Uninstall.exe").read_bytes() == b"older uninstaller"
    assert not (target / ".setup.lock").exists()
    if restarted:
        assert len(support.wait_for_records(record, 2)) == 2
    else:
        time.sleep(2)
        assert len(starts(record)) == 1


@pytest.mark.parametrize("update, restarted", [(True, True), (False, False)])
def test_an_update_that_fails_after_the_worker_restarts_the_launcher_it_closed(
        setup, api, package, target, record, tools, update, restarted):
    support.publish_package(api, package, "1.4.0")
    assert setup("/S", *directory_args(target)).code == 0
    support.wait_for_records(record)
    old_setup = (target / "TarnwickSetup.exe").read_bytes()
    support.publish_package(api, package, "1.5.0")
    # A program keeps the installed setup open: the setup cannot replace its
    # copy of itself once the worker has installed the package.
    with tools.holding(target / "TarnwickSetup.exe"):
        run = setup("/S", *(["/update"] if update else []), *directory_args(target))
    assert run.code == 5, run
    result = read_result(target / ".setup-result.ini")
    assert (result["version"], result["code"], result["detail"]) == \
        ("1.5.0", "5", "cannot replace setup copy")
    assert (target / "TarnwickSetup.exe").read_bytes() == old_setup
    assert not (target / ".setup.lock").exists()
    if restarted:
        assert len(support.wait_for_records(record, 2)) == 2
    else:
        time.sleep(2)
        assert len(starts(record)) == 1


# ---- No downgrade -----------------------------------------------------------------------------------

def installed_version(tools):
    values = tools.registry_values(support.UNINSTALL_KEY) or {}
    return values["DisplayVersion"].data if "DisplayVersion" in values else None


def test_an_older_release_is_refused_and_the_same_one_repairs(
        setup, api, build_dir, target, record, tools, reliability_report):
    newer = support.launcher_package(build_dir, {"release.txt": b"1.5.0"})
    older = support.launcher_package(build_dir, {"release.txt": b"1.4.0"})
    support.publish_package(api, newer, "1.5.0")
    assert setup("/S", *directory_args(target)).code == 0
    assert installed_version(tools) == "1.5.0"
    expected = "exit 3 \"release older than installed version\" (no base URL offers a release " \
               "as new) before any download; the installed release unchanged; the installed " \
               "version itself installs again"
    with reliability_report.case("Downgrades", "the release service serves 1.4.0 (signed) over "
                                 "an installed 1.5.0", expected) as row:
        api.clear_log()
        support.publish_package(api, older, "1.4.0")
        run = setup("/S", *directory_args(target))
        result = read_result(target / ".setup-result.ini")
        row.observed = f"exit {run.code} \"{result['detail']}\""
        assert (run.code, result["code"], result["detail"]) == (
            3, "3", "release older than installed version")
        assert [r for r in api.requests if r.path.startswith("/packages/")] == []
        assert (target / "release.txt").read_bytes() == b"1.5.0"
        assert installed_version(tools) == "1.5.0"
        row.observed += ", no package requested, 1.5.0 still installed"

        (target / "release.txt").write_bytes(b"damaged")
        support.publish_package(api, newer, "1.5.0")
        run = setup("/S", *directory_args(target))
        assert run.code == 0
        assert (target / "release.txt").read_bytes() == b"1.5.0"
        row.observed += "; 1.5.0 again: exit 0, repaired"


def test_a_stale_primary_gives_way_to_a_current_fallback(
        setup, api, build_dir, trusted_ca, target, tmp_path, tools, reliability_report):
    support.publish_package(api, support.launcher_package(build_dir, {"release.txt": b"1.5.0"}),
                            "1.5.0")
    assert setup("/S", *directory_args(target)).code == 0
    expected = "the primary's 1.4.0 counts as no release there (code 3, logged); the query " \
               "moves on to the fallback and installs its 1.6.0; exit 0"
    packages = tmp_path / "fallback-packages"
    packages.mkdir()
    with ReleaseService(packages, port=api.port + 1, tls=trusted_ca.server_tls) as fallback, \
            reliability_report.case("Downgrades", "the primary API still serves 1.4.0 (a stale "
                                    "mirror) over an installed 1.5.0; the fallback serves 1.6.0",
                                    expected) as row:
        support.publish_package(api, support.launcher_package(
            build_dir, {"release.txt": b"1.4.0"}), "1.4.0")
        support.publish_package(fallback, support.launcher_package(
            build_dir, {"release.txt": b"1.6.0"}), "1.6.0")
        api.clear_log()
        run = setup("/S", *directory_args(target))
        row.observed = f"exit {run.code}, installed {installed_version(tools)}"
        assert run.code == 0
        assert (target / "release.txt").read_bytes() == b"1.6.0"
        assert installed_version(tools) == "1.6.0"
        assert [r for r in api.requests if r.path.startswith("/packages/")] == []


def test_a_handed_older_package_falls_back_to_the_current_release(
        setup, api, build_dir, target, tmp_path, tools, reliability_report):
    support.publish_package(api, support.launcher_package(build_dir), "1.5.0")
    assert setup("/S", *directory_args(target)).code == 0
    current = support.launcher_package(build_dir, {"release.txt": b"1.6.0"})
    support.publish_package(api, current, "1.6.0")
    handed = tmp_path / "handed.zip"
    handed.write_bytes(support.launcher_package(build_dir, {"release.txt": b"1.4.0"}))
    expected = "the handed package is not installed; the run falls back to the release API " \
               "and installs 1.6.0"
    with reliability_report.case("Downgrades", "the launcher hands over a signed 1.4.0 over an "
                                 "installed 1.5.0", expected) as row:
        run = setup("/S", *directory_args(target),
                    env=support.handed_package_environment(handed, "1.4.0"))
        row.observed = f"exit {run.code}, installed {installed_version(tools)}"
        assert run.code == 0
        assert (target / "release.txt").read_bytes() == b"1.6.0"
        assert installed_version(tools) == "1.6.0"


def test_the_setups_own_name_is_a_lower_bound_for_a_handed_package(
        setup_exe, api, build_dir, target, tmp_path, record, tools, reliability_report):
    named = tmp_path / "TarnwickLauncher-1.4.0-windows-amd64.exe"
    shutil.copyfile(setup_exe, named)
    support.publish_package(api, support.launcher_package(build_dir, {"release.txt": b"1.4.1"}),
                            "1.4.1")
    handed = tmp_path / "handed.zip"
    handed.write_bytes(support.launcher_package(build_dir, {"release.txt": b"1.2.0"}))
    expected = "the handed 1.2.0 is not installed; the run asks the release API for at least " \
               "1.4.0 and installs 1.4.1"
    with reliability_report.case("Downgrades", "a setup named TarnwickLauncher-1.4.0-windows-"
                                 "amd64.exe handed a signed 1.2.0", expected) as row:
        completed = subprocess.run(
            ["wine", str(named), "/S", *directory_args(target)], stdin=subprocess.DEVNULL,
            capture_output=True, timeout=180, env=support.wine_environment({
                support.RECORD_VARIABLE: wine_path(record),
                **support.handed_package_environment(handed, "1.2.0")}))
        row.observed = f"exit {completed.returncode}, installed {installed_version(tools)}"
        assert completed.returncode == 0
        assert (target / "release.txt").read_bytes() == b"1.4.1"
        (query,) = metadata_requests(api)
        assert query.query.get("version") == "1.4.0", query.target


# ---- The handed package --------------------------------------------------------------------------

def test_a_handed_package_installs_without_asking_the_release_api(
        setup, trusted_ca, package, tmp_path, target, record):
    handed = tmp_path / "downloaded.zip"
    handed.write_bytes(package)
    run = setup("/S", *directory_args(target), env=support.handed_package_environment(handed))
    assert run.code == 0
    files = installed_files(target)
    del files["TarnwickSetup.exe"], files["Uninstall.exe"]
    assert files == package_entries(package)
    assert handed.read_bytes() == package     # left where the launcher put it
    (start,) = support.wait_for_records(record)
    assert not set(HANDED_VARIABLES) & set(start["environment"])


@pytest.mark.parametrize("case", ["signature of other bytes", "architecture the host cannot run",
                                  "file missing", "version unset"])
def test_an_unusable_handed_package_is_replaced_by_a_download(
        setup, api, package, build_dir, tmp_path, target, record, case):
    online = support.launcher_package(build_dir, {"source.txt": b"online"})
    support.publish_package(api, online, "1.4.0")
    handed = tmp_path / "downloaded.zip"
    handed.write_bytes(package)
    env = support.handed_package_environment(handed)
    if case == "signature of other bytes":
        env["TARNWICK_SETUP_SIG"] = signing.sign("1.4.0", hashlib.sha256(b"x").hexdigest(), 1)
    elif case == "architecture the host cannot run":
        env["TARNWICK_SETUP_ARCH"] = "arm64"
    elif case == "file missing":
        handed.unlink()
    else:
        del env["TARNWICK_SETUP_VERSION"]
    run = setup("/S", *directory_args(target), env=env)
    assert run.code == 0
    assert (target / "source.txt").read_bytes() == b"online"
    (query,) = metadata_requests(api)
    # The handed version is asked for, once it was read; the setup's own
    # file name carries none.
    expected = {"platform": "windows", "architecture": "amd64"}
    if case != "version unset":
        expected["version"] = "1.4.0"
    assert query.query == expected


# ---- Closing the launcher ------------------------------------------------------------------------

@pytest.fixture
def close(tools):
    def run(directory):
        completed = tools.run("closeDriver", wine_path(directory), check=False, timeout=120)
        return json.loads(completed.stdout.decode().strip().splitlines()[-1])
    return run


def test_closing_with_no_launcher_running(close, tmp_path):
    assert close(tmp_path)["code"] == 0


def test_a_launcher_of_another_directory_is_left_running(close, launchers, tmp_path):
    other = launchers.start(tmp_path / "other install", "stay")
    assert close(tmp_path / "this install")["code"] == 0
    assert launchers.running(other)


@pytest.mark.parametrize("name, directory", [
    ("Tarnwick Launcher.exe", "Install"),
    ("TARNWICK LAUNCHER.EXE", "Install"),
    ("TarnwickLauncher.exe", "Install"),
])
def test_a_launcher_that_ends_within_the_wait_counts_as_closed(close, launchers, tmp_path, name,
                                                               directory):
    started = launchers.start(tmp_path / directory, "exit-after=2000", name=name)
    # The directory as the caller spells it may differ in letter case.
    outcome = close(tmp_path / directory.upper())
    assert outcome["code"] == 0, outcome
    assert not launchers.running(started)


def test_a_launcher_that_stays_blocks_and_keeps_running(close, launchers, tmp_path):
    started = launchers.start(tmp_path / "Install", "stay")
    outcome = close(tmp_path / "Install")
    assert outcome == {"code": 5, "message":
                       "launcher did not consent to close; close it manually and retry",
                       "seconds": outcome["seconds"]}
    assert outcome["seconds"] >= 4.9
    assert launchers.running(started)


def test_a_setup_refuses_to_install_over_a_launcher_that_stays(
        setup, api, package, launchers, target):
    support.publish_package(api, package, "1.4.0")
    started = launchers.start(target, "stay")
    run = setup("/S", *directory_args(target))
    assert run.code == 5
    assert launchers.running(started)
    assert api.requests == []
    # The result file tells this run's outcome.
    result = read_result(target / ".setup-result.ini")
    assert (result["code"], result["detail"]) == (
        "5", "launcher did not consent to close; close it manually and retry")
    assert not (target / ".setup.lock").exists()


# ---- Uninstall mode ------------------------------------------------------------------------------------

@pytest.mark.parametrize("switches, arguments", [
    ([], []),
    (["/S"], ["/S"]),
    (["/qa"], ["/QA"]),
    (["/S", "/qa"], ["/S", "/QA"]),
])
def test_uninstall_mode_starts_the_uninstaller_with_its_parameters(
        setup, launchers, target, record, switches, arguments):
    # The test launcher stands in for the uninstaller and records its start.
    target.mkdir(parents=True)
    stand_in = target / "Uninstall.exe"
    stand_in.write_bytes(support.launcher_bytes(pathlib.Path(launchers.tools.build_dir)))
    run = setup("/uninstall", *switches, *directory_args(target))
    assert run.code == 0
    (start,) = support.wait_for_records(record)
    assert start["image"].lower() == wine_path(stand_in).lower()
    assert start["arguments"] == arguments
    expected_tail = {(): "", ("/S",): "/S", ("/QA",): " /QA", ("/S", "/QA"): "/S /QA"}[
        tuple(arguments)]
    assert start["commandLine"].endswith(expected_tail)
    assert start["cwd"].rstrip("\\").lower() == wine_path(target).lower()


def test_uninstall_mode_without_an_uninstaller_fails_after_closing_the_launcher(
        setup, launchers, target, record):
    started = launchers.start(target, "exit-after=2000")
    run = setup("/uninstall", "/S", *directory_args(target))
    assert run.code == 5
    assert not launchers.running(started)


def test_uninstall_mode_with_a_launcher_that_stays_fails(setup, launchers, target):
    started = launchers.start(target, "stay")
    (target / "Uninstall.exe").write_bytes(support.launcher_bytes(
        pathlib.Path(launchers.tools.build_dir)))
    run = setup("/uninstall", "/S", *directory_args(target), env={
        support.RECORD_VARIABLE: wine_path(target / "uninstaller-starts.jsonl")})
    assert run.code == 5
    assert launchers.running(started)
    time.sleep(1)
    assert not (target / "uninstaller-starts.jsonl").exists()


# ---- The host ----------------------------------------------------------------------------------------------

def test_a_32bit_windows_is_an_unsupported_platform(setup_exe, build_dir, tmp_path):
    """A prefix of its own that plays a 32-bit Windows: the setup refuses it
    after start-up, so a silent run shows nothing and exits with 2."""
    prefix = worker_dir(build_dir) / "wineprefix-e2e-win32"
    shutil.rmtree(prefix, ignore_errors=True)
    env = support.wine_environment({"WINEARCH": "win32",
                                    "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"},
                                   prefix=prefix)
    try:
        subprocess.run(["wineboot", "--init"], env=env, capture_output=True, check=True,
                       timeout=300)
        run = subprocess.run(["wine", str(setup_exe), "/S", "/D=C:\\Tarnwick"], env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        assert run.returncode == 2
        assert not (prefix / "drive_c" / "Tarnwick").exists()
        # The built-in rule still holds for its reference hosts.
        contract = subprocess.run(["wine", str(setup_exe), "arch-contract"], env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        assert contract.returncode == 0
    finally:
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)
        shutil.rmtree(prefix, ignore_errors=True)


# ---- Install, then uninstall ---------------------------------------------------------------------------

@pytest.mark.parametrize("qa", [False, True])
def test_an_uninstall_through_the_installed_setup_leaves_nothing_behind(
        run_setup, api, qa_service, build_dir, target, record, tools, user_folders, qa):
    # The uninstaller removes the installation's fixed file names only, so
    # the package holds nothing else.
    package = support.launcher_package(build_dir, {"updater.exe": b"MZ updater"})
    if qa:
        support.publish_package(qa_service, package, "1.4.0", key="test-qa")
        env, switches = qa_env(qa_service), ["/qa"]
    else:
        support.publish_package(api, package, "1.4.0")
        env, switches = {}, []
    env[support.RECORD_VARIABLE] = wine_path(record)
    assert run_setup("/S", *switches, *directory_args(target), env=env).code == 0
    support.wait_for_records(record)
    if not qa:
        assert registered(tools) != {}
        assert all(link.exists() for link in shortcut_paths(user_folders))

    # What the list of installed programs runs for a quiet uninstall; a QA
    # install is not registered, so its directory must be named.
    installed_setup = target / "TarnwickSetup.exe"
    where = directory_args(target) if qa else []
    completed = subprocess.run(
        ["wine", str(installed_setup), "/UNINSTALL", "/S", *switches, *where],
        env=support.wine_environment(env),
        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert completed.returncode == 0
    assert support.wait_until(lambda: not target.exists()), installed_files(target)
    assert registered(tools) == {}
    assert not any(link.exists() for link in shortcut_paths(user_folders))
    assert not (user_folders.programs / "Tarnwick Launcher").exists()
