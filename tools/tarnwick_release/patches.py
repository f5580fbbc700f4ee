"""Patches from older releases: for every file of a new package whose bytes
differ from the file at the same path in an older release of the same
architecture, one zstd frame made with the older file as a raw prefix,
kept when it is smaller than the entry's compressed bytes. All patches
from one older release lie in one file beside the package,
`<package>.from-<version>.patches`, one frame after another in entry order
and nothing else, so that a setup fetches each with a single range.

Which file is "the same path": the path the setup installs it at, letters
A to Z in either case being one (as the setup's policy compares targets).
An older file of no bytes gets no patch (a reference of no bytes cannot be
mapped on Windows), nor does a file above 1 GiB (the window a 32-bit
decoder takes). Where two older releases hold the same bytes for a path,
only the newer one's patch is listed: the setup picks a patch by the
installed file's digest, and the second line would only cost bytes.

Every update fetches the v2 index whole, so its patch lines are paid for
by every player: older releases are listed, newest first, only while the
compressed index stays within its budget (48 bytes an entry and 256); the
newest is always listed.
"""

from __future__ import annotations

import concurrent.futures
import os
import pathlib
import re
from dataclasses import dataclass, replace
from typing import BinaryIO, Callable, Dict, List, Optional, Sequence, Tuple

from . import index2, policy, zipreader, zstd

MAX_TARGET_SIZE = 1 << zstd.MAX_PATCH_WINDOW_LOG
# What the compressed v2 index may take with its patch lines: an update
# fetches it whole, and with many changed files each older release's lines
# (some 21 bytes a patch) would soon cost more than the patches save.
INDEX_BYTES_PER_ENTRY = 48
INDEX_BYTES_BASE = 256
# zstd processes at a time: each takes level 19's match tables and the two
# files (about 190 MiB for a pair of 9 MB files).
WORKERS = max(1, min(4, os.cpu_count() or 1))

_PACKAGE_NAME = re.compile(r"TarnwickLauncher-([0-9]+\.[0-9]+\.[0-9]+)-windows-(amd64|arm64)\.zip")


class PatchProblem(Exception):
    pass


def older_releases(names: Sequence[str], arch: str, version: str,
                   count: int) -> List[Tuple[str, str]]:
    """Of the package names in a tree, the `count` releases of `arch` other
    than `version` that come last in version order, the newest first, as
    (version, name)."""
    found = []
    for name in names:
        match = _PACKAGE_NAME.fullmatch(name)
        if match and match.group(2) == arch and match.group(1) != version:
            found.append((tuple(int(n) for n in match.group(1).split(".")), match.group(1), name))
    found.sort(reverse=True)
    return [(v, name) for _, v, name in found[:count]] if count > 0 else []


def _files_of(archive: zipreader.Archive) -> Dict[str, policy.PackageEntry]:
    """The package's files by their install path (folded as the policy
    folds targets); PatchProblem when the setup would not take it."""
    try:
        entries = policy.validate(archive, policy.Outcome())
    except policy.Refusal as refusal:
        raise PatchProblem(f"refused by the entry policy: {refusal.detail}") from None
    return {policy.lower_ascii(e.path): e for e in entries}


def _unpack(archive: zipreader.Archive, record: zipreader.CentralEntry,
            out: Optional[BinaryIO]) -> str:
    """The entry's 16-byte digest, its content written to `out` if given."""
    digest = index2.ShortDigest()

    def sink(data: bytes) -> None:
        digest(data)
        if out is not None:
            out.write(data)

    unpacked = archive.extract(record, sink)
    if not unpacked.ok or digest.size != record.uncompressed_size:
        raise PatchProblem(f"entry {record.index + 1} cannot be unpacked")
    return digest.hexdigest()


@dataclass
class _Job:
    entry: int               # from 1
    source_size: int
    source_digest: str
    reference: pathlib.Path
    target: pathlib.Path
    out: pathlib.Path
    future: Optional[concurrent.futures.Future] = None


@dataclass(frozen=True)
class Made:
    """Patches from one older release, in its patch file in the work folder."""
    version: str
    file: str
    path: pathlib.Path
    size: int
    patches: List[index2.Patch]
    changed: int             # files of the package that differ from that release's
    shared: int              # of those, files with the bytes a newer release's patch takes
    compressed: int          # the compressed bytes of the entries that got a patch


