"""Downloads through simulated wide-area lines (wan_support: the release
host in a network namespace of its own behind a VDE hub and wirefilter):
a first install and an update (by ranges and by patches) byte for byte on
the fast-and-far line and on a lossy one, a host that refuses the extra
connections or ignores their ranges, a part cut in the middle and resumed
on its own, tinyproxy on the path, and a kill during a parallel download
followed by a run that completes it.

Every release is published as a publisher publishes one
(`tarnwick-release publish --tree --key`: v2 indexes, patches from the
older releases of the tree) into a tree that the release service serves
from the host behind the line, by name and with a certificate of the test
CA; the setup is the test build's, in silent QA runs that ask that host
(TARNWICK_SETUP_API). What the host sent is the release service's own
record (`served`, `served_bytes`): every answer with its range and the
body bytes handed to its connection. Each case is a row of the
reliability table (section "Real lines") with the run's time and the peak
resident memory of the setup's own process; times are measured, never
bounded."""

from __future__ import annotations

import dataclasses
import hashlib
import io
import json
import pathlib
import random
import re
import threading
import time
import zipfile
from typing import Callable, Dict, List, Optional, Tuple

import pytest

import install_support as support
import reliability_support as rs
from proxy_support import DIRECT, FIXED, connection_settings, tinyproxy, user_proxy_settings
from release_service import faults
from release_service.responses import FilePart, text_response
from tarnwick_release import index2 as pkgindex2
from test_releaseTree import Publisher, tree_name
from wan_support import Line

MIB = 1 << 20
KIB = 1 << 10
SECTION = "Real lines"
# Where one connection falls short: fast and far, and far with loss.
FAST_FAR = Line(400, 240)
LOSSY = Line(100, 240, loss=1)
SETUP_FILES = ("TarnwickSetup.exe", "Uninstall.exe")
RUN_TIMEOUT = 300
# The release service's port on the host (each line's host has its own
# namespace): a port given, so that it can refuse connections for a while.
REFUSING_PORT = 8443

_DOWNLOAD = re.compile(r"\] download: status (\d+), (\d+) bytes in (\d+) ms on (\d+) connections$")
_SPLIT = re.compile(r"\] download: connection (\d+) for bytes (\d+) to (\d+)$")
_RESUMING = re.compile(r"\] download: resuming at (\d+) of (\d+) bytes \((\d+) held in (\d+) "
                       r"spans\)$")
_WAYS = re.compile(r"; (\d+) files by patch \((\d+) patch bytes\), (\d+) by range "
                   r"\((\d+) entry bytes\), (\d+) from the full package; ")


# ---- Releases ---------------------------------------------------------------------------------

def blobs(names: List[str], size: int, seed: int) -> Dict[str, bytes]:
    """Files of random bytes (nothing compresses), the same for the same seed."""
    rng = random.Random(seed)
    return {name: rng.randbytes(size) for name in names}


def edited(data: bytes, seed: int) -> bytes:
    """The file with a few small edits, as a rebuilt file differs."""
    rng = random.Random(seed)
    changed = bytearray(data)
    for _ in range(4):
        at = rng.randrange(len(changed) - 64)
        changed[at:at + 64] = rng.randbytes(64)
    return bytes(changed)


def stored_package(build_dir, files: Dict[str, bytes]) -> bytes:
    return support.launcher_package(build_dir, files, compression=zipfile.ZIP_STORED)


def first_install_package(build_dir, seed: int) -> bytes:
    """24 files of 2 MiB and the launcher, 48 MiB stored: enough for the
    download to add connections on a far line, little enough to stay quick."""
    return stored_package(build_dir, blobs([f"data/blob-{n:02d}.bin" for n in range(24)],
                                           2 * MIB, seed))


def entries_of(data: bytes) -> Dict[str, bytes]:
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()
                if not info.is_dir()}


def entry_offsets(data: bytes) -> set:
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {info.header_offset for info in archive.infolist()}


class Site:
    """A release tree that the release service serves from the host behind
    the line; each release published with the release key (its v2 index,
    and patches from the older releases of the tree)."""

    def __init__(self, wan, folder: pathlib.Path, **service_options):
        self.wan = wan
        self.publisher = Publisher(folder / "publisher", "")
        self.service = wan.release_service(self.publisher.tree / "packages", **service_options)
        self.publisher.base_url = wan.base_url(self.service)
        self.packages: Dict[str, bytes] = {}

    def publish(self, data: bytes, version: str) -> None:
        run = self.publisher.publish(self.publisher.sign(data, version), key=True)
        assert run.code == 0, run.stderr
        self.packages[version] = data
        self.service.set_metadata(json.loads(
            (self.publisher.tree / "updates" / "latest").read_bytes()))

    def signed_package(self, version: str) -> pathlib.Path:
        return self.publisher.sources / f"launcher-{version}-amd64.zip"

    def index2(self, version: str) -> pkgindex2.Index2:
        return pkgindex2.read((self.publisher.tree / "packages" /
                               pkgindex2.index_name(tree_name(version))).read_bytes())

    def settled(self) -> None:
        """Waits until every answer begun has ended: the host records one
        when it ends, and an answer whose connection the setup stopped
        reading ends only once the host learns of it, across the line."""
        assert support.wait_until(
            lambda: len(self.service.served) == len(self.service.requests), 30), \
            "the host still sends answers 30 s after the setup stopped reading them"

    def answers(self, version: str) -> List["Answer"]:
        self.settled()
        return answers_of(self.service, "/packages/" + tree_name(version))


