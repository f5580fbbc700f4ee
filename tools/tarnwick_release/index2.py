"""The package index, version 2: everything the setup's entry policy and
unpacker need of the central directory, so that an update fetches no
central directory, and the patches that give an entry's content from the
file at the same path in an older release.

The file is one zstd frame (its content size stated, level 19, a window of
at most 8 MiB), at most 64 MiB, of at most 128 MiB of LF-terminated ASCII
lines, exactly in this order:

    tarnwick-package-index/v2
    package SIZE SHA256
    directory OFFSET LENGTH SHA256
    entries COUNT
    OFFSET LOCALEXTRA COMPRESSED METHOD FLAGS EXTERNAL CRC32 SIZE DIGEST NAME   (COUNT lines)
    sources COUNT
    VERSION FILE SIZE                                                       (COUNT lines)
    patches COUNT
    ENTRY SOURCE SOURCESIZE SOURCEDIGEST OFFSET LENGTH PATCHDIGEST          (COUNT lines)
    end

- package, directory: as in the v1 index (the directory with everything
  after it to the end of the file; OFFSET + LENGTH is the package's size);
- one entry line per central directory record, in its order, directories
  included, every field what the central record says: the local header's
  offset, or "+" for right after the previous entry's bytes (previous
  OFFSET + 30 + name length + LOCALEXTRA + COMPRESSED); the local header's
  extra field length; the compressed size, method and general purpose
  flags (decimal); the external attributes and the CRC-32 (8 lower-case
  hex digits); the size; the first 16 bytes of the content's SHA-256 (32
  hex digits); the name escaped as in v1;
- a source line per older release that patches come from: its version,
  the patch file's plain name (beside the package), the patch file's size;
  numbered from 1;
- a patch line per patch, ordered by source, then offset: the entry's
  number (from 1), the source's number, the size and 16-byte digest of the
  file it applies to, where it lies in the source's patch file, and the
  16-byte digest of its bytes. It is one zstd frame made with that file as
  a raw prefix, smaller than the entry's compressed bytes.

A package with bytes before its archive (offsets that do not count them)
gets no v2 index. The index is signed like the package, with the kind
"index2", and published as an artifact of its own.
"""

from __future__ import annotations

import hashlib
import pathlib
import re
from dataclasses import dataclass, field, replace
from typing import Iterator, List, Optional, Sequence, Tuple

from . import files, release, zipreader, zstd
from .index import IndexProblem, header_lines, quote_name, unquote_name

HEADER = "tarnwick-package-index/v2"
SUFFIX = ".index2"
KIND = "index2"
PATCHES_SUFFIX = ".patches"
MAX_FILE_SIZE = 64 << 20
MAX_TEXT_SIZE = 128 << 20
MAX_WINDOW = 8 << 20
DIGEST_BYTES = 16
LOCAL_HEADER_SIZE = 30
# A source's patch file is named after the package, beside it: nothing that
# a URL would have to escape, never a dot-file.
_FILE_NAME = re.compile(r"[A-Za-z0-9_~+-][A-Za-z0-9._~+-]*")


class NoIndex2(IndexProblem):
    """The package cannot have a v2 index (bytes before its archive)."""


@dataclass(frozen=True)
class Entry:
    offset: int
    local_extra: int
    compressed: int
    method: int
    flags: int
    external: int
    crc: int
    size: int
    digest: str          # 32 hex digits
    name: bytes

    @property
    def end(self) -> int:
        """Where the entry's bytes (local header through data) end."""
        return self.offset + LOCAL_HEADER_SIZE + len(self.name) + self.local_extra + \
            self.compressed


@dataclass(frozen=True)
class Source:
    version: str
    file: str
    size: int


@dataclass(frozen=True)
class Patch:
    entry: int           # from 1, in the entry lines' order
    source: int          # from 1
    source_size: int
    source_digest: str
    offset: int
    length: int
    digest: str


