// The ZIP entry policy and the package's ZIP reader: every entry name and
// header of a verified package is checked before anything is written, and
// entries are read through positioned reads of the open package.
#pragma once

#include "entryPath.h"

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// What the central directory says of one file entry's bytes: where its
// local header stands and what its data must come to.
struct EntryBytes {
    uint64_t localOffset = 0;  // from the start of the archive proper
    uint32_t method = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint32_t nameLength = 0;
};

// One file entry of a package that passed every check.
struct ZipEntry {
    uint32_t index;
    std::wstring path;  // safe relative path, components joined by "\\"
    uint64_t size;      // uncompressed size from the header
    EntryBytes central{};
};

// Little-endian unsigned values of the ZIP records.
uint64_t readLittle(const unsigned char* bytes, size_t count);

// The values of a ZIP64 extra field (header id 1) for the fields that are
// saturated (0xFFFFFFFF), in the order given: each saturated one is
// replaced from the field, in turn. Fields that are not saturated are left.
// A field too short for what it must hold, or an extra area whose records
// before it run past its end, raises Failure 4 with the message given.
// Without a ZIP64 field the values stay as they are and false is returned.
bool readZip64Extra(const unsigned char* extra, size_t length,
                    std::initializer_list<uint64_t*> saturatedInOrder, const char* message);

// The entry's local header, held against its central record: the data's
// offset in the package file, given that the local header's fixed part
// (30 bytes) and the name and extra field that follow it are as read.
// Raises Failure 4 "ZIP local header differs from central directory" where
// the two disagree on what the unpacking uses (signature, method, name
// length, and the CRC-32 and sizes the local header states); what it does
// not use (the local name's bytes, flags, times) may differ.
void checkLocalHeader(const unsigned char* fixed, const unsigned char* extra,
                      const ZipEntry& entry);

// The length of the local header's name and extra field, from its fixed part.
size_t localHeaderRest(const unsigned char* fixed);

// Turns a raw ZIP entry name (UTF-8) into a safe relative Windows path, or
// raises Failure 4.
std::wstring safeRelPath(const std::string& name);

// The package's ZIP reader, running over positioned reads of the open
// package handle. Raises Failure 4 "invalid ZIP archive" when the file is
// not a readable ZIP archive.
struct ZipArchive {
    explicit ZipArchive(HANDLE package);
    // Over a file that holds the package's bytes from base through size
    // (the package's own size): the central directory alone, fetched.
    ZipArchive(HANDLE file, uint64_t base, uint64_t size);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // What was read ahead at one place of the file.
    struct Window {
        std::vector<char> bytes;
        uint64_t start = 0;
        size_t length = 0;
    };
    // The stream minizip reads: positioned reads of the handle through
    // small read-ahead windows, since minizip fetches headers byte by byte.
    // Unpacking goes back and forth between an entry's record in the
    // central directory and its data: one window stays at each.
    struct Source {
        HANDLE file;
        // The file holds the package's bytes from this offset on: a whole
        // package from 0, a fetched central directory from its own offset.
        uint64_t base;
        uint64_t position;
        uint64_t size;
        bool failed;
        Window windows[2];
        size_t lastUsed;
        // Where minizip last placed its stream from the start: opening the
        // archive ends with its first central record, at the offset the
        // archive gives it plus the bytes before the archive.
        uint64_t lastPlaced;
    };
    struct EntryPosition {
        uint64_t directoryOffset;
        uint64_t number;
    };

    Source source;
    void* reader = nullptr;                    // minizip's unzFile
    bool empty = false;                        // a valid archive without entries
    std::vector<EntryPosition> positions;      // by entry index, from the validation pass
    // Bytes before the archive proper (a stub the offsets do not count),
    // known once the validation pass has found a file entry.
    uint64_t byteBefore = 0;
};

// The validation pass: checks every entry's name and header and the
// archive-wide limits; returns the file entries in archive order. Reads only
// the central directory.
std::vector<ZipEntry> validateZip(ZipArchive& archive);

// What the central directory says of one entry, as the policy judges it:
// from the directory itself, or from a signed index that carries it.
struct CentralFacts {
    std::string name;  // the directory's bytes
    uint32_t flags = 0;
    uint32_t method = 0;
    uint32_t external = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t localOffset = 0;
};

// The entry policy over a directory's records, one at a time in their order
// (validateZip's own checks, for a directory read elsewhere): the count,
// then admitEntry for every record, then finishPolicy for the file entries.
struct ZipPolicy {
    std::vector<ZipEntry> entries;
    uint64_t total = 0;
    uint64_t nameBytes = 0;
    bool launcherFound = false;
};
void requireEntryCount(uint64_t count);
void admitEntry(ZipPolicy& policy, uint32_t index, const CentralFacts& facts);
std::vector<ZipEntry> finishPolicy(ZipPolicy& policy);

// Refuses, before anything is written, an entry whose paths in the install
// directory would pass the platform's path limit: the staged file at most
// 259 characters, its folder at most 247.
void checkPathLengths(const std::vector<ZipEntry>& entries, const Path& installDir);

// The facts of one central directory record, read from the archive's own
// bytes at the place the validation pass found it.
struct ZipRecord {
    std::string name;
    uint32_t method = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t localOffset = 0;  // from the start of the archive proper
};

// The record of entry index (any entry, folders included); raises Failure 4
// "invalid ZIP entry" when it cannot be read.
ZipRecord centralRecord(ZipArchive& archive, uint64_t index);

// Positioned I/O on a file handle: the byte count moved, 0 on any failure.
size_t zipRead(void* opaque, uint64_t offset, void* buffer, size_t count);
size_t zipWrite(void* opaque, uint64_t offset, const void* buffer, size_t count);

// The package file's offset of an entry's local header.
uint64_t localHeaderAt(const ZipArchive& archive, const ZipEntry& entry);
