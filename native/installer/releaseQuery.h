// The release metadata query: which base URLs to ask, and which artifact of
// the current release to install.
#pragma once

#include "releaseHttp.h"

#include <cstdint>
#include <string>
#include <vector>

// The package's index, when the release offers one: what lets an update
// fetch only the entries that changed. Checked when it is used.
struct IndexArtifact {
    std::string url;  // empty: the release offers none
    std::string sha256;
    std::string signature;
    uint64_t size = 0;
};

struct Artifact {
    IndexArtifact index;
    std::string version;
    std::string arch;
    std::string url;
    std::string sha256;
    std::string signature;
    uint64_t size = 0;
};

// Base URLs of the release API to ask, in order.
std::vector<std::wstring> apiEndpoints(bool qa);

// Asks the release API for the current build for the host and returns its
// package artifact, signature verified. A release older than the installed
// version (when one is given) is refused with Failure 4.
Artifact getArtifact(const HTTP& http, bool qa, const std::vector<std::string>& arches,
                     const std::string& requested, const std::string& installed = "");
