// The release metadata query: which base URLs to ask, and which artifact of
// the current release to install.
#pragma once

#include "releaseHttp.h"

#include <nlohmann/json_fwd.hpp>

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
    std::vector<std::string> signatures;  // beside signature, as a payload's
};

struct Artifact {
    IndexArtifact index;   // v1
    IndexArtifact index2;  // v2, preferred
    std::string version;
    std::string arch;
    std::string url;
    std::string sha256;
    std::string signature;
    uint64_t size = 0;
    // The "signatures" list beside "signature": the same statement signed
    // with several keys, while a publisher moves from one key to another.
    std::vector<std::string> signatures;
};

// The most entries of an artifact's "signatures" list.
constexpr size_t maxSignatures = 8;

// The "signatures" list of an artifact element: empty when it is missing;
// Failure 4 "malformed Ed25519 signature list" when it is not an array of
// at most maxSignatures strings.
std::vector<std::string> signatureList(const nlohmann::json& item);

// Base URLs of the release API to ask, in order.
std::vector<std::wstring> apiEndpoints(bool qa);

// Asks the release API for the current build for the host and returns its
// package artifact, signature verified. A release older than the installed
// version (when one is given) is no release at that base URL (Failure 3,
// the next one is asked); when none offers a newer one, the query ends with
// that failure.
Artifact getArtifact(const HTTP& http, bool qa, const std::vector<std::string>& arches,
                     const std::string& requested, const std::string& installed = "");
