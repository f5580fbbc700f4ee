"""Local faults against the whole setup: the setup killed at moments of its
run, two setups on one directory, an install while the launcher runs, and a
disk that fills up under the download folder or the install directory.

The runs are QA runs that ask a release service of the test's own
(QUARRIX_URL) and start nothing afterwards; the setup is killed by its
Windows process id (inspect.exe kill, which terminates it as Windows would),
found by its image name. An inotify watch on the install directory and the
download folder tells when a moment has come."""

from __future__ import annotations

import io
import os
import pathlib
import re
import shutil
import subprocess
import time
import zipfile
from typing import Dict

import pytest

import install_support as support
import reliability_support as rs
from fswatch import TreeWatch
from release_service import faults

FILES = 500                        # root-level files of the package, all backed up in the swap
OLD_ONLY = "old-only.txt"          # in the previous installation, not in the new package
SAVE = "saves.dat"                 # the player's file


def old_package_files() -> Dict[str, bytes]:
    files = {support.LAUNCHER_NAME: b"MZ previous launcher", OLD_ONLY: b"only in 1.3.0"}
    files.update({f"file-{i:04}.bin": b"old %d" % i for i in range(FILES)})
    return files


def new_package_files(build_dir) -> Dict[str, bytes]:
    files = {support.LAUNCHER_NAME: support.launcher_bytes(build_dir)}
    files.update({f"file-{i:04}.bin": os.urandom(4096) for i in range(FILES)})
    return files


def setup_files(setup_exe, build_dir) -> Dict[str, bytes]:
    return {"TarnwickSetup.exe": setup_exe.read_bytes(),
            "Uninstall.exe": (build_dir / "native" / "uninstaller" / "Uninstall.exe").read_bytes()}


def install_previous(setup_exe, folder: pathlib.Path, target: pathlib.Path,
                     files: Dict[str, bytes]) -> None:
    """A real installation of `files` as release 1.3.0, plus the player's file."""
    package = folder / "previous.zip"
    package.write_bytes(support.zip_package(files, compression=0))
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, **support.handed_package_environment(package, "1.3.0")})
    assert run.code == 0, run
    package.unlink()
    (target / SAVE).write_bytes(b"the player's own")


def expected_tree(new_files: Dict[str, bytes], extra: Dict[str, bytes]) -> Dict[str, tuple]:
    return {name: rs.file_entry(data) for name, data in {**new_files, **extra}.items()}


def qa_env(service) -> Dict[str, str]:
    return {**rs.QA_QUIET, "QUARRIX_URL": service.base_url()}


@pytest.fixture(scope="module")
def new_files(build_dir):
    return new_package_files(build_dir)


@pytest.fixture(scope="module")
def new_package(new_files):
    return support.zip_package(new_files, compression=0)


@pytest.fixture(scope="module")
def previous(setup_exe, tmp_path_factory):
    """A previous installation to copy for each case."""
    folder = tmp_path_factory.mktemp("local-previous")
    target = folder / "installation"
    install_previous(setup_exe, folder, target, old_package_files())
    return target


@pytest.fixture
def download_folder(user_folders):
    """The prefix's download folder, emptied of this test's files after it."""
    folder = user_folders.download_folder
    folder.mkdir(parents=True, exist_ok=True)
    before = set(folder.iterdir())
    yield folder
    for path in set(folder.iterdir()) - before:
        path.unlink()


# ---- Crash points -----------------------------------------------------------------------------

def old_files(watch: TreeWatch, target: pathlib.Path, kind: str) -> int:
    return sum(1 for e in watch.snapshot()
               if e.kind == kind and e.path.parent == target and e.path.name.endswith(".old"))


def copies_left(folder: pathlib.Path) -> List[str]:
    """The temporary copies of the setup that runs left in the folder."""
    return [p.name for p in folder.iterdir() if rs.is_run_own_temporary(p.name, "TarnwickSetup.exe")]


