"""A small ZIP writer that writes every header field itself, so that an
archive can carry exactly the lie a test wants: CRCs and sizes that do not
match the data, methods and flags that no packer would write, link and
reparse attributes, sizes far beyond the data (ZIP64 included), names in
any byte encoding, local headers that disagree with the central directory,
entries that share one local header, and end records with wrong counts.

Offsets are written relative to the start of the archive proper, so a
`prefix` (a self-extractor stub, say) leaves them unadjusted, as a plain
concatenation does.
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Union

LOCAL_SIGNATURE = 0x04034B50
CENTRAL_SIGNATURE = 0x02014B50
END_SIGNATURE = 0x06054B50
ZIP64_END_SIGNATURE = 0x06064B50
ZIP64_LOCATOR_SIGNATURE = 0x07064B50
DESCRIPTOR_SIGNATURE = 0x08074B50

UTF8_FLAG = 0x0800
DOS_DIRECTORY = 0x10
DOS_REPARSE_POINT = 0x400
UNIX_HOST = 3
# 1980-01-01 00:00, the earliest DOS time stamp.
DOS_TIME = 0
DOS_DATE = (0 << 9) | (1 << 5) | 1


def deflate(data: bytes, level: int = 9) -> bytes:
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


@dataclass
class Entry:
    """One entry. Unset header values follow from the data; set ones are
    written as given, whatever the data says."""

    name: Union[str, bytes]
    data: bytes = b""
    method: int = 8               # 0 and 8 are packed by the writer; others store `data` as is
    payload: Optional[bytes] = None   # the bytes written as entry data, instead of packing `data`
    flags: int = 0
    crc: Optional[int] = None
    compressed_size: Optional[int] = None
    uncompressed_size: Optional[int] = None
    external: int = 0
    made_by: int = 20             # version 2.0, host 0 (MS-DOS)
    zip64: bool = False           # sizes as 0xFFFFFFFF plus a ZIP64 extra field with the values
    descriptor: bool = False      # flag bit 3: zeros in the local header, a data descriptor after
    # Local-header overrides: signature, flags, method, crc, compressed_size,
    # uncompressed_size, name, extra (the whole local extra field).
    local: Dict[str, object] = field(default_factory=dict)
    shares: Optional[int] = None  # reuse the local header and data of this earlier entry
    extra: bytes = b""            # more extra-field bytes, in both headers

    @property
    def name_bytes(self) -> bytes:
        return self.name.encode("utf-8") if isinstance(self.name, str) else self.name


def file(name, data: bytes = b"content", **fields) -> Entry:
    return Entry(name, data, **fields)


def stored(name, data: bytes = b"content", **fields) -> Entry:
    return Entry(name, data, method=0, **fields)


def directory(name, **fields) -> Entry:
    fields.setdefault("external", DOS_DIRECTORY)
    return Entry(name, b"", method=0, **fields)


def _flags(entry: Entry) -> int:
    flags = entry.flags
    if isinstance(entry.name, str) and not entry.name.isascii():
        flags |= UTF8_FLAG
    if entry.descriptor:
        flags |= 0x08
    return flags


@dataclass
class _Written:
    offset: int
    crc: int
    compressed_size: int
    uncompressed_size: int


def _payload(entry: Entry) -> bytes:
    if entry.payload is not None:
        return entry.payload
    if entry.method == 8:
        return deflate(entry.data)
    return entry.data


def _zip64_extra(uncompressed: int, compressed: int, offset: Optional[int]) -> bytes:
    values = struct.pack("<QQ", uncompressed, compressed)
    if offset is not None:
        values += struct.pack("<Q", offset)
    return struct.pack("<HH", 0x0001, len(values)) + values


def build(entries: Sequence[Entry], *, comment: bytes = b"", prefix: bytes = b"",
          count: Optional[int] = None, zip64_end: bool = False,
          zip64_count: Optional[int] = None, central_offset_delta: int = 0) -> bytes:
    """The archive's bytes. `count` overrides the entry count of the end
    record; `zip64_end` adds a ZIP64 end record and locator (whose count
    `zip64_count` may override); `central_offset_delta` shifts the central
    directory offset that the end record states."""
    body = bytearray()
    written: List[_Written] = []
    for entry in entries:
        if entry.shares is not None:
            shared = written[entry.shares]
            written.append(shared)
            continue
        payload = _payload(entry)
        crc = zlib.crc32(entry.data) if entry.crc is None else entry.crc
        compressed = len(payload) if entry.compressed_size is None else entry.compressed_size
        uncompressed = len(entry.data) if entry.uncompressed_size is None else entry.uncompressed_size
        offset = len(body)
        local = entry.local
        name = local.get("name", entry.name_bytes)
        if isinstance(name, str):
            name = name.encode("utf-8")
        extra = entry.extra
        local_crc, local_compressed, local_uncompressed = crc, compressed, uncompressed
        if entry.descriptor:
            local_crc = local_compressed = local_uncompressed = 0
        if entry.zip64:
            extra = _zip64_extra(uncompressed, compressed, None) + extra
            local_compressed = local_uncompressed = 0xFFFFFFFF
        extra = local.get("extra", extra)
        body += struct.pack(
            "<IHHHHHIIIHH",
            local.get("signature", LOCAL_SIGNATURE), 20, local.get("flags", _flags(entry)),
            local.get("method", entry.method), DOS_TIME, DOS_DATE,
            local.get("crc", local_crc), local.get("compressed_size", local_compressed),
            local.get("uncompressed_size", local_uncompressed), len(name), len(extra))
        body += name + extra + payload
        if entry.descriptor:
            body += struct.pack("<IIII", DESCRIPTOR_SIGNATURE, crc, compressed & 0xFFFFFFFF,
                                uncompressed & 0xFFFFFFFF)
        written.append(_Written(offset, crc, compressed, uncompressed))

    central = bytearray()
    for entry, facts in zip(entries, written):
        name = entry.name_bytes
        extra = entry.extra
        # A sharing entry states the shared data's facts unless it sets its own.
        crc = facts.crc if entry.shares is None or entry.crc is None else entry.crc
        compressed, uncompressed = facts.compressed_size, facts.uncompressed_size
        if entry.shares is not None:
            if entry.compressed_size is not None:
                compressed = entry.compressed_size
            if entry.uncompressed_size is not None:
                uncompressed = entry.uncompressed_size
        if entry.zip64:
            extra = _zip64_extra(uncompressed, compressed, None) + extra
            compressed = uncompressed = 0xFFFFFFFF
        central += struct.pack(
            "<IHHHHHHIIIHHHHHII",
            CENTRAL_SIGNATURE, entry.made_by, 20, _flags(entry), entry.method, DOS_TIME,
            DOS_DATE, crc, compressed, uncompressed, len(name), len(extra), 0, 0, 0,
            entry.external & 0xFFFFFFFF, facts.offset)
        central += name + extra

    central_offset = len(body)
    entry_count = len(entries) if count is None else count
    tail = bytearray()
    if zip64_end:
        zip64_at = central_offset + len(central)
        stated = entry_count if zip64_count is None else zip64_count
        tail += struct.pack("<IQHHIIQQQQ", ZIP64_END_SIGNATURE, 44, 45, 45, 0, 0, stated, stated,
                            len(central), central_offset + central_offset_delta)
        tail += struct.pack("<IIQI", ZIP64_LOCATOR_SIGNATURE, 0, zip64_at, 1)
        small_count = 0xFFFF
        small_size, small_offset = 0xFFFFFFFF, 0xFFFFFFFF
    else:
        small_count = entry_count
        small_size, small_offset = len(central), central_offset + central_offset_delta
    tail += struct.pack("<IHHHHIIH", END_SIGNATURE, 0, 0, small_count & 0xFFFF,
                        small_count & 0xFFFF, small_size & 0xFFFFFFFF,
                        small_offset & 0xFFFFFFFF, len(comment))
    tail += comment
    return bytes(prefix) + bytes(body) + bytes(central) + bytes(tail)
