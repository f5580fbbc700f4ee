"""Faults of the update by ranges against the whole setup: what a run keeps
of the package in the download folder, files of the installation that go
while the run fetches, hosts that stall or cut ranged requests, a download
folder without room for the ranges, and what the update counts before it
chooses ranges over the full download.

Every case is a silent QA run over an installation that the setup made from
a handed package (release 1.3.0), or a first install into an empty folder,
against a release service of the case's own (QUARRIX_URL) that publishes
the new package with its signed index; the service's faults apply to the
ranged requests of that package only (the central directory's, or the
entries' alone). Each case is a row of the reliability table with the run's
time and the peak memory of the setup's process."""

from __future__ import annotations

import os
import random
import re
import shutil
import threading
import time
import urllib.parse
from typing import Dict, List, Optional, Tuple

import pytest

import install_support as support
import reliability_support as rs
from proxy_support import publish_with_index
from release_service import faults
from release_service.responses import FilePart
from tarnwick_release import index as pkgindex
# The tmpfs drive and TEMP through HKCU\Environment of the disk-full cases.
from test_reliabilityLocal import SMALL_DISK, small_drive, temp_on  # noqa: F401

SECTION = "Updates by ranges"
OLD_VERSION = "1.3.0"
LAUNCHER = b"MZ the launcher of every release here"
SETUP_FILES = ("TarnwickSetup.exe", "Uninstall.exe")
# Long enough that nothing but the service's stop ends a held answer.
STALL_SECONDS = 900
# A stalled request waits out one time-out: a minute for a read of the
# body, and for the answer itself at most the connect, send and receive
# time-outs together (140 s). Six attempts with their pauses took 390 s.
STALL_BOUND = 200


def noise(size: int, seed) -> bytes:
    return random.Random(repr(seed)).randbytes(size)


def stored(files: Dict[str, bytes]) -> bytes:
    return support.zip_package(files, compression=0)


def qa_env(service) -> Dict[str, str]:
    return {**rs.QA_QUIET, "QUARRIX_URL": service.base_url()}


class Release:
    """A package published with its signed index on a service, and where its
    entries lie."""

    def __init__(self, service, files: Dict[str, bytes], version: str):
        self.files = files
        self.package = stored(files)
        self.version = version
        self.name = publish_with_index(service, self.package, version)
        self.path = urllib.parse.urlsplit(service.package_url(self.name)).path
        self.index_path = self.path + ".index"
        self.index_bytes = (service.package_dir / (self.name + ".index")).read_bytes()
        self.index = pkgindex.decode(self.index_bytes)

    @property
    def size(self) -> int:
        return len(self.package)

    @property
    def directory_offset(self) -> int:
        return self.index.directory_offset

    @property
    def index_and_directory(self) -> int:
        """The bytes of the index file and of the central directory."""
        return len(self.index_bytes) + self.size - self.directory_offset

    def entry(self, name: str) -> pkgindex.Entry:
        (entry,) = [e for e in self.index.entries if e.name == name.encode()]
        return entry

    def ranged(self, request, entries_only: bool = True) -> Optional[Tuple[int, int]]:
        """The (first, last) bytes a ranged request of this package asks for,
        when it is one (of an entry's bytes, unless entries_only is False)."""
        if request.path != self.path or not request.range:
            return None
        first, last = request.range[len("bytes="):].split("-")
        wanted = int(first), int(last) if last else self.size - 1
        return None if entries_only and wanted[0] >= self.directory_offset else wanted


def install_previous(setup_exe, tmp_path, target, files: Dict[str, bytes]) -> None:
    package = tmp_path / "previous.zip"
    package.write_bytes(stored(files))
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, **support.handed_package_environment(package, OLD_VERSION)})
    assert run.code == 0, run
    package.unlink()


def installed(target) -> Dict[str, Tuple]:
    files = rs.files_of(rs.snapshot(target))
    for name in SETUP_FILES:
        files.pop(name, None)
    return files


def expected(files: Dict[str, bytes]) -> Dict[str, Tuple]:
    return {name: rs.file_entry(data) for name, data in files.items()}