MOMENTS = {
    # name: (what the next run must show, trigger(watch, target, download folder))
    "while downloading": lambda w, t, d: any(p.suffix == ".part" and p.stat().st_size > 0
                                             for p in d.iterdir()),
    "once .setup-staging appears": lambda w, t, d: w.first("CREATE", t / rs.STAGING_NAME),
    "at the first .old backup": lambda w, t, d: old_files(w, t, "MOVED_TO") >= 1,
    "in the middle of the swap": lambda w, t, d: old_files(w, t, "MOVED_TO") >= FILES // 2,
    "while the backups are deleted": lambda w, t, d: old_files(w, t, "DELETE") >= 1,
    "while the setup copies itself": lambda w, t, d: any(
        e.kind == "CREATE" and e.path.parent == t and
        rs.is_run_own_temporary(e.path.name, "TarnwickSetup.exe") for e in w.snapshot()),
}


def state_at_kill(target: pathlib.Path, download: pathlib.Path, version: str) -> str:
    names = [p.name for p in target.iterdir()]
    olds = sum(name.endswith(".old") for name in names)
    part = download / f"TarnwickLauncher-{version}-windows-amd64.zip.part"
    parts = []
    if part.exists():
        parts.append(f".part of {part.stat().st_size} bytes")
    if rs.STAGING_NAME in names:
        parts.append(f"staging with {sum(1 for _ in (target / rs.STAGING_NAME).rglob('*'))} "
                     "entries")
    parts.append(f"{olds} .old files")
    return ", ".join(parts)


def kill_at(moment, setup_exe, release_service, tools, previous, target, download_folder) -> bool:
    """One run on a fresh copy of the previous installation, killed at
    `moment`; whether the kill landed before the run ended on its own (the
    last moments are a few tens of milliseconds long)."""
    if target.exists():
        shutil.rmtree(target)
    shutil.copytree(previous, target)
    if moment == "while downloading":
        release_service.add_fault("/packages/", faults.slow_body(2 << 20), times=1)
    known = {p.pid for p in rs.setup_processes(tools)}
    with TreeWatch([target, download_folder], recursive=False) as watch:
        host = rs.start_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                              env=qa_env(release_service))
        return rs.kill_setup_when(tools, host, known,
                                  lambda: MOMENTS[moment](watch, target, download_folder))


@pytest.mark.parametrize("moment", list(MOMENTS))
def test_a_setup_killed_at_a_moment_of_its_run_is_completed_by_the_next(
        moment, setup_exe, build_dir, release_service, tools, previous, new_files, new_package,
        download_folder, tmp_path, reliability_report):
    version = f"1.5.{list(MOMENTS).index(moment)}"
    support.publish_package(release_service, new_package, version)
    target = tmp_path / "Tarnwick Launcher"
    extra = {OLD_ONLY: b"only in 1.3.0", SAVE: b"the player's own",
             **setup_files(setup_exe, build_dir)}
    expected = "the next run exits 0; the directory holds exactly the new package, " \
               "the old file not in it and the player's file; no .old is left, not even " \
               "that of an entry whose two moves the kill cut apart"

    # These kills are meant to land inside the extraction or the swap.
    inside_staging = moment in ("once .setup-staging appears", "at the first .old backup",
                                "in the middle of the swap")
    with reliability_report.case("Crash points", f"killed {moment}", expected) as row:
        # A loaded machine can let a short moment pass before the kill
        # arrives: the setup ends first, or is past the staging folder when
        # the kill lands. Such a run proves nothing, so it is run again.
        attempts = 0
        while True:
            attempts += 1
            landed = kill_at(moment, setup_exe, release_service, tools, previous, target,
                             download_folder)
            if landed and (not inside_staging or (target / rs.STAGING_NAME).exists()):
                break
            assert attempts < 3, f"the kill came after the moment had passed in all " \
                                 f"{attempts} runs"
        at_kill = state_at_kill(target, download_folder, version)
        row.observed = f"killed with {at_kill}"
        if attempts > 1:
            row.observed += f" (run {attempts}: in the earlier ones the kill came too late)"

        release_service.clear_log()
        second = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                              env=qa_env(release_service), timeout=300)
        package_requests = [r for r in release_service.requests if r.path.startswith("/packages/")]
        row.observed += f"; next run exit {second.code}"
        assert second.code == 0, (second, rs.read_result(target / rs.RESULT_NAME))
        files = rs.files_of(rs.snapshot(target))
        wanted = expected_tree(new_files, extra)
        assert {name: files.get(name) for name in wanted} == wanted
        # A kill between an entry's two moves (its old file moved to .old,
        # the new one not yet in) leaves a backup without its target; the
        # next run removes the backups of every entry it swapped.
        stale = sorted(set(files) - set(wanted))
        assert stale == [], stale
        backups_at_kill = at_kill.split(", ")[-1]
        row.observed += f"; no .old left (there were {backups_at_kill} at the kill)"
        if moment == "while downloading":
            # It went on from the bytes that had arrived.
            (request,) = package_requests
            assert request.range and request.range.startswith("bytes="), request.headers
            row.observed += f", resumed with \"Range: {request.range}\""
        else:
            assert package_requests == []   # the verified package was reused
        row.observed += "; exactly the new package, the old-only and the player's file"