@dataclass(frozen=True)
class Index2:
    package_size: int
    package_sha256: str
    directory_offset: int
    directory_length: int
    directory_sha256: str
    entries: List[Entry]
    sources: List[Source] = field(default_factory=list)
    patches: List[Patch] = field(default_factory=list)


def index_name(package_name: str) -> str:
    return package_name + SUFFIX


def patches_name(package_name: str, source_version: str) -> str:
    return f"{package_name}.from-{source_version}{PATCHES_SUFFIX}"


def short_digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:2 * DIGEST_BYTES]


class ShortDigest:
    """A running SHA-256 that gives the index's 16-byte form."""

    def __init__(self):
        self.hash = hashlib.sha256()
        self.size = 0

    def __call__(self, data: bytes) -> None:
        self.hash.update(data)
        self.size += len(data)

    def hexdigest(self) -> str:
        return self.hash.hexdigest()[:2 * DIGEST_BYTES]


# ---- Building it from a package ----------------------------------------------------------

def _entry(archive: zipreader.Archive, record: zipreader.CentralEntry) -> Entry:
    name = archive.name_of(record)
    digest = ShortDigest()
    # As in v1: an empty directory entry is never unpacked, whatever its
    # method says; its digest is that of no bytes.
    if not (zipreader.is_directory(name, record) and record.uncompressed_size == 0):
        unpacked = archive.extract(record, digest)
        if not unpacked.ok or digest.size != record.uncompressed_size:
            raise IndexProblem(f"entry {record.index + 1} cannot be unpacked")
    try:
        data_start = archive.data_start(record)
    except zipreader.LocalHeaderDiffers:
        raise IndexProblem(f"entry {record.index + 1}: its local header differs from the "
                           "central directory") from None
    local_extra = data_start - record.local_offset - LOCAL_HEADER_SIZE - record.name_length
    return Entry(record.local_offset, local_extra, record.compressed_size, record.method,
                 record.flags, record.external_attributes, record.crc, digest.size,
                 digest.hexdigest(), name)


def build(package) -> Index2:
    """The v2 index of a package that the policy has passed, without
    sources and patches; NoIndex2 for a package with bytes before its
    archive."""
    path = pathlib.Path(package)
    sha256, _ = files.file_digest(path)
    with zipreader.open_archive(path) as archive:
        if archive.empty:
            raise IndexProblem("the package has no entries")
        if archive.byte_before:
            raise NoIndex2(f"{archive.byte_before} bytes before the archive: its offsets do "
                           "not count them")
        entries = [_entry(archive, record) for record in archive.entries()]
        directory = archive.directory_offset
        size = archive.source.size
        tail = archive.source.read(directory, size - directory)
    return Index2(size, sha256, directory, size - directory, hashlib.sha256(tail).hexdigest(),
                  entries)


# ---- The text ----------------------------------------------------------------------------

def lines(index: Index2) -> Iterator[str]:
    yield HEADER
    yield from header_lines(index)
    end = None
    for e in index.entries:
        offset = "+" if e.offset == end else str(e.offset)
        end = e.end
        yield (f"{offset} {e.local_extra} {e.compressed} {e.method} {e.flags} "
               f"{e.external:08x} {e.crc:08x} {e.size} {e.digest} {quote_name(e.name)}")
    yield f"sources {len(index.sources)}"
    for s in index.sources:
        yield f"{s.version} {s.file} {s.size}"
    yield f"patches {len(index.patches)}"
    for p in index.patches:
        yield (f"{p.entry} {p.source} {p.source_size} {p.source_digest} {p.offset} {p.length} "
               f"{p.digest}")
    yield "end"


def encode(index: Index2) -> bytes:
    return "".join(line + "\n" for line in lines(index)).encode("ascii")