def measured(setup_exe, target, service, timeout: float = 300):
    run, peak = rs.run_setup_measured(setup_exe, "/S", "/qa", *rs.directory_args(target),
                                      env=qa_env(service), timeout=timeout)
    return run, peak, rs.read_result(target / rs.RESULT_NAME)


def observed(run, peak) -> str:
    return f"exit {run.code} after {run.seconds:.1f} s, peak {peak:.0f} MiB"


def run_files(folder) -> List[str]:
    """What runs keep of a package beside it while they run: its index, its
    central directory and its fetched ranges, under any name."""
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("TarnwickLauncher-") and
                  any(kind in p.name for kind in (".zip.index", ".zip.ranges", ".zip.directory")))


def pauses(log: rs.SetupLog) -> List[int]:
    return [int(m.group(1)) for line in log.lines()
            for m in [re.search(r"pause (\d+) s before the next attempt", line)] if m]


def whole_requests(service, release: Release) -> List:
    return [r for r in service.requests if r.path == release.path and not r.range]


@pytest.fixture
def download_folder(user_folders):
    """The prefix's download folder without what earlier runs kept of their
    packages; what this test's runs leave there goes after it."""
    folder = user_folders.download_folder
    folder.mkdir(parents=True, exist_ok=True)
    for name in run_files(folder):
        (folder / name).unlink()
    before = set(folder.iterdir())
    yield folder
    for path in set(folder.iterdir()) - before:
        path.unlink()


@pytest.fixture
def target(tmp_path):
    return tmp_path / "Tarnwick Launcher"


# ---- Faults of the ranged requests of one package ---------------------------------------------

class Ranged(faults.Fault):
    """A fault for the ranged requests of one release's package: those of
    its entries alone, or the central directory's too."""

    def __init__(self, release: Release, entries_only: bool = True):
        self.release = release
        self.entries_only = entries_only

    def applies(self, request) -> bool:
        return self.release.ranged(request, self.entries_only) is not None

    def applied(self, service) -> List:
        return [r for r in service.requests if self.applies(r)]


class Held(Ranged):
    """Holds each answer back until `release` is set (or the service stops)."""

    def __init__(self, release: Release, entries_only: bool = True):
        super().__init__(release, entries_only)
        self.released = threading.Event()

    def answer(self, exchange):
        deadline = time.monotonic() + STALL_SECONDS
        while not self.released.is_set() and time.monotonic() < deadline:
            if not exchange.wait(0.02):
                return None
        return exchange.normal()


def release_after_arrival(held: Held, service, seconds: float) -> threading.Thread:
    """Lets the held answers go `seconds` after the first of them was asked
    for (or once `held.released` is set otherwise)."""

    def wait_and_release():
        while not held.applied(service) and not held.released.wait(0.01):
            pass
        held.released.wait(seconds)
        held.released.set()

    thread = threading.Thread(target=wait_and_release, daemon=True)
    thread.start()
    return thread


class NoAnswer(Ranged):
    """Takes the request and never answers it."""

    def answer(self, exchange):
        exchange.wait(STALL_SECONDS)
        return None


class _SilentBody(FilePart):
    """A body of the answer's length of which no byte ever comes."""

    def __init__(self, exchange, length: int):
        self.exchange = exchange
        self.length = length

    def chunks(self, size: int):
        self.exchange.wait(STALL_SECONDS)
        return iter(())

    def close(self) -> None:
        pass


class HeadersThenNothing(Ranged):
    """Sends the answer's headers at once, then not one byte of its body."""

    def answer(self, exchange):
        response = exchange.normal()
        response.replace_body(_SilentBody(exchange, response.length))
        response.abort_after = 0  # the connection goes when the wait ends
        return response


class CutEachRange(Ranged):
    """Cuts the answers to each entry range (told apart by its last byte)
    after a few bytes, `times` times, then lets it through."""

    def __init__(self, release: Release, times: int):
        super().__init__(release)
        self.times = times
        self.cuts: Dict[int, int] = {}
        self.lock = threading.Lock()

    def answer(self, exchange):
        _, last = self.release.ranged(exchange.request)
        response = exchange.normal()
        with self.lock:
            if self.cuts.get(last, 0) < self.times:
                self.cuts[last] = self.cuts.get(last, 0) + 1
                response.abort_after = 20
        return response