# ---- Concurrency ---------------------------------------------------------------------------------

def test_two_setups_started_together_on_one_directory(
        setup_exe, build_dir, release_service, previous, new_files, new_package,
        download_folder, tmp_path, reliability_report):
    support.publish_package(release_service, new_package, "1.6.0")
    # Slow enough that the two runs overlap whoever starts first.
    release_service.add_fault("/packages/", faults.delay(4))
    target = tmp_path / "Tarnwick Launcher"
    shutil.copytree(previous, target)
    expected = "one exits 0, the other 5 at once (the lock); the directory holds the package"
    with reliability_report.case("Concurrency", "two setups on one directory", expected) as row:
        hosts = [rs.start_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                                env=qa_env(release_service)) for _ in range(2)]
        codes = sorted(host.wait(timeout=180) for host in hosts)
        row.observed = f"exit codes {codes}"
        assert codes == [0, 5]
        extra = {OLD_ONLY: b"only in 1.3.0", SAVE: b"the player's own",
                 **setup_files(setup_exe, build_dir)}
        assert rs.files_of(rs.snapshot(target)) == expected_tree(new_files, extra)
        assert len([r for r in release_service.requests if r.path.startswith("/packages/")]) == 1
        row.observed += "; one download, the package installed once, no lock left"


@pytest.mark.parametrize("where, behaviour, code", [
    ("from the install directory", "stay", 5),
    ("from the install directory", "exit-after=2000", 0),
    ("from another directory", "stay", 0),
])
def test_an_install_while_the_launcher_runs(
        where, behaviour, code, setup_exe, build_dir, release_service, launchers, tools,
        tmp_path, reliability_report):
    package = support.launcher_package(build_dir, {"data/new.txt": b"new"})
    support.publish_package(release_service, package, "1.6.1")
    target = tmp_path / "Tarnwick Launcher"
    running_in = target if where == "from the install directory" else tmp_path / "Other"
    launcher = launchers.start(running_in, behaviour)
    before = rs.snapshot(target)
    expected = {5: "exit 5 (launcher did not close); the launcher keeps running; "
                   "the installation unchanged but for the result file that says so",
                0: "exit 0; the new package installed"}[code]
    if where == "from another directory":
        expected += "; the other launcher keeps running"
    with reliability_report.case("Concurrency", f"launcher running {where} ({behaviour})",
                                 expected) as row:
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                           env=qa_env(release_service))
        row.observed = f"exit {run.code} after {run.seconds:.1f} s"
        assert run.code == code, run
        if code == 5:
            assert launchers.running(launcher)
            # The result file tells this run's outcome, not an older one's.
            result = rs.read_result(target / rs.RESULT_NAME)
            assert (result["code"], result["detail"]) == (
                "5", "launcher did not consent to close; close it manually and retry"), result
            difference = rs.tree_difference(before, rs.snapshot(target))
            assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}, \
                difference
            assert release_service.requests == []
            row.observed += "; the launcher still runs, nothing changed but the result file " \
                            "(code 5), no request made"
        else:
            assert (target / "data" / "new.txt").read_bytes() == b"new"
            assert (target / support.LAUNCHER_NAME).read_bytes() == support.launcher_bytes(
                build_dir)
            if where == "from another directory":
                assert launchers.running(launcher)
                row.observed += "; the other launcher still runs"
            else:
                assert not launchers.running(launcher)
            row.observed += "; installed"


# ---- Held files ---------------------------------------------------------------------------------------

def wait_for_path(path: pathlib.Path, host: subprocess.Popen, timeout: float = 120) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert host.poll() is None, f"the setup ended first ({host.returncode})"
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.002)