class Maker:
    """Makes the patches of one new package; its files go into `work`."""

    def __init__(self, package: pathlib.Path, index: index2.Index2, package_name: str,
                 work: pathlib.Path):
        self.package = package
        self.index = index
        self.package_name = package_name
        self.work = work
        self.targets: Dict[int, pathlib.Path] = {}
        # (entry, source size, source digest) that a newer release patches
        self.covered = set()

    def _target(self, archive: zipreader.Archive, entry: policy.PackageEntry) -> pathlib.Path:
        path = self.targets.get(entry.index)
        if path is None:
            path = self.work / f"target-{entry.index + 1}"
            with open(path, "wb") as out:
                _unpack(archive, entry.central, out)
            self.targets[entry.index] = path
        return path

    def _jobs(self, new: zipreader.Archive, new_files: Dict[str, policy.PackageEntry],
              old: zipreader.Archive, number: int) -> Tuple[List[_Job], int, int]:
        old_files = _files_of(old)
        jobs = []
        changed = shared = 0
        for key, entry in new_files.items():
            before = old_files.get(key)
            line = self.index.entries[entry.index]
            if before is None:
                continue
            record = before.central
            if record.uncompressed_size == line.size and record.crc == line.crc:
                if _unpack(old, record, None) == line.digest:
                    continue
            changed += 1
            if record.uncompressed_size == 0 or line.size > MAX_TARGET_SIZE:
                continue
            reference = self.work / f"source-{number}-{entry.index + 1}"
            with open(reference, "wb") as out:
                source_digest = _unpack(old, record, out)
            covered = (entry.index, record.uncompressed_size, source_digest)
            if covered in self.covered:
                reference.unlink()
                shared += 1
                continue
            self.covered.add(covered)
            jobs.append(_Job(entry.index + 1, record.uncompressed_size, source_digest, reference,
                             self._target(new, entry),
                             self.work / f"patch-{number}-{entry.index + 1}"))
        return jobs, changed, shared

    def submit(self, old_file: BinaryIO, number: int,
               pool: concurrent.futures.Executor) -> Tuple[List[_Job], int, int]:
        """The patch jobs from one older release (its package file open),
        handed to the pool; with the count of files that differ, and of
        those whose older bytes a newer release's patch starts from."""
        with open(self.package, "rb") as new_file:
            new = zipreader.Archive(new_file)
            new_files = _files_of(new)
            try:
                old = zipreader.Archive(old_file)
            except zipreader.ReadFailure:
                raise PatchProblem("not a ZIP archive the setup reads") from None
            jobs, changed, shared = self._jobs(new, new_files, old, number)
        for job in jobs:
            job.future = pool.submit(zstd.make_patch, str(job.reference), str(job.target),
                                     str(job.out), job.source_size,
                                     self.index.entries[job.entry - 1].size)
        return jobs, changed, shared

    def collect(self, version: str, number: int, jobs: List[_Job], changed: int,
                shared: int) -> Optional[Made]:
        """The patches of one older release's jobs that are worth keeping,
        one after another in their file; None when none is."""
        name = index2.patches_name(self.package_name, version)
        path = self.work / name
        patches = []
        compressed = 0
        offset = 0
        try:
            with open(path, "wb") as out:
                for job in jobs:
                    length = job.future.result()
                    job.reference.unlink()
                    entry = self.index.entries[job.entry - 1]
                    if length < entry.compressed:
                        data = job.out.read_bytes()
                        out.write(data)
                        patches.append(index2.Patch(job.entry, number, job.source_size,
                                                    job.source_digest, offset, length,
                                                    index2.short_digest(data)))
                        offset += length
                        compressed += entry.compressed
                    job.out.unlink()
        except zstd.ZstdProblem as problem:
            raise PatchProblem(f"zstd: {problem}") from None
        if not patches:
            path.unlink()
            return None
        return Made(version, name, path, offset, patches, changed, shared, compressed)


def make(package: pathlib.Path, index: index2.Index2, package_name: str,
         sources: Sequence[Tuple[str, Callable[[], BinaryIO]]], work: pathlib.Path,
         note: Callable[[str], None]) -> Tuple[index2.Index2, List[Made]]:
    """The index with the sources and patches from each older release
    (version, a function that opens its package), newest first; a release
    whose package the setup would not take is left out, with a note. The
    jobs of every release are handed out first, so that the processes
    stay busy from one release to the next."""
    maker = Maker(package, index, package_name, work)
    made: List[Made] = []
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        pending = []
        try:
            for version, opener in sources:
                number = len(pending) + 1
                try:
                    with opener() as old_file:
                        jobs, changed, shared = maker.submit(old_file, number, pool)
                except PatchProblem as problem:
                    note(f"no patches from {version}: {problem}")
                    continue
                pending.append((version, number, jobs, changed, shared))
            for version, number, jobs, changed, shared in pending:
                result = maker.collect(version, number, jobs, changed, shared)
                if result is None:
                    note(f"no patches from {version}: no file of it gives a patch smaller "
                         "than its entry")
                    continue
                made.append(result)
        finally:
            for _, _, jobs, _, _ in pending:
                for job in jobs:
                    job.future.cancel()
    # The sources keep their order but are numbered anew without the ones
    # that gave nothing.
    renumbered = {m.patches[0].source: number for number, m in enumerate(made, 1)}
    made = [replace(m, patches=[replace(p, source=renumbered[p.source]) for p in m.patches])
            for m in made]
    made = _within_budget(index, made, note)
    return _listing(index, made), made


def index_budget(entries: int) -> int:
    """The most bytes the compressed v2 index of a package of `entries`
    entries takes with its patch lines (unless the newest release's alone
    take more)."""
    return INDEX_BYTES_PER_ENTRY * entries + INDEX_BYTES_BASE


