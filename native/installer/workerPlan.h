// The plan of one install: for every file of the package, how it comes
// into place in this run. It is made once, from the package's proven index
// or its central directory, and every way of installing hands it to the
// one executor (workerStaging) that stages and swaps it.
#pragma once

#include "packageHash.h"
#include "workerZip.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

// What the signed package index adds to an entry: the length of its bytes
// from the local header through the data, and its content's SHA-256, whole
// (v1) or its first 16 bytes (v2).
struct IndexFacts {
    bool known = false;
    uint64_t length = 0;
    Digest sha256{};
    size_t digestLength = 32;
};

// Whether a content's SHA-256 is the one the index gives.
bool sameContent(const IndexFacts& index, const Digest& sha256);

// A patch that the index offers for an entry: the file it applies to (its
// size and the first 16 bytes of its SHA-256), and where its bytes lie in
// the patch file of its source release.
struct PatchOffer {
    uint32_t source = 0;
    uint64_t sourceSize = 0;
    std::array<unsigned char, 16> sourceDigest{};
    uint64_t offset = 0;
    uint64_t length = 0;
    std::array<unsigned char, 16> digest{};
};

// How a file of the package comes into place in this run.
enum class FileWay {
    unchanged,  // the installed file is the package's own: left as it stands
    package,    // unpacked from the package, whole or while it downloads
    range,      // unpacked from its own bytes, fetched by range
    patch,      // a patch fetched by range, applied to the installed file
};

struct PlannedFile {
    ZipEntry entry;
    uint64_t offset = 0;  // of its local header in the package file
    IndexFacts index;
    FileWay way = FileWay::package;
    std::vector<PatchOffer> patches;  // what the index offers
    int patch = -1;                   // the one taken, for the patch way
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
