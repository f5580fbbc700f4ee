"""One signed package, one verdict: an archive of the hostile corpus
(tests/corpus/hostile.py), signed with the release key, gets the same exit
code and result detail whichever way the setup installs it:

- handed: the launcher hands the package over (TARNWICK_SETUP_PAYLOAD), and
  the setup unpacks it from its file, over a previous installation;
- streamed: a first install from the release service with the package's
  signed index, which unpacks each entry as it arrives in the ".part";
- update: an update by ranges over an installation of another release
  that shares the launcher and a large file with the package, so that the
  case's other entries are fetched by range;
- repair: a run over an installation of the package's own files in which
  the file of the entry the setup refuses (of an accepted package: its
  first file after the launcher) is damaged, so that this entry is among
  the ones fetched.

Every archive gets a stored file of 256 KiB (the one the other release
shares) appended after its last entry, its central record after the last
one: without it, what an update fetches would be more than the share of a
small package that sends an update to the full download, and neither the
update nor the repair would fetch a range. The setup's verdict on the
padded archive is the corpus's (checked with the publisher tool's policy).
The publisher tool indexes only packages it can unpack; for the others the
index is made here from the same facts (each entry's length from its own
local header, the central record's method, CRC-32 and size), so that the
index is right about the package and the verdict is the package's alone.

Beside the corpus's archives, one of this file's own: two refused entries
whose local headers stand in the other order than their central records, so
that the one unpacked first on a way that goes by offset is not the one the
package's order judges first.

For each case and way: the exit code and result detail are the corpus's;
a refused package leaves the installation byte-identical but for the result
file, an accepted one puts exactly its files over it; no run repeats a
download attempt. The streamed install downloads the package exactly once
(the release service's log); an update or repair that the package's bytes
refuse says so in its log and then takes the full download once, one whose
refusal is a local failure takes none.

Each run has a release service of its own (QUARRIX_URL in a QA run), a
release version of its own and a folder of its own, so all of them run in
one batch, several at a time; the tests judge the batch. Last, a staging
write that fails for another reason than a full disk, on the streamed
path."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import hashlib
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import struct
import sys
import tempfile
from typing import Dict, List, Optional, Tuple

import pytest

import install_support as support
import reliability_support as rs
import signing
from paths import ROOT, wine_path
from release_service import ReleaseService, faults

sys.path.insert(0, str(ROOT / "tests"))

from corpus import hostile  # noqa: E402
from corpus import zipwriter as zw  # noqa: E402
from tarnwick_release import index as pkgindex  # noqa: E402
from tarnwick_release import policy, zipreader  # noqa: E402

SECTION = "One verdict on every path"
PARALLEL = 8
PATHS = ("handed", "streamed", "update", "repair")
PREVIOUS_VERSION = "1.3.0"
SHARED_NAME = "data/shared.bin"
SHARED_DATA = random.Random(20261231).randbytes(256 << 10)


@dataclasses.dataclass(frozen=True)
class Group:
    title: str
    names: Tuple[str, ...]


GROUPS = [
    Group("accepted: local headers that differ only where unpacking does not look (name "
          "case, encryption flag, data descriptor with real values, saturated sizes without "
          "ZIP64), shared entries, bytes after a deflate stream",
          ("good-local-name-differs-in-case", "good-encrypted-flag-only-in-local-header",
           "good-data-descriptor-with-values", "good-local-sizes-saturated-without-zip64",
           "good-overlapping-entries", "good-deflate-trailing-bytes")),
    Group("refused: the local header differs (a data-descriptor header stating a smaller "
          "size with its CRC, signature, CRC-32, local ZIP64 size)",
          ("local-descriptor-size-smaller", "local-signature-broken", "local-crc-differs",
           "local-zip64-differs")),
    Group("refused: the data is not what the header declares (stored compressed size "
          "larger, a stream past its size with the CRC of the declared bytes, CRC lie, a "
          "stream that does not end, a stream cut short)",
          ("stored-compressed-size-larger", "size-header-smaller-with-its-crc",
           "crc-deflated-lie", "deflate-stream-not-ended", "truncated-deflate-stream")),
    Group("refused as a local failure: a name Windows does not take",
          ("control-tab-in-file-name",)),
    Group("refused: a CRC lie, then a name Windows does not take, their local headers in "
          "the other order",
          ("crc-lie-before-refused-name-stored-after-it",)),
    Group("refused by the entry policy before any entry's bytes (a parent segment, two "
          "names of one file)", ("slip-parent", "dup-letter-case")),
]


def _central_records_in_order(data: bytes, order: List[int]) -> bytes:
    """The archive with its central records in the given order; every local
    header stays where it is."""
    end = data.rindex(struct.pack("<I", zw.END_SIGNATURE))
    size, offset = struct.unpack("<II", data[end + 12:end + 20])
    records, at = [], offset
    while at < offset + size:
        names, extra, comment = struct.unpack("<HHH", data[at + 28:at + 34])
        records.append(data[at:at + 46 + names + extra + comment])
        at += len(records[-1])
    return data[:offset] + b"".join(records[i] for i in order) + data[offset + size:]


# The first refusal in the central directory's order is the package's:
# the one whose local header comes first must not decide.
REORDERED = hostile.Case(
    "crc-lie-before-refused-name-stored-after-it",
    "a deflated entry with a wrong CRC-32, then a file named with a tab, whose local header "
    "stands before the first one's", lambda: _central_records_in_order(
        zw.build([hostile.launcher(), zw.file("tab\tname.txt", b"tab"),
                  zw.file("x.dll", b"deflated data" * 50, crc=0xDEADBEEF)]), [0, 2, 1]),
    hostile.EXTRACTION, 4, "extraction")
CASE_BY_NAME = {**hostile.by_name(), REORDERED.name: REORDERED}
CASES = [CASE_BY_NAME[name] for group in GROUPS for name in group.names]


def version_of(case: hostile.Case, way: str) -> str:
    """A release version of the run's own: its files in the shared download
    folder are its own."""
    return f"1.{5 + PATHS.index(way)}.{CASES.index(case) + 1}"


# ---- The packages --------------------------------------------------------------------------------

def with_shared_file(data: bytes) -> bytes:
    """The archive with the shared file stored after its last entry and its
    central record after the last one; nothing else moves."""
    end = data.rindex(struct.pack("<I", zw.END_SIGNATURE))
    (_, _, _, here, total, size, offset, comment) = struct.unpack("<IHHHHIIH",
                                                                  data[end:end + 22])
    assert end + 22 + comment == len(data) and here == total and offset + size == end
    single = zw.build([zw.stored(SHARED_NAME, SHARED_DATA)])
    (single_size, single_offset) = struct.unpack("<II", single[-10:-2])
    local = single[:single_offset]
    record = bytearray(single[single_offset:single_offset + single_size])
    record[42:46] = struct.pack("<I", offset)
    tail = struct.pack("<IHHHHIIH", zw.END_SIGNATURE, 0, 0, here + 1, total + 1,
                       size + len(record), offset + len(local), comment) + data[end + 22:]
    return data[:offset] + local + data[offset:end] + bytes(record) + tail


def _open(data: bytes):
    stream = tempfile.TemporaryFile()
    stream.write(data)
    stream.flush()
    return stream


def index_of(data: bytes) -> bytes:
    """The package's index as `tarnwick-release sign` writes it; for a
    package the tool refuses to index, the same lines from the same facts."""
    with _open(data) as stream:
        archive = zipreader.Archive(stream)
        entries = []
        for record in archive.entries():
            start = (record.local_offset + archive.byte_before) & zipreader.MASK64
            names, extra = struct.unpack("<HH", data[start + 26:start + 30])
            chunks: List[bytes] = []
            archive.extract(record, chunks.append)
            entries.append(pkgindex.Entry(
                start, 30 + names + extra + record.compressed_size, record.method, record.crc,
                record.uncompressed_size, hashlib.sha256(b"".join(chunks)).hexdigest(),
                archive.name_of(record)))
        directory = (archive.directory_offset + archive.byte_before) & zipreader.MASK64
    made = pkgindex.Index(len(data), hashlib.sha256(data).hexdigest(), directory,
                          len(data) - directory,
                          hashlib.sha256(data[directory:]).hexdigest(), entries)
    with tempfile.NamedTemporaryFile() as package:
        package.write(data)
        package.flush()
        try:
            built = pkgindex.build(package.name)
        except pkgindex.IndexProblem:
            return pkgindex.encode(made)
    assert built == made  # the facts here are the tool's own where it has them
    return pkgindex.encode(built)


@dataclasses.dataclass
class PackageFile:
    path: str           # relative POSIX path
    data: Optional[bytes]   # None: the setup refuses the entry
    creatable: bool     # a name Windows takes


def package_files(data: bytes) -> List[PackageFile]:
    """The files of the package as the publisher tool's reader (the
    setup's model) unpacks them."""
    with _open(data) as stream:
        archive = zipreader.Archive(stream)
        files = []
        try:
            entries = policy.validate(archive, policy.Outcome())
        except policy.Refusal:
            return []   # never unpacked
        for entry in entries:
            chunks: List[bytes] = []
            unpacked = archive.extract(entry.central, chunks.append)
            files.append(PackageFile(entry.path.replace("\\", "/"),
                                     b"".join(chunks) if unpacked.ok else None,
                                     not any(ord(c) < 32 for c in entry.path)))
    return files