# ---- What the host sent -------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Answer:
    """One answer of the host for a file, as its record has it: the span
    asked for ([first, end), end None for the rest of the file), its status
    and the body bytes handed to the connection."""
    first: int
    end: Optional[int]
    status: int
    body: int
    arrived: float

    def asked(self, size: int) -> Tuple[int, int]:
        return self.first, size if self.end is None else self.end

    @property
    def sent(self) -> Tuple[int, int]:
        return self.first, self.first + self.body


def answers_of(service, path: str) -> List[Answer]:
    found = []
    for served in service.served:
        if served.request.path != path:
            continue
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", served.request.range or "bytes=0-")
        assert match, served.request.range
        found.append(Answer(int(match.group(1)),
                            int(match.group(2)) + 1 if match.group(2) else None,
                            served.status, served.body_bytes, served.request.time))
    return sorted(found, key=lambda answer: answer.arrived)


Spans = List[Tuple[int, int]]


def merged(spans) -> Spans:
    out: Spans = []
    for begin, end in sorted(s for s in spans if s[1] > s[0]):
        if out and begin <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], end))
        else:
            out.append((begin, end))
    return out


def holes(held: Spans, size: int) -> Spans:
    missing, at = [], 0
    for begin, end in merged(held):
        if begin > at:
            missing.append((at, begin))
        at = max(at, end)
    if at < size:
        missing.append((at, size))
    return missing


def overlap(a: Tuple[int, int], b: Tuple[int, int]) -> int:
    return max(0, min(a[1], b[1]) - max(a[0], b[0]))


def twice(spans: Spans) -> int:
    """The bytes that more than one of the spans holds."""
    total = sum(end - begin for begin, end in spans)
    return total - sum(end - begin for begin, end in merged(spans))


def assert_asks_only_for_holes(answers: List[Answer], held: Spans, size: int) -> None:
    """Every range the run asked for lies in the holes of what was held,
    and the bytes the host gave cover every hole."""
    for answer in answers:
        asked = answer.asked(size)
        assert not any(overlap(asked, span) for span in held), (asked, held)
    given = merged([a.sent for a in answers if a.status in (200, 206)])
    for hole in holes(held, size):
        assert sum(overlap(hole, span) for span in given) == hole[1] - hole[0], (hole, given)


class Watched(faults.Fault):
    """The answers of one file as they go, counted while each is being
    sent (`most`: the most at once). With `cap`, an answer beyond that many
    at once is `refuse` instead, as a host that limits what one client
    fetches at once answers (nginx's limit_conn counts a connection while
    an answer of it is being processed)."""

    def __init__(self, path: str, cap: Optional[int] = None, refuse: int = 503):
        self.path, self.cap, self.refuse = path, cap, refuse
        self._lock = threading.Lock()
        self.sending = 0
        self.most = 0
        self.refused = 0

    def applies(self, request) -> bool:
        return request.path == self.path

    def answer(self, exchange):
        with self._lock:
            if self.cap is not None and self.sending >= self.cap:
                self.refused += 1
                return text_response(self.refuse)
            self.sending += 1
            self.most = max(self.most, self.sending)
        response = exchange.normal()
        close = response.close
        ended = threading.Event()

        def closed():
            close()
            if not ended.is_set():
                ended.set()
                with self._lock:
                    self.sending -= 1

        response.close = closed
        return response


class _WatchedPart(FilePart):
    """A file's slice that calls `each` before every chunk it sends."""

    def __init__(self, part: FilePart, each: Callable[[], None]):
        super().__init__(part.file, part.offset, part.length)
        self.each = each

    def chunks(self, size: int):
        for chunk in super().chunks(size):
            self.each()
            yield chunk


class RefusingWhileSent(faults.Fault):
    """While the first answer of the file (the whole file, asked without a
    range) is being sent, the host's port refuses every new connection (a
    connect is reset) and the open ones go on; it begins once `ready()`
    holds (what the run asks for beside the package asked for), and the
    port takes connections again when that answer ends."""

    def __init__(self, service, path: str, ready: Callable[[], bool]):
        self.service, self.path, self.ready = service, path, ready
        self.refused_from: Optional[float] = None

    def applies(self, request) -> bool:
        return request.path == self.path and request.range is None \
            and self.refused_from is None

    def refuse(self) -> None:
        if self.refused_from is None and self.ready():
            self.service.refuse_connections()
            self.refused_from = time.monotonic()

    def answer(self, exchange):
        response = exchange.normal()
        if response.status != 200:
            return response
        response.parts = [_WatchedPart(response.parts[0], self.refuse)]
        close = response.close

        def closed():
            close()
            self.service.accept_connections()

        response.close = closed
        return response


