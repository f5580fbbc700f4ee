"""The ZIP reader as the setup reads a package: it follows the setup's own
reader (minizip's unzip over a positioned-read source) step for step, so
that an archive the setup cannot read, or an entry it cannot inflate, fails
here for the same reason and at the same point. Python's zipfile checks
different things (local names against central names, for one) and so would
accept and refuse other archives.

What the reader does, in short:
- the end record is searched backwards in the last 65535 bytes; a ZIP64
  locator, if one is found there first, leads to the ZIP64 end record;
- the central directory is walked entry by entry, as many as the end record
  counts, each header read from where the previous one ended, with the
  ZIP64 extra field read the reader's way;
- an entry is unpacked only up to its declared size: the local header must
  agree with the central one (method, and unless bit 3 is set, CRC and
  sizes), the data is read in 16384-byte chunks up to the declared
  compressed size, and the CRC-32 is checked only when the declared size
  was reached.

Reads past the end of the file fail; a seek to exactly the end succeeds.
"""

from __future__ import annotations

import os
import struct
import zlib
from dataclasses import dataclass
from typing import BinaryIO, Callable, Iterator

END_SIGNATURE = b"PK\x05\x06"
ZIP64_LOCATOR_SIGNATURE = b"PK\x06\x07"
CENTRAL_SIGNATURE = 0x02014B50
LOCAL_SIGNATURE = 0x04034B50
ZIP64_END_SIGNATURE = 0x06064B50

CENTRAL_HEADER_SIZE = 46
LOCAL_HEADER_SIZE = 30
COMMENT_REACH = 0xFFFF
SEARCH_CHUNK = 1024
READ_CHUNK = 16384
MASK32 = 0xFFFFFFFF
MASK64 = (1 << 64) - 1


class ReadFailure(Exception):
    """A read or seek outside the file, or a record that is not what it must be."""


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

    def _data_start(self, entry: CentralEntry) -> int:
        cursor = _Cursor(self.source, (entry.local_offset + self.byte_before) & MASK64)
        if cursor.u32() != LOCAL_SIGNATURE:
            raise ReadFailure("bad local header signature")
        cursor.u16()
        flags = cursor.u16()
        if cursor.u16() != entry.method:
            raise ReadFailure("local method differs")
        if entry.method not in (0, 8, 12):
            raise ReadFailure("unknown method")
        cursor.u32()
        described = flags & 0x08
        crc = cursor.u32()
        if crc != entry.crc and not described:
            raise ReadFailure("local CRC differs")
        compressed = cursor.u32()
        if compressed != MASK32 and compressed != entry.compressed_size and not described:
            raise ReadFailure("local compressed size differs")
        uncompressed = cursor.u32()
        if uncompressed != MASK32 and uncompressed != entry.uncompressed_size and not described:
            raise ReadFailure("local size differs")
        name_length = cursor.u16()
        if name_length != entry.name_length:
            raise ReadFailure("local name length differs")
        extra_length = cursor.u16()
        return entry.local_offset + LOCAL_HEADER_SIZE + name_length + extra_length

    def extract(self, entry: CentralEntry, sink: Callable[[bytes], None]) -> "Unpacked":
        """Unpacks the entry into sink as the setup does. `ok` is the
        reader's own verdict (the caller still compares the byte count with
        the declared size); `more_data` tells that the entry's data goes on
        beyond its declared size, which the reader silently leaves unread."""
        try:
            position = self._data_start(entry)
        except ReadFailure:
            return Unpacked(False, False)
        inflation = _Inflation(self, entry, position, sink)
        ok = inflation.run()
        return Unpacked(ok, ok and inflation.more_data())


@dataclass(frozen=True)
class Unpacked:
    ok: bool
    more_data: bool


class _Inflation:
    """One entry being read, with the reader's buffers and counters."""

    def __init__(self, archive: Archive, entry: CentralEntry, position: int,
                 sink: Callable[[bytes], None]):
        self.source = archive.source
        self.byte_before = archive.byte_before
        self.position = position
        self.rest_compressed = entry.compressed_size
        self.rest_uncompressed = entry.uncompressed_size
        self.expected_crc = entry.crc
        self.stored = entry.method == 0
        self.inflater = None if self.stored else zlib.decompressobj(-15)
        self.stream_ended = False
        self.pending = b""
        self.crc = 0
        self.sink = sink

    def run(self) -> bool:
        # The setup's loop: read in 65536-byte calls until a call gives 0.
        while True:
            result = self._read_call(65536)
            if result < 0:
                return False
            if result == 0:
                break
        # The CRC-32 is compared only when the declared size was reached.
        return self.rest_uncompressed != 0 or self.crc == self.expected_crc

    def more_data(self) -> bool:
        if self.stored:
            return bool(self.pending) or self.rest_compressed > 0
        if self.stream_ended:
            return False
        if not self.pending and self.rest_compressed > 0 and not self._refill():
            return False
        try:
            return bool(self.inflater.decompress(self.pending, 1))
        except zlib.error:
            return False

    def _emit(self, data: bytes) -> None:
        self.crc = zlib.crc32(data, self.crc)
        self.rest_uncompressed -= len(data)
        self.sink(data)

    def _refill(self) -> bool:
        count = min(READ_CHUNK, self.rest_compressed)
        try:
            self.pending = self.source.read((self.position + self.byte_before) & MASK64, count)
        except ReadFailure:
            return False
        self.position += count
        self.rest_compressed -= count
        return True

    def _read_call(self, length: int) -> int:
        room = min(length, self.rest_uncompressed)
        done = 0
        while room > 0:
            if not self.pending and self.rest_compressed > 0:
                if not self._refill():
                    return -1
            if self.stored:
                if not self.pending and self.rest_compressed == 0:
                    return done
                piece = self.pending[:room]
                self.pending = self.pending[len(piece):]
                self._emit(piece)
                room -= len(piece)
                done += len(piece)
                continue
            if self.stream_ended:
                return done
            before = len(self.pending)
            try:
                out = self.inflater.decompress(self.pending, room)
            except zlib.error:
                return -3
            if self.inflater.eof:
                self.pending = self.inflater.unused_data
                self.stream_ended = True
            else:
                self.pending = self.inflater.unconsumed_tail
            consumed = before - len(self.pending)
            if out:
                self._emit(out)
            room -= len(out)
            done += len(out)
            if self.stream_ended:
                return done
            if not out and not consumed:
                return -5  # no progress possible: the data ran out
        return done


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


__all__ = ["Archive", "CentralEntry", "OpenArchive", "ReadFailure", "Unpacked", "open_archive"]