def setup_files(setup_exe, build_dir) -> Dict[str, bytes]:
    return {"TarnwickSetup.exe": setup_exe.read_bytes(),
            "Uninstall.exe": (build_dir / "native" / "uninstaller" / "Uninstall.exe"
                              ).read_bytes()}


def publish(service: ReleaseService, package: bytes, index: bytes, version: str) -> None:
    name = support.package_file_name(version, "amd64")
    service.add_package(name, package)
    service.add_package(name + ".index", index)
    service.set_metadata(signing.metadata(
        version, signing.artifact(package, service.package_url(name), version=version),
        signing.index_artifact(index, service.package_url(name + ".index"), version=version)))


# ---- The runs ------------------------------------------------------------------------------------

def run_lines(download_folder: pathlib.Path, target: pathlib.Path) -> List[str]:
    """The setup log's lines of the last run on target: from its start line
    to its end line, by its process id. Read right after the run, so that
    at most one move of the log to setup.old.log lies between."""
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
            if match.group(2).startswith("end: "):
                pid = None
    assert lines, f"no log lines of a run on {target}"
    return lines


@dataclasses.dataclass
class Outcome:
    run: rs.SetupRun
    peak: float                         # MiB
    result: Optional[Dict[str, str]]
    before: rs.Tree
    after: rs.Tree
    requests: List                      # the release service's, for the package and index
    lines: List[str]

    @property
    def whole_downloads(self) -> int:
        return len([r for r in self.requests if r.path.endswith(".zip") and not r.range])

    @property
    def ranges(self) -> List[str]:
        return [r.range for r in self.requests if r.path.endswith(".zip") and r.range]

    @property
    def verdict(self) -> Tuple[int, Optional[str]]:
        return self.run.code, self.result and self.result["detail"]


