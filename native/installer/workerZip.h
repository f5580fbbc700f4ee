// The ZIP entry policy and the package's ZIP reader: every entry name and
// header of a verified package is checked before anything is written, and
// entries are read through positioned reads of the open package.
#pragma once

#include "entryPath.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// One file entry of a package that passed every check.
struct ZipEntry {
    uint32_t index;
    std::wstring path;  // safe relative path, components joined by "\\"
    uint64_t size;      // uncompressed size from the header
};

// Turns a raw ZIP entry name (UTF-8) into a safe relative Windows path, or
// raises Failure 4.
std::wstring safeRelPath(const std::string& name);

// The package's ZIP reader, running over positioned reads of the open
// package handle. Raises Failure 4 "invalid ZIP archive" when the file is
// not a readable ZIP archive.
struct ZipArchive {
    explicit ZipArchive(HANDLE package);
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
        uint64_t position;
        uint64_t size;
        bool failed;
        Window windows[2];
        size_t lastUsed;
    };
    struct EntryPosition {
        uint64_t directoryOffset;
        uint64_t number;
    };

    Source source;
    void* reader = nullptr;                    // minizip's unzFile
    bool empty = false;                        // a valid archive without entries
    std::vector<EntryPosition> positions;      // by entry index, from the validation pass
    std::vector<char> extractBuffer;           // one for every entry: packages of many small files
};

// The validation pass: checks every entry's name and header and the
// archive-wide limits; returns the file entries in archive order. Reads only
// the central directory.
std::vector<ZipEntry> validateZip(ZipArchive& archive);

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

// Drops what the reader has read ahead: for a file that was written to
// since (ranges of a package fetched into it after its directory).
void forgetReadAhead(ZipArchive& archive);

// Positioned I/O on a file handle: the byte count moved, 0 on any failure.
size_t zipRead(void* opaque, uint64_t offset, void* buffer, size_t count);
size_t zipWrite(void* opaque, uint64_t offset, const void* buffer, size_t count);

// Inflates one validated entry into the open file through zipWrite, with
// the reader's CRC-32 check; false when anything about it failed, with the
// platform's error of a write that failed in writeError (0 otherwise).
bool extractEntry(ZipArchive& archive, uint32_t index, HANDLE out, DWORD& writeError);
