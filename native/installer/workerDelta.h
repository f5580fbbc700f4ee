// The package's signed index, proven before any package byte with the
// package's central directory, which one range request fetches and the
// same ZIP entry policy as a full install checks; and the update that
// fetches only what changed: the installed files compared with the index,
// the changed or missing entries fetched by range from the package itself
// and unpacked as each range arrives, then swapped in alone.
#pragma once

#include "entryPath.h"
#include "packageIndex.h"
#include "releaseQuery.h"
#include "workerPlan.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct DeltaOptions {
    // Above this share of the package's size, what an update would fetch
    // makes the full download the better way. Measured with a 44 MB
    // package of 256 files behind nginx (bench/patches.py): at 8 MiB/s, a
    // player's line, the update and the full download meet at 65 to 78 %
    // of the package's cost, and at 30 % the update takes under half the
    // time; on an unlimited loopback line they meet at 14 to 27 %, and at
    // 30 % the update takes 1.2 to 1.5 times a sub-second full install.
    // The line's speed is not known when the choice is made: 30 % gives up
    // a fraction of a second on the fastest line for seconds and more than
    // half the bytes on a player's.
    double threshold = 0.30;
    // What one more request costs against bytes: its headers both ways and
    // a round trip on the kept connection. Ranges closer than mergeGap are
    // fetched as one: the bytes between cost less than another request.
    uint64_t requestCost = 16384;
    uint64_t mergeGap = 32768;
    // How the range requests wait between attempts; tests never sleep.
    std::function<void(std::chrono::seconds)> pause;
};

// What the package's signed index gives before a package byte is fetched:
// the index proven and passed through the ZIP entry policy (v2: its own
// lines; v1: the central directory, fetched by one range request and proven
// against it), and the plan of every file from the package with the index's
// facts and the patches it offers.
struct IndexedPackage {
    IndexHeader header;
    InstallPlan plan;
    uint64_t indexBytes = 0;  // the index and, for v1, the central directory
    uint32_t requests = 0;    // that fetched them
    // v2: the releases whose patches the index offers, with their patch
    // files' addresses beside the package.
    std::vector<PatchSource> sources;
    std::vector<std::string> sourceUrls;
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
// (nothing installed, a check that fails, a host that ignores or stalls
// ranges, too much to fetch); nothing is installed then, and the plan is
// again every file from the package. The ZIP entry policy's refusals and
// local failures raise as in a full install. installed is the version the
// installation says it is ("" when unknown): a file that differs from its
// entry in the same version counts as damaged.
bool updateByRanges(const HTTP& http, const Artifact& artifact, IndexedPackage& indexed,
                    const Path& installDir, const std::string& installed, HWND progressWindow,
                    HWND statusWindow, const DeltaOptions& options = DeltaOptions());