def write_files(target: pathlib.Path, files: Dict[str, bytes]) -> None:
    for name, data in files.items():
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        (target / name).write_bytes(data)


def repair_files(files: List[PackageFile]) -> Dict[str, bytes]:
    """The installation of the package's own files in which the refused
    entry's file (an accepted package's first file after the launcher) is
    damaged; a name Windows does not take stays missing."""
    if not files:
        return {}   # refused before any file: the other release's installation
    refused = [f for f in files if f.data is None or not f.creatable]
    damaged = refused[0] if refused else [f for f in files
                                           if f.path != hostile.LAUNCHER_NAME][0]
    return {f.path: (b"damaged" if f is damaged else f.data) for f in files
            if f.creatable and (f is damaged or f.data is not None)}


@pytest.fixture(scope="module")
def download_folder(user_folders):
    folder = user_folders.download_folder
    yield folder
    for case in CASES:
        for way in PATHS:
            for left in folder.glob(f"TarnwickLauncher-{version_of(case, way)}-windows-*"):
                left.unlink()


@pytest.fixture(scope="module")
def verdict_runs(setup_exe, build_dir, trusted_ca, download_folder, tmp_path_factory
                 ) -> Dict[Tuple[str, str], Outcome]:
    root = tmp_path_factory.mktemp("one-verdict")
    previous = root / "previous.zip"
    previous.write_bytes(zw.build([hostile.launcher(), zw.stored(SHARED_NAME, SHARED_DATA)]))
    template = root / "template" / "Tarnwick Launcher"
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(template), env={
        **rs.QA_QUIET, **support.handed_package_environment(previous, PREVIOUS_VERSION)})
    assert run.code == 0, run

    packages = {}
    for case in CASES:
        package = with_shared_file(case.build())
        path = root / "packages" / (case.name + ".zip")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(package)
        # The file added changes nothing of the verdict.
        outcome = policy.check_package(path)
        assert (outcome.code, outcome.detail) == (case.code, case.detail), (case.name, outcome)
        packages[case.name] = (path, package, index_of(package), package_files(package))

    def run_one(job) -> Outcome:
        case, way = job
        path, package, index, files = packages[case.name]
        folder = root / case.name / way
        target = folder / "Tarnwick Launcher"
        if way != "streamed":
            shutil.copytree(template, target)
        if way == "repair":
            write_files(target, repair_files(files))
        before = rs.snapshot(target)
        version = version_of(case, way)
        arguments = ("/S", "/qa", *rs.directory_args(target))
        if way == "handed":
            env = {**rs.QA_QUIET, **support.handed_package_environment(path, version)}
            run, peak = rs.run_setup_measured(setup_exe, *arguments, env=env, timeout=300)
            requests = []
        else:
            with ReleaseService(folder / "service", tls=trusted_ca.server_tls) as service:
                publish(service, package, index, version)
                env = {**rs.QA_QUIET, "QUARRIX_URL": service.base_url()}
                run, peak = rs.run_setup_measured(setup_exe, *arguments, env=env, timeout=300)
                requests = [r for r in service.requests if r.path.startswith("/packages/")]
        return Outcome(run, peak, rs.read_result(target / rs.RESULT_NAME), before,
                       rs.snapshot(target), requests, run_lines(download_folder, target))

    jobs = [(case, way) for case in CASES for way in PATHS]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        outcomes = list(pool.map(run_one, jobs))
    return {(case.name, way): outcome for (case, way), outcome in zip(jobs, outcomes)}


