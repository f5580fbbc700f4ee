"""The package index: what a setup needs to update an installation from
the package by byte ranges, without downloading all of it.

The index is a text file of LF-terminated ASCII lines, read from the top as
a stream (the setup never holds all of it):

    tarnwick-package-index/v1
    package SIZE SHA256
    directory OFFSET LENGTH SHA256
    entries COUNT
    OFFSET LENGTH METHOD CRC32 SIZE SHA256 NAME        (COUNT lines)
    end

- package: the package's own size and SHA-256 (lower-case hex);
- directory: the central directory with everything after it (ZIP64 end
  record and locator, end record, comment), from its first byte to the end
  of the file: one open range request fetches it;
- one line per central directory record, in directory order, directories
  included: the local header's offset in the file, the length from there
  through the end of the entry's compressed data, the method (0 stored,
  8 deflated), the CRC-32 (8 hex digits), the uncompressed size, the SHA-256
  of the uncompressed content, and the name as the central directory spells
  its bytes, with every byte outside "!" to "~" and "%" itself written as
  "%XX" (upper-case hex).

The index is published as a second artifact of the release (kind "index"),
signed with the same six-line statement as the package, and named after
the package with ".index" added; it never takes other bytes.
"""

from __future__ import annotations

import hashlib
import pathlib
from dataclasses import dataclass
from typing import Iterator, List

from . import files, release, zipreader

HEADER = "tarnwick-package-index/v1"
SUFFIX = ".index"
KIND = "index"


class IndexProblem(Exception):
    pass


@dataclass(frozen=True)
class Entry:
    offset: int
    length: int
    method: int
    crc: int
    size: int
    sha256: str
    name: bytes


@dataclass(frozen=True)
class Index:
    package_size: int
    package_sha256: str
    directory_offset: int
    directory_length: int
    directory_sha256: str
    entries: List[Entry]


def index_name(package_name: str) -> str:
    return package_name + SUFFIX


def quote_name(name: bytes) -> str:
    return "".join(chr(b) if 0x21 <= b <= 0x7E and b != 0x25 else f"%{b:02X}" for b in name)


def unquote_name(text: str) -> bytes:
    out = bytearray()
    position = 0
    while position < len(text):
        c = text[position]
        if c == "%":
            digits = text[position + 1:position + 3]
            if len(digits) != 2 or any(d not in "0123456789ABCDEF" for d in digits):
                raise IndexProblem("bad name escape")
            out.append(int(digits, 16))
            position += 3
            continue
        if not "!" <= c <= "~":
            raise IndexProblem("bad name character")
        out.append(ord(c))
        position += 1
    return bytes(out)


def _entry(archive: zipreader.Archive, record: zipreader.CentralEntry) -> Entry:
    digest = hashlib.sha256()
    size = 0

    def sink(data: bytes) -> None:
        nonlocal size
        digest.update(data)
        size += len(data)

    name = archive.name_of(record)
    # The setup never unpacks a directory entry; an empty one has no content
    # to hash, whatever its method says.
    if not (zipreader.is_directory(name, record) and record.uncompressed_size == 0):
        unpacked = archive.extract(record, sink)
        if not unpacked.ok or size != record.uncompressed_size:
            raise IndexProblem(f"entry {record.index + 1} cannot be unpacked")
    start = (record.local_offset + archive.byte_before) & zipreader.MASK64
    try:
        data_start = archive.data_start(record) + archive.byte_before
    except zipreader.LocalHeaderDiffers:
        raise IndexProblem(f"entry {record.index + 1}: its local header differs from the "
                           "central directory") from None
    return Entry(start, data_start - start + record.compressed_size, record.method,
                 record.crc, size, digest.hexdigest(), name)


def build(package) -> Index:
    """The index of a package that the setup's reader opens (the policy has
    passed it already)."""
    path = pathlib.Path(package)
    digest, _ = files.file_digest(path)
    with zipreader.open_archive(path) as archive:
        if archive.empty:
            raise IndexProblem("the package has no entries")
        entries = [_entry(archive, record) for record in archive.entries()]
        directory = (archive.directory_offset + archive.byte_before) & zipreader.MASK64
        size = archive.source.size
        tail = archive.source.read(directory, size - directory)
    return Index(size, digest, directory, size - directory, hashlib.sha256(tail).hexdigest(),
                 entries)


def header_lines(index) -> Iterator[str]:
    """What both index formats say after their first line: the package,
    its central directory and the count of entries."""
    yield f"package {index.package_size} {index.package_sha256}"
    yield f"directory {index.directory_offset} {index.directory_length} {index.directory_sha256}"
    yield f"entries {len(index.entries)}"


