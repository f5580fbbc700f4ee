"""The swap and its journal against the whole setup: a setup killed in the
middle of its swap and the run after it (one that cannot reach the release
service, an online one, an update by ranges), a rollback that cannot put a
held backup back and the run after it, a held staging folder when a dropped
download is retried, and a file link at a file the swap replaces (in a swap
that fails later, and in one killed while it copies the link's content
aside).

The runs are silent QA runs that start nothing afterwards, against a
release service of the test's own (QUARRIX_URL) or with packages handed
over through the environment. Holds are `inspect hold` (a Windows program
that keeps the file open without delete sharing); kills are `inspect
armed-kill` when an inotify watch or the files show the moment."""

from __future__ import annotations

import os
import pathlib
import random
import shutil
import socket
import threading
import time
from typing import Dict, Optional

import pytest

import install_support as support
import reliability_support as rs
import signing
from fswatch import TreeWatch
from paths import wine_path
from release_service import faults
from tarnwick_release import index as pkgindex

JOURNAL = ".setup-journal"
FILES = 500
OLD_ONLY = "old-only.txt"
SAVE = "saves.dat"
UNDONE = "the earlier swap is undone: the previous release is whole again"


def qa_env(service) -> Dict[str, str]:
    return {**rs.QA_QUIET, "QUARRIX_URL": service.base_url()}


def unreachable_env() -> Dict[str, str]:
    """A release service that cannot be reached: nothing listens at its port."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return {**rs.QA_QUIET, "QUARRIX_URL": f"https://localhost:{port}"}


def measured(setup_exe, target, env) -> tuple:
    run, peak = rs.run_setup_measured(setup_exe, "/S", "/qa", *rs.directory_args(target), env=env)
    return run, peak, f"exit {run.code} after {run.seconds:.1f} s, peak {peak:.1f} MiB"


def publish_with_index(service, data: bytes, version: str) -> None:
    """The package and its signed index (as `tarnwick-release sign` writes
    it) as the release `version`."""
    name = support.package_file_name(version, "amd64")
    path = service.add_package(name, data)
    index = pkgindex.encode(pkgindex.build(path))
    service.add_package(name + ".index", index)
    service.set_metadata(signing.metadata(
        version, signing.artifact(data, service.package_url(name), version=version),
        signing.index_artifact(index, service.package_url(name + ".index"), version=version)))


def install_handed(setup_exe, target: pathlib.Path, files: Dict[str, bytes], version: str,
                   folder: pathlib.Path) -> None:
    package = folder / f"handed-{version}.zip"
    package.write_bytes(support.zip_package(files, compression=0))
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, **support.handed_package_environment(package, version)})
    assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
    package.unlink()


def backups(target: pathlib.Path):
    return sorted(p.relative_to(target).as_posix() for p in target.rglob("*.old*"))


def difference_from(before, target: pathlib.Path):
    return rs.tree_difference(before, rs.snapshot(target))


ONLY_THE_RESULT = {"added": [rs.RESULT_NAME], "removed": [], "changed": []}


@pytest.fixture
def download_folder(user_folders):
    """The prefix's download folder, emptied of this test's files after it."""
    folder = user_folders.download_folder
    folder.mkdir(parents=True, exist_ok=True)
    before = set(folder.iterdir())
    yield folder
    for path in set(folder.iterdir()) - before:
        if path.is_file() or path.is_symlink():
            path.unlink()


@pytest.fixture
def log(user_folders):
    return rs.SetupLog(user_folders.download_folder)


class HoldWhenItAppears(threading.Thread):
    """Keeps `path` open the way a scanner does (`inspect hold`, no delete
    sharing) from the moment it appears (and the setup has closed it) until
    `release`."""

    def __init__(self, tools, path: pathlib.Path, timeout: float = 120):
        super().__init__(daemon=True)
        self.tools, self.path, self.timeout = tools, path, timeout
        self.held = threading.Event()
        self.error: Optional[BaseException] = None
        self._release = threading.Event()

    def run(self) -> None:
        deadline = time.monotonic() + self.timeout
        try:
            while not self._release.is_set():
                assert time.monotonic() < deadline, f"{self.path} never could be held"
                if self.path.exists():
                    try:
                        with self.tools.holding(self.path, seconds=600):
                            self.held.set()
                            self._release.wait()
                        return
                    except support.ToolFailure:
                        pass  # the setup still has it open for writing
                time.sleep(0.01)
        except BaseException as error:  # noqa: B902 - handed to the test's thread
            self.error = error

    def release(self) -> None:
        self._release.set()
        self.join()
        if self.error is not None:
            raise self.error


# ---- Crash points: a setup killed in the middle of its swap -------------------------------------

def old_release_files() -> Dict[str, bytes]:
    rng = random.Random(7)
    files = {OLD_ONLY: b"only in 1.3.0"}
    files.update({f"file-{i:04}.bin": rng.randbytes(4096) for i in range(FILES)})
    return files


@pytest.fixture(scope="module")
def previous(setup_exe, build_dir, tmp_path_factory):
    """A real installation of 1.3.0 (500 files and the launcher the new
    releases have too) with the player's file, to copy for each case."""
    folder = tmp_path_factory.mktemp("swap-previous")
    target = folder / "installation"
    install_handed(setup_exe, target, {support.LAUNCHER_NAME: support.launcher_bytes(build_dir),
                                       **old_release_files()}, "1.3.0", folder)
    (target / SAVE).write_bytes(b"the player's own")
    return target


