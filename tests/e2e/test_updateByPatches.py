"""Updates by binary patches: real releases from the npm registry made into
launcher packages, published into one tree with `tarnwick-release publish
--tree --key` (which makes the v2 index and a patch file per older
release), and updated over an installation by whole runs of the real
TarnwickSetup.exe under Wine, served by the release service or by nginx
with the publisher's guide's site file.

The three releases, 40.1.0 to 40.3.0, each hold a native tool
(@esbuild/linux-x64 0.20.0 to 0.20.2: a 9.6 MB ELF binary rebuilt in every
release), a compiler (typescript 5.4.3 to 5.4.5: about a hundred files, of
which four JS bundles of 1.7 to 9.1 MB and package.json change a little in
every release), release notes that grow by a file, and the test launcher.

The npm packages come from the cache folder of the build tree
(build/test/npm-cache), which scripts/test.sh fills before the test
processes start in their network namespaces (tests/support/npm_packages.py);
a run that finds them there needs no network. When a package is not cached
and the registry cannot be reached, the tests skip and say which package
and why.

Every update is a silent QA run (TARNWICK_QA=1, QUARRIX_URL) over a copy
of an installation that the setup made from a release's package (handed
over as the launcher hands one), measured for the reliability table
(section "Updates by patches")."""

from __future__ import annotations

import dataclasses
import functools
import hashlib
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import time
import zipfile
from typing import Dict, List, Mapping, Optional, Tuple

import pytest

import install_support as support
import npm_packages
import proxy_support as proxies
import reliability_support as rs
import signing
from nginx_support import Nginx
from paths import wine_path
from release_service import ReleaseService
from tarnwick_release import index2 as pkgindex2
from tarnwick_release import zstd
from test_releaseTree import Publisher

API_PORT = int(os.environ.get("TARNWICK_TEST_API_PORT", "47443"))
SECTION = "Updates by patches"
VERSIONS = ("40.1.0", "40.2.0", "40.3.0")
LATEST = VERSIONS[-1]
NPM = {"40.1.0": ("@esbuild/linux-x64@0.20.0", "typescript@5.4.3"),
       "40.2.0": ("@esbuild/linux-x64@0.20.1", "typescript@5.4.4"),
       "40.3.0": ("@esbuild/linux-x64@0.20.2", "typescript@5.4.5")}
BINARY = "tools/esbuild"
BUNDLE = "typescript/lib/tsc.js"
EDITED_LOCALLY = "typescript/lib/typingsInstaller.js"
SETUP_FILES = ("TarnwickSetup.exe", "Uninstall.exe")
WAYS = re.compile(r"; (\d+) files by patch \((\d+) patch bytes\), (\d+) by range "
                  r"\((\d+) entry bytes\), (\d+) from the full package; ")


def tree_name(version: str) -> str:
    return f"TarnwickLauncher-{version}-windows-amd64.zip"


def short_digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:2 * pkgindex2.DIGEST_BYTES]


# ---- The releases -----------------------------------------------------------------------------

def release_files(cache: pathlib.Path, version: str) -> Dict[str, bytes]:
    """What the release's package holds besides the launcher."""
    tool, compiler = NPM[version]
    files = {BINARY: npm_packages.files(tool, cache)["bin/esbuild"]}
    files.update({f"typescript/{name}": data
                  for name, data in npm_packages.files(compiler, cache).items()})
    for earlier in VERSIONS[:VERSIONS.index(version) + 1]:
        files[f"notes/{earlier}.txt"] = f"What is new in {earlier}: {NPM[earlier]}\n".encode()
    return files


@dataclasses.dataclass(eq=False)
class Releases:
    publisher: Publisher
    packages: Dict[str, bytes]          # version -> package bytes
    index: pkgindex2.Index2             # the latest release's v2 index, as published

    @property
    def tree(self) -> pathlib.Path:
        return self.publisher.tree

    @property
    def packages_folder(self) -> pathlib.Path:
        return self.tree / "packages"

    def package_path(self, version: str) -> pathlib.Path:
        return self.publisher.sources / f"launcher-{version}-amd64.zip"

    @functools.lru_cache(maxsize=None)
    def files(self, version: str) -> Dict[str, bytes]:
        """The package's files by name (kept: callers must not change it)."""
        return package_entries(self.packages[version])

    def source(self, version: str) -> int:
        """The number of the index's source line of an older release."""
        (number,) = [n for n, s in enumerate(self.index.sources, 1) if s.version == version]
        return number

    def patch_file(self, version: str) -> str:
        return self.index.sources[self.source(version) - 1].file

    def entry(self, path: str) -> Tuple[int, pkgindex2.Entry]:
        (found,) = [(n, e) for n, e in enumerate(self.index.entries, 1)
                    if e.name == path.encode()]
        return found

    def patch(self, path: str, version: str) -> pkgindex2.Patch:
        number, _ = self.entry(path)
        (found,) = [p for p in self.index.patches
                    if p.entry == number and p.source == self.source(version)]
        return found

    def patch_bytes(self, patch: pkgindex2.Patch) -> bytes:
        data = (self.packages_folder / self.index.sources[patch.source - 1].file).read_bytes()
        return data[patch.offset:patch.offset + patch.length]