# ---- What a run keeps in the download folder --------------------------------------------------

def small_files(count: int, seed) -> Dict[str, bytes]:
    """Small files, and a large one that makes the update of a few of them
    worth its requests."""
    files = {f"data/f{n:04d}.txt": noise(300, (seed, n)) for n in range(count)}
    files["data/pad.bin"] = noise(1 << 20, "pad")
    return files


def test_an_update_killed_while_it_fetches_leaves_no_run_file_nor_does_the_next_of_another_version(
        setup_exe, release_service, tools, download_folder, target, tmp_path,
        reliability_report):
    old = {support.LAUNCHER_NAME: LAUNCHER, **small_files(30, "old")}
    install_previous(setup_exe, tmp_path, target, old)
    killed = Release(release_service, {**old, "data/f0005.txt": b"new in 1.5.0"}, "1.5.0")
    held = Held(killed)
    release_service.add_fault("/packages/", held)
    expected_text = "no index, central directory or ranges file of the killed run in the " \
                    "download folder; the next run, of another version, removes what older " \
                    "setups left under fixed names, updates by ranges (exit 0) and leaves none"
    with reliability_report.case(SECTION, "update killed (TerminateProcess) while its entry "
                                 "range is held back; then an update to another version with "
                                 "an older setup's .index and .ranges in the folder",
                                 expected_text) as row:
        known = {p.pid for p in rs.setup_processes(tools)}
        host = rs.start_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                              env=qa_env(release_service))
        landed = rs.kill_setup_when(tools, host, known, lambda: held.applied(release_service))
        held.released.set()
        assert landed, "the setup ended before the kill"
        # The platform deletes a file of the run's own once the killed
        # process's handles are closed.
        deadline = time.monotonic() + 5
        while run_files(download_folder) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = run_files(download_folder)
        row.observed = f"killed while fetching; left in the download folder: {left or 'nothing'}"
        assert left == [], left

        # What setups before this one left under their fixed names.
        planted = [f"TarnwickLauncher-1.2.0-windows-amd64.zip{suffix}"
                   for suffix in (".index", ".ranges")]
        for name in planted:
            (download_folder / name).write_bytes(b"left by an older setup")
        release_service.clear_faults()
        new = {**old, "data/f0007.txt": b"new in 1.6.0"}
        Release(release_service, new, "1.6.0")
        log = rs.SetupLog(download_folder)
        run, peak, result = measured(setup_exe, target, release_service)
        row.observed += f"; next run (1.6.0) {observed(run, peak)}"
        assert run.code == 0, (run, result)
        assert installed(target) == expected(new)
        assert any("update by ranges: 1 entries changed" in line for line in log.lines()), \
            log.text()
        removed = [name for name in planted
                   if any(f"{name}, left by an earlier run" in line for line in log.lines())]
        assert removed == planted, log.text()
        left = run_files(download_folder)
        row.observed += f", by ranges; it removed {len(removed)} older files, and left " \
                        f"{left or 'nothing'}"
        assert left == [], left


class FolderSizes(threading.Thread):
    """The largest size and allocation that each file named after a package
    in a folder showed, looked at every few milliseconds."""

    def __init__(self, folder):
        super().__init__(daemon=True)
        self.folder = folder
        self.sizes: Dict[str, int] = {}
        self.allocated: Dict[str, int] = {}
        self._done = threading.Event()

    def run(self) -> None:
        while not self._done.is_set():
            try:
                entries = list(os.scandir(self.folder))
            except FileNotFoundError:
                entries = []
            for entry in entries:
                if not entry.name.startswith("TarnwickLauncher-"):
                    continue
                try:
                    info = entry.stat(follow_symlinks=False)
                except FileNotFoundError:
                    continue
                self.sizes[entry.name] = max(self.sizes.get(entry.name, 0), info.st_size)
                self.allocated[entry.name] = max(self.allocated.get(entry.name, 0),
                                                 info.st_blocks * 512)
            time.sleep(0.002)

    def stop(self) -> None:
        self._done.set()
        self.join()