def new_release_files(build_dir, changed) -> Dict[str, bytes]:
    rng = random.Random(11)
    files = {name: data for name, data in old_release_files().items() if name != OLD_ONLY}
    for i in changed:
        files[f"file-{i:04}.bin"] = rng.randbytes(4096)
    return {support.LAUNCHER_NAME: support.launcher_bytes(build_dir), **files}


# The run after the kill: how it reaches the release, which files the new
# release changes, and what it must leave.
NEXT_RUNS = {
    "cannot reach the release service": range(FILES),
    "is online": range(FILES),
    "updates by ranges": range(400, 410),
}


def backups_moved_in(watch: TreeWatch, target: pathlib.Path) -> int:
    return sum(1 for e in watch.snapshot()
               if e.kind == "MOVED_TO" and e.path.parent == target and e.path.name.endswith(".old"))


def kill_in_the_middle_of_the_swap(setup_exe, service, tools, target) -> bool:
    known = {p.pid for p in rs.setup_processes(tools)}
    with TreeWatch([target], recursive=False) as watch:
        host = rs.start_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                              env=qa_env(service))
        landed = rs.kill_setup_when(tools, host, known,
                                    lambda: backups_moved_in(watch, target) >= FILES // 2)
    return landed and (target / rs.STAGING_NAME).exists()


@pytest.mark.parametrize("next_run", list(NEXT_RUNS))
def test_a_swap_killed_in_its_middle_is_undone_first_by_the_next_run(
        next_run, setup_exe, build_dir, release_service, tools, previous, download_folder, log,
        tmp_path, reliability_report):
    version = f"2.1.{list(NEXT_RUNS).index(next_run)}"
    new_files = new_release_files(build_dir, NEXT_RUNS[next_run])
    package = support.zip_package(new_files, compression=0)
    # The killed run swaps every file of the package: a release without an
    # index, a whole download.
    support.publish_package(release_service, package, version)
    target = tmp_path / "Tarnwick Launcher"
    extra = {OLD_ONLY: b"only in 1.3.0", SAVE: b"the player's own",
             "TarnwickSetup.exe": (previous / "TarnwickSetup.exe").read_bytes(),
             "Uninstall.exe": (previous / "Uninstall.exe").read_bytes()}
    expected = {
        "cannot reach the release service":
            "exit 3; the installation byte-identical to the previous release (but for the "
            "result file); the log says the earlier swap is undone; no journal, staging folder "
            "or .old left",
        "is online":
            "exit 0; exactly the new release, the old-only and the player's file; the log says "
            "the earlier swap is undone first; no journal or .old left",
        "updates by ranges":
            "exit 0 by ranges (only the changed entries fetched); exactly the new release, the "
            "old-only and the player's file; no .old left beside the files the update did not "
            "change; no journal",
    }[next_run]
    case = f"killed in the middle of the swap ({FILES} files); the next run {next_run}"
    if next_run == "updates by ranges":
        case += " (the release now with its index, 10 of the files changed)"
    with reliability_report.case("Crash points", case, expected) as row:
        for attempt in range(1, 4):
            if target.exists():
                shutil.rmtree(target)
            shutil.copytree(previous, target, symlinks=True)
            before = rs.snapshot(target)
            if kill_in_the_middle_of_the_swap(setup_exe, release_service, tools, target):
                break
            assert attempt < 3, "the kill came after the swap in all three runs"
        names = [p.name for p in target.iterdir()]
        row.observed = f"killed with {sum(n.endswith('.old') for n in names)} .old files" + \
                       (", the journal" if JOURNAL in names else ", no journal")
        if attempt > 1:
            row.observed += f" (run {attempt}: in the earlier ones the kill came too late)"
        release_service.clear_log()
        if next_run == "updates by ranges":
            publish_with_index(release_service, package, version)
        env = unreachable_env() if next_run == "cannot reach the release service" \
            else qa_env(release_service)
        run, _, text = measured(setup_exe, target, env)
        row.observed += f"; next run {text}"
        lines = log.lines()
        if next_run == "cannot reach the release service":
            assert run.code == 3, (run, rs.read_result(target / rs.RESULT_NAME))
            assert difference_from(before, target) == ONLY_THE_RESULT
            row.observed += ", the previous release byte-identical"
        else:
            assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
            files = rs.files_of(rs.snapshot(target))
            wanted = {name: rs.file_entry(data) for name, data in {**new_files, **extra}.items()}
            assert {name: files.get(name) for name in wanted} == wanted
            assert sorted(set(files) - set(wanted)) == []
            row.observed += ", exactly the new release"
            requests = [r for r in release_service.requests if r.path.startswith("/packages/")]
            if next_run == "updates by ranges":
                assert any("update by ranges: " in line for line in lines), log.text()
                assert requests and all(r.range or r.path.endswith(".index") for r in requests), \
                    [(r.path, r.range) for r in requests]
                row.observed += f" by {len(requests)} requests, all ranges but the index"
            else:
                assert requests == []   # the package the killed run verified is reused
        assert backups(target) == [], backups(target)
        assert not (target / JOURNAL).exists() and not (target / rs.STAGING_NAME).exists()
        assert any(line.endswith(UNDONE) for line in lines), log.text()
        row.observed += "; logged \"" + UNDONE + "\"; no journal, staging folder or .old left"


# ---- Held files: a backup held through the rollback ---------------------------------------------

SMALL = 20


def test_a_backup_held_through_the_rollback_is_named_and_put_back_by_the_next_run(
        setup_exe, build_dir, release_service, tools, download_folder, log, tmp_path,
        reliability_report):
    target = tmp_path / "Tarnwick Launcher"
    old = {support.LAUNCHER_NAME: b"MZ previous launcher",
           **{f"file-{i:04}.bin": b"old %d" % i for i in range(SMALL)}}
    install_handed(setup_exe, target, old, "1.3.0", tmp_path)
    new = {support.LAUNCHER_NAME: support.launcher_bytes(build_dir),
           **{f"file-{i:04}.bin": b"new %d" % i for i in range(SMALL)}}
    support.publish_package(release_service, support.zip_package(new), "2.2.0")
    before = rs.snapshot(target)
    # The swap waits its 60 s on a file held open, then rolls back; the
    # backup of the first file swapped stays held through the rollback.
    held_target = target / f"file-{SMALL - 5:04}.bin"
    first, backup = target / "file-0000.bin", target / "file-0000.bin.old"
    stays = f"{wine_path(first)} stays as {wine_path(backup)}"
    expected = "exit 5 after the swap's and the rollback's 60 s each; notRestored in the result " \
               "file and the log name the held backup, every other file back; after the holds " \
               "end, the next run (which cannot reach the release service) puts it back: exit " \
               "3, the previous release byte-identical, no journal"
    with reliability_report.case("Held files", f"a file of the previous installation held "
                                 f"open (the {SMALL - 3}th of {SMALL + 1} to be swapped), and "
                                 "the backup of the first held from its moving aside on",
                                 expected) as row:
        with tools.holding(held_target, seconds=600):
            holder = HoldWhenItAppears(tools, backup)
            holder.start()
            try:
                run, _, text = measured(setup_exe, target, qa_env(release_service))
            finally:
                holder.release()
        result = rs.read_result(target / rs.RESULT_NAME)
        row.observed = text + f", \"{result and result['detail']}\""
        assert run.code == 5, (run, result)
        assert result["detail"].startswith("file replacement failed: "), result
        assert result.get("notRestored") == stays, result
        named = result["notRestored"].replace(wine_path(target) + "\\", "")
        row.observed += f"; notRestored=\"{named}\" (in the install directory)"
        lines = log.lines()
        assert any(line.endswith("rollback: " + stays) for line in lines), log.text()
        assert any(line.endswith("rollback incomplete: 1 files not put back; the next run puts "
                                 "them back") for line in lines), log.text()
        assert (first.read_bytes(), backup.read_bytes()) == (b"new 0", b"old 0")
        assert (target / JOURNAL).exists()
        changed = difference_from(before, target)
        assert changed == {"added": sorted([rs.RESULT_NAME, JOURNAL, backup.name]), "removed": [],
                           "changed": [first.name]}, changed
        row.observed += ", logged; every other file back"

        after = rs.SetupLog(log.path.parent)
        run, _, text = measured(setup_exe, target, unreachable_env())
        row.observed += f"; next run {text}"
        assert run.code == 3, (run, rs.read_result(target / rs.RESULT_NAME))
        assert difference_from(before, target) == ONLY_THE_RESULT
        assert any(line.endswith(UNDONE) for line in after.lines()), after.text()
        row.observed += ", the previous release byte-identical, no journal"


# ---- Held files: a staging folder held when a dropped download is retried -------------------------

class DroppedOnce(faults.Fault):
    """The package's whole download (no Range header: not the index, not
    the central directory's range, not a resume) at `rate` bytes a second,
    cut after `after` bytes."""

    def __init__(self, after: int, rate: float):
        self.after, self.rate = after, rate

    def applies(self, request) -> bool:
        return request.path.endswith(".zip") and not request.range

    def answer(self, exchange):
        response = exchange.normal()
        response.rate = self.rate
        response.abort_after = self.after
        return response


def test_a_retry_after_a_dropped_download_sets_a_held_staging_folder_aside(
        setup_exe, build_dir, release_service, tools, download_folder, log, tmp_path,
        reliability_report):
    target = tmp_path / "Tarnwick Launcher"
    files = {"aaa-first.txt": b"unpacked first, then held by a scanner",
             support.LAUNCHER_NAME: support.launcher_bytes(build_dir),
             "data/large.bin": os.urandom(8 << 20)}
    package = support.zip_package(files, compression=0)
    publish_with_index(release_service, package, "2.3.0")
    # Two seconds to the cut, two more of the download's pause: time for
    # the scanner to open the file the first attempt unpacked.
    release_service.add_fault("/packages/", DroppedOnce(4 << 20, 2 << 20), times=1)
    held = target / rs.STAGING_NAME / "aaa-first.txt"
    aside = target / f"{rs.STAGING_NAME}-1"
    expected = "exit 0 with the package installed while it downloaded, resumed after the cut; " \
               "the staging folder the retry could not clear set aside as .setup-staging-1 " \
               "(with the held file); after the hold ends the next run removes it"
    with reliability_report.case("Held files", "a staged file of the install while "
                                 "downloading held open when the download, cut halfway, is "
                                 "retried", expected) as row:
        holder = HoldWhenItAppears(tools, held)
        holder.start()
        try:
            run, _, text = measured(setup_exe, target, qa_env(release_service))
            was_held = holder.held.is_set()
        finally:
            holder.release()
        row.observed = text
        assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
        assert was_held
        installed = rs.files_of(rs.snapshot(target))
        for name, data in files.items():
            assert installed.get(name) == rs.file_entry(data), name
        text = log.text()
        assert "download: resuming at " in text and "install while downloading: " in text, text
        assert (aside / "aaa-first.txt").read_bytes() == files["aaa-first.txt"]
        assert not (target / rs.STAGING_NAME).exists() and not (target / JOURNAL).exists()
        row.observed += ", resumed, installed; the held staging folder set aside as " + aside.name

        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                           env=qa_env(release_service))
        row.observed += f"; next run exit {run.code}"
        assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
        assert not aside.exists()
        row.observed += f", {aside.name} gone"