def package_entries(data: bytes) -> Dict[str, bytes]:
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()
                if not info.is_dir()}


@pytest.fixture(scope="module")
def npm_cache(build_dir) -> pathlib.Path:
    cache = build_dir / "npm-cache"
    specs = [spec for pair in NPM.values() for spec in pair]
    problems = npm_packages.fetch_all(cache, specs)
    if problems:
        pytest.skip("real releases from the npm registry are needed and not cached in "
                    f"{cache}: " + "; ".join(f"{s}: {p}" for s, p in problems.items()))
    return cache


@pytest.fixture(scope="module")
def releases(build_dir, npm_cache, tmp_path_factory) -> Releases:
    """40.1.0, 40.2.0 and 40.3.0 published in version order into one tree
    with the release key, at the test build's built-in release API address:
    the last one with the patches from both older ones (the default), the
    others without (no test updates to them, and level 19 takes its time)."""
    publisher = Publisher(tmp_path_factory.mktemp("patch-releases"),
                          f"https://localhost:{API_PORT}")
    packages = {}
    for version in VERSIONS:
        packages[version] = support.launcher_package(build_dir,
                                                     release_files(npm_cache, version))
        record = publisher.sign(packages[version], version)
        extra = () if version == LATEST else ("--patches", "0")
        run = publisher.publish(record, key=True, extra=extra)
        assert run.code == 0, run.stderr
    index = pkgindex2.read((publisher.tree / "packages" /
                            pkgindex2.index_name(tree_name(LATEST))).read_bytes())
    assert [s.version for s in index.sources] == ["40.2.0", "40.1.0"], index.sources
    return Releases(publisher, packages, index)


@pytest.fixture(scope="module")
def download_folder(user_folders):
    """The prefix's download folder without any file of these versions."""
    folder = user_folders.download_folder
    folder.mkdir(parents=True, exist_ok=True)

    def clean():
        for version in VERSIONS:
            for path in folder.glob(f"TarnwickLauncher-{version}-windows-*"):
                path.unlink()

    clean()
    yield folder
    clean()


@pytest.fixture(scope="module")
def installations(releases, setup_exe, download_folder, tmp_path_factory) -> Dict[str, pathlib.Path]:
    """An installation of 40.1.0 and one of 40.2.0, each made by the setup
    from the release's package handed over as the launcher hands one; the
    tests update copies of them."""
    made = {}
    root = tmp_path_factory.mktemp("patch-installations")
    for version in VERSIONS[:-1]:
        target = root / version / "Tarnwick Launcher"
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
            **rs.QA_QUIET, **support.handed_package_environment(releases.package_path(version),
                                                                version)}, timeout=300)
        assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
        made[version] = target
    return made


def copy_installation(installations, version: str, folder: pathlib.Path) -> pathlib.Path:
    target = folder / "Games" / "Tarnwick Launcher"
    shutil.copytree(installations[version], target, symlinks=True)
    return target


# ---- Hosts ------------------------------------------------------------------------------------

def signed_artifact(record: dict, data: bytes, version: str) -> dict:
    """The metadata's record of an index with other bytes, signed again."""
    digest = hashlib.sha256(data).hexdigest()
    return {**record, "sha256": digest, "size": len(data),
            "signature": signing.sign(version, digest, len(data), kind=record["kind"])}


