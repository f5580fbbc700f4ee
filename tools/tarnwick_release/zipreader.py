"""The ZIP reader as the setup reads a package. Opening the archive and
walking its central directory follow the setup's reader (minizip's unzip
over a positioned-read source) step for step, so that an archive the setup
cannot read fails here for the same reason and at the same point; unpacking
an entry follows the setup's own unpacker, the one every install path uses.
Python's zipfile checks different things (local names against central
names, for one) and so would accept and refuse other archives.

What the reader does, in short:
- the end record is searched backwards in the last 65535 bytes; a ZIP64
  locator, if one is found there first, leads to the ZIP64 end record;
- the central directory is walked entry by entry, as many as the end record
  counts, each header read from where the previous one ended, with the
  ZIP64 extra field read the reader's way;
- an entry is unpacked from its central record's facts (method, CRC-32,
  compressed size, size, name length, local header offset) once its local
  header agrees with them (`data_start`): a readable header with the local
  signature, the same method and name length (the name's bytes are not
  compared), and no stated CRC or size that differs. A local size of
  0xFFFFFFFF is read from the local ZIP64 field (size first, then
  compressed size, each only where its 32-bit field is saturated), and
  counts as not stated without one; with bit 3 of the local flags (a data
  descriptor follows) a zero, read either way, counts as not stated. A
  local ZIP64 field too short for what it must hold, or a local extra field
  that runs past its length, makes the header disagree; the extra field is
  read only for a saturated size. Other local fields (the other flags,
  times, versions) are not used;
- the data, the compressed size from the local header's end, must lie in
  the file; a stored entry's compressed size must be its size; a deflated
  entry must inflate, within its compressed size, to a stream that ends
  (bytes after the end are not read) and to no more than its size; what
  comes out must have exactly the size and the CRC-32 of the central record.

Reads past the end of the file fail; a seek to exactly the end succeeds.
"""

from __future__ import annotations

import os
import struct
import zlib
from dataclasses import dataclass
from typing import BinaryIO, Callable, Iterator, Optional, Tuple

END_SIGNATURE = b"PK\x05\x06"
ZIP64_LOCATOR_SIGNATURE = b"PK\x06\x07"
CENTRAL_SIGNATURE = 0x02014B50
LOCAL_SIGNATURE = 0x04034B50
ZIP64_END_SIGNATURE = 0x06064B50

CENTRAL_HEADER_SIZE = 46
LOCAL_HEADER_SIZE = 30
COMMENT_REACH = 0xFFFF
SEARCH_CHUNK = 1024
READ_CHUNK = 1 << 20
# The most bytes one inflate call gives at a time.
OUTPUT_CHUNK = 1 << 20
MASK32 = 0xFFFFFFFF
MASK64 = (1 << 64) - 1


class ReadFailure(Exception):
    """A read or seek outside the file, or a record that is not what it must be."""


class LocalHeaderDiffers(ReadFailure):
    """The local header at an entry's offset does not agree with its
    central record (or is not there at all)."""


class Source:
    """Positioned reads of an open file."""

    def __init__(self, file: BinaryIO):
        self.file = file
        self.size = os.fstat(file.fileno()).st_size

    def read(self, offset: int, count: int) -> bytes:
        if offset < 0 or offset > self.size or count < 0:
            raise ReadFailure("read outside the file")
        data = os.pread(self.file.fileno(), count, offset) if count else b""
        if len(data) != count:
            raise ReadFailure("short read")
        return data


class _Cursor:
    """A sequential read position, as the reader's stream keeps one."""

    def __init__(self, source: Source, position: int):
        if position > source.size:
            raise ReadFailure("seek outside the file")
        self.source = source
        self.position = position

    def take(self, count: int) -> bytes:
        data = self.source.read(self.position, count)
        self.position += count
        return data

    def u16(self) -> int:
        return struct.unpack("<H", self.take(2))[0]

    def u32(self) -> int:
        return struct.unpack("<I", self.take(4))[0]

    def u64(self) -> int:
        return struct.unpack("<Q", self.take(8))[0]

    def skip(self, count: int) -> None:
        target = self.position + count
        if target > self.source.size:
            raise ReadFailure("seek outside the file")
        self.position = target