def test_the_download_folder_never_holds_a_file_of_the_packages_size(
        setup_exe, release_service, small_drive, temp_on, target, tmp_path,
        reliability_report):
    # A package half as large again as the download folder's whole volume:
    # a file of its size there, sparse or not, is one that a volume without
    # sparse files (FAT32, exFAT) allocates whole.
    old = {support.LAUNCHER_NAME: LAUNCHER, "data/big.bin": noise(SMALL_DISK * 3 // 2, "big"),
           **small_files(20, "old")}
    install_previous(setup_exe, tmp_path, target, old)
    new = {**old, "data/f0003.txt": noise(60000, "new")}
    release = Release(release_service, new, "1.5.0")
    # Held a moment, so that the run's files stand while they are looked at.
    held = Held(release)
    release_service.add_fault("/packages/", held)
    small_drive.host("temp").mkdir()
    temp_on(small_drive.windows("temp"))
    folder = small_drive.host("temp", "tarnwick-setup")
    expected_text = "exit 0 by ranges, installed byte for byte; no file of the package's in the " \
                    "download folder ever larger than all the bytes the run fetched"
    with reliability_report.case(SECTION, f"update by ranges of a {release.size / 2**20:.0f} MiB "
                                 f"package, download folder on an {SMALL_DISK >> 20} MiB tmpfs",
                                 expected_text) as row:
        sizes = FolderSizes(folder)
        sizes.start()
        releaser = release_after_arrival(held, release_service, 1.0)
        try:
            run, peak, result = measured(setup_exe, target, release_service)
        finally:
            held.released.set()
            releaser.join()
            sizes.stop()
        fetched = sum(a.body_bytes for a in release_service.served
                      if a.request.path in (release.path, release.index_path))
        largest = max(sizes.sizes.items(), key=lambda item: item[1], default=("none", 0))
        row.observed = f"{observed(run, peak)}; the largest file of the run's " \
                       f"{largest[1]} bytes ({largest[0]}, " \
                       f"{sizes.allocated.get(largest[0], 0)} allocated), {fetched} bytes fetched"
        assert run.code == 0, (run, result)
        assert installed(target) == expected(new)
        assert whole_requests(release_service, release) == []
        # The watch saw the file that the fetched ranges go to.
        assert any(".zip.ranges" in name for name in sizes.sizes), sizes.sizes
        assert largest[1] <= fetched < release.size // 10, sizes.sizes


# ---- Files that go while the run fetches -----------------------------------------------------

def spread_files() -> Dict[str, bytes]:
    files = {support.LAUNCHER_NAME: LAUNCHER, "data/changed.bin": noise(4096, "changed")}
    files.update({f"data/a/f{n}.bin": noise(2048, ("a", n)) for n in range(10)})
    files.update({f"data/b/g{n}.bin": noise(2048, ("b", n)) for n in range(5)})
    files["data/pad.bin"] = noise(1 << 20, "pad")
    return files


def delete_file(target):
    (target / "data/a/f3.bin").unlink()
    return ["data/a/f3.bin"]


def cut_file(target):
    path = target / "data/a/f7.bin"
    path.write_bytes(path.read_bytes()[:1024])
    return ["data/a/f7.bin"]


def delete_folder(target):
    shutil.rmtree(target / "data/b")
    return [f"data/b/g{n}.bin" for n in range(5)]


GONE = {
    "an unchanged file deleted": delete_file,
    "an unchanged file cut to half its size": cut_file,
    "a folder of five unchanged files deleted": delete_folder,
}


@pytest.mark.parametrize("case", list(GONE))
def test_an_unchanged_file_that_goes_while_the_ranges_come_is_fetched_by_range_too(
        case, setup_exe, release_service, download_folder, target, tmp_path,
        reliability_report):
    old = spread_files()
    install_previous(setup_exe, tmp_path, target, old)
    new = {**old, "data/changed.bin": noise(4096, "changed in 1.5.0")}
    release = Release(release_service, new, "1.5.0")
    held = Held(release)
    release_service.add_fault("/packages/", held)
    expected_text = "exit 0; every file that went back in place byte for byte, fetched by " \
                    "a range request after the changed entry's; the log says they went"
    with reliability_report.case(SECTION, f"{case} after the plan, while the changed entry's "
                                 "range is held back", expected_text) as row:
        log = rs.SetupLog(download_folder)
        outcome = []

        def run_update():
            try:
                outcome.append(measured(setup_exe, target, release_service))
            except BaseException as error:  # handed to the test below
                outcome.append(error)

        runner = threading.Thread(target=run_update)
        runner.start()
        try:
            deadline = time.monotonic() + 120
            while not held.applied(release_service):
                assert runner.is_alive(), "the run ended before its entry range"
                assert time.monotonic() < deadline, "no entry range was asked for"
                time.sleep(0.01)
            gone = GONE[case](target)
        finally:
            held.released.set()
            runner.join(300)
        assert outcome and not isinstance(outcome[0], BaseException), outcome
        run, peak, result = outcome[0]
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result)
        files = installed(target)
        row.observed += "; " + ", ".join(
            f"{name} {'in place' if files.get(name) == rs.file_entry(new[name]) else 'wrong'}"
            for name in gone)
        assert files == expected(new)
        ranges = [(release.ranged(a.request), a.status) for a in release_service.served
                  if release.ranged(a.request)]
        for name in gone:
            entry = release.entry(name)
            assert any(status == 206 and first <= entry.offset and
                       entry.offset + entry.length - 1 <= last
                       for (first, last), status in ranges), (name, ranges)
        assert any("went missing during the install" in line for line in log.lines()), log.text()
        row.observed += f"; {len(ranges)} entry ranges fetched in all"


