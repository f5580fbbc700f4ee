#include "entryCommandLine.h"

#include "entryFailure.h"
#include "entryText.h"
#include "integrationRegister.h"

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

Path defaultInstallDirectory() {
    const std::wstring location = registeredText(L"InstallLocation");
    if (!location.empty()) return location;
    return knownFolder(FOLDERID_LocalAppData) / L"Tarnwick";
}

void cleanEnvironment(const Options& options) {
    if (options.qa && env(L"TARNWICK_QA") == L"1") return;
    unsetEnvironment({L"TARNWICK_QA", L"TARNWICK_QA_ALLOW_HTTP", L"TARNWICK_QA_RELEASE_PUBKEY",
                      L"QUARRIX_URL", L"TARNWICK_SETUP_API"});
}