def test_a_staging_folder_held_open_does_not_fail_a_complete_install(
        setup_exe, build_dir, release_service, tools, previous, download_folder, tmp_path,
        reliability_report):
    # Many small files in one folder: the folder stays in the staging area
    # long enough for a holder to open it.
    files = {support.LAUNCHER_NAME: support.launcher_bytes(build_dir)}
    files.update({f"data/part-{i:04}.bin": os.urandom(1024) for i in range(1500)})
    support.publish_package(release_service, support.zip_package(files, compression=0), "1.6.2")
    target = tmp_path / "Tarnwick Launcher"
    shutil.copytree(previous, target)
    held = target / rs.STAGING_NAME / "data"
    expected = "exit 0 with every file in place (the swap is complete); the staging folder " \
               "left behind, and removed by the next run, which exits 0 too"
    with reliability_report.case("Held files", "a folder inside .setup-staging held open by "
                                 "another program when the swap ends", expected) as row:
        host = rs.start_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                              env=qa_env(release_service))
        try:
            wait_for_path(held, host)
            with tools.holding(held):
                code = host.wait(timeout=180)
                row.observed = f"exit {code}"
                assert code == 0
                assert rs.read_result(target / rs.RESULT_NAME) is None
                installed = rs.files_of(rs.snapshot(target))
                for name, data in files.items():
                    assert installed.get(name) == rs.file_entry(data), name
                assert held.is_dir()
                assert not list(target.glob("*.old"))
                row.observed += ", every file in place, no .old, the staging folder left"
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        again = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                             env=qa_env(release_service))
        row.observed += f"; next run exit {again.code}"
        assert again.code == 0, again
        assert not (target / rs.STAGING_NAME).exists()
        row.observed += ", staging folder gone"


def test_a_swap_that_fails_at_a_held_file_rolls_every_file_back(
        setup_exe, build_dir, release_service, tools, previous, new_package, download_folder,
        tmp_path, reliability_report):
    support.publish_package(release_service, new_package, "1.6.3")
    target = tmp_path / "Tarnwick Launcher"
    shutil.copytree(previous, target)
    before = rs.snapshot(target)
    held = target / f"file-{FILES * 3 // 5:04}.bin"
    expected = "after the swap's 60 s of retries exit 5 \"file replacement failed: ...\"; " \
               "every file moved so far back in place, byte-identical, no .old and no " \
               "staging folder left"
    with reliability_report.case("Held files", f"a file of the previous installation held "
                                 f"open (the {FILES * 3 // 5 + 1}th of {FILES} to be swapped)",
                                 expected) as row:
        with tools.holding(held):
            run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                               env=qa_env(release_service), timeout=300)
        result = rs.read_result(target / rs.RESULT_NAME)
        row.observed = f"exit {run.code} after {run.seconds:.0f} s, \"{result and result['detail']}\""
        assert run.code == 5, (run, result)
        assert result["detail"].startswith("file replacement failed: "), result
        assert run.seconds >= 60
        difference = rs.tree_difference(before, rs.snapshot(target))
        assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}, difference
        row.observed += "; the previous installation byte-identical"


# ---- Disk full ---------------------------------------------------------------------------------------

SMALL_DISK = 8 << 20


class SmallDrive:
    """A tmpfs of 8 MiB mounted on the host and mapped as a drive letter of
    the prefix."""

    def __init__(self, mount_point: pathlib.Path, letter: str):
        self.mount_point = mount_point
        self.letter = letter

    def windows(self, *parts: str) -> str:
        return "\\".join([f"{self.letter.upper()}:", *parts])

    def host(self, *parts: str) -> pathlib.Path:
        return self.mount_point.joinpath(*parts)

    def free(self) -> int:
        info = os.statvfs(self.mount_point)
        return info.f_bavail * info.f_frsize


@pytest.fixture
def small_drive(tmp_path):
    mount_point = tmp_path / "small-disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SMALL_DISK}", "tmpfs",
                              str(mount_point)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no small file system can be mounted here: {mounted.stderr.strip()}")
    dosdevices = pathlib.Path(os.environ["WINEPREFIX"]) / "dosdevices"
    letter = next(c for c in "tsrqponmlkjihgfed" if not os.path.lexists(dosdevices / f"{c}:"))
    link = dosdevices / f"{letter}:"
    link.symlink_to(mount_point)
    try:
        yield SmallDrive(mount_point, letter)
    finally:
        link.unlink()
        subprocess.run(["umount", str(mount_point)], check=True)