class Host:
    """The release service serving the tree as published (its files linked
    into a folder of the host's own), but for the files given in `files`
    (name -> bytes); `index2` are other bytes for the latest release's v2
    index, which its metadata record then signs. The metadata names the
    host's own addresses (the signatures do not cover addresses)."""

    def __init__(self, releases: Releases, folder: pathlib.Path, pki,
                 files: Optional[Mapping[str, bytes]] = None, index2: Optional[bytes] = None):
        packages = folder / "packages"
        packages.mkdir(parents=True)
        files = dict(files or {})
        if index2 is not None:
            files[pkgindex2.index_name(tree_name(LATEST))] = index2
        for path in releases.packages_folder.iterdir():
            if path.name not in files:
                (packages / path.name).symlink_to(path)
        for name, data in files.items():
            (packages / name).write_bytes(data)
        self.service = ReleaseService(packages, tls=pki.server_tls).start()
        document = json.loads((releases.tree / "updates" / "latest").read_bytes())
        for record in document["artifacts"]:
            name = record["url"].rsplit("/", 1)[1]
            record["url"] = self.service.package_url(name)
            if record["kind"] == "index2" and index2 is not None:
                record.update(signed_artifact(record, index2, LATEST))
        self.service.set_metadata(document)

    @property
    def base_url(self) -> str:
        return self.service.base_url()

    def stop(self) -> None:
        self.service.stop()

    def package_ranges(self, name: str) -> List[Tuple[int, int]]:
        """The byte ranges (first, last) asked of `name`; every request for
        it must have asked for one."""
        found = []
        for request in self.service.requests:
            if request.path == "/packages/" + name:
                wanted = request.range or ""
                assert re.fullmatch(r"bytes=\d+-\d+", wanted), (name, wanted)
                first, last = wanted[len("bytes="):].split("-")
                found.append((int(first), int(last)))
        return found


@pytest.fixture
def host(releases, trusted_ca, tmp_path):
    """Makes hosts for the test (Host's arguments after the releases), and
    stops them after it."""
    made = []

    def make(**changes) -> Host:
        made.append(Host(releases, tmp_path / f"host-{len(made)}", trusted_ca, **changes))
        return made[-1]

    yield make
    for started in made:
        started.stop()


# ---- Runs -------------------------------------------------------------------------------------

@dataclasses.dataclass
class Update:
    run: rs.SetupRun
    peak: float                 # MiB
    lines: List[str]

    @property
    def ways(self) -> Tuple[int, int, int, int, int]:
        """Files by patch, patch bytes, files by range, entry bytes, files
        from the full package, as the update's log line gives them."""
        found = [l for l in self.lines if "update by ranges: " in l]
        assert len(found) == 1, "no one line of an update by ranges: " + "\n".join(self.lines)
        match = WAYS.search(found[0])
        assert match, found[0]
        return tuple(int(n) for n in match.groups())

    def unused_patches(self) -> Dict[str, str]:
        """Why each patch was not used, by the file's path."""
        found = {}
        for line in self.lines:
            match = re.search(r"\] patch for (.+) not used: (.+); its entry comes by range$",
                              line)
            if match:
                found[match.group(1).replace("\\", "/")] = match.group(2)
        return found

    def observed(self) -> str:
        text = f"exit {self.run.code} after {self.run.seconds:.1f} s, peak {self.peak:.1f} MiB"
        try:
            return text + "; {} by patch ({} bytes), {} by range ({} bytes), {} from the " \
                "package".format(*self.ways)
        except AssertionError:
            return text + "; no update by ranges"


def run_lines(download_folder: pathlib.Path, target: pathlib.Path) -> List[str]:
    """The setup log's lines of the last run on target, by its process id."""
    text = b""
    for name in ("setup.old.log", "setup.log"):
        path = download_folder / name
        if path.exists():
            text += path.read_bytes()
    lines: List[str] = []
    pid = None
    for line in text.decode("utf-8", "replace").splitlines():
        match = re.match(r"\S+ \[(\d+)\] (.*)$", line)
        if not match:
            continue
        if match.group(2).startswith("start: ") and line.endswith(" /D=" + wine_path(target)):
            pid, lines = match.group(1), [line]
        elif match.group(1) == pid:
            lines.append(line)
    assert lines, f"no log lines of a run on {target}"
    return lines


def update(setup_exe, target: pathlib.Path, base_url: str, download_folder) -> Update:
    run, peak = rs.run_setup_measured(setup_exe, "/S", "/qa", *rs.directory_args(target),
                                      env={**rs.QA_QUIET, "QUARRIX_URL": base_url},
                                      timeout=300)
    return Update(run, peak, run_lines(download_folder, target))


