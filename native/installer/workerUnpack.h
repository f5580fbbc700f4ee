// The one unpacker of package entries: every way of installing (the whole
// package, the package while it downloads, ranges of it) reads an entry's
// local header and data through it, so that one signed package gets one
// verdict whichever way its bytes came.
#pragma once

#include "entryFailure.h"
#include "entryPath.h"
#include "owned.h"
#include "packageHash.h"
#include "workerPlan.h"
#include "workerStaging.h"
#include "workerZip.h"

#include <windows.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// The package's bytes at their own offsets, wherever they are kept: the
// package file, the part of a download as it grows, fetched ranges.
struct PackageBytes {
    explicit PackageBytes(uint64_t size) : size(size) {}
    virtual ~PackageBytes() = default;
    uint64_t size;  // the package's: no entry's data may run past it
    // Between 1 and count bytes from offset, waiting for them where they are
    // still to come; raises when they cannot be had.
    virtual size_t read(uint64_t offset, void* buffer, size_t count) = 0;
};

// Positioned reads of an open file that holds the package's bytes from
// base on (the package itself from 0).
struct FileBytes : PackageBytes {
    HANDLE file;
    uint64_t base = 0;
    FileBytes(HANDLE file, uint64_t base, uint64_t size)
        : PackageBytes(size), file(file), base(base) {}
    size_t read(uint64_t offset, void* buffer, size_t count) override;
};

// The index says other of an entry than the package does: the index is
// wrong, and the package itself may be sound.
struct IndexDisagrees : Failure {
    explicit IndexDisagrees(const std::string& what) : Failure(codeIntegrity, what) {}
};

// One thread's buffers, made once for all the entries it unpacks.
struct Unpacker {
    std::vector<unsigned char> input = std::vector<unsigned char>(262144);
    std::vector<unsigned char> output = std::vector<unsigned char>(65536);
};

// Unpacks the entry whose local header stands at offset into the open file:
// the local header held against the central record (checkLocalHeader), the
// data stored or inflated to its exact end, size and CRC-32 checked, and the
// SHA-256 against the index where it gives one. The package's faults raise
// Failure 4 ("ZIP local header differs from central directory", "ZIP entry
// extraction failed"), the index's IndexDisagrees, a write that fails
// Failure 5 (a full disk as not enough disk space in installDir).
void unpackEntry(PackageBytes& bytes, uint64_t offset, const ZipEntry& entry,
                 const IndexFacts& index, HANDLE out, const Path& installDir,
                 Unpacker& unpacker);

// Every folder that the entries' files stand in, made below the staging
// folder with every prefix checked for reparse points, each folder once:
// the files can then be created by unpackStaged on several threads. A
// folder that cannot be made (a name Windows refuses, or a file of an
// earlier entry at its name, as a case-insensitive file system sees it) is
// not a failure yet: for each entry, in the entries' order, what unpacking
// it must raise first, as it would have been raised had the folders been
// made entry by entry (null for an entry whose folders stand).
using FolderFailures = std::vector<std::exception_ptr>;
FolderFailures makeStagedFolders(const Path& staging, const std::vector<ZipEntry>& entries);

// Whether a failure of unpackStaged, or a folder of makeStagedFolders', is a
// verdict on the package (its bytes, its names, or its index: Failure 4, a
// staged file or folder that cannot be made) rather than the machine's (a
// write that fails, a full disk). The first verdict in the package's order is
// the package's, whatever order the entries are unpacked in.
bool isEntryVerdict(const std::exception& error);

// The entry's staged file, created new (which fails on anything standing at
// its name, a link included) in its folder, unpacked by unpackEntry and
// closed.
void unpackStaged(PackageBytes& bytes, uint64_t offset, const ZipEntry& entry,
                  const IndexFacts& index, const Path& staging, Unpacker& unpacker);

// Every validated entry of the archive into its own new file below the
// staging folder, in archive order, from the archive's own file.
void extractAll(ZipArchive& archive, const std::vector<ZipEntry>& entries, const Path& staging);

// The install of a whole package: the plan of every entry from the
// archive's file, staged by extractAll and swapped in by the executor.
void installArchive(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                    const Path& installDir, const StagingOptions& options = StagingOptions());