def lines(index: Index) -> Iterator[str]:
    yield HEADER
    yield from header_lines(index)
    for e in index.entries:
        yield (f"{e.offset} {e.length} {e.method} {e.crc:08x} {e.size} {e.sha256} "
               f"{quote_name(e.name)}")
    yield "end"


def encode(index: Index) -> bytes:
    return "".join(line + "\n" for line in lines(index)).encode("ascii")


def _number(text: str) -> int:
    if not text.isascii() or not text.isdigit() or (len(text) > 1 and text[0] == "0"):
        raise IndexProblem(f"bad number {text!r}")
    return int(text)


def _digest(text: str) -> str:
    if len(text) != 64 or any(c not in "0123456789abcdef" for c in text):
        raise IndexProblem(f"bad SHA-256 {text!r}")
    return text


def _fields(line: str, word: str, count: int) -> List[str]:
    fields = line.split(" ")
    if fields[0] != word or len(fields) != count + 1:
        raise IndexProblem(f"expected a {word} line")
    return fields[1:]


def decode(data: bytes) -> Index:
    """Reads an index as strictly as the setup does; IndexProblem otherwise."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        raise IndexProblem("not ASCII") from None
    if not text.endswith("\n"):
        raise IndexProblem("the last line is not ended")
    rows = text[:-1].split("\n")
    if len(rows) < 5 or rows[0] != HEADER:
        raise IndexProblem("not a package index")
    size, sha256 = _fields(rows[1], "package", 2)
    offset, length, directory_sha256 = _fields(rows[2], "directory", 3)
    (count,) = _fields(rows[3], "entries", 1)
    count = _number(count)
    if len(rows) != 5 + count or rows[-1] != "end":
        raise IndexProblem("the entry count is not the number of entry lines")
    entries = []
    for row in rows[4:4 + count]:
        fields = row.split(" ")
        if len(fields) != 7 or len(fields[3]) != 8:
            raise IndexProblem("bad entry line")
        try:
            crc = int(fields[3], 16)
        except ValueError:
            raise IndexProblem("bad CRC-32") from None
        entries.append(Entry(_number(fields[0]), _number(fields[1]), _number(fields[2]), crc,
                             _number(fields[4]), _digest(fields[5]), unquote_name(fields[6])))
    return Index(_number(size), _digest(sha256), _number(offset), _number(length),
                 _digest(directory_sha256), entries)


def problem_with(index_bytes: bytes, package) -> str:
    """Why the index is not the one of the package; "" when it is."""
    try:
        decode(index_bytes)
        expected = encode(build(package))
    except (IndexProblem, zipreader.ReadFailure, OSError) as error:
        return f"index unreadable: {error}"
    if index_bytes != expected:
        return "index does not match its package"
    return ""


# ---- The index as an artifact of the release -----------------------------------------

def member(url: str, sha256: str, size: int, signatures: List[str]) -> dict:
    """The "index" member of a package's artifact record: the index's
    address, digest, size and signatures (the package's statement with the
    kind "index"), signed by every key that signs the package, the first
    key's signature also as "signature"."""
    return {"url": url, "sha256": sha256, "size": size, "signature": signatures[0],
            "signatures": list(signatures)}


def member_problem(record: dict, key: str = KIND) -> str:
    """What is wrong with a record's index member ("index", or "index2"
    for the v2 index); "" when it is absent or well-formed."""
    member = record.get(key)
    if member is None:
        return ""
    if not isinstance(member, dict):
        return f'"{key}" is not an object'
    for name in ("url", "sha256", "signature"):
        if not isinstance(member.get(name), str):
            return f'"{key}.{name}" missing or not a string'
    if type(member.get("size")) is not int:
        return f'"{key}.size" missing or not a whole number'
    if "signatures" in member and not release.signature_list(member["signatures"]):
        return (f'"{key}.signatures" is not a list of 1 to {release.MAX_SIGNATURES} '
                "strings")
    return ""


def artifact(payload: dict, key: str = KIND) -> dict:
    """The metadata's element for the index of a payload element (the
    record's member `key` gives the element's kind too)."""
    member = payload[key]
    item = {"kind": key, "platform": payload["platform"],
            "architecture": payload["architecture"], "url": member["url"],
            "sha256": member["sha256"], "size": member["size"],
            "signature": member["signature"]}
    if "signatures" in member:
        item["signatures"] = list(member["signatures"])
    return item


def signatures_of(item: dict) -> List[str]:
    """Every signature an index member or element carries, "signature"
    first; any of them verifying is enough."""
    return [item["signature"], *(release.signature_list(item.get("signatures")) or [])]


def signature_problem(version: str, item: dict, public_keys, kind: str = KIND) -> str:
    return release.signature_problem(version, item["sha256"], item["size"], signatures_of(item),
                                     public_keys, kind) or ""