# ---- Hostile local state: a file link among the files a failed swap puts back -----------------

def test_a_linked_file_that_a_failed_swap_replaced_comes_back_with_its_content(
        setup_exe, build_dir, log, tmp_path, reliability_report):
    target = tmp_path / "Tarnwick Launcher"
    install_handed(setup_exe, target, {support.LAUNCHER_NAME: b"MZ previous launcher",
                                       "data/linked.txt": b"previous", "zz-last.dll": b"last"},
                   "1.3.0", tmp_path)
    outside = tmp_path / "outside"
    (outside / "folder").mkdir(parents=True)
    victim = outside / "victim.txt"
    victim.write_bytes(b"what the name showed, kept outside " * 100)
    (outside / "folder" / "mine.txt").write_bytes(b"the player's")
    (target / "data" / "linked.txt").unlink()
    os.symlink(victim, target / "data" / "linked.txt")
    # The last file of the swap stands as a link to a folder, which the swap
    # refuses: it fails after the link was replaced.
    (target / "zz-last.dll").unlink()
    os.symlink(outside / "folder", target / "zz-last.dll", target_is_directory=True)
    before_outside = rs.snapshot(outside)
    package = tmp_path / "next.zip"
    package.write_bytes(support.zip_package({support.LAUNCHER_NAME: support.launcher_bytes(build_dir),
                                             "data/linked.txt": b"new", "zz-last.dll": b"new"}))
    expected = "exit 5 \"reparse point in install path\" at the last file; the linked name " \
               "shows its old content again, what the link pointed to byte-identical; the " \
               "launcher back; no .old, journal or staging folder left"
    with reliability_report.case("Hostile local state", "a host file link (to a file "
                                 "outside) at a file the package replaces, in a swap that fails "
                                 "later", expected) as row:
        run, _, text = measured(setup_exe, target, {
            **rs.QA_QUIET, **support.handed_package_environment(package, "2.4.0")})
        result = rs.read_result(target / rs.RESULT_NAME)
        row.observed = text + f", \"{result and result['detail']}\""
        assert run.code == 5, (run, result)
        assert result["detail"] == "reparse point in install path", result
        assert any("linked.txt is a link: replaced as a link" in line for line in log.lines()), \
            log.text()
        linked = target / "data" / "linked.txt"
        assert linked.exists(), "the linked name is gone"
        assert linked.read_bytes() == victim.read_bytes()
        assert rs.snapshot(outside) == before_outside
        row.observed += "; the name shows its old content, the file outside byte-identical"
        assert (target / support.LAUNCHER_NAME).read_bytes() == b"MZ previous launcher"
        assert backups(target) == [] and not (target / JOURNAL).exists()
        assert not (target / rs.STAGING_NAME).exists()
        row.observed += "; the launcher back, nothing of the swap left"