# ---- The verdicts --------------------------------------------------------------------------------

def expected_verdict(case: hostile.Case) -> Tuple[int, Optional[str]]:
    return case.code, None if case.accepted else case.detail


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_a_signed_package_gets_one_verdict_on_every_path(case, verdict_runs):
    verdicts = {way: verdict_runs[(case.name, way)].verdict for way in PATHS}
    assert verdicts == {way: expected_verdict(case) for way in PATHS}, verdicts


def check_installation(case: hostile.Case, outcome: Outcome, files: Dict[str, bytes],
                       own_files: Dict[str, bytes]) -> None:
    assert rs.STAGING_NAME not in outcome.after and rs.LOCK_NAME not in outcome.after
    if not case.accepted:
        difference = rs.tree_difference(outcome.before, outcome.after)
        assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}, \
            difference
        return
    expected = dict(rs.files_of(outcome.before))
    for name, data in {**files, **own_files}.items():
        expected[name] = rs.file_entry(data)
    assert rs.files_of(outcome.after) == expected


def check_way(case: hostile.Case, way: str, outcome: Outcome) -> None:
    """What the way itself shows of how the verdict came."""
    attempts = [line for line in outcome.lines
                if "download attempt" in line or "before the next attempt" in line]
    assert attempts == [], attempts
    if way == "handed":
        assert any("handed package " in line and "signature checked" in line
                   for line in outcome.lines), outcome.lines
        return
    if way == "streamed":
        # A first install asks for the whole package at once, the index and
        # the central directory beside it; the package comes once at most
        # (the policy's refusal may end it early), and is unpacked behind
        # the download or, when it came whole first, as a whole.
        assert len([r for r in outcome.requests if r.path.endswith(".index")]) == 1
        assert outcome.whole_downloads == (1 if case.stage != "validation"
                                           else outcome.whole_downloads), outcome.requests
        assert outcome.whole_downloads <= 1, outcome.requests
        if case.stage != "validation":
            assert any("install while downloading: " in line or
                       "first install: the package came whole before its index" in line
                       for line in outcome.lines), outcome.lines
        return
    # The index, then the central directory by one range.
    assert [r.path.endswith(".index") for r in outcome.requests[:2]] == [True, False]
    assert outcome.requests[1].range, outcome.requests
    if case.stage == "validation":
        # The policy over the central directory refuses before any entry's byte.
        assert len(outcome.requests) == 2, outcome.requests
        return
    # Update and repair: entries fetched by range, beyond the directory's.
    assert len(outcome.ranges) >= 2, outcome.requests
    if case.accepted:
        assert outcome.whole_downloads == 0, outcome.requests
        assert any("update by ranges: " in line for line in outcome.lines), outcome.lines
    elif case.code == 4:
        # The fetched bytes are not proven, so the full download judges
        # them: once.
        fallback = f"update by ranges not possible: {case.detail}; taking the full download"
        assert any(fallback in line for line in outcome.lines), outcome.lines
        assert outcome.whole_downloads == 1, outcome.requests
    else:
        assert outcome.whole_downloads == 0, outcome.requests