@dataclass
class CentralEntry:
    """The header facts of one entry, from its central directory record."""

    index: int
    position: int            # of the record, relative to the archive proper
    version_made_by: int
    flags: int
    method: int
    crc: int
    compressed_size: int
    uncompressed_size: int
    name_length: int
    extra_length: int
    comment_length: int
    external_attributes: int
    local_offset: int


def is_directory(name: bytes, entry: CentralEntry) -> bool:
    """The reader's view: a name that ends in "/", or the DOS directory
    attribute. Directory entries are never unpacked."""
    return name.endswith(b"/") or bool(entry.external_attributes & 0x10)


def _search_backwards(source: Source, signature: bytes) -> int:
    """The reader's end-record search; 0 means not found (so a record at
    offset 0 is never found)."""
    size = source.size
    reach = min(COMMENT_REACH, size)
    back = 4
    found = 0
    while back < reach:
        back = reach if back + SEARCH_CHUNK > reach else back + SEARCH_CHUNK
        start = size - back
        length = min(SEARCH_CHUNK + 4, size - start)
        window = source.read(start, length)
        at = window.rfind(signature, 0, length)
        if at >= 0:
            found = start + at
        if found != 0:
            break
    return found


def _zip64_end_record(source: Source) -> int:
    locator = _search_backwards(source, ZIP64_LOCATOR_SIGNATURE)
    if locator == 0:
        return 0
    try:
        cursor = _Cursor(source, locator)
        cursor.u32()
        if cursor.u32() != 0:
            return 0
        offset = cursor.u64()
        if cursor.u32() != 1:
            return 0
        cursor = _Cursor(source, offset)
        if cursor.u32() != ZIP64_END_SIGNATURE:
            return 0
        return offset
    except ReadFailure:
        return 0