# ---- Hosts that stall or cut ranged requests ---------------------------------------------------

STALLS = {"never answered": NoAnswer, "headers, then nothing": HeadersThenNothing}


@pytest.mark.parametrize("over", ["first install", "update"])
@pytest.mark.parametrize("stall", list(STALLS))
def test_one_stalled_ranged_request_takes_the_full_download_at_once(
        stall, over, setup_exe, release_service, download_folder, target, tmp_path,
        reliability_report):
    old = {support.LAUNCHER_NAME: LAUNCHER, **small_files(30, "old")}
    new = {**old, "data/f0011.txt": noise(5000, "new")}
    if over == "update":
        install_previous(setup_exe, tmp_path, target, old)
    release = Release(release_service, new, "1.5.0")
    # A first install asks for one range, the central directory's, beside
    # the whole package it asks for at once; an update for the entries' too,
    # after the directory.
    fault = STALLS[stall](release, entries_only=over == "update")
    release_service.add_fault("/packages/", fault)
    what = "the central directory's range" if over == "first install" else "the entries' ranges"
    expected_text = f"the whole package asked for within {STALL_BOUND} s of the first ranged " \
                    "request (one stall, no second attempt at ranges); exit 0, installed byte " \
                    "for byte"
    with reliability_report.case(SECTION, f"{over}: {what} {stall}", expected_text) as row:
        run, peak, result = measured(setup_exe, target, release_service, timeout=600)
        requests = release_service.requests
        ranged = [r for r in requests if release.ranged(r, entries_only=False)]
        whole = whole_requests(release_service, release)
        stalled = fault.applied(release_service)
        row.observed = observed(run, peak) + f"; {len(stalled)} stalled requests"
        assert ranged and whole, [(r.path, r.range) for r in requests]
        after = whole[0].time - ranged[0].time
        row.observed += f", the whole package asked for {after:.0f} s after the first range"
        assert run.code == 0, (run, result)
        assert installed(target) == expected(new)
        assert len(stalled) == 1, [(r.range, r.time) for r in stalled]
        # A first install asks for the whole package at once, beside the
        # index and the directory's range, and waits for neither.
        assert (after < STALL_BOUND) if over == "first install" else (0 < after < STALL_BOUND), after


