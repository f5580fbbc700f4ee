// Release discovery and transport: version and architecture rules, the
// HTTPS client with its URL policy, and the release metadata query.
#pragma once

#include "handles.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

std::string normalizeVersion(std::string text);
bool validVersion(std::string text);
std::string normalizeArch(std::string text);

// A member of a metadata item read as text: absent gives empty; a non-object
// item or a member that is not a string lets the JSON library's type error
// through.
std::string memberText(const nlohmann::json& item, const char* key);

// Architecture of one element of the release metadata's "artifacts" array:
// its declared architecture, else one read off its download address.
std::string artifactArch(const nlohmann::json& item);

// The architecture rule: the list of package architectures a host can run,
// most preferred first, from its native machine type and build number.
// Raises Failure 2 for a host the launcher does not support.
std::vector<std::string> hostArchesFor(uint16_t nativeMachine, uint32_t build);

// The three host queries behind hostArches; each returns false when the
// query is unavailable or fails.
struct HostProbe {
    bool (*nativeMachine)(uint16_t& machine);  // IsWow64Process2
    bool (*buildNumber)(uint32_t& build);      // RtlGetVersion
    bool (*wow64)(bool& emulated);             // IsWow64Process
};

HostProbe systemHostProbe();
std::vector<std::string> hostArchesWith(const HostProbe& probe);
std::vector<std::string> hostArches();

// Version carried in the setup's own file name, or empty text.
std::string selfVersion(const std::filesystem::path& path);

// ---- HTTPS client -------------------------------------------------------------

struct UrlParts {
    std::wstring host;
    std::wstring path;  // path and query as written; "/" when both are empty
    uint16_t port;
    bool secure;
};

// The URL policy: https only, plain http only when allowHttp is set and
// TARNWICK_QA_ALLOW_HTTP is "1". Failures are code 4.
UrlParts parseUrl(const std::wstring& url, bool allowHttp);

// The worker's WinHTTP session with its user agent and default time-outs.
InternetHandle openSession();
void setTimeouts(HINTERNET session, int resolve, int connect, int send, int receive);

struct HTTP {
    // One open request: headers received, body unread. Move-only; closes
    // the request and then the connection, each exactly once.
    struct Response {
        InternetHandle connect;
        InternetHandle request;
        uint32_t status = 0;

        Response() = default;
        Response(Response&&) noexcept = default;
        Response& operator=(Response&& other) noexcept;
        ~Response();
    };

    HINTERNET session;
    bool qa;

    // GET of url, from the byte offset when it is not 0.
    Response get(const std::wstring& url, uint64_t offset) const;
};

// The whole body of a small answer, at most limit bytes.
std::string readBody(HINTERNET request, uint32_t limit);

// ---- Release query ------------------------------------------------------------

struct Artifact {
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
// package artifact, signature verified.
Artifact getArtifact(const HTTP& http, bool qa, const std::vector<std::string>& arches,
                     const std::string& requested);
