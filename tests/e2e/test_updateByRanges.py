"""Updates that fetch only what changed: the release offers, beside its
package, the package's signed index (`tarnwick-release sign` writes it), and
a setup that finds an installation fetches the changed entries by byte range
from the package itself. Whole runs of the real TarnwickSetup.exe under Wine
against the release service at the test build's built-in API address."""

import hashlib
import os
import pathlib
import sys
import time

import pytest

import install_support as support
import signing
from paths import ROOT, wine_path
from release_service import faults
from reliability_support import SetupLog

sys.path.insert(0, str(ROOT / "tools"))

from tarnwick_release import index as pkgindex  # noqa: E402
# The release service at the built-in API address, and no registration
# before and after each test, as for the other installs.
from test_install import clean_user_state, installed_files, package_entries  # noqa: E402,F401

API_PORT = int(os.environ.get("TARNWICK_TEST_API_PORT", "47443"))


@pytest.fixture(autouse=True)
def no_kept_packages(user_folders):
    """No package of these tests' versions kept in the download folder: a
    fallback must download, not reuse what an earlier test left."""
    folder = user_folders.download_folder

    def clean():
        for path in folder.glob("TarnwickLauncher-1.[45].0-windows-amd64.zip*"):
            path.unlink()

    clean()
    yield
    clean()


@pytest.fixture
def target(tmp_path):
    return tmp_path / "Games" / "Tarnwick Launcher"


@pytest.fixture
def setup(run_setup, tmp_path, target):
    record = tmp_path / "launcher-starts.jsonl"

    def run(*switches, timeout=240):
        words = wine_path(target).split(" ")
        return run_setup("/S", *switches, f"/D={words[0]}", *words[1:],
                         env={support.RECORD_VARIABLE: wine_path(record)}, timeout=timeout)

    return run


def publish_with_index(service, data, version, *, index_first=False, index_data=None,
                       **index_overrides):
    """Publishes the package and its index (built as `sign` builds it) as one
    release; gives the index bytes the service holds."""
    name = support.package_file_name(version, "amd64")
    path = service.add_package(name, data)
    index_data = pkgindex.encode(pkgindex.build(path)) if index_data is None else index_data
    service.add_package(name + ".index", index_data)
    payload = signing.artifact(data, service.package_url(name), version=version)
    index = signing.index_artifact(index_data, service.package_url(name + ".index"),
                                   version=version, **index_overrides)
    artifacts = [index, payload] if index_first else [payload, index]
    service.set_metadata(signing.metadata(version, *artifacts))
    return index_data


def ranged_bytes(requests, size):
    """The bytes the Range headers of these requests ask for."""
    total = 0
    for _, wanted in requests:
        first, last = wanted[len("bytes="):].split("-")
        total += (int(last) if last else size - 1) - int(first) + 1
    return total


def package_requests(service):
    return [(r.path.rsplit("/", 1)[-1], r.headers.get("range")) for r in service.requests
            if r.path.startswith("/packages/")]


def test_a_first_install_takes_the_whole_package_when_the_index_is_not_one(
        setup, api, build_dir, target, setup_exe):
    # The index element comes first and its file is not an index: the first
    # install asks for it once, beside the whole package, which it then
    # installs the usual way.
    package = support.launcher_package(build_dir, {"data/a.txt": b"a" * 5000})
    name = support.package_file_name("1.4.0", "amd64")
    api.add_package(name, package)
    api.set_metadata(signing.metadata(
        "1.4.0", signing.index_artifact(b"no index", api.package_url(name + ".index"),
                                        version="1.4.0"),
        signing.artifact(package, api.package_url(name), version="1.4.0")))
    run = setup()
    assert run.code == 0, run.stderr
    files = installed_files(target)
    assert files.pop("TarnwickSetup.exe") == setup_exe.read_bytes()
    files.pop("Uninstall.exe")
    assert files == package_entries(package)
    # The whole package, asked for at once, and its index beside it.
    assert sorted(package_requests(api)) == [(name, None), (name + ".index", None)]


# ---- Updates over an installation -------------------------------------------------------------

def many_files(count=2000, seed=b"v1"):
    """Small files of their own content each, as a launcher's data folder."""
    return {f"data/f{n:04d}.txt": hashlib.sha256(seed + str(n).encode()).hexdigest().encode() * 4
            for n in range(count)}


@pytest.fixture
def log(user_folders):
    return SetupLog(user_folders.download_folder)


