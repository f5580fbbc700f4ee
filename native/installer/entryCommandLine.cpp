#include "entryCommandLine.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "integrationRegister.h"
#include "workerFiles.h"
#include "workerStaging.h"

#include <windows.h>

RawDirectory scanDirectorySwitch(const std::wstring& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == L'"') {
            if (i == 0 || line[i - 1] != L'\\') quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        if (i != 0 && line[i - 1] != L' ' && line[i - 1] != L'\t') continue;
        if (line.size() - i < 3 || lower(line.substr(i, 3)) != L"/d=") continue;
        const std::wstring rest = line.substr(i + 3);
        // A quoted directory is left to the argument splitting, which
        // removes the quotes.
        if (rest.find(L'"') != std::wstring::npos) return {};
        return {true, rest};
    }
    return {};
}

void parseSwitches(const std::vector<std::wstring>& args, const std::wstring& rawCommandLine,
                   Options& options) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring word = lower(args[i]);
        if (word == L"/s") {
            options.silent = true;
        } else if (word == L"/update") {
            options.update = true;
        } else if (word == L"/qa") {
            options.qa = true;
        } else if (word == L"/uninstall") {
            options.uninstallMode = true;
        } else if (word.size() >= 3 && word.compare(0, 3, L"/d=") == 0) {
            const RawDirectory raw = scanDirectorySwitch(rawCommandLine);
            if (raw.found) {
                options.dir = raw.text;
            } else {
                require(i + 1 == args.size(), codeUsage, "directory argument must be last");
                options.dir = args[i].substr(3);
            }
            return;
        } else {
            throw Failure(codeUsage, "unknown setup option");
        }
    }
}

Path checkedInstallDirectory(const Path& dir) {
    const auto normal = normalInstallDirectory(dir);
    require(normal.has_value(), codeUsage, "installation directory must be absolute and non-root");
    return *normal;
}

namespace {

// A registered folder is the default only when an install could use it: the
// directory rule holds, no reparse point lies on it, and nothing but a
// folder stands there or above it. A bad one must not lock the player out.
bool usableDirectory(const Path& dir) {
    try {
        rejectReparse(dir);
    } catch (const std::exception&) {
        return false;
    }
    // The folder, or the nearest one above it that stands, is a folder.
    for (Path existing = dir;; existing = existing.parent_path()) {
        const DWORD attributes = GetFileAttributesW(longPath(existing).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!missing(GetLastError())) return false;
        if (!existing.has_relative_path()) return true;  // a drive that is not there yet
    }
}

}  // namespace

Path defaultInstallDirectory() {
    const std::wstring location = registeredText(L"InstallLocation");
    if (!location.empty()) {
        const std::optional<Path> normal = normalInstallDirectory(location);
        if (normal && usableDirectory(*normal)) return *normal;
        logEvent("the registered InstallLocation " + utf8Replacing(location) +
                 " cannot be an installation directory: the default folder instead");
    }
    return knownFolder(FOLDERID_LocalAppData) / L"Tarnwick";
}

bool qaMode(const Options& options) {
    return options.qa && env(L"TARNWICK_QA") == L"1";
}

void cleanEnvironment(const Options& options) {
    if (qaMode(options)) return;
    unsetEnvironment({L"TARNWICK_QA", L"TARNWICK_QA_ALLOW_HTTP", L"TARNWICK_QA_RELEASE_PUBKEY",
                      L"TARNWICK_QA_CONNECTIONS", L"QUARRIX_URL", L"TARNWICK_SETUP_API"});
}