class CutSplit(faults.Fault):
    """The first range of the file with an end (a part beside the first
    connection) cut after `after` body bytes, without a TLS close."""

    def __init__(self, path: str, after: int):
        self.path, self.after = path, after

    def applies(self, request) -> bool:
        return request.path == self.path and \
            re.fullmatch(r"bytes=\d+-\d+", request.range or "") is not None

    def answer(self, exchange):
        response = exchange.normal()
        response.abort_after = self.after
        return response


class _HeldPart(FilePart):
    """A file's slice that waits, before the chunk that reaches `at`, for
    `event` (at most `timeout` seconds)."""

    def __init__(self, part: FilePart, at: int, event: threading.Event, timeout: float):
        super().__init__(part.file, part.offset, part.length)
        self.at, self.event, self.timeout = at, event, timeout

    def chunks(self, size: int):
        sent = 0
        for chunk in super().chunks(size):
            if sent + len(chunk) >= self.at:
                self.event.wait(self.timeout)
            sent += len(chunk)
            yield chunk


class _FlaggingPart(FilePart):
    """A file's slice that sets `event` once `at` of its bytes have gone."""

    def __init__(self, part: FilePart, at: int, event: threading.Event):
        super().__init__(part.file, part.offset, part.length)
        self.at, self.event = at, event

    def chunks(self, size: int):
        sent = 0
        for chunk in super().chunks(size):
            yield chunk
            sent += len(chunk)
            if sent >= self.at:
                self.event.set()


class CutFirstWhileAnotherRuns(faults.Fault):
    """The first connection's answer (the whole file, asked without a range)
    cut after `after` body bytes, once an answer to a range beside it has
    sent `running` bytes: the cut comes while two parts are under way."""

    def __init__(self, path: str, after: int, running: int):
        self.path, self.after, self.running = path, after, running
        self.flows = threading.Event()
        self.cut = False
        self.cut_at: Optional[float] = None   # when the cut answer ended

    def applies(self, request) -> bool:
        return request.path == self.path

    def answer(self, exchange):
        response = exchange.normal()
        if exchange.request.range is None and not self.cut and response.status == 200:
            self.cut = True
            response.abort_after = self.after
            response.parts = [_HeldPart(response.parts[0], self.after, self.flows, 60)]
            close = response.close

            def closed():
                close()
                self.cut_at = time.monotonic()

            response.close = closed
        elif response.status == 206 and not self.flows.is_set():
            response.parts = [_FlaggingPart(response.parts[0], self.running, self.flows)]
        return response


# ---- Runs ---------------------------------------------------------------------------------------

@dataclasses.dataclass
class Outcome:
    run: rs.SetupRun
    peak: float           # MiB
    lines: List[str]
    retransmitted: float  # share of the host's TCP segments sent again
    on_the_line: int      # the bytes the host's IP sent, headers and all

    def download(self) -> Tuple[int, int, int]:
        """The package's download as the log gives it: bytes, milliseconds,
        connections."""
        found = [_DOWNLOAD.search(line) for line in self.lines]
        found = [match for match in found if match]
        assert len(found) == 1, "\n".join(self.lines)
        return int(found[0].group(2)), int(found[0].group(3)), int(found[0].group(4))

    def splits(self) -> List[Tuple[int, int, int]]:
        """Each part the download started beside the first: its number and its span."""
        return [tuple(int(g) for g in m.groups())
                for m in (_SPLIT.search(line) for line in self.lines) if m]

    def has(self, text: str) -> bool:
        return any(text in line for line in self.lines)

    def described(self) -> str:
        return (f"exit {self.run.code} after {self.run.seconds:.1f} s, peak {self.peak:.1f} MiB, "
                f"{self.retransmitted:.1%} of the host's segments sent again, "
                f"{mib(self.on_the_line)} put on the line by the host")


def ip_octets_out(wan) -> int:
    """The bytes the host's IP has sent (its namespace's /proc/net/netstat)."""
    text = wan.run(["cat", "/proc/net/netstat"], check=True).stdout
    rows = [line.split()[1:] for line in text.splitlines() if line.startswith("IpExt:")]
    return int(dict(zip(rows[0], rows[1]))["OutOctets"])


def run_setup(setup_exe, target: pathlib.Path, site: Site, download_folder: pathlib.Path,
              extra: Optional[Dict[str, str]] = None) -> Outcome:
    log = rs.SetupLog(download_folder)
    before, octets = site.wan.tcp_counters(), ip_octets_out(site.wan)
    run, peak = rs.run_setup_measured(
        setup_exe, "/S", "/qa", *rs.directory_args(target),
        env={**rs.QA_QUIET, **site.wan.qa_environment(site.service), **(extra or {})},
        timeout=RUN_TIMEOUT)
    after, octets = site.wan.tcp_counters(), ip_octets_out(site.wan) - octets
    sent = max(1, after["OutSegs"] - before["OutSegs"])
    return Outcome(run, peak, log.lines(), (after["RetransSegs"] - before["RetransSegs"]) / sent,
                   octets)


