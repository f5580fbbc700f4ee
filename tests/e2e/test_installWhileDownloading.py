"""A first install that unpacks each entry as its bytes arrive: with the
package's signed index beside the package, the setup proves the index and
the central directory before the first package byte, unpacks behind the
growing ".part", and swaps only once the whole package has proven to be the
signed one. Whole runs of the real TarnwickSetup.exe under Wine against the
release service at the test build's built-in API address."""

import io
import os
import shutil
import time
import zipfile

import pytest

import install_support as support
from paths import wine_path
from release_service import faults
from reliability_support import SetupLog
from test_install import clean_user_state, installed_files, package_entries, read_result  # noqa: E402,F401
from test_updateByRanges import (installed_package_files, many_files, no_kept_packages,  # noqa: F401
                                 package_requests, publish_with_index, setup, target)

STREAMED = "install while downloading: "
MISMATCH = "package size or SHA256 mismatch"


@pytest.fixture
def log(user_folders):
    return SetupLog(user_folders.download_folder)


class WholeDownload(faults.Fault):
    """Alters only the package's whole download (no Range header): the
    index and the central directory's range come as served."""

    def __init__(self, flip_at=None, drop_after=None, rate=None):
        self.flip_at = flip_at
        self.drop_after = drop_after
        self.rate = rate

    def applies(self, request):
        return request.path.endswith(".zip") and not request.range

    def answer(self, exchange):
        response = exchange.normal()
        if self.rate is not None:
            response.rate = self.rate
        if self.drop_after is not None:
            response.abort_after = self.drop_after
        if self.flip_at is not None:
            body = bytearray(b"".join(response.chunks()))
            body[self.flip_at] ^= 0xFF
            response.replace_body(bytes(body))
        return response


def one_large_file():
    return {"data/large.bin": os.urandom(24 << 20)}


def streamed_lines(log):
    return [line for line in log.lines() if STREAMED in line]


def nothing_installed(target):
    left = installed_files(target) if target.exists() else {}
    left.pop(".setup-result.ini", None)
    return left == {}


PACKAGES = {
    "2000 small deflated files": lambda build_dir: support.launcher_package(
        build_dir, many_files(2000)),
    "one 24 MiB stored file": lambda build_dir: support.launcher_package(
        build_dir, one_large_file(), compression=zipfile.ZIP_STORED),
    "one 24 MiB deflated file": lambda build_dir: support.launcher_package(
        build_dir, {"data/large.bin": b"tarnwick " * (24 << 17)}),
}