def package_files_of(target: pathlib.Path) -> Dict[str, str]:
    """The installation's files but the setup's own, by their SHA-256."""
    return {p.relative_to(target).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(target.rglob("*")) if p.is_file()
            and p.relative_to(target).as_posix() not in SETUP_FILES}


def digests(files: Mapping[str, bytes]) -> Dict[str, str]:
    return {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}


def assert_latest_installed(releases: Releases, target: pathlib.Path, installed: str,
                            setup_exe) -> None:
    """Byte for byte what a full install of the latest release over the
    installed one leaves, and nothing left of the run."""
    expected = digests({**releases.files(installed), **releases.files(LATEST)})
    assert package_files_of(target) == expected
    assert (target / "TarnwickSetup.exe").read_bytes() == setup_exe.read_bytes()
    assert not (target / rs.STAGING_NAME).exists()


@dataclasses.dataclass(frozen=True)
class Expected:
    """What an update of an installation should take, from the index: the
    patch picked for each changed file by the installed file's own bytes,
    and the files that come by range."""
    patches: Dict[str, pkgindex2.Patch]
    ranges: Dict[str, pkgindex2.Entry]

    @property
    def patch_bytes(self) -> int:
        return sum(p.length for p in self.patches.values())

    def without_patch(self, path: str, releases: Releases) -> "Expected":
        patches = dict(self.patches)
        del patches[path]
        return Expected(patches, {**self.ranges, path: releases.entry(path)[1]})


def expected_ways(releases: Releases, files: Mapping[str, bytes]) -> Expected:
    patches, ranges = {}, {}
    for number, entry in enumerate(releases.index.entries, 1):
        name = entry.name.decode()
        if name.endswith("/"):
            continue
        have = files.get(name)
        if have is not None and len(have) == entry.size and short_digest(have) == entry.digest:
            continue
        offers = [p for p in releases.index.patches if p.entry == number and have is not None
                  and p.source_size == len(have) and p.source_digest == short_digest(have)]
        if offers:
            patches[name] = offers[0]
        else:
            ranges[name] = entry
    return Expected(patches, ranges)


def covered(span: Tuple[int, int], ranges: List[Tuple[int, int]]) -> bool:
    """Whether the bytes from span[0] through span[1] lie in one range."""
    return any(first <= span[0] and span[1] <= last for first, last in ranges)


def overlaps(span: Tuple[int, int], ranges: List[Tuple[int, int]]) -> bool:
    return any(first <= span[1] and span[0] <= last for first, last in ranges)


def check_fetches(releases: Releases, host: Host, result: Update, expected: Expected) -> None:
    """The log line's counts, and what the release service served: each
    patch from its source's patch file, each entry that comes by range from
    the package, the package never whole, and the bytes of each as the
    service counted them."""
    assert result.ways == (len(expected.patches), expected.patch_bytes, len(expected.ranges),
                           result.ways[3], 0), result.ways
    package = tree_name(LATEST)
    package_ranges = host.package_ranges(package)
    for name, entry in expected.ranges.items():
        assert covered((entry.offset, entry.end - 1), package_ranges), (name, package_ranges)
    patch_ranges = {s.file: host.package_ranges(s.file) for s in releases.index.sources}
    for name, patch in expected.patches.items():
        file = releases.index.sources[patch.source - 1].file
        assert covered((patch.offset, patch.offset + patch.length - 1), patch_ranges[file]), \
            (name, patch_ranges)
        # Its patch, not its entry.
        entry = releases.entry(name)[1]
        assert not overlaps((entry.offset, entry.end - 1), package_ranges), (name, package_ranges)
    # The service's own count: the patch files' bytes are the patches (and
    # what lies between two patches fetched in one range), the package's
    # are the entries by range, and the log line says the same.
    served_patches = sum(host.service.served_bytes("/packages/" + f) for f in patch_ranges)
    assert served_patches == sum(last - first + 1 for ranges in patch_ranges.values()
                                 for first, last in ranges)
    assert expected.patch_bytes <= served_patches
    served_entries = host.service.served_bytes("/packages/" + package)
    assert served_entries == result.ways[3] == sum(last - first + 1
                                                   for first, last in package_ranges)
    assert served_entries >= sum(e.end - e.offset for e in expected.ranges.values())
    index2 = pkgindex2.index_name(package)
    assert [r.path.rsplit("/", 1)[1] for r in host.service.requests
            if r.path.startswith("/packages/")][0] == index2
    # No v1 index, no central directory: the v2 index carries what is needed.
    assert host.service.served_bytes("/packages/" + package + ".index") == 0