class Archive:
    """An archive opened the way the setup opens it. Raises ReadFailure when
    the setup would find it unreadable as ZIP; `empty` marks an archive that
    is nothing but an end record without entries, which the setup reads as
    an archive of no entries."""

    def __init__(self, file: BinaryIO):
        self.source = Source(file)
        self.empty = False
        try:
            self._open()
        except ReadFailure:
            if not self._is_bare_empty_archive():
                raise
            self.empty = True
            self.entry_count = 0

    def _open(self) -> None:
        source = self.source
        central_pos = _zip64_end_record(source)
        if central_pos:
            cursor = _Cursor(source, central_pos)
            cursor.u32()
            cursor.u64()
            cursor.u16()
            cursor.u16()
            disk = cursor.u32()
            disk_with_directory = cursor.u32()
            count = cursor.u64()
            count_total = cursor.u64()
            if count != count_total or disk != 0 or disk_with_directory != 0:
                raise ReadFailure("spanned or inconsistent ZIP64 end record")
            directory_size = cursor.u64()
            directory_offset = cursor.u64()
        else:
            central_pos = _search_backwards(source, END_SIGNATURE)
            if central_pos == 0:
                raise ReadFailure("no end record")
            cursor = _Cursor(source, central_pos)
            cursor.u32()
            disk = cursor.u16()
            disk_with_directory = cursor.u16()
            count = cursor.u16()
            count_total = cursor.u16()
            if count != count_total or disk != 0 or disk_with_directory != 0:
                raise ReadFailure("spanned or inconsistent end record")
            directory_size = cursor.u32()
            directory_offset = cursor.u32()
            cursor.u16()
        end_of_directory = (directory_offset + directory_size) & MASK64
        if central_pos < end_of_directory:
            raise ReadFailure("central directory beyond the end record")
        self.byte_before = central_pos - end_of_directory
        self.directory_offset = directory_offset
        self.directory_size = directory_size
        self.entry_count = count
        self.walked_to = directory_offset

    def _is_bare_empty_archive(self) -> bool:
        size = self.source.size
        if size < 22 or size > 22 + 0xFFFF:
            return False
        record = self.source.read(0, 22)
        disk_entries, total_entries = struct.unpack("<HH", record[8:12])
        comment_length = struct.unpack("<H", record[20:22])[0]
        return (record[:4] == END_SIGNATURE and disk_entries == 0 and total_entries == 0
                and comment_length == size - 22)

    # --- the central directory ------------------------------------------------------

    def entry_at(self, index: int, position: int) -> CentralEntry:
        """The central record at `position` (relative to the archive proper)."""
        cursor = _Cursor(self.source, (position + self.byte_before) & MASK64)
        if cursor.u32() != CENTRAL_SIGNATURE:
            raise ReadFailure("bad central header signature")
        made_by = cursor.u16()
        cursor.u16()
        flags = cursor.u16()
        method = cursor.u16()
        cursor.u32()
        crc = cursor.u32()
        compressed = cursor.u32()
        uncompressed = cursor.u32()
        name_length = cursor.u16()
        extra_length = cursor.u16()
        comment_length = cursor.u16()
        cursor.u16()
        cursor.u16()
        external = cursor.u32()
        local_offset = cursor.u32()
        if extra_length:
            cursor.skip(name_length)
            consumed = 0
            while consumed < extra_length:
                header_id = cursor.u16()
                data_size = cursor.u16()
                if header_id == 0x0001:
                    # Only the fields whose 32-bit value is saturated are read,
                    # and the stream is not moved past the rest of the field.
                    if uncompressed == MASK32:
                        uncompressed = cursor.u64()
                    if compressed == MASK32:
                        compressed = cursor.u64()
                    if local_offset == MASK32:
                        local_offset = cursor.u64()
                else:
                    cursor.skip(data_size)
                consumed += 4 + data_size
        return CentralEntry(index, position, made_by, flags, method, crc, compressed,
                            uncompressed, name_length, extra_length, comment_length, external,
                            local_offset)

    def name_of(self, entry: CentralEntry) -> bytes:
        start = (entry.position + self.byte_before + CENTRAL_HEADER_SIZE) & MASK64
        return self.source.read(start, entry.name_length)

    def entries(self) -> Iterator[CentralEntry]:
        """The counted entries in directory order; ReadFailure at the first
        record that cannot be read."""
        position = self.directory_offset
        for index in range(self.entry_count):
            entry = self.entry_at(index, position)
            position = (position + CENTRAL_HEADER_SIZE + entry.name_length + entry.extra_length
                        + entry.comment_length) & MASK64
            self.walked_to = position
            yield entry

    def uncounted_directory_bytes(self) -> int:
        """Bytes of the stated central directory after the counted entries
        (records that the setup never looks at), once entries() has run."""
        return max(0, self.directory_offset + self.directory_size - self.walked_to)

    # --- unpacking ------------------------------------------------------------------

    def data_start(self, entry: CentralEntry) -> int:
        """Where the entry's data begins (relative to the archive proper)
        once its local header agrees with its central record;
        LocalHeaderDiffers otherwise."""
        at = (entry.local_offset + self.byte_before) & MASK64
        try:
            header = self.source.read(at, LOCAL_HEADER_SIZE)
        except ReadFailure:
            raise LocalHeaderDiffers("no local header at the offset") from None
        (signature, _, flags, method, _, _, crc, compressed, size, name_length,
         extra_length) = struct.unpack("<IHHHHHIIIHH", header)
        if signature != LOCAL_SIGNATURE:
            raise LocalHeaderDiffers("bad local header signature")
        if method != entry.method:
            raise LocalHeaderDiffers("local method differs")
        if name_length != entry.name_length:
            raise LocalHeaderDiffers("local name length differs")
        stated = [crc, compressed, size]
        if MASK32 in (compressed, size):
            extra = at + LOCAL_HEADER_SIZE + name_length
            stated[1], stated[2] = self._local_zip64(extra, extra_length, compressed, size)
        central = (entry.crc, entry.compressed_size, entry.uncompressed_size)
        for value, wanted in zip(stated, central):
            if value is None or (flags & 0x08 and value == 0):
                continue
            if value != wanted:
                raise LocalHeaderDiffers("a local CRC-32 or size differs")
        return entry.local_offset + LOCAL_HEADER_SIZE + name_length + extra_length

    def _local_zip64(self, at: int, length: int, compressed: int,
                     size: int) -> Tuple[Optional[int], Optional[int]]:
        """The local compressed size and size with saturated ones taken
        from the local ZIP64 field; None for one that no field states."""
        try:
            extra = self.source.read(at, length)
        except ReadFailure:
            raise LocalHeaderDiffers("local extra field past the end of the file") from None
        position = 0
        while position < length:
            if position + 4 > length:
                raise LocalHeaderDiffers("local extra field runs past its length")
            header_id, data_size = struct.unpack_from("<HH", extra, position)
            data = extra[position + 4:position + 4 + data_size]
            if len(data) != data_size:
                raise LocalHeaderDiffers("local extra field runs past its length")
            if header_id == 0x0001:
                values = list(struct.unpack_from(f"<{len(data) // 8}Q", data))
                wanted = (size == MASK32) + (compressed == MASK32)
                if len(values) < wanted:
                    raise LocalHeaderDiffers("local ZIP64 field too short")
                if size == MASK32:
                    size = values.pop(0)
                if compressed == MASK32:
                    compressed = values.pop(0)
                return compressed, size
            position += 4 + data_size
        return (None if compressed == MASK32 else compressed,
                None if size == MASK32 else size)

    def extract(self, entry: CentralEntry, sink: Callable[[bytes], None]) -> "Unpacked":
        """Unpacks the entry into sink as the setup does. `ok` is the
        verdict: the local header agrees, and the data gives exactly the
        central record's size and CRC-32; `local_header_differs` tells
        that the local header was the reason. Bytes after a deflate
        stream's end within the compressed size are counted in
        `trailing`, never read."""
        try:
            start = self.data_start(entry)
        except LocalHeaderDiffers:
            return Unpacked(False, local_header_differs=True)
        position = (start + self.byte_before) & MASK64
        if position + entry.compressed_size > self.source.size:
            return Unpacked(False)
        if entry.method == 0:
            return self._copy(entry, position, sink)
        if entry.method == 8:
            return self._inflate(entry, position, sink)
        return Unpacked(False)

    def _chunks(self, position: int, count: int) -> Iterator[bytes]:
        while count > 0:
            chunk = self.source.read(position, min(READ_CHUNK, count))
            position += len(chunk)
            count -= len(chunk)
            yield chunk

    def _copy(self, entry: CentralEntry, position: int, sink) -> "Unpacked":
        if entry.compressed_size != entry.uncompressed_size:
            return Unpacked(False)
        crc = 0
        for chunk in self._chunks(position, entry.compressed_size):
            crc = zlib.crc32(chunk, crc)
            sink(chunk)
        return Unpacked(crc == entry.crc)

    def _inflate(self, entry: CentralEntry, position: int, sink) -> "Unpacked":
        inflater = zlib.decompressobj(-15)
        produced = crc = read = 0
        try:
            for chunk in self._chunks(position, entry.compressed_size):
                read += len(chunk)
                while chunk and not inflater.eof:
                    # One byte more than the size may hold tells a stream
                    # that goes on beyond it.
                    room = min(OUTPUT_CHUNK, entry.uncompressed_size - produced + 1)
                    out = inflater.decompress(chunk, room)
                    chunk = inflater.unconsumed_tail
                    produced += len(out)
                    if produced > entry.uncompressed_size:
                        return Unpacked(False)
                    crc = zlib.crc32(out, crc)
                    sink(out)
                if inflater.eof:
                    break
        except zlib.error:
            return Unpacked(False)
        if not inflater.eof:
            return Unpacked(False)
        trailing = len(inflater.unused_data) + entry.compressed_size - read
        return Unpacked(produced == entry.uncompressed_size and crc == entry.crc,
                        trailing=trailing)


@dataclass(frozen=True)
class Unpacked:
    ok: bool
    local_header_differs: bool = False
    trailing: int = 0          # bytes after the deflate stream's end, within the data


def open_archive(path) -> "OpenArchive":
    return OpenArchive(path)


class OpenArchive:
    """An archive file opened for reading, closed with the context."""

    def __init__(self, path):
        self.file = open(path, "rb")
        try:
            self.archive = Archive(self.file)
        except BaseException:
            self.file.close()
            raise

    def __enter__(self) -> Archive:
        return self.archive

    def __exit__(self, *exc) -> None:
        self.file.close()


__all__ = ["Archive", "CentralEntry", "LocalHeaderDiffers", "OpenArchive", "ReadFailure",
           "Unpacked", "is_directory", "open_archive"]