def file_ids(directory):
    """Each installed file's inode and change time: a file renamed or
    rewritten gets another."""
    return {p.relative_to(directory).as_posix(): (p.stat().st_ino, p.stat().st_mtime_ns)
            for p in pathlib.Path(directory).rglob("*") if p.is_file()}


def delta_line(log):
    lines = [line for line in log.lines() if "update by ranges: " in line]
    assert len(lines) == 1, log.text()
    return lines[0]


def installed_package_files(target):
    files = installed_files(target)
    files.pop("TarnwickSetup.exe")
    files.pop("Uninstall.exe")
    return files


def first_install(setup, api, build_dir, files, version="1.4.0"):
    package = support.launcher_package(build_dir, files)
    publish_with_index(api, package, version)
    run = setup()
    assert run.code == 0, run.stderr
    api.clear_log()
    return package


def test_an_update_fetches_only_the_changed_and_new_entries(setup, api, build_dir, target, log,
                                                             setup_exe):
    old = many_files()
    first_install(setup, api, build_dir, old)
    before = file_ids(target)
    log = SetupLog(log.path.parent)

    new = dict(old)
    new["data/f0007.txt"] = b"changed"
    new["data/new/added.txt"] = b"a new file in a new folder"
    del new["data/f0009.txt"]
    package = support.launcher_package(build_dir, new)
    publish_with_index(api, package, "1.5.0")
    run = setup("/update")
    assert run.code == 0, run.stderr

    # What a full install of 1.5.0 over 1.4.0 leaves: every file of the new
    # package, and the file it no longer has stays as a full install keeps it.
    expected = {**package_entries(support.launcher_package(build_dir, old)),
                **package_entries(package)}
    assert installed_package_files(target) == expected
    assert (target / "TarnwickSetup.exe").read_bytes() == setup_exe.read_bytes()
    after = file_ids(target)
    untouched = set(old) - {"data/f0007.txt"}
    assert {name: after[name] for name in untouched} == {name: before[name] for name in untouched}
    assert after["data/f0007.txt"] != before["data/f0007.txt"]
    assert not [name for name in after if name.endswith(".old")]

    name = support.package_file_name("1.5.0", "amd64")
    requests = package_requests(api)
    assert requests[0] == (name + ".index", None)
    assert all(file == name and wanted and wanted.startswith("bytes=") for file, wanted in
               requests[1:]), requests
    # The central directory in one request, then each of the two entries.
    assert len(requests) == 4, requests
    assert ranged_bytes(requests[2:], len(package)) < 1024
    line = delta_line(log)
    assert "1 entries changed, 1 missing, 0 damaged of 2001" in line, line
    assert f"in {len(requests)} requests" in line, line
    result_lines = [l for l in log.lines() if "worker done: 1.5.0 amd64 installed" in l]
    assert result_lines, log.text()


def test_a_run_over_the_same_version_repairs_damaged_and_missing_files(setup, api, build_dir,
                                                                       target, log):
    files = many_files(50)
    package = first_install(setup, api, build_dir, files)
    (target / "data/f0003.txt").write_bytes(b"damaged")
    (target / "data/f0004.txt").unlink()
    before = file_ids(target)
    log = SetupLog(log.path.parent)
    run = setup()
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    after = file_ids(target)
    kept = set(files) - {"data/f0003.txt", "data/f0004.txt"}
    assert {name: after[name] for name in kept} == {name: before[name] for name in kept}
    assert "0 entries changed, 1 missing, 1 damaged of 51" in delta_line(log)
    # The index, the central directory, and the two entries side by side in one range.
    assert len(package_requests(api)) == 3, package_requests(api)


def test_an_installation_without_any_trace_of_indexes_is_updated_by_ranges(
        setup, api, build_dir, target, log):
    # Files as any earlier version left them: no registration, no index,
    # nothing of this setup's.
    old = {support.LAUNCHER_NAME: support.launcher_bytes(build_dir), "data/f0001.txt": b"old",
           "data/gone.txt": b"only in the old version"}
    for name, data in old.items():
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        (target / name).write_bytes(data)
    package = support.launcher_package(build_dir, many_files(20))
    publish_with_index(api, package, "1.5.0")
    run = setup()
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == {**old, **package_entries(package)}
    assert "1 entries changed, 19 missing, 0 damaged of 21" in delta_line(log)