# ---- An update by patches ---------------------------------------------------------------------

def test_an_update_takes_the_patches_of_the_rebuilt_binary_and_the_edited_bundles(
        releases, installations, host, setup_exe, download_folder, tmp_path,
        reliability_report):
    target = copy_installation(installations, "40.2.0", tmp_path)
    served = host()
    expected = expected_ways(releases, releases.files("40.2.0"))
    # The binary, the bundles and package.json have patches from 40.2.0;
    # the new release notes come by range.
    assert {BINARY, BUNDLE} <= set(expected.patches)
    assert {p.source for p in expected.patches.values()} == {releases.source("40.2.0")}
    assert set(expected.ranges) == {"notes/40.3.0.txt"}
    with reliability_report.case(SECTION, "40.2.0 to 40.3.0: a rebuilt 9.6 MB binary and "
                                 "four JS bundles with a few edits, from the release service",
                                 "every changed file by its patch from 40.2.0, the new file "
                                 "by range; byte for byte") as row:
        result = update(setup_exe, target, served.base_url, download_folder)
        row.observed = result.observed()
        assert result.run.code == 0, result.lines
        assert_latest_installed(releases, target, "40.2.0", setup_exe)
        assert result.unused_patches() == {}
        check_fetches(releases, served, result, expected)
        # All patches from 40.2.0 and nothing between them: its whole patch
        # file, a small part of what the entries would have cost.
        patch_file = releases.patch_file("40.2.0")
        assert served.service.served_bytes("/packages/" + patch_file) == expected.patch_bytes == \
            (releases.packages_folder / patch_file).stat().st_size
        compressed = sum(releases.entry(name)[1].compressed for name in expected.patches)
        assert expected.patch_bytes * 8 < compressed
        # The bound of an update's memory: 64 MiB and the largest patched
        # file twice (its reference and its result, both mapped).
        largest = max(releases.entry(name)[1].size for name in expected.patches)
        assert result.peak <= 64 + 2 * largest / (1 << 20), result.peak
        assert served.service.served_bytes("/packages/" + releases.patch_file("40.1.0")) == 0


def test_an_installation_two_releases_behind_takes_the_patches_for_its_own_files(
        releases, installations, host, setup_exe, download_folder, tmp_path,
        reliability_report):
    target = copy_installation(installations, "40.1.0", tmp_path)
    served = host()
    expected = expected_ways(releases, releases.files("40.1.0"))
    assert {BINARY, BUNDLE} <= set(expected.patches)
    # The binary and the bundles were rebuilt in 40.2.0 too: their patches
    # are the ones made from 40.1.0's files.
    for name in (BINARY, BUNDLE):
        assert expected.patches[name] == releases.patch(name, "40.1.0")
    with reliability_report.case(SECTION, "40.1.0 to 40.3.0 (two releases behind) from a tree "
                                 "with patches from 40.2.0 and 40.1.0",
                                 "each changed file by the patch made from its installed bytes; "
                                 "byte for byte") as row:
        result = update(setup_exe, target, served.base_url, download_folder)
        row.observed = result.observed()
        assert result.run.code == 0, result.lines
        assert_latest_installed(releases, target, "40.1.0", setup_exe)
        assert result.unused_patches() == {}
        check_fetches(releases, served, result, expected)
        assert served.service.served_bytes("/packages/" + releases.patch_file("40.1.0")) > 0