def compress(index: Index2) -> bytes:
    """The index as published: one zstd frame of its text."""
    text = encode(index)
    if len(text) > MAX_TEXT_SIZE:
        raise IndexProblem(f"the index's text has {len(text)} bytes, more than "
                           f"{MAX_TEXT_SIZE}")
    try:
        data = zstd.compress_index(text)
    except zstd.ZstdProblem as problem:
        raise IndexProblem(str(problem)) from None
    if len(data) > MAX_FILE_SIZE:
        raise IndexProblem(f"the index has {len(data)} bytes compressed, more than "
                           f"{MAX_FILE_SIZE}")
    return data


def _number(text: str) -> int:
    if not text.isascii() or not text.isdigit() or (len(text) > 1 and text[0] == "0"):
        raise IndexProblem(f"bad number {text!r}")
    return int(text)


def _hex(text: str, digits: int, what: str) -> str:
    if len(text) != digits or any(c not in "0123456789abcdef" for c in text):
        raise IndexProblem(f"bad {what} {text!r}")
    return text


def _fields(row: str, word: str, count: int) -> List[str]:
    fields = row.split(" ")
    if fields[0] != word or len(fields) != count + 1:
        raise IndexProblem(f"expected a {word} line")
    return fields[1:]


class _Rows:
    def __init__(self, rows: List[str]):
        self.rows = rows
        self.position = 0

    def next(self) -> str:
        if self.position >= len(self.rows):
            raise IndexProblem("the index ends early")
        row = self.rows[self.position]
        self.position += 1
        return row

    def counted(self, word: str) -> List[str]:
        (count,) = _fields(self.next(), word, 1)
        count = _number(count)
        if count > len(self.rows) - self.position:
            raise IndexProblem(f"the {word} count is more than the lines that follow")
        taken = self.rows[self.position:self.position + count]
        self.position += count
        return taken


def _entry_line(row: str, end) -> Entry:
    fields = row.split(" ")
    if len(fields) != 10:
        raise IndexProblem("bad entry line")
    if fields[0] == "+":
        if end is None:
            raise IndexProblem('the first entry line has "+" for its offset')
        offset = end
    else:
        offset = _number(fields[0])
    return Entry(offset, _number(fields[1]), _number(fields[2]), _number(fields[3]),
                 _number(fields[4]), int(_hex(fields[5], 8, "external attributes"), 16),
                 int(_hex(fields[6], 8, "CRC-32"), 16), _number(fields[7]),
                 _hex(fields[8], 2 * DIGEST_BYTES, "digest"), unquote_name(fields[9]))


def _source_line(row: str) -> Source:
    fields = row.split(" ")
    if len(fields) != 3:
        raise IndexProblem("bad source line")
    version, name, size = fields
    if not release.valid_version(version) or version.startswith("v"):
        raise IndexProblem(f"bad source version {version!r}")
    if not _FILE_NAME.fullmatch(name):
        raise IndexProblem(f"bad patch file name {name!r}")
    return Source(version, name, _number(size))


def _patch_line(row: str) -> Patch:
    fields = row.split(" ")
    if len(fields) != 7:
        raise IndexProblem("bad patch line")
    return Patch(_number(fields[0]), _number(fields[1]), _number(fields[2]),
                 _hex(fields[3], 2 * DIGEST_BYTES, "source digest"), _number(fields[4]),
                 _number(fields[5]), _hex(fields[6], 2 * DIGEST_BYTES, "patch digest"))


def _check_patches(index: Index2) -> None:
    seen = set()
    previous: Tuple[int, int] = (0, -1)
    for p in index.patches:
        if not 1 <= p.entry <= len(index.entries):
            raise IndexProblem(f"patch for entry {p.entry}, which is not there")
        if not 1 <= p.source <= len(index.sources):
            raise IndexProblem(f"patch from source {p.source}, which is not there")
        if (p.entry, p.source) in seen:
            raise IndexProblem(f"two patches for entry {p.entry} from source {p.source}")
        seen.add((p.entry, p.source))
        if (p.source, p.offset) <= previous:
            raise IndexProblem("patches not ordered by source, then offset")
        previous = (p.source, p.offset)
        if p.length == 0 or p.length >= index.entries[p.entry - 1].compressed:
            raise IndexProblem(f"patch for entry {p.entry} not smaller than its compressed "
                               "bytes")
        if p.offset + p.length > index.sources[p.source - 1].size:
            raise IndexProblem(f"patch for entry {p.entry} past the end of its patch file")