def test_the_retries_of_many_cut_ranges_share_the_downloads_six_attempts(
        setup_exe, release_service, download_folder, target, tmp_path, reliability_report):
    # 25 changed files, each with more than the merge gap of unchanged
    # bytes after it, so each is a range of its own; a large unchanged file
    # keeps the update under the threshold.
    old = {support.LAUNCHER_NAME: LAUNCHER}
    for n in range(25):
        old[f"data/c{n:02d}.bin"] = noise(1000, ("c", n))
        old[f"data/k{n:02d}.bin"] = noise(40000, ("k", n))
    old["data/big.bin"] = noise(3 << 20, "big")
    install_previous(setup_exe, tmp_path, target, old)
    new = {**old, **{f"data/c{n:02d}.bin": noise(1000, ("new", n)) for n in range(25)}}
    release = Release(release_service, new, "1.5.0")
    cut = CutEachRange(release, times=5)
    release_service.add_fault("/packages/", cut)
    expected_text = "at most 5 pauses (2+4+6+8+10 s) in all, then the full download; exit 0, " \
                    "installed byte for byte"
    with reliability_report.case(SECTION, "25 entry ranges, each answer cut after 20 bytes "
                                 "five times", expected_text) as row:
        log = rs.SetupLog(download_folder)
        try:
            run, peak, result = measured(setup_exe, target, release_service)
        except AssertionError as timed_out:
            row.observed = f"{timed_out}; {len(pauses(log))} pauses logged by then"
            raise AssertionError(row.observed) from timed_out
        waited = pauses(log)
        entry_requests = cut.applied(release_service)
        row.observed = f"{observed(run, peak)}; {len(waited)} pauses ({sum(waited)} s), " \
                       f"{sum(cut.cuts.values())} answers cut over {len(entry_requests)} " \
                       "entry range requests"
        assert run.code == 0, (run, result)
        assert installed(target) == expected(new)
        assert len(waited) <= 5 and sum(waited) <= 30, waited
        whole = whole_requests(release_service, release)
        assert whole and whole[0].time > entry_requests[-1].time, whole
        assert any("update by ranges not possible: " in line and "taking the full download"
                   in line for line in log.lines()), log.text()
        row.observed += ", then the whole package"


# ---- Room for the ranges ---------------------------------------------------------------------------

def test_a_download_folder_without_room_for_the_ranges_fails_before_the_first_entry_range(
        setup_exe, release_service, small_drive, temp_on, target, tmp_path, reliability_report):
    # 2 MiB to fetch of a 16 MiB package: within the threshold.
    old = {support.LAUNCHER_NAME: LAUNCHER, "data/big.bin": noise(14 << 20, "big"),
           "data/changed.bin": noise(2 << 20, "old")}
    install_previous(setup_exe, tmp_path, target, old)
    before = rs.snapshot(target)
    release = Release(release_service, {**old, "data/changed.bin": noise(2 << 20, "new")},
                      "1.5.0")
    small_drive.host("temp").mkdir()
    temp_on(small_drive.windows("temp"))
    # 1 MiB left free in the download folder's volume.
    small_drive.host("filler.bin").write_bytes(b"\0" * (small_drive.free() - (1 << 20)))
    folder = small_drive.windows("temp", "tarnwick-setup")
    expected_text = f"exit 5 \"not enough disk space in {folder}: N bytes needed, M free\" " \
                    "with N the entry bytes to fetch, before any entry range is asked for; " \
                    "installation unchanged"
    with reliability_report.case(SECTION, "update with 2 MiB of ranges to fetch, 1 MiB free in "
                                 "the download folder", expected_text) as row:
        run, peak, result = measured(setup_exe, target, release_service)
        detail = result and result["detail"]
        row.observed = f"{observed(run, peak)}, \"{detail}\""
        assert run.code == 5, (run, result)
        match = re.fullmatch(rf"not enough disk space in {re.escape(folder)}: (\d+) bytes "
                             r"needed, (\d+) free", detail or "")
        assert match, result
        assert int(match.group(1)) == release.entry("data/changed.bin").length, result
        assert int(match.group(2)) < int(match.group(1))
        entry_ranges = [r for r in release_service.requests if release.ranged(r)]
        assert entry_ranges == [], [r.range for r in entry_ranges]
        difference = rs.tree_difference(before, rs.snapshot(target))
        assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}
        row.observed += "; no entry range asked for, installation unchanged"


# ---- What the update counts ------------------------------------------------------------------------