# ---- Hostile local state: a kill while a linked file's content is kept aside -------------------

def test_a_setup_killed_while_it_keeps_a_linked_files_content_aside_leaves_that_content_whole(
        setup_exe, build_dir, release_service, tools, download_folder, log, tmp_path,
        reliability_report):
    prepared = tmp_path / "prepared"
    install_handed(setup_exe, prepared, {support.LAUNCHER_NAME: b"MZ previous launcher",
                                         "data/linked.bin": b"previous"}, "1.3.0", tmp_path)
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "victim.bin"
    victim.write_bytes(os.urandom(128 << 20))
    (prepared / "data" / "linked.bin").unlink()
    os.symlink(victim, prepared / "data" / "linked.bin")
    before_outside = rs.snapshot(outside)
    support.publish_package(release_service, support.zip_package({
        support.LAUNCHER_NAME: support.launcher_bytes(build_dir), "data/linked.bin": b"new"}),
        "2.5.0")
    target = tmp_path / "Tarnwick Launcher"
    linked = target / "data" / "linked.bin"
    size = victim.stat().st_size

    def copy_cut_short() -> Optional[pathlib.Path]:
        """A copy of the link's content, begun and not whole, wherever the
        setup writes it."""
        for path in target.rglob("linked.bin*"):
            try:
                if path != linked and not path.is_symlink() and \
                        1 << 20 <= path.stat().st_size < size:
                    return path
            except OSError:
                pass
        return None

    expected = "the next run (which cannot reach the release service) exits 3 with the linked " \
               "name showing all of its old content, what the link points to byte-identical, " \
               "and nothing of the killed swap left"
    with reliability_report.case("Hostile local state", "a setup killed while it copies aside "
                                 "the content of a host file link (128 MiB, to a file outside) "
                                 "at a file the package replaces", expected) as row:
        for attempt in range(1, 4):
            if target.exists():
                shutil.rmtree(target)
            shutil.copytree(prepared, target, symlinks=True)
            before = rs.snapshot(target)
            known = {p.pid for p in rs.setup_processes(tools)}
            host = rs.start_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                                  env=qa_env(release_service))
            landed = rs.kill_setup_when(tools, host, known, lambda: copy_cut_short() is not None)
            cut = copy_cut_short()
            if landed and cut is not None:
                break
            assert attempt < 3, "the copy was whole before the kill in all three runs"
        row.observed = f"killed with {cut.stat().st_size >> 20} MiB of the copy written " \
                       f"({cut.relative_to(target).as_posix()})"
        run, _, text = measured(setup_exe, target, unreachable_env())
        row.observed += f"; next run {text}"
        assert run.code == 3, (run, rs.read_result(target / rs.RESULT_NAME))
        assert linked.exists() and linked.stat().st_size == size, \
            linked.stat().st_size if linked.exists() else "gone"
        assert linked.read_bytes() == victim.read_bytes()
        assert rs.snapshot(outside) == before_outside
        row.observed += ", the name shows all of its old content, the file outside " \
                        "byte-identical"
        assert difference_from(before, target) == ONLY_THE_RESULT, difference_from(before, target)
        assert any(line.endswith(UNDONE) for line in log.lines()), log.text()
        row.observed += "; nothing of the swap left"