def registry_value(tools, key: str, name: str) -> str:
    values = tools.registry_values(key)
    return values[name].data


@pytest.fixture
def temp_on(tools):
    """Points the prefix's TEMP and TMP (Wine takes them from the registry,
    not from the caller) at another folder for the test, and back after."""
    key = "Environment"
    saved = {name: registry_value(tools, key, name) for name in ("TEMP", "TMP")}

    def point(folder: str) -> None:
        for name in saved:
            tools.set_registry_value(key, name, folder)

    try:
        yield point
    finally:
        for name, value in saved.items():
            tools.set_registry_value(key, name, value)


def small_previous(setup_exe, drive: SmallDrive, tmp_path) -> str:
    target = drive.windows("Tarnwick Launcher")
    package = tmp_path / "previous.zip"
    package.write_bytes(support.zip_package({support.LAUNCHER_NAME: b"MZ previous launcher",
                                             "data/payload.bin": b"previous payload"}))
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, **support.handed_package_environment(package, "1.3.0")})
    assert run.code == 0, run
    return target


def test_an_install_directory_on_a_full_disk_keeps_the_previous_installation(
        setup_exe, build_dir, release_service, small_drive, download_folder, tmp_path,
        reliability_report):
    target = small_previous(setup_exe, small_drive, tmp_path)
    installed = small_drive.host("Tarnwick Launcher")
    # Twice what is free: the staging folder fills the disk.
    package = support.launcher_package(build_dir, {"data/payload.bin": os.urandom(SMALL_DISK)},
                                       compression=0)
    support.publish_package(release_service, package, "1.7.0")
    entries = sum(info.file_size for info in zipfile.ZipFile(io.BytesIO(package)).infolist())
    before = rs.snapshot(installed)
    free_before = small_drive.free()
    expected = "exit 5 \"not enough disk space in <install directory>: N bytes needed, M " \
               "free\" before staging (a local failure, not a bad package); previous " \
               "installation whole, nothing staged"
    with reliability_report.case("Disk full", "install directory on an 8 MiB disk, "
                                 "package of 8.4 MiB", expected) as row:
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                           env=qa_env(release_service))
        result = rs.read_result(installed / rs.RESULT_NAME)
        row.observed = f"exit {run.code}, \"{result and result['detail']}\""
        assert run.code == 5, (run, result)
        match = re.fullmatch(rf"not enough disk space in {re.escape(target)}: (\d+) bytes "
                             r"needed, (\d+) free", result["detail"])
        assert match, result
        assert int(match.group(1)) == entries, (entries, result)
        assert int(match.group(2)) < entries
        assert result["code"] == "5"
        difference = rs.tree_difference(before, rs.snapshot(installed))
        assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}
        assert small_drive.free() >= free_before - 64 * 1024  # nothing was staged
        row.observed += "; previous installation byte-identical, nothing staged"


def test_a_disk_that_fills_while_staging_is_a_local_failure_and_rolls_nothing_in(
        setup_exe, build_dir, release_service, small_drive, download_folder, tmp_path,
        reliability_report):
    target = small_previous(setup_exe, small_drive, tmp_path)
    installed = small_drive.host("Tarnwick Launcher")
    # A few bytes each, so the free-space check passes, but every file takes
    # a whole page of the small disk: the disk fills while files are written.
    files = {f"data/small-{index:04}.bin": b"x" * 16 for index in range(3000)}
    package = support.launcher_package(build_dir, files, compression=0)
    support.publish_package(release_service, package, "1.7.1")
    before = rs.snapshot(installed)
    expected = "exit 5 \"not enough disk space in <install directory>\" while staging (the " \
               "check before counts bytes, the disk fills with files); previous installation " \
               "whole"
    with reliability_report.case("Disk full", "install directory on an 8 MiB disk, 3,000 "
                                 "files of 16 bytes", expected) as row:
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                           env=qa_env(release_service))
        result = rs.read_result(installed / rs.RESULT_NAME)
        row.observed = f"exit {run.code}, \"{result and result['detail']}\""
        assert run.code == 5, (run, result)
        assert result["code"] == "5"
        assert result["detail"].startswith(f"not enough disk space in {target}"), result
        assert "bytes needed" not in result["detail"], result  # not the check before
        difference = rs.tree_difference(before, rs.snapshot(installed))
        assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}, \
            difference
        row.observed += "; previous installation byte-identical"