def test_dangling_links_at_the_run_files_names_stop_no_update_by_ranges(
        setup, api, build_dir, target, log, user_folders):
    # Under Wine a dangling host link is invisible and cannot be removed or
    # replaced by Windows code: a run file at a fixed name beside the
    # package would be blocked for good. The first install takes the whole
    # package at once, its index beside it.
    old = many_files(30)
    first_log = SetupLog(log.path.parent)
    first_install(setup, api, build_dir, old)
    assert "first install: the package's download starts beside its index" in first_log.text()
    name = support.package_file_name("1.5.0", "amd64")
    folder = user_folders.download_folder
    for suffix in (".index", ".ranges", ".directory"):
        (folder / (name + suffix)).symlink_to(folder / "nowhere" / (name + suffix))
    package = support.launcher_package(build_dir, {**old, "data/f0003.txt": b"changed"})
    publish_with_index(api, package, "1.5.0")
    log = SetupLog(log.path.parent)
    run = setup("/update")
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    assert "1 entries changed, 0 missing, 0 damaged of 31" in delta_line(log)
    assert (name, None) not in package_requests(api)


class TamperedRange(faults.Fault):
    """Answers the range that holds `at` with that byte changed: a server
    that serves other bytes under the package's name for one entry."""

    def __init__(self, at):
        self.at = at

    def applies(self, request):
        wanted = request.range
        if not wanted or not wanted.startswith("bytes="):
            return False
        first, last = wanted[len("bytes="):].split("-")
        return bool(last) and int(first) <= self.at <= int(last)

    def answer(self, exchange):
        response = exchange.normal()
        first = int(exchange.request.range[len("bytes="):].split("-")[0])
        body = bytearray(b"".join(response.chunks()))
        body[self.at - first] ^= 0xFF
        response.replace_body(bytes(body))
        return response


FALLBACKS = ["no index", "server ignores Range", "index signed by another key",
             "index of another payload", "one entry's bytes changed", "too much to fetch"]


@pytest.mark.parametrize("case", FALLBACKS)
def test_the_full_download_takes_over_when_ranges_cannot_be_trusted_or_had(
        case, setup, api, build_dir, target, log):
    old = many_files(40)
    first_install(setup, api, build_dir, old)
    new = dict(old)
    new["data/f0010.txt"] = b"changed in 1.5.0"
    if case == "too much to fetch":
        new["data/big.bin"] = os.urandom(400000)
    package = support.launcher_package(build_dir, new)
    name = support.package_file_name("1.5.0", "amd64")
    log = SetupLog(log.path.parent)
    if case == "no index":
        support.publish_package(api, package, "1.5.0")
        reason = "the release offers no index"
    elif case == "index signed by another key":
        index = publish_with_index(api, package, "1.5.0")
        digest = hashlib.sha256(index).hexdigest()
        publish_with_index(api, package, "1.5.0", signature=signing.sign(
            "1.5.0", digest, len(index), key="test-qa", kind="index"))
        reason = "Ed25519 package signature mismatch"
    elif case == "index of another payload":
        other = api.add_package("other.zip", support.launcher_package(build_dir, old))
        publish_with_index(api, package, "1.5.0",
                           index_data=pkgindex.encode(pkgindex.build(other)))
        reason = "the index names another package"
    else:
        index = pkgindex.decode(publish_with_index(api, package, "1.5.0"))
        if case == "server ignores Range":
            api.add_fault("/packages/", faults.ignore_range())
            reason = "the server does not answer ranges"
        elif case == "one entry's bytes changed":
            (entry,) = [e for e in index.entries if e.name == b"data/f0010.txt"]
            api.add_fault("/packages/" + name, TamperedRange(entry.offset + entry.length - 2))
            reason = "ZIP entry extraction failed"
        else:
            reason = "of the package"
    run = setup("/update")
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    text = log.text()
    assert "update by ranges not possible: " in text and reason in text, text
    assert "taking the full download" in text
    # The whole package came by the usual download.
    assert (name, None) in package_requests(api)


def test_a_package_with_other_bytes_than_signed_ends_with_code_4_and_changes_nothing(
        setup, api, build_dir, target, log):
    old = many_files(40)
    first_install(setup, api, build_dir, old)
    before = installed_files(target)
    package = support.launcher_package(build_dir, {**old, "data/f0001.txt": b"new"})
    publish_with_index(api, package, "1.5.0")
    # Other bytes under the package's name, the signed index beside them.
    api.add_package(support.package_file_name("1.5.0", "amd64"),
                    support.launcher_package(build_dir, {**old, "data/f0001.txt": b"bad"}))
    log = SetupLog(log.path.parent)
    run = setup("/update")
    assert run.code == 4
    assert "central directory SHA-256 mismatch" in log.text()
    after = installed_files(target)
    after.pop(".setup-result.ini")
    assert after == before