def test_a_file_changed_locally_comes_by_range_and_the_others_by_patch(
        releases, installations, host, setup_exe, download_folder, tmp_path,
        reliability_report):
    target = copy_installation(installations, "40.2.0", tmp_path)
    edited = bytearray((target / EDITED_LOCALLY).read_bytes())
    edited[len(edited) // 2] ^= 0x20
    (target / EDITED_LOCALLY).write_bytes(bytes(edited))
    served = host()
    expected = expected_ways(releases, {**releases.files("40.2.0"),
                                        EDITED_LOCALLY: bytes(edited)})
    assert EDITED_LOCALLY in expected.ranges and BINARY in expected.patches
    with reliability_report.case(SECTION, f"40.2.0 to 40.3.0 with {EDITED_LOCALLY} changed "
                                 "by the player (no patch starts from its bytes)",
                                 "that file by range, the others by patch; byte for "
                                 "byte") as row:
        result = update(setup_exe, target, served.base_url, download_folder)
        row.observed = result.observed()
        assert result.run.code == 0, result.lines
        assert_latest_installed(releases, target, "40.2.0", setup_exe)
        assert result.unused_patches() == {}
        check_fetches(releases, served, result, expected)


# ---- Patches that cannot give their entry -----------------------------------------------------

def rebuilt_index(releases: Releases, replaced: Mapping[Tuple[str, str], bytes],
                  lines: Optional[Mapping[Tuple[str, str], dict]] = None
                  ) -> Tuple[bytes, Dict[str, bytes]]:
    """The latest v2 index with other bytes for some patches ((path, source
    version) -> bytes) or other fields in their lines (-> the fields'
    values), and its patch files laid out anew around them, each line with
    its bytes' place and digest: an index that the publisher signed with
    patches that cannot give their entries."""
    index = releases.index
    numbers = {(releases.entry(path)[0], releases.source(version)): data
               for (path, version), data in replaced.items()}
    fields = {(releases.entry(path)[0], releases.source(version)): values
              for (path, version), values in (lines or {}).items()}
    files: Dict[str, bytes] = {}
    patches: List[pkgindex2.Patch] = []
    sources = []
    for number, source in enumerate(index.sources, 1):
        layout = b""
        for patch in [p for p in index.patches if p.source == number]:
            data = numbers.get((patch.entry, number), releases.patch_bytes(patch))
            patches.append(dataclasses.replace(patch, offset=len(layout), length=len(data),
                                               digest=short_digest(data),
                                               **fields.get((patch.entry, number), {})))
            layout += data
        files[source.file] = layout
        sources.append(dataclasses.replace(source, size=len(layout)))
    rebuilt = pkgindex2.with_patches(index, sources, patches)
    return pkgindex2.compress(rebuilt), files


def wide_window_frame(data: bytes) -> bytes:
    """`data` as one zstd frame whose header asks for a 2 GiB window
    (`--long=31` on a stream of unknown size): more than a 32-bit decoder
    may take, though any decoder that allows it gives `data`."""
    completed = subprocess.run([zstd.command(), "-qq", "-c", "-9", "-T1", "--no-check",
                                "--long=31", "-"], input=data, capture_output=True, check=True)
    frame = completed.stdout
    header = zstd.frame(frame)
    assert header.window == 1 << 31 and not header.single_segment, header
    return frame


def corrupted_patch_file(releases: Releases, path: str, version: str) -> Dict[str, bytes]:
    patch = releases.patch(path, version)
    data = bytearray((releases.packages_folder / releases.patch_file(version)).read_bytes())
    data[patch.offset + patch.length // 2] ^= 0x55
    return {releases.patch_file(version): bytes(data)}


def another_sources_patch(releases: Releases) -> Dict[str, object]:
    # The line for the binary from 40.1.0 (whose file the installation
    # has) with the bytes of the binary's patch from 40.2.0.
    index, files = rebuilt_index(releases, {
        (BINARY, "40.1.0"): releases.patch_bytes(releases.patch(BINARY, "40.2.0"))})
    return {"index2": index, "files": files}


def wide_window_patch(releases: Releases) -> Dict[str, object]:
    bundle = releases.files(LATEST)[BUNDLE]
    frame = wide_window_frame(bundle)
    assert len(frame) < releases.entry(BUNDLE)[1].compressed
    index, files = rebuilt_index(releases, {(BUNDLE, "40.2.0"): frame})
    return {"index2": index, "files": files}


# What a patch may map, its reference and its result together (the setup's
# budget in its 32-bit address space).
PATCH_BUDGET = 768 << 20
MANIFEST = "typescript/package.json"


def zeros_digest(size: int) -> str:
    digest = hashlib.sha256()
    chunk = bytes(16 << 20)
    for done in range(0, size, len(chunk)):
        digest.update(chunk[:size - done])
    return digest.hexdigest()[:2 * pkgindex2.DIGEST_BYTES]


def over_budget_patch(releases: Releases) -> Dict[str, object]:
    # The line of the manifest's patch from 40.2.0 names a reference that
    # leaves no room for the result; the installed file is that reference.
    index, files = rebuilt_index(releases, {}, {(MANIFEST, "40.2.0"): {
        "source_size": PATCH_BUDGET, "source_digest": zeros_digest(PATCH_BUDGET)}})
    return {"index2": index, "files": files}


def budget_reference(target: pathlib.Path) -> None:
    with open(target / MANIFEST, "wb") as file:
        file.truncate(PATCH_BUDGET)   # zeros, sparse: no disk taken


@dataclasses.dataclass(frozen=True)
class Fallback:
    case: str
    installed: str                  # the release installed
    path: str                       # the file whose patch cannot give it
    host: object                    # Releases -> the Host's changes
    reason: str                     # what the log says of that patch
    local: object = None            # installation folder -> None: a change there


FALLBACKS = [
    Fallback("a byte of the patch file changed on the host", "40.2.0", BUNDLE,
             lambda r: {"files": corrupted_patch_file(r, BUNDLE, "40.2.0")},
             "the patch's bytes are not the signed ones"),
    Fallback("a signed patch made from another release's file than its line names", "40.1.0",
             BINARY, another_sources_patch,
             "the patch does not decode with the installed file as its reference"),
    Fallback("a signed patch whose frame asks for a 2 GiB window", "40.2.0", BUNDLE,
             wide_window_patch,
             "the patch's frame asks for a window beyond the decoder's bound of 1024 MiB"),
    Fallback("a signed patch from a 768 MiB file, which the installed file is: with its result "
             "beyond what a patch may map", "40.2.0", MANIFEST, over_budget_patch,
             "its reference and its result pass the 768 MiB a patch may map",
             budget_reference),
]


@pytest.mark.parametrize("fallback", FALLBACKS, ids=[f.case for f in FALLBACKS])
def test_a_patch_that_cannot_give_its_entry_leaves_that_file_to_come_by_range(
        fallback, releases, installations, host, setup_exe, download_folder, tmp_path,
        reliability_report):
    case, installed, path, reason = fallback.case, fallback.installed, fallback.path, \
        fallback.reason
    target = copy_installation(installations, installed, tmp_path)
    if fallback.local:
        fallback.local(target)
    served = host(**fallback.host(releases))
    expected = expected_ways(releases, releases.files(installed)).without_patch(path, releases)
    with reliability_report.case(SECTION, f"{installed} to 40.3.0, {path}: {case}",
                                 "that patch not used, logged with why; its entry by range, "
                                 "the others by patch; byte for byte") as row:
        result = update(setup_exe, target, served.base_url, download_folder)
        row.observed = result.observed()
        assert result.run.code == 0, result.lines
        assert_latest_installed(releases, target, installed, setup_exe)
        unused = result.unused_patches()
        assert list(unused) == [path], result.lines
        assert reason in unused[path], unused
        row.observed += f"; logged: {unused[path]}"
        counts = result.ways
        assert counts[:3] == (len(expected.patches),
                              expected.patch_bytes, len(expected.ranges)), counts
        package_ranges = served.package_ranges(tree_name(LATEST))
        entry = releases.entry(path)[1]
        assert covered((entry.offset, entry.end - 1), package_ranges), package_ranges
        assert counts[4] == 0


# ---- A kill while patches are applied ---------------------------------------------------------

def test_a_run_killed_while_patches_are_applied_leaves_the_installation_and_the_next_completes(
        releases, installations, host, setup_exe, download_folder, tools, tmp_path,
        reliability_report):
    target = copy_installation(installations, "40.2.0", tmp_path)
    before = package_files_of(target)
    served = host()
    env = {**rs.QA_QUIET, "QUARRIX_URL": served.base_url}
    staged = target / rs.STAGING_NAME / BINARY
    known = {p.pid for p in rs.setup_processes(tools)}
    with reliability_report.case(SECTION, "40.2.0 to 40.3.0 killed (TerminateProcess) once the "
                                 "binary's patched file is staged, then run again",
                                 "the installation untouched by the kill; the next run updates "
                                 "it by patches, byte for byte, and leaves no run file") as row:
        started = rs.start_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env=env)
        assert rs.kill_setup_when(tools, started, known, staged.exists), "the setup ended first"
        time.sleep(1)
        # What the kill found: the binary's result mapped and (perhaps
        # partly) decoded, nothing swapped.
        whole = staged.exists() and hashlib.sha256(staged.read_bytes()).hexdigest() == \
            digests(releases.files(LATEST))[BINARY]
        left = {name: digest for name, digest in package_files_of(target).items()
                if not name.startswith(rs.STAGING_NAME + "/") and name != rs.LOCK_NAME}
        assert left == before
        assert [r.path for r in served.service.requests
                if r.path.endswith(".patches")], "the kill came before any patch was fetched"
        # The run files of the killed process went with it (they are deleted
        # on close); these are what a power cut at the same moment leaves.
        for kind in (".index2", ".patches", ".ranges"):
            (download_folder / f"{tree_name(LATEST)}{kind}.4242-1.tmp").write_bytes(b"left")

        result = update(setup_exe, target, served.base_url, download_folder)
        row.observed = (f"killed with the staged binary {'whole' if whole else 'partly written'}"
                        f"; then {result.observed()}")
        assert result.run.code == 0, result.lines
        assert_latest_installed(releases, target, "40.2.0", setup_exe)
        expected = expected_ways(releases, releases.files("40.2.0"))
        assert result.ways[:3] == (len(expected.patches), expected.patch_bytes,
                                   len(expected.ranges)), result.ways
        assert result.unused_patches() == {}
        left = [p.name for p in download_folder.glob(f"TarnwickLauncher-{LATEST}-*")]
        assert left == [], "run files left in the download folder"


# ---- Through a proxy, and from nginx with the guide's site file -------------------------------

def test_the_patches_come_through_the_users_proxy(releases, installations, host, setup_exe,
                                                  download_folder, tmp_path, reliability_report):
    target = copy_installation(installations, "40.2.0", tmp_path)
    served = host()
    expected = expected_ways(releases, releases.files("40.2.0"))
    with reliability_report.case(SECTION, "40.2.0 to 40.3.0 through the user's proxy "
                                 "(tinyproxy)", "the patches and the entry by range through the "
                                 "proxy's tunnel; byte for byte") as row, \
            proxies.tinyproxy(tmp_path / "proxy") as proxy, \
            proxies.user_proxy_settings(proxies.connection_settings(
                proxies.DIRECT | proxies.FIXED, proxy.address)):
        result = update(setup_exe, target, served.base_url, download_folder)
        tunnels = proxy.tunnels()
        row.observed = result.observed()
        assert result.run.code == 0, result.lines
        assert_latest_installed(releases, target, "40.2.0", setup_exe)
        check_fetches(releases, served, result, expected)
        assert set(tunnels) == {f"localhost:{served.service.port}"}, tunnels
        patch_file = releases.patch_file("40.2.0")
        fetched = [line for line in result.lines if f"GET {served.base_url}/packages/" in line]
        assert any(patch_file + f", {expected.patch_bytes} bytes via proxy {proxy.address}: "
                   "status 206" in line for line in fetched), fetched
        assert all(f"via proxy {proxy.address}: status 20" in line for line in fetched), fetched


def test_the_patches_come_from_nginx_with_the_guides_site_file(
        releases, installations, setup_exe, download_folder, trusted_ca, tmp_path, build_dir,
        reliability_report):
    target = copy_installation(installations, "40.2.0", tmp_path)
    expected = expected_ways(releases, releases.files("40.2.0"))
    server = Nginx(releases.tree, tmp_path / "nginx", API_PORT, trusted_ca.server_cert,
                   trusted_ca.server_key)
    try:
        with reliability_report.case(SECTION, "40.2.0 to 40.3.0 from the tree as published, "
                                     "served by nginx with docs/nginx/tarnwick-release.conf",
                                     "the v2 index whole, the patch file and the package by "
                                     "single ranges; byte for byte") as row:
            server.start()
            result = update(setup_exe, target, f"https://localhost:{API_PORT}",
                            download_folder)
            row.observed = result.observed()
            assert result.run.code == 0, result.lines
            assert_latest_installed(releases, target, "40.2.0", setup_exe)
            counts = result.ways
            assert counts[:3] == (len(expected.patches), expected.patch_bytes,
                                  len(expected.ranges)), counts
            logged = [r for r in server.requests(at_least=4) if r.path.startswith("/packages/")]
            package = "/packages/" + tree_name(LATEST)
            patch_file = "/packages/" + releases.patch_file("40.2.0")
            assert [(r.path, r.status) for r in logged[:1]] == [
                (pkgindex2.index_name(package), 200)]
            rest = [(r.path, r.status, bool(r.range)) for r in logged[1:]]
            assert set(rest) <= {(patch_file, 206, True), (package, 206, True)}, rest
            assert sum(r.bytes for r in logged if r.path == patch_file) == expected.patch_bytes
            assert sum(r.bytes for r in logged if r.path == package) == counts[3]
    finally:
        server.stop()
        logs = build_dir / "nginx-logs"
        logs.mkdir(exist_ok=True)
        (logs / "updateByPatches.log").write_text(
            "".join(line + "\n" for line in server.log_lines()))