def test_a_download_folder_on_a_full_disk_fails_at_once_as_a_local_failure(
        setup_exe, build_dir, release_service, small_drive, temp_on, tmp_path,
        reliability_report):
    target = tmp_path / "Tarnwick Launcher"
    install_previous(setup_exe, tmp_path, target, {support.LAUNCHER_NAME: b"MZ previous"})
    before = rs.snapshot(target)
    package = support.launcher_package(build_dir, {"data/payload.bin": os.urandom(SMALL_DISK)},
                                       compression=0)
    support.publish_package(release_service, package, "1.7.1")
    small_drive.host("temp").mkdir()
    temp_on(small_drive.windows("temp"))
    folder = small_drive.host("temp", "tarnwick-setup")
    expected = "exit 5 \"not enough disk space in <download folder>: N bytes needed, M " \
               "free\" at once, before any package request; nothing written; installation " \
               "unchanged"
    with reliability_report.case("Disk full", "download folder (TEMP) on an 8 MiB disk, "
                                 "package of 8.4 MiB", expected) as row:
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                           env=qa_env(release_service))
        result = rs.read_result(target / rs.RESULT_NAME)
        row.observed = f"exit {run.code}, \"{result and result['detail']}\" after {run.seconds:.0f} s"
        assert run.code == 5, (run, result)
        windows_folder = re.escape(small_drive.windows("temp", "tarnwick-setup"))
        match = re.fullmatch(rf"not enough disk space in {windows_folder}: (\d+) bytes needed, "
                             r"(\d+) free", result["detail"])
        assert match and int(match.group(1)) == len(package), result
        requests = [r for r in release_service.requests if r.path.startswith("/packages/")]
        assert requests == []
        assert not list(folder.glob("TarnwickLauncher-1.7.1-*")), list(folder.iterdir())
        difference = rs.tree_difference(before, rs.snapshot(target))
        assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}
        row.observed += "; no package request, nothing written; installation unchanged"


def test_a_disk_that_fills_after_the_swap_keeps_the_new_files_and_the_old_setup(
        setup_exe, build_dir, release_service, small_drive, download_folder, tmp_path,
        reliability_report):
    target = small_previous(setup_exe, small_drive, tmp_path)
    installed = small_drive.host("Tarnwick Launcher")
    old_setup = (installed / "TarnwickSetup.exe").read_bytes()
    # The package fits beside the previous files, but then the setup's copy
    # of itself (through a temporary "TarnwickSetup.exe.<process>-<n>.tmp")
    # no longer does.
    room = small_drive.free() - len(old_setup) // 2
    payload = os.urandom(room - 64 * 1024)
    package = support.launcher_package(build_dir, {"data/payload.bin": payload}, compression=0)
    support.publish_package(release_service, package, "1.7.2")
    expected = "exit 5 (the setup's copy of itself fails); the new package stays installed " \
               "(nothing after the worker is rolled back), the previous setup copy whole; " \
               "the result file says code 5, not the worker's 0"
    with reliability_report.case("Disk full", "install directory that fills up after the "
                                 "swap", expected) as row:
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                           env=qa_env(release_service))
        result = rs.read_result(installed / rs.RESULT_NAME)
        row.observed = f"exit {run.code}"
        assert run.code == 5, (run, result)
        assert (installed / "data" / "payload.bin").read_bytes() == payload
        assert (installed / "TarnwickSetup.exe").read_bytes() == old_setup
        assert (installed / "Uninstall.exe").is_file()
        assert not (installed / rs.STAGING_NAME).exists()
        assert not list(installed.glob("**/*.old"))
        # The result file holds the outcome of the whole run, not the
        # worker's success before the step that failed.
        assert result["code"] == "5", result
        assert result["detail"] in ("setup copy failed", "cannot create setup copy"), result
        assert result["version"] == "1.7.2" and result["arch"] == "amd64", result
        row.observed += "; new package in place, old TarnwickSetup.exe kept, " \
                        f"the temporary copy {'left' if copies_left(installed) else 'absent'}, " \
                        f"result file: code 5 \"{result['detail']}\""
