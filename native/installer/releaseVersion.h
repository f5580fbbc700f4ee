// Versions and architectures: how a release version is written and read,
// the canonical architecture names, which architectures the host runs, and
// the version in the setup's own file name.
#pragma once

#include "entryPath.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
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

// "major.minor build N" of the running Windows, for the setup log.
std::string windowsVersion();

// Compares two versions number by number ("1.2.3", a leading "v" allowed),
// numbers of any length without overflow; a number that is missing or
// cannot be read counts as 0. Negative, zero or positive.
int compareVersions(const std::string& left, const std::string& right);

// A requested version is a lower bound: the release must be that very text
// or a strictly greater version.
bool satisfiesRequest(const std::string& release, const std::string& requested);

// Version carried in the setup's own file name, or empty text.
std::string selfVersion(const Path& path);