def thirty_small_files(scattered: bool) -> Dict[str, bytes]:
    """30 files of 100 bytes and 30 of 40 KiB in a package of about 1.3 MiB,
    where 30 requests cost more than the update's threshold and one does
    not: each small one followed by a large one, or all small ones
    together."""
    small = {f"data/s{n:02d}.txt": noise(100, ("s", n)) for n in range(30)}
    large = {f"data/l{n:02d}.bin": noise(40000, ("l", n)) for n in range(30)}
    files = {support.LAUNCHER_NAME: LAUNCHER}
    if scattered:
        for n in range(30):
            files[f"data/s{n:02d}.txt"] = small[f"data/s{n:02d}.txt"]
            files[f"data/l{n:02d}.bin"] = large[f"data/l{n:02d}.bin"]
    else:
        files.update(small)
        files.update(large)
    files["data/pad.bin"] = noise(100000, "pad")
    return files


DELTA_LINE = re.compile(
    r"update by ranges: (\d+) entries changed, (\d+) missing, (\d+) damaged of (\d+); "
    r"(\d+) files by patch \((\d+) patch bytes\), (\d+) by range \((\d+) entry bytes\), "
    r"\d+ from the full package; (\d+) bytes \((\d+\.\d) % of the package\) and (\d+) bytes "
    r"of index and central directory fetched in (\d+) requests")
FALLBACK_LINE = re.compile(r"update by ranges not possible: (\d+) bytes to fetch in (\d+) "
                           r"requests, [\d.]+ % of the package's cost; taking the full download")


@pytest.mark.parametrize("scattered", [True, False], ids=["scattered", "together"])
def test_the_threshold_counts_requests_and_the_log_line_counts_what_was_served(
        scattered, setup_exe, release_service, download_folder, target, tmp_path,
        reliability_report):
    old = thirty_small_files(scattered)
    install_previous(setup_exe, tmp_path, target, old)
    new = {**old, **{f"data/s{n:02d}.txt": noise(100, ("new", n)) for n in range(30)}}
    release = Release(release_service, new, "1.5.0")
    changed = [release.entry(f"data/s{n:02d}.txt") for n in range(30)]
    where = "each after 40 KiB of unchanged bytes" if scattered else "side by side"
    expected_text = ("the full download, the log naming 30 requests as the reason"
                     if scattered else
                     "by ranges in one request; the log's bytes and requests those the service "
                     "served") + "; exit 0, installed byte for byte"
    with reliability_report.case(SECTION, f"30 changed entries of about 150 bytes {where}, "
                                 f"{release.size / 2**20:.1f} MiB package",
                                 expected_text) as row:
        log = rs.SetupLog(download_folder)
        run, peak, result = measured(setup_exe, target, release_service)
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result)
        assert installed(target) == expected(new)
        served = [a for a in release_service.served
                  if a.request.path in (release.path, release.index_path)]
        entry_answers = [a for a in served if release.ranged(a.request)]
        if scattered:
            lines = [m for line in log.lines() for m in [FALLBACK_LINE.search(line)] if m]
            assert lines, log.text()
            (reason,) = lines
            row.observed += f"; full download: \"{reason.group(0)}\""
            assert int(reason.group(2)) == 30
            assert int(reason.group(1)) == sum(e.length for e in changed)
            assert entry_answers == [] and whole_requests(release_service, release)
            return
        lines = [m for line in log.lines() for m in [DELTA_LINE.search(line)] if m]
        assert lines, log.text()
        (line,) = lines
        row.observed += f"; \"{line.group(0)}\""
        entry_bytes = sum(a.body_bytes for a in entry_answers)
        other_bytes = sum(a.body_bytes for a in served) - entry_bytes
        assert int(line.group(1)) == 30
        assert (int(line.group(5)), int(line.group(6))) == (0, 0)
        assert int(line.group(7)) == 30
        assert int(line.group(8)) == int(line.group(9)) == entry_bytes
        tenths = entry_bytes * 1000 // release.size
        assert line.group(10) == f"{tenths // 10}.{tenths % 10}"
        assert int(line.group(11)) == other_bytes == release.index_and_directory
        assert int(line.group(12)) == len(served) == 3
        assert whole_requests(release_service, release) == []
        row.observed += "; the service served the same bytes in as many requests"