def decode(data: bytes) -> Index2:
    """Reads the index's text as strictly as the format states it;
    IndexProblem otherwise."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        raise IndexProblem("not ASCII") from None
    if not text.endswith("\n"):
        raise IndexProblem("the last line is not ended")
    rows = _Rows(text[:-1].split("\n"))
    if rows.next() != HEADER:
        raise IndexProblem("not a package index of version 2")
    size, sha256 = _fields(rows.next(), "package", 2)
    size = _number(size)
    offset, length, directory_sha256 = _fields(rows.next(), "directory", 3)
    offset, length = _number(offset), _number(length)
    if offset + length != size:
        raise IndexProblem("the directory does not end at the end of the package")
    entries: List[Entry] = []
    end = None
    for row in rows.counted("entries"):
        entries.append(_entry_line(row, end))
        end = entries[-1].end
    sources = [_source_line(row) for row in rows.counted("sources")]
    patches = [_patch_line(row) for row in rows.counted("patches")]
    if rows.next() != "end" or rows.position != len(rows.rows):
        raise IndexProblem('expected "end" as the last line')
    index = Index2(size, _hex(sha256, 64, "SHA-256"), offset, length,
                   _hex(directory_sha256, 64, "SHA-256"), entries, sources, patches)
    if not entries:
        raise IndexProblem("no entries")
    if len({s.file for s in sources}) != len(sources):
        raise IndexProblem("two sources with one patch file")
    _check_patches(index)
    return index


def text_of(data: bytes) -> bytes:
    """The text of the published file: one zstd frame within the setup's
    bounds."""
    if len(data) > MAX_FILE_SIZE:
        raise IndexProblem(f"{len(data)} bytes, more than {MAX_FILE_SIZE}")
    try:
        header = zstd.frame(data)
    except zstd.ZstdProblem as problem:
        raise IndexProblem(str(problem)) from None
    if header.length != len(data):
        raise IndexProblem("bytes after the index's zstd frame")
    if header.content_size is None:
        raise IndexProblem("the zstd frame does not state its content size")
    if header.content_size > MAX_TEXT_SIZE or header.window > MAX_WINDOW:
        raise IndexProblem("the zstd frame's content or window is too large")
    if header.dictionary_id:
        raise IndexProblem("the zstd frame needs a dictionary")
    try:
        text = zstd.decompress(data, header.window)
    except zstd.ZstdProblem as problem:
        raise IndexProblem(f"the zstd frame does not decode: {problem}") from None
    if len(text) != header.content_size:
        raise IndexProblem("the zstd frame's content is not its stated size")
    return text


def read(data: bytes) -> Index2:
    return decode(text_of(data))


def without_patches(index: Index2) -> Index2:
    return replace(index, sources=[], patches=[])


def _head(text: bytes, count: int) -> List[bytes]:
    """The lines before "sources": header, package, directory, entries."""
    return text.split(b"\n")[:4 + count]


def problem_with(data: bytes, package) -> Tuple[str, Optional[Index2]]:
    """Why the (compressed) index is not the one of the package, "" when
    its package, directory and entry lines are, character for character;
    with the index read."""
    try:
        text = text_of(data)
        index = decode(text)
        expected = build(package)
    except (IndexProblem, zipreader.ReadFailure, OSError) as error:
        return f"index2 unreadable: {error}", None
    count = len(expected.entries)
    if _head(text, count) != _head(encode(expected), count):
        return "index2 does not match its package", index
    return "", index


def with_patches(index: Index2, sources: Sequence[Source], patches: Sequence[Patch]) -> Index2:
    return replace(index, sources=list(sources), patches=list(patches))
