// The update that fetches only what changed: the package's signed index,
// its central directory by one range request and the same ZIP entry policy
// as a full install, the installed files compared with the index, and the
// changed or missing entries fetched by range from the package itself,
// staged, proven and swapped in alone.
#pragma once

#include "entryPath.h"
#include "owned.h"
#include "packageHash.h"
#include "packageIndex.h"
#include "releaseQuery.h"
#include "workerZip.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct DeltaOptions {
    // Above this share of the package's size, the bytes to fetch make the
    // full download the better way: measured on the 256 MiB package of
    // 2,000 files, an update took 0.44 of a full install with 1 % of the
    // package to fetch and 0.78 with 10 %, each range a request of its own;
    // the two meet near 15 %. With few large entries an update stays
    // cheaper further up, but the full download also resumes.
    double threshold = 0.15;
    // How the range requests wait between attempts; tests never sleep.
    std::function<void(std::chrono::seconds)> pause;
};

// One entry as the central directory and the index agree on it: where its
// bytes lie and what they must come to.
struct Planned : IndexEntry {
    uint64_t compressedSize = 0;
};

// The run's two files in the download folder, removed however it ends.
struct DeltaFiles {
    Path index;
    Path ranges;
    Handle indexFile;
    Handle rangesFile;
    ~DeltaFiles();
};

// What the package's signed index gives before a package byte is fetched:
// the index proven, the central directory fetched by one range request into
// the ranges file (the package's stand-in), proven against the index and
// passed through the ZIP entry policy.
struct IndexedPackage {
    DeltaFiles files;
    IndexHeader header;
    std::unique_ptr<ZipArchive> archive;  // over the ranges file
    std::vector<ZipEntry> entries;        // the policy's file entries
    std::vector<Planned> planned;         // by entry index, folders included
};

// Fetches and proves the release's index and the package's central
// directory. Null, with a log line that says why, when the release offers
// no index or anything of it cannot be trusted or had; the ZIP entry
// policy's refusals raise as in a full install.
std::unique_ptr<IndexedPackage> indexedPackage(const HTTP& http, const Artifact& artifact,
                                               const Path& installDir,
                                               const DeltaOptions& options = DeltaOptions());

// Installs the artifact over the installation in installDir from byte
// ranges of its package: true when the install is done. False, with a log
// line that says why, when the run must take the full download instead
// (no installation, a check that fails, a server that ignores
// Range, too much to fetch); nothing is installed then. The ZIP entry
// policy's refusals raise as in a full install. installed is the version
// the installation says it is ("" when unknown): a file that differs from
// its entry in the same version counts as damaged.
bool updateByRanges(const HTTP& http, const Artifact& artifact, IndexedPackage& indexed,
                    const Path& installDir,
                    const std::string& installed, HWND progressWindow, HWND statusWindow,
                    const DeltaOptions& options = DeltaOptions());