def describe_group(outcomes: List[Outcome]) -> str:
    verdicts = sorted({f"exit {o.run.code}" + (f" \"{o.result['detail']}\"" if o.result else "")
                       for o in outcomes})
    return (f"{len(outcomes)} cases: {', '.join(verdicts)}; "
            f"{sum(o.whole_downloads for o in outcomes)} whole downloads, "
            f"{sum(len(o.ranges) for o in outcomes)} ranges in all; slowest run "
            f"{max(o.run.seconds for o in outcomes):.1f} s, peak "
            f"{max(o.peak for o in outcomes):.0f} MiB")


EXPECTED_WAY = {
    "handed": "from the package file",
    "streamed": "the package downloaded exactly once, the verdict after it is proven",
    "update": "entries fetched by range; a refusal by the bytes takes the full download once",
    "repair": "the damaged entry fetched by range; a refusal by the bytes takes the full "
              "download once",
}


def expected_way(case: hostile.Case, way: str) -> str:
    if case.stage == "validation" and way != "handed":
        return "refused from the index and the central directory (one range), no entry's bytes"
    return EXPECTED_WAY[way]


@pytest.mark.parametrize("group,way", [(g, w) for g in GROUPS for w in PATHS],
                         ids=[f"{w}-{i}" for i in range(len(GROUPS)) for w in PATHS])
def test_each_way_gives_the_corpus_verdict_and_leaves_the_installation_whole(
        group, way, verdict_runs, reliability_report, setup_exe, build_dir):
    cases = [CASE_BY_NAME[name] for name in group.names]
    verdicts = sorted({f"exit {c.code}" + ("" if c.accepted else f" \"{c.detail}\"")
                       for c in cases})
    expected = (f"{', '.join(verdicts)} as the corpus says; "
                + ("exactly the package's files over the installation" if cases[0].accepted
                   else "installation byte-identical") + f"; {expected_way(cases[0], way)}; "
                "no download attempt repeated")
    own = setup_files(setup_exe, build_dir)
    with reliability_report.case(SECTION, f"{way}: {group.title}", expected) as row:
        outcomes = [verdict_runs[(c.name, way)] for c in cases]
        row.observed = describe_group(outcomes)
        for case, outcome in zip(cases, outcomes):
            assert outcome.verdict == expected_verdict(case), (case.name, outcome.run,
                                                               outcome.result)
            package = with_shared_file(case.build())
            files = {f.path: f.data for f in package_files(package) if f.data is not None}
            check_installation(case, outcome, files, own)
            check_way(case, way, outcome)
        row.observed += ("; the package's files in place" if cases[0].accepted
                         else "; installation byte-identical")


# ---- A staging write that fails -----------------------------------------------------------------

# Every file the setup writes may grow to this size at most (RLIMIT_FSIZE,
# with SIGXFSZ ignored: a write past it fails with EFBIG, which Wine gives
# Windows code as a general failure, not a full disk). The package and the
# setup log (1 MiB at most) stay below it; one staged file does not.
FILE_SIZE_LIMIT = 4 << 20


