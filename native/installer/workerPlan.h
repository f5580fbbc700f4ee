// The plan of one install: for every file of the package, how it comes
// into place in this run. It is made once, from the package's proven index
// or its central directory, and every way of installing hands it to the
// one executor (workerStaging) that stages and swaps it.
#pragma once

#include "packageHash.h"
#include "workerZip.h"

#include <cstdint>
#include <vector>

// What the signed package index adds to an entry: the length of its bytes
// from the local header through the data, and its content's SHA-256.
struct IndexFacts {
    bool known = false;
    uint64_t length = 0;
    Digest sha256{};
};

// How a file of the package comes into place in this run.
enum class FileWay {
    unchanged,  // the installed file is the package's own: left as it stands
    package,    // unpacked from the package, whole or while it downloads
    range,      // unpacked from its own bytes, fetched by range
};

struct PlannedFile {
    ZipEntry entry;
    uint64_t offset = 0;  // of its local header in the package file
    IndexFacts index;
    FileWay way = FileWay::package;
};

struct InstallPlan {
    std::vector<PlannedFile> files;  // the package's files in archive order
};

// Every file of the validated archive from the package's own file.
InstallPlan planFromArchive(const ZipArchive& archive, std::vector<ZipEntry> entries);

// The files that come through the staging folder (every way but unchanged),
// in archive order.
std::vector<const PlannedFile*> stagedFiles(const InstallPlan& plan);

size_t countOf(const InstallPlan& plan, FileWay way);

// What the staged files hold, for the free-space check of the install
// directory.
uint64_t stagedBytes(const InstallPlan& plan);

// The entries of the given files, for the folder and path checks.
std::vector<ZipEntry> entriesOf(const std::vector<const PlannedFile*>& files);
std::vector<ZipEntry> entriesOf(const InstallPlan& plan);