def hand_over(setup_exe, target: pathlib.Path, site: Site, version: str) -> None:
    """An installation of `version` made by the setup from its package,
    handed over as the launcher hands one (nothing crosses the line)."""
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, **support.handed_package_environment(site.signed_package(version),
                                                            version)}, timeout=RUN_TIMEOUT)
    assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))


def package_files_of(target: pathlib.Path) -> Dict[str, str]:
    """The installation's files but the setup's own, by their SHA-256."""
    return {p.relative_to(target).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(target.rglob("*")) if p.is_file()
            and p.relative_to(target).as_posix() not in SETUP_FILES}


def digests(files: Dict[str, bytes]) -> Dict[str, str]:
    return {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}


def assert_installed(target: pathlib.Path, setup_exe, *packages: bytes) -> None:
    """Byte for byte what full installs of the packages, one after another,
    leave; nothing of the run left in the installation."""
    expected: Dict[str, bytes] = {}
    for data in packages:
        expected.update(entries_of(data))
    assert package_files_of(target) == digests(expected)
    assert (target / "TarnwickSetup.exe").read_bytes() == setup_exe.read_bytes()
    assert not (target / rs.STAGING_NAME).exists()


def mib(count: int) -> str:
    return f"{count / MIB:.1f} MiB"


def sent_twice(answers: List[Answer]) -> int:
    return twice([a.sent for a in answers if a.status in (200, 206)])


def download_described(outcome: Outcome, answers: List[Answer], size: int) -> str:
    _, ms, connections = outcome.download()
    served = sum(a.body for a in answers)
    return (f"download {ms / 1000:.1f} s on {connections} connections; the host sent "
            f"{mib(served)} for the package's {mib(size)} ({mib(sent_twice(answers))} of it "
            f"twice: what an answer had on its way when the setup stopped reading it)")


# ---- Fixtures -----------------------------------------------------------------------------------

@pytest.fixture
def download_folder(user_folders):
    """The prefix's download folder without any file of these tests' versions."""
    folder = user_folders.download_folder
    folder.mkdir(parents=True, exist_ok=True)

    def clean():
        for path in folder.glob("TarnwickLauncher-61.*-windows-*"):
            path.unlink()

    clean()
    yield folder
    clean()


@pytest.fixture
def target(tmp_path) -> pathlib.Path:
    return tmp_path / "Games" / "Tarnwick Launcher"


def spans_file(download_folder: pathlib.Path, version: str) -> pathlib.Path:
    return download_folder / (tree_name(version) + ".part.spans")


def read_spans(path: pathlib.Path) -> Optional[Spans]:
    """The spans a spans file holds, None when it is not (or not yet) whole."""
    try:
        text = path.read_text()
    except OSError:
        return None
    lines = text.split("\n")
    if not text.endswith("\n") or not lines[0].startswith("tarnwick-part-spans 1 "):
        return None
    return [tuple(int(n) for n in line.split()) for line in lines[1:-1]]


class SpansWatch:
    """The spans file as it changes during a run, read every 10 ms: each
    new content with the moment it was seen."""

    def __init__(self, path: pathlib.Path):
        self.path = path
        self.seen: List[Tuple[float, Spans]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self) -> None:
        while not self._stop.is_set():
            spans = read_spans(self.path)
            if spans is not None and (not self.seen or self.seen[-1][1] != spans):
                self.seen.append((time.monotonic(), spans))
            time.sleep(0.01)

    def last_before(self, moment: float) -> Optional[Spans]:
        earlier = [spans for seen, spans in self.seen if seen < moment]
        return earlier[-1] if earlier else None

    def __enter__(self) -> "SpansWatch":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


# ---- A first install and an update, byte for byte -----------------------------------------------