def limit_file_size() -> None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, hard))


class SlowWholeDownload(faults.Fault):
    """The package's whole download at a rate that keeps it going for
    seconds after its first entries have come; the index and the central
    directory's range come as served."""

    def __init__(self, rate: int):
        self.rate = rate

    def applies(self, request) -> bool:
        return request.path.endswith(".zip") and not request.range

    def answer(self, exchange):
        response = exchange.normal()
        response.rate = self.rate
        return response


def test_a_staging_write_that_fails_is_a_local_failure_that_keeps_the_part(
        setup_exe, build_dir, trusted_ca, user_folders, tmp_path, reliability_report):
    target = tmp_path / "Tarnwick Launcher"
    previous = tmp_path / "previous.zip"
    previous.write_bytes(support.zip_package({support.LAUNCHER_NAME: b"MZ previous launcher",
                                              "data/old.txt": b"only in 1.3.0"}))
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, **support.handed_package_environment(previous, PREVIOUS_VERSION)})
    assert run.code == 0, run
    before = rs.snapshot(target)
    # 16 MiB of zeros in a few KiB: its staged file passes the limit while
    # the package (2 MiB of random bytes after it) is still coming. All of
    # it is new, too much for an update by ranges: the streamed install.
    package = support.launcher_package(build_dir, {"data/zeros.bin": bytes(16 << 20),
                                                   "data/random.bin": os.urandom(2 << 20)})
    assert len(package) < FILE_SIZE_LIMIT
    version = "1.9.1"
    folder = user_folders.download_folder
    final = folder / f"TarnwickLauncher-{version}-windows-amd64.zip"
    part = final.with_name(final.name + ".part")
    for path in (final, part):
        path.unlink(missing_ok=True)
    expected = ("exit 5 \"staged file write failed: <platform text>\" (a local failure, not a "
                "bad package) at once: one package download, the .part kept, installation "
                "byte-identical")
    try:
        with reliability_report.case(
                SECTION, "streamed: a staging write that fails while the package downloads, "
                "not for a full disk (files limited to 4 MiB: EFBIG)", expected) as row, \
                ReleaseService(tmp_path / "service", tls=trusted_ca.server_tls) as service:
            publish(service, package, index_of(package), version)
            service.add_fault("/packages/", SlowWholeDownload(256 << 10))
            env = {**rs.QA_QUIET, "QUARRIX_URL": service.base_url()}
            run, peak = rs.run_setup_measured(setup_exe, "/S", "/qa", *rs.directory_args(target),
                                              env=env, timeout=300, preexec_fn=limit_file_size)
            result = rs.read_result(target / rs.RESULT_NAME)
            lines = run_lines(folder, target)
            whole = [r for r in service.requests if r.path.endswith(".zip") and not r.range]
            row.observed = (f"exit {run.code}, \"{result and result['detail']}\", "
                            f"{len(whole)} package downloads after {run.seconds:.1f} s, peak "
                            f"{peak:.0f} MiB")
            assert run.code == 5, (run, result)
            assert result["code"] == "5"
            assert result["detail"].startswith("staged file write failed: "), result
            assert "disk space" not in result["detail"], result
            # The index, the central directory, the whole package once: the
            # install while downloading.
            assert [(r.path.endswith(".index"), bool(r.range)) for r in service.requests
                    if r.path.startswith("/packages/")] == [(True, False), (False, True),
                                                           (False, False)], service.requests
            assert [line for line in lines if "download attempt" in line and
                    "staged file write failed" in line], lines
            assert not [line for line in lines if "before the next attempt" in line], lines
            # Only part of the package had come: the failure came while it
            # downloaded, and what had come stays for the next run.
            assert part.is_file() and 0 < part.stat().st_size < len(package), \
                part.exists() and part.stat().st_size
            assert not final.exists()
            difference = rs.tree_difference(before, rs.snapshot(target))
            assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}, \
                difference
            row.observed += (f"; .part of {part.stat().st_size} of {len(package)} bytes kept, "
                             "installation byte-identical")
    finally:
        for path in (final, part):
            path.unlink(missing_ok=True)