@pytest.mark.parametrize("case", PACKAGES)
def test_a_streamed_first_install_puts_the_same_files_in_place_as_the_sequential_one(
        case, setup, api, build_dir, target, log):
    package = PACKAGES[case](build_dir)
    publish_with_index(api, package, "1.4.0")
    name = support.package_file_name("1.4.0", "amd64")
    # On loopback a small package comes whole before its index is proven:
    # at a player's rate, for two seconds at least, the index wins and the
    # unpacking follows.
    api.add_fault("/packages/" + name, WholeDownload(rate=min(4 << 20, len(package) // 2)))
    run = setup()
    assert run.code == 0, run.stderr
    # The sequential install is the ZIP's own entries, byte for byte.
    assert installed_package_files(target) == package_entries(package)
    lines = streamed_lines(log)
    assert len(lines) == 1 and "after its last byte" in lines[0], log.text()
    requests = package_requests(api)
    # The whole package once, asked for at once; beside it the index, the
    # central directory by one range, and any connection that joined the
    # download for a part of it.
    assert [r for r in requests if r[0] == name and r[1] is None] == [(name, None)], requests
    assert [r for r in requests if r[0] != name] == [(name + ".index", None)], requests
    assert all(r[1] is None or r[1].startswith("bytes=") for r in requests), requests
    assert not (target / ".setup-staging").exists()


def test_a_release_without_an_index_installs_as_before(setup, api, build_dir, target, log):
    package = support.launcher_package(build_dir, many_files(50))
    support.publish_package(api, package, "1.4.0")
    run = setup()
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    assert streamed_lines(log) == []
    assert "the release offers no index" in log.text()
    assert [r[1] for r in package_requests(api)] == [None]


def local_header_offset(package, entry_name):
    with zipfile.ZipFile(io.BytesIO(package)) as archive:
        return archive.getinfo(entry_name).header_offset


@pytest.mark.parametrize("where", ["a local header's CRC-32", "the last byte"])
def test_bytes_other_than_signed_end_with_code_4_and_install_nothing(
        where, setup, api, build_dir, target, log):
    package = support.launcher_package(build_dir, many_files(40))
    publish_with_index(api, package, "1.4.0")
    name = support.package_file_name("1.4.0", "amd64")
    if where == "the last byte":
        at, reason = len(package) - 1, "the central directory differs from the one checked"
    else:
        # A byte of the 22nd entry's CRC-32 in its local header: the unpacker
        # refuses the entry before anything of it is written, and the
        # verdict waits for the whole package, which is not the signed one.
        at = local_header_offset(package, "data/f0020.txt") + 14
        reason = ("entry 22 (data\\f0020.txt): ZIP local header differs from central directory; "
                  "the verdict waits for the whole package")
    # At a player's rate, so that the index is proven before the package is
    # whole and the unpacking follows the download.
    api.add_fault("/packages/" + name, WholeDownload(flip_at=at, rate=1 << 20))
    run = setup(timeout=300)
    assert run.code == 4, run.stderr
    result = read_result(target / ".setup-result.ini")
    assert (result["code"], result["detail"]) == ("4", MISMATCH)
    assert reason in log.text(), log.text()
    assert nothing_installed(target)
    assert not (target / ".setup-staging").exists()


DROPS = {
    # One unpacker's entry cut in two.
    "in the middle of a large stored entry": (
        lambda build_dir: support.launcher_package(build_dir, one_large_file(),
                                                   compression=zipfile.ZIP_STORED),
        # Early enough that the first connection is still alone: at 4 MiB/s
        # the download adds a connection only after a second and a half.
        lambda package: local_header_offset(package, "data/large.bin") + (4 << 20)),
    # Several unpackers at work on the entries around the cut, all stopped
    # and started over.
    "halfway through 2000 small files": (
        lambda build_dir: support.launcher_package(build_dir, many_files(2000)),
        lambda package: len(package) // 2),
}


@pytest.mark.parametrize("case", DROPS)
def test_a_download_dropped_in_the_middle_of_an_entry_resumes_and_unpacks_from_the_kept_part(
        case, setup, api, build_dir, target, log):
    make_package, cut = DROPS[case]
    package = make_package(build_dir)
    publish_with_index(api, package, "1.4.0")
    name = support.package_file_name("1.4.0", "amd64")
    middle = cut(package)
    api.add_fault("/packages/" + name, WholeDownload(drop_after=middle, rate=4 << 20), times=1)
    run = setup()
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    text = log.text()
    assert "download: resuming at " in text, text
    # The whole package once, cut; then its rest from where it stopped.
    downloads = [r[1] for r in package_requests(api)
                 if r[0] == name and (r[1] is None or r[1].endswith("-"))]
    assert downloads == [None, f"bytes={middle}-"], package_requests(api)
    assert len(streamed_lines(log)) == 1, text


def test_a_trickled_download_within_the_transfer_floor_installs(setup, api, build_dir, target,
                                                                 log):
    package = support.launcher_package(build_dir, many_files(40))
    publish_with_index(api, package, "1.4.0")
    name = support.package_file_name("1.4.0", "amd64")
    api.add_fault("/packages/" + name, WholeDownload(rate=40000))
    run = setup()
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    assert len(streamed_lines(log)) == 1, log.text()


@pytest.mark.parametrize("moment", [64 << 10, 1 << 20, 2 << 20])
def test_a_run_killed_while_it_unpacks_leaves_nothing_installed_and_the_next_run_completes(
        moment, api, build_dir, target, setup_exe, log, user_folders, tmp_path):
    import reliability_support as rs
    env = {support.RECORD_VARIABLE: wine_path(tmp_path / "launcher-starts.jsonl")}
    package = support.launcher_package(build_dir, {"data/large.bin": os.urandom(3 << 20)},
                                       compression=zipfile.ZIP_STORED)
    publish_with_index(api, package, "1.4.0")
    name = support.package_file_name("1.4.0", "amd64")
    api.add_fault("/packages/" + name, WholeDownload(rate=512 << 10), times=1)
    part = user_folders.download_folder / "TarnwickLauncher-1.4.0-windows-amd64.zip.part"
    host = rs.start_setup(setup_exe, "/S", *rs.directory_args(target), env=env)
    try:
        support.wait_until(lambda: part.exists() and part.stat().st_size >= moment
                           or host.poll() is not None, timeout=60)
        assert host.poll() is None, host.returncode
    finally:
        host.kill()
        host.wait(30)
    time.sleep(1)
    assert part.exists()
    left = installed_files(target) if target.exists() else {}
    assert not [p for p in left if not p.startswith((".setup", "TarnwickSetup.exe"))], left
    run = rs.run_setup(setup_exe, "/S", *rs.directory_args(target), env=env)
    assert run.code == 0, run
    assert installed_package_files(target) == package_entries(package)
    assert "download: resuming at " in log.text()
    assert not (target / ".setup-staging").exists()


AFTER_THE_LAST_BYTE = {
    # The unpack of 2,000 files lags well behind a loopback download.
    "the last byte written, the unpack still behind":
        lambda part, final, size: part.exists() and part.stat().st_size == size,
    "the package proven, the swap not yet begun": lambda part, final, size: final.exists(),
}


@pytest.mark.parametrize("moment", AFTER_THE_LAST_BYTE)
def test_a_run_killed_after_the_last_byte_is_completed_by_the_next_without_the_bytes_again(
        moment, api, build_dir, target, setup_exe, tools, log, user_folders, tmp_path):
    import reliability_support as rs
    env = {support.RECORD_VARIABLE: wine_path(tmp_path / "launcher-starts.jsonl")}
    package = support.launcher_package(build_dir, many_files(2000))
    publish_with_index(api, package, "1.4.0")
    final = user_folders.download_folder / "TarnwickLauncher-1.4.0-windows-amd64.zip"
    part = final.with_name(final.name + ".part")
    kept = part if "unpack" in moment else final

    def installed():
        left = installed_files(target) if target.exists() else {}
        return [p for p in left if not p.startswith((".setup", "TarnwickSetup.exe"))]

    # A short moment can pass before the kill on a loaded machine (the swap
    # of a first install takes milliseconds): a run that ended on its own,
    # or that the kill caught past the moment, proves nothing and is run
    # again from nothing.
    for attempt in range(5):
        for path in (part, final):
            path.unlink(missing_ok=True)
        if target.exists():
            shutil.rmtree(target)
        known = {p.pid for p in rs.setup_processes(tools)}
        host = rs.start_setup(setup_exe, "/S", *rs.directory_args(target), env=env)
        landed = rs.kill_setup_when(tools, host, known,
                                    lambda: AFTER_THE_LAST_BYTE[moment](part, final, len(package)))
        if landed and kept.exists() and not installed():
            break
    else:
        raise AssertionError("the kill came after the moment had passed in all five runs")
    assert installed() == []
    assert kept.stat().st_size == len(package)

    api.clear_log()
    run = rs.run_setup(setup_exe, "/S", *rs.directory_args(target), env=env)
    assert run.code == 0, run
    assert installed_package_files(target) == package_entries(package)
    assert not (target / ".setup-staging").exists()
    whole = [r for r in api.requests if r.path.endswith(".zip") and not r.range]
    assert whole == [], whole
    if "unpack" in moment:
        assert "download: the kept part is already whole" in log.text()