@pytest.mark.lines(FAST_FAR, LOSSY)
def test_a_first_install_comes_on_more_connections_byte_for_byte(
        wan, build_dir, setup_exe, tmp_path, target, download_folder, reliability_report):
    site = Site(wan, tmp_path)
    package = first_install_package(build_dir, seed=1)
    site.publish(package, "61.1.0")
    with reliability_report.case(
            SECTION, f"a first install of {mib(len(package))} in 25 files through {wan.line}",
            "the download adds connections while its rate grows; the rest of the package is "
            "shared out in shares that shrink towards its end, each from an entry; only the "
            "first connection's answer stops short of what it asked for; byte for byte") as row:
        outcome = run_setup(setup_exe, target, site, download_folder)
        answers = site.answers("61.1.0")
        row.observed = outcome.described()
        assert outcome.run.code == 0, outcome.lines
        row.observed += "; " + download_described(outcome, answers, len(package))
        assert_installed(target, setup_exe, package)
        size, _, connections = outcome.download()
        assert size == len(package)
        # The line is more than one connection fills.
        assert connections >= 2, outcome.lines
        splits = outcome.splits()
        assert [number for number, _, _ in splits] == list(range(2, len(splits) + 2))
        assert {begin for _, begin, _ in splits} <= entry_offsets(package), splits
        # The first connection's part and the shares tile the package: every
        # byte asked for once.
        parts = sorted([(0, splits[0][1])] + [(begin, end) for _, begin, end in splits])
        assert [begin for begin, _ in parts] == [0] + [end for _, end in parts[:-1]], parts
        assert parts[-1][1] == size and all(begin < end for begin, end in parts), parts
        # The later shares are the smaller: the connections end together.
        shares = [end - begin for _, begin, end in splits]
        assert shares[-1] < max(shares), splits
        # One request for the whole package, then one range for each share,
        # the span the log gives it, each answered whole: only the first
        # answer is left unread past its part.
        assert (answers[0].first, answers[0].end, answers[0].status) == (0, None, 200), answers
        assert sorted((a.first, a.end, a.status, a.body) for a in answers[1:]) == \
            sorted((begin, end, 206, end - begin) for _, begin, end in splits), answers
        assert outcome.has("install while downloading: 25 files unpacked")