def _listing(index: index2.Index2, made: Sequence[Made]) -> index2.Index2:
    sources_lines = [index2.Source(m.version, m.file, m.size) for m in made]
    patch_lines = [p for m in made for p in m.patches]
    return index2.with_patches(index, sources_lines, patch_lines)


def _within_budget(index: index2.Index2, made: List[Made],
                   note: Callable[[str], None]) -> List[Made]:
    """The releases to list, newest first: the newest always, each older
    one only while the compressed index with it stays within the budget
    (the first that does not ends the list)."""
    budget = index_budget(len(index.entries))
    for count in range(2, len(made) + 1):
        size = len(index2.compress(_listing(index, made[:count])))
        if size > budget:
            left = ", ".join(m.version for m in made[count - 1:])
            note(f"patches from {left} left out: with them the v2 index would take {size} "
                 f"bytes, more than its budget of {budget} ({INDEX_BYTES_PER_ENTRY} bytes an "
                 f"entry and {INDEX_BYTES_BASE})")
            return made[:count - 1]
    return made


# ---- Checking published patches ----------------------------------------------------------

class Mismatch(Exception):
    """A published patch that is not what its line says: `detail` is the
    reason, `where` names the patch or file."""

    def __init__(self, detail: str, where: str):
        super().__init__(f"{detail}: {where}")
        self.detail = detail
        self.where = where


def check(index: index2.Index2, folder: pathlib.Path,
          open_source: Callable[[str], Optional[BinaryIO]], work: pathlib.Path) -> None:
    """Every patch of the index against its patch file in `folder` and the
    source release's package (`open_source(version)`, None when missing):
    its bytes, its frame, its source file, and the result of applying it.
    Mismatch at the first that fails."""
    paths = {}
    for number, entry in enumerate(index.entries, 1):
        try:
            paths[number] = policy.lower_ascii(policy.safe_rel_path(entry.name))
        except policy.Refusal:
            paths[number] = None
    for number, source in enumerate(index.sources, 1):
        _check_source(index, number, source, folder, open_source, paths, work)


def _check_source(index, number, source, folder, open_source, paths, work) -> None:
    try:
        data = (folder / source.file).read_bytes()
    except OSError:
        raise Mismatch("patch file missing", source.file) from None
    if len(data) != source.size:
        raise Mismatch("patch file size differs from its source line",
                       f"{source.file} has {len(data)} bytes, the line says {source.size}")
    mine = [p for p in index.patches if p.source == number]
    position = 0
    last_entry = 0
    for p in mine:
        if p.offset != position or p.entry <= last_entry:
            raise Mismatch("patches not one after another in entry order", source.file)
        position, last_entry = p.offset + p.length, p.entry
    if position != len(data):
        raise Mismatch("patch file holds bytes that no patch line names", source.file)
    old_file = open_source(source.version)
    if old_file is None:
        raise Mismatch("patch source missing", f"the package of {source.version}")
    with old_file:
        try:
            old = zipreader.Archive(old_file)
            old_files = _files_of(old)
        except (zipreader.ReadFailure, PatchProblem) as problem:
            raise Mismatch("patch source unreadable", f"{source.version}: {problem}") from None
        for p in mine:
            problem = _check_patch(index, p, data[p.offset:p.offset + p.length], old,
                                   old_files.get(paths[p.entry] or ""), work)
            if problem:
                raise Mismatch(problem, f"entry {p.entry} "
                               f"({quote(index.entries[p.entry - 1].name)}) from "
                               f"{source.version}, bytes {p.offset} to "
                               f"{p.offset + p.length - 1} of {source.file}")


def quote(name: bytes) -> str:
    return repr(name.decode("utf-8", "backslashreplace"))


def _check_patch(index, p: index2.Patch, data: bytes, old: zipreader.Archive,
                 before: Optional[policy.PackageEntry], work: pathlib.Path) -> str:
    entry = index.entries[p.entry - 1]
    if index2.short_digest(data) != p.digest:
        return "patch digest mismatch"
    try:
        header = zstd.frame(data)
    except zstd.ZstdProblem:
        return "patch is not a zstd frame"
    if (header.length != len(data) or header.content_size != entry.size
            or header.window > MAX_TARGET_SIZE or header.dictionary_id):
        return "patch is not one frame of the entry's size within a 1 GiB window"
    if before is None:
        return "patch source has no file at the entry's path"
    reference = work / "reference"
    try:
        with open(reference, "wb") as out:
            digest = _unpack(old, before.central, out)
        if (before.size, digest) != (p.source_size, p.source_digest):
            return "patch source file is not the one its line names"
        applied = zstd.apply_patch(str(reference), data, entry.size)
    except PatchProblem:
        return "patch source unreadable"
    finally:
        reference.unlink(missing_ok=True)
    if not applied.ok:
        return "patch does not apply"
    if applied.size != entry.size or applied.sha256[:2 * index2.DIGEST_BYTES] != entry.digest:
        return "patch result differs from its entry"
    return ""