class HeldRange(faults.Fault):
    """Holds the answer to an entry's range (not the directory's) until the
    service stops: a fetch that a kill interrupts."""

    def __init__(self, directory_offset):
        self.directory_offset = directory_offset

    def applies(self, request):
        wanted = request.range or ""
        return wanted.startswith("bytes=") and \
            int(wanted[len("bytes="):].split("-")[0]) < self.directory_offset

    def answer(self, exchange):
        exchange.wait(120)
        return exchange.normal()


def test_a_run_killed_during_the_fetch_leaves_the_installation_and_the_next_run_updates_it(
        api, build_dir, target, setup_exe, log, user_folders, tmp_path):
    import reliability_support as rs
    env = {support.RECORD_VARIABLE: wine_path(tmp_path / "launcher-starts.jsonl")}
    old = many_files(30)
    first = support.launcher_package(build_dir, old)
    publish_with_index(api, first, "1.4.0")
    assert rs.run_setup(setup_exe, "/S", *rs.directory_args(target), env=env).code == 0
    before = installed_files(target)
    new = {**old, "data/f0005.txt": b"new in 1.5.0"}
    package = support.launcher_package(build_dir, new)
    index = pkgindex.decode(publish_with_index(api, package, "1.5.0"))
    api.add_fault("/packages/", HeldRange(index.directory_offset), times=1)
    api.clear_log()
    host = rs.start_setup(setup_exe, "/S", "/update", *rs.directory_args(target), env=env)
    try:
        deadline = time.monotonic() + 60
        while not [r for r in api.requests if HeldRange(index.directory_offset).applies(r)]:
            assert host.poll() is None and time.monotonic() < deadline, host.returncode
            time.sleep(0.05)
    finally:
        host.kill()
        host.wait(30)
    time.sleep(1)
    after_kill = installed_files(target)
    after_kill.pop(".setup.lock", None)
    assert after_kill == before

    log = SetupLog(log.path.parent)
    run = rs.run_setup(setup_exe, "/S", "/update", *rs.directory_args(target), env=env)
    assert run.code == 0, run
    assert installed_package_files(target) == package_entries(package)
    assert "1 entries changed, 0 missing, 0 damaged of 31" in delta_line(log)
    assert not (target / ".setup-staging").exists()
    assert not list(user_folders.download_folder.glob("TarnwickLauncher-1.5.0-*.ranges"))


def test_the_ranges_go_through_the_users_proxy(setup, api, build_dir, target, log, tmp_path):
    import test_proxy as proxies
    old = many_files(30)
    first_install(setup, api, build_dir, old)
    package = support.launcher_package(build_dir, {**old, "data/f0002.txt": b"through a proxy"})
    publish_with_index(api, package, "1.5.0")
    log = SetupLog(log.path.parent)
    with proxies.tinyproxy(tmp_path / "proxy") as proxy, \
            proxies.user_proxy_settings(proxies.connection_settings(
                proxies.DIRECT | proxies.FIXED, proxy.address)):
        run = setup("/update")
        tunnels = proxy.tunnels()
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    assert set(tunnels) == {f"localhost:{API_PORT}"}, tunnels
    ranged = [line for line in log.lines() if "GET " in line and ".zip from " in line]
    assert len(ranged) == 2, log.text()
    assert all(f"via proxy {proxy.address}: status 206" in line for line in ranged), ranged
    assert "1 entries changed" in delta_line(log)


class CutRange(HeldRange):
    """Ends the connection after a few bytes of an entry's range."""

    def answer(self, exchange):
        response = exchange.normal()
        response.abort_after = 20
        return response


def test_a_range_cut_short_goes_on_from_where_it_stopped_after_the_downloads_pause(
        setup, api, build_dir, target, log):
    old = many_files(30)
    first_install(setup, api, build_dir, old)
    package = support.launcher_package(build_dir, {**old, "data/f0012.txt": b"x" * 3000})
    index = pkgindex.decode(publish_with_index(api, package, "1.5.0"))
    api.add_fault("/packages/", CutRange(index.directory_offset), times=1)
    log = SetupLog(log.path.parent)
    run = setup("/update")
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    (entry,) = [e for e in index.entries if e.name == b"data/f0012.txt"]
    ranges = [wanted for _, wanted in package_requests(api)[2:]]
    # The same range again from the first byte that did not come.
    assert ranges == [f"bytes={entry.offset}-{entry.offset + entry.length - 1}",
                      f"bytes={entry.offset + 20}-{entry.offset + entry.length - 1}"], ranges
    assert "pause 2 s before the next attempt" in log.text()
    assert "1 entries changed" in delta_line(log)