def update_releases(build_dir) -> Tuple[Dict[str, bytes], Dict[str, bytes]]:
    """Two releases: the newer adds 16 files of 320 KiB, each between two of
    16 unchanged files of 2.5 MiB (16 ranges of their own), and edits 8
    files of 512 KiB a little (a patch each)."""
    big = blobs([f"data/big-{n:02d}.bin" for n in range(16)], 5 * MIB // 2, seed=21)
    new = blobs([f"data/new-{n:02d}.bin" for n in range(16)], 320 * KIB, seed=22)
    old_edited = blobs([f"data/edited-{n}.bin" for n in range(8)], 512 * KIB, seed=23)
    old = {**big, **old_edited}
    newer: Dict[str, bytes] = {}
    for n in range(16):
        newer[f"data/big-{n:02d}.bin"] = big[f"data/big-{n:02d}.bin"]
        newer[f"data/new-{n:02d}.bin"] = new[f"data/new-{n:02d}.bin"]
    newer.update({name: edited(data, seed) for seed, (name, data) in
                  enumerate(old_edited.items())})
    return old, newer


@pytest.mark.lines(FAST_FAR, LOSSY)
def test_an_update_by_ranges_and_patches_comes_byte_for_byte(
        wan, build_dir, setup_exe, tmp_path, target, download_folder, reliability_report):
    site = Site(wan, tmp_path)
    old_files, new_files = update_releases(build_dir)
    old, new = stored_package(build_dir, old_files), stored_package(build_dir, new_files)
    site.publish(old, "61.2.0")
    site.publish(new, "61.3.0")
    hand_over(setup_exe, target, site, "61.2.0")
    index = site.index2("61.3.0")
    name = tree_name("61.3.0")
    watched = Watched("/packages/" + name)
    site.service.add_fault("/packages/", watched)
    site.service.clear_log()
    with reliability_report.case(
            SECTION, f"an update of {mib(len(new))} through {wan.line}: 16 new files of 320 KiB "
            "by range, 8 edited files of 512 KiB by patch",
            "the 16 ranges on more than one connection, each asked for once; the patches from "
            "the patch file; byte for byte") as row:
        outcome = run_setup(setup_exe, target, site, download_folder)
        row.observed = outcome.described()
        assert outcome.run.code == 0, outcome.lines
        assert_installed(target, setup_exe, old, new)
        ways = [m for m in (_WAYS.search(line) for line in outcome.lines) if m]
        assert len(ways) == 1, outcome.lines
        by_patch, patch_bytes, by_range, entry_bytes, whole = (int(g) for g in ways[0].groups())
        assert (by_patch, by_range, whole) == (8, 16, 0), ways[0].group(0)
        answers = site.answers("61.3.0")
        row.observed += (f"; {by_range} files by range ({entry_bytes} bytes) in "
                         f"{len(answers)} requests, at most {watched.most} at once; "
                         f"{by_patch} by patch ({patch_bytes} bytes)")
        # More than one connection at once, each range asked for once and
        # sent whole, none twice.
        assert watched.most >= 2, answers
        assert all(a.status == 206 and a.end is not None for a in answers), answers
        asked = [a.asked(len(new)) for a in answers]
        assert twice(asked) == 0, asked
        assert [a.body for a in answers] == [end - first for first, end in asked]
        assert site.service.served_bytes("/packages/" + name) == entry_bytes
        entries = {e.name.decode(): e for e in index.entries}
        for number in range(16):
            entry = entries[f"data/new-{number:02d}.bin"]
            assert sum(overlap((entry.offset, entry.end), span) for span in asked) == \
                entry.end - entry.offset, (entry, asked)
        for number in range(8):
            entry = entries[f"data/edited-{number}.bin"]
            assert not any(overlap((entry.offset, entry.end), span) for span in asked)
        (source,) = index.sources
        assert site.service.served_bytes("/packages/" + source.file) >= patch_bytes > 0


# ---- Hosts that give one connection -------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class OneConnection:
    name: str
    update: bool                                   # an update by ranges, else a first install
    fault: Callable[[Site, str], faults.Fault]     # by the site and the package's version
    logged: str
    # The host's answer on a connection beyond the first: its status (200:
    # the whole file for a range), None where its port refuses the connection.
    second: Optional[int] = None

    def __str__(self) -> str:
        return self.name


def package_path(version: str) -> str:
    return "/packages/" + tree_name(version)


def refusing_once_indexed(site: Site, version: str) -> faults.Fault:
    index = "/packages/" + pkgindex2.index_name(tree_name(version))
    return RefusingWhileSent(site.service, package_path(version), lambda: any(
        served.request.path == index for served in site.service.served))


class RefusingFrom(faults.Fault):
    """From the answer of the file on, the host's port refuses new
    connections (the kept-alive ones idle then closed): what the run asks
    for next has that answer's connection alone."""

    def __init__(self, service, path: str):
        self.service, self.path = service, path

    def applies(self, request) -> bool:
        return request.path == self.path

    def answer(self, exchange):
        self.service.refuse_connections()
        return exchange.normal()


def refusing_from_the_index(site: Site, version: str) -> faults.Fault:
    return RefusingFrom(site.service, "/packages/" + pkgindex2.index_name(tree_name(version)))


ONE_CONNECTION = [
    OneConnection("a first install from a host that answers 503 to a second connection", False,
                  lambda site, version: Watched(package_path(version), cap=1, refuse=503),
                  "answered with status 503: the download keeps to the connections it has",
                  second=503),
    OneConnection("a first install from a host that refuses a second connection", False,
                  refusing_once_indexed, "failed: code 3, "),
    OneConnection("an update by ranges from a host that answers 429 to a second connection",
                  True, lambda site, version: Watched(package_path(version), cap=1, refuse=429),
                  "ranges: the host takes no more connections; ", second=429),
    OneConnection("an update by ranges from a host that refuses a second connection", True,
                  refusing_from_the_index, "ranges: the host takes no more connections; "),
    OneConnection("a first install from a host that ignores ranges", False,
                  lambda site, version: faults.ignore_range(),
                  "answered with status 200: the download keeps to the connections it has",
                  second=200),
]


@pytest.mark.lines(FAST_FAR)
@pytest.mark.parametrize("case", ONE_CONNECTION, ids=str)
def test_a_host_that_refuses_more_connections_or_ignores_ranges_gets_one(
        case, wan, build_dir, setup_exe, tmp_path, target, download_folder, reliability_report):
    site = Site(wan, tmp_path, port=REFUSING_PORT)
    if case.update:
        old_files, new_files = update_releases(build_dir)
        old = stored_package(build_dir, old_files)
        new = stored_package(build_dir, {name: data for name, data in new_files.items()
                                         if "edited" not in name})
        site.publish(old, "61.4.0")
        site.publish(new, "61.5.0")
        hand_over(setup_exe, target, site, "61.4.0")
        version, installs = "61.5.0", (old, new)
    else:
        new = first_install_package(build_dir, seed=2)
        site.publish(new, "61.6.0")
        version, installs = "61.6.0", (new,)
    site.service.add_fault("/packages/", case.fault(site, version))
    # Where the port refuses, the package's answers as they go.
    watched = Watched(package_path(version))
    site.service.add_fault("/packages/", watched)
    site.service.clear_log()
    with reliability_report.case(SECTION, f"{case.name}, through {wan.line}",
                                 "logged; the rest on the connection the host takes (a first "
                                 "install's first request brings the whole package, an "
                                 "update's ranges each come whole once); byte for byte") as row:
        outcome = run_setup(setup_exe, target, site, download_folder)
        answers = site.answers(version)
        row.observed = outcome.described()
        assert outcome.run.code == 0, outcome.lines
        assert_installed(target, setup_exe, *installs)
        given = [a for a in answers if a.status in (200, 206)]
        refused = [a for a in answers if a not in given]
        row.observed += f"; {len(refused)} of {len(answers)} requests of the package refused"
        if case.update:
            assert outcome.has(case.logged), outcome.lines
            # Every range whole once, a refused one again on the connection taken.
            asked = [a.asked(len(new)) for a in given]
            assert [a.status for a in refused] == [case.second] * len(refused), answers
            assert refused or case.second is None, answers
            # A port that refuses leaves the ranges one connection.
            assert case.second is not None or watched.most == 1, answers
            assert {a.asked(len(new)) for a in refused} <= set(asked)
            assert twice(asked) == 0 and [a.body for a in given] == \
                [end - first for first, end in asked], answers
        else:
            row.observed += "; " + download_described(outcome, answers, len(new))
            # One refusal is enough: no connection is asked for after it, and
            # the first one brings the whole package.
            (split,) = outcome.splits()
            assert outcome.has(f"download: another connection from {split[1]} {case.logged}"), \
                outcome.lines
            if case.second is None:
                row.observed += "; the second connection refused at its connect"
            expected = [(0, None)] + ([] if case.second is None else [(split[1], split[2])])
            assert [(a.first, a.end) for a in answers] == expected, answers
            assert answers[0].status == 200 and answers[0].body == len(new), answers
            assert [a.status for a in answers[1:]] == \
                ([] if case.second is None else [case.second]), answers


# ---- A part cut in the middle -------------------------------------------------------------------

@pytest.mark.lines(LOSSY)
def test_a_part_cut_in_the_middle_resumes_on_its_own(
        wan, build_dir, setup_exe, tmp_path, target, download_folder, reliability_report):
    site = Site(wan, tmp_path)
    package = first_install_package(build_dir, seed=3)
    size = len(package)
    site.publish(package, "61.7.0")
    cut = 2 * MIB
    site.service.add_fault("/packages/", CutSplit("/packages/" + tree_name("61.7.0"), cut),
                           times=1)
    # The package's other answers, counted while each is being sent.
    watched = Watched("/packages/" + tree_name("61.7.0"))
    site.service.add_fault("/packages/", watched)
    site.service.clear_log()
    with reliability_report.case(
            SECTION, f"a first install through {wan.line} held to two connections, the second "
            f"one's answer cut after {mib(cut)}",
            "its share resumed from the byte where it was cut, once the connection beside it "
            "has brought its own; no other byte asked for again; byte for byte") as row:
        outcome = run_setup(setup_exe, target, site, download_folder,
                            {"TARNWICK_QA_CONNECTIONS": "2"})
        answers = site.answers("61.7.0")
        row.observed = outcome.described()
        assert outcome.run.code == 0, outcome.lines
        row.observed += "; " + download_described(outcome, answers, size)
        assert_installed(target, setup_exe, package)
        assert outcome.has("download: a connection beside the first failed; the download "
                           "keeps to the connections it has"), outcome.lines
        splits = outcome.splits()
        _, at, share_end = splits[0]
        whole = answers[0]
        assert (whole.first, whole.end, whole.status) == (0, None, 200)
        (cut_answer,) = [a for a in answers if a.first == at]
        assert (cut_answer.end, cut_answer.body) == (share_end, cut), answers
        # From the byte it was cut at to the end of its share (or of the
        # bytes not yet shared out that follow it), and nothing more.
        (resumed_part,) = [part for part in splits if part[1] == at + cut]
        assert resumed_part[2] >= share_end, splits
        (resumed,) = [a for a in answers if a.first == at + cut]
        assert (resumed.asked(size), resumed.status, resumed.body) == \
            ((at + cut, resumed_part[2]), 206, resumed_part[2] - at - cut), answers
        assert resumed.arrived > cut_answer.arrived
        # Every other byte asked for once: the parts, the cut share as far
        # as it came, tile the package.
        parts = sorted([(0, at), (at, at + cut)] +
                       [(begin, end) for _, begin, end in splits if begin != at])
        assert [begin for begin, _ in parts] == [0] + [end for _, end in parts[:-1]], parts
        assert parts[-1][1] == size, parts
        # After the failure one connection at a time: the resumed part
        # waited for the one that ran beside it.
        assert watched.most == 1, answers


@pytest.mark.lines(FAST_FAR)
def test_every_part_resumes_on_its_own_after_the_first_connection_is_cut(
        wan, build_dir, setup_exe, tmp_path, target, download_folder, reliability_report):
    site = Site(wan, tmp_path)
    package = first_install_package(build_dir, seed=4)
    size = len(package)
    site.publish(package, "61.8.0")
    cut = 8 * MIB
    fault = CutFirstWhileAnotherRuns("/packages/" + tree_name("61.8.0"), cut, running=2 * MIB)
    site.service.add_fault("/packages/", fault)
    site.service.clear_log()
    with reliability_report.case(
            SECTION, f"a first install through {wan.line}, the first connection cut after "
            f"{mib(cut)} while another one runs",
            "the next attempt asks only for what no part holds, each part from where it "
            "stopped; byte for byte") as row, \
            SpansWatch(spans_file(download_folder, "61.8.0")) as watch:
        outcome = run_setup(setup_exe, target, site, download_folder)
        answers = site.answers("61.8.0")
        row.observed = outcome.described()
        assert outcome.run.code == 0, outcome.lines
        assert_installed(target, setup_exe, package)
        assert fault.cut_at is not None
        # The next attempt begins after a pause of 2 s.
        later = [a for a in answers if a.arrived > fault.cut_at + 1]
        assert later, answers
        held = watch.last_before(later[0].arrived)
        resuming = [m for m in (_RESUMING.search(line) for line in outcome.lines) if m]
        assert len(resuming) == 1, outcome.lines
        start, _, held_bytes, count = (int(g) for g in resuming[0].groups())
        row.observed += (f"; the next attempt resumed {mib(held_bytes)} held in {count} spans "
                         f"with {len(later)} requests")
        # What the attempt read is what the parts had brought when it ended:
        # the first one up to its cut, and what the others had.
        assert held and held[0] == (0, cut) and len(held) >= 2, held
        assert (start, held_bytes, count) == (cut, sum(e - b for b, e in held), len(held))
        assert_asks_only_for_holes(later, held, size)
        starts = {a.first for a in later}
        assert all(begin in starts for begin, _ in holes(held, size)), (held, later)


# ---- A proxy on the path ------------------------------------------------------------------------

@pytest.mark.lines(FAST_FAR)
def test_through_a_proxy_every_connection_is_its_own_tunnel(
        wan, build_dir, setup_exe, tmp_path, target, download_folder, reliability_report):
    site = Site(wan, tmp_path)
    package = first_install_package(build_dir, seed=5)
    site.publish(package, "61.9.0")
    site.service.clear_log()
    with tinyproxy(tmp_path / "proxy") as proxy, \
            user_proxy_settings(connection_settings(DIRECT | FIXED, proxy.address)), \
            reliability_report.case(
                SECTION, f"a first install through tinyproxy and {wan.line}",
                "every request through the proxy, every connection a tunnel of its own (as "
                "many CONNECTs in its log as connections the host took); more than one "
                "connection; byte for byte") as row:
        opened = wan.tcp_counters()["PassiveOpens"]
        outcome = run_setup(setup_exe, target, site, download_folder)
        connected = wan.tcp_counters()["PassiveOpens"] - opened
        tunnels = proxy.tunnels()
        answers = site.answers("61.9.0")
        row.observed = outcome.described() + f"; {len(tunnels)} tunnels"
        assert outcome.run.code == 0, outcome.lines
        row.observed += "; " + download_described(outcome, answers, len(package))
        assert_installed(target, setup_exe, package)
        gets = [line for line in outcome.lines if "] GET " in line]
        assert gets and all(f" via proxy {proxy.address}: status " in line for line in gets), gets
        _, _, connections = outcome.download()
        assert connections >= 2, outcome.lines
        assert set(tunnels) == {f"{wan.name}:{site.service.port}"}, tunnels
        # Every connection the host took came from the proxy, one tunnel each.
        assert connected == len(tunnels) >= connections, (connected, tunnels)


# ---- A kill during a parallel download ----------------------------------------------------------

@pytest.mark.lines(FAST_FAR)
def test_after_a_kill_during_a_parallel_download_every_part_resumes_from_its_spans(
        wan, build_dir, setup_exe, tools, tmp_path, target, download_folder,
        reliability_report):
    site = Site(wan, tmp_path)
    package = first_install_package(build_dir, seed=6)
    size = len(package)
    site.publish(package, "61.10.0")
    spans = spans_file(download_folder, "61.10.0")
    part = download_folder / (tree_name("61.10.0") + ".part")
    with reliability_report.case(
            SECTION, f"a first install through {wan.line} killed while two parts download, "
            "then run again",
            "the spans file of the killed run holds every part; the next run asks only for its "
            "holes, each from where its part stopped; byte for byte") as row:
        known = {p.pid for p in rs.setup_processes(tools)}
        host = rs.start_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                              env={**rs.QA_QUIET, **wan.qa_environment(site.service)})
        landed = rs.kill_setup_when(tools, host, known,
                                    lambda: len(read_spans(spans) or []) >= 2)
        assert landed, "the setup ended before the kill"
        held = read_spans(spans)
        first_answers = site.answers("61.10.0")
        row.observed = (f"killed with {mib(sum(e - b for b, e in held))} in {len(held)} spans "
                        f"(the part {mib(part.stat().st_size)} long)")
        assert len(held) >= 2 and part.exists(), held
        site.service.clear_log()
        outcome = run_setup(setup_exe, target, site, download_folder)
        answers = site.answers("61.10.0")
        row.observed += "; next run " + outcome.described()
        assert outcome.run.code == 0, outcome.lines
        row.observed += f", {len(answers)} requests of the package"
        assert_installed(target, setup_exe, package)
        resuming = [m for m in (_RESUMING.search(line) for line in outcome.lines) if m]
        assert len(resuming) == 1, outcome.lines
        start, _, held_bytes, count = (int(g) for g in resuming[0].groups())
        assert (start, held_bytes, count) == (held[0][1] if held[0][0] == 0 else 0,
                                              sum(e - b for b, e in held), len(held))
        assert_asks_only_for_holes(answers, held, size)
        # The killed run had asked for every held byte, once.
        assert all(sum(overlap(span, a.sent) for a in first_answers) >= span[1] - span[0]
                   for span in held), (held, first_answers)
        assert not spans.exists() and not part.exists()
