/*
 * Checks and orders three-number version texts, works out which package architectures the machine
 * can run, and reads a version out of the setup's file name. Versions stay text throughout: one
 * matcher serves release versions and file names, and comparison works on strings of digits.
 * Architecture aliases are folded onto "amd64" and "arm64", so that metadata and the host's list
 * can be matched by plain equality. Host detection asks its questions through a HostProbe, which
 * keeps the decision apart from the system calls. No function leaves state behind for another.
 */
#include "releaseVersion.h"

#include "entryFailure.h"
#include "entryText.h"

#include <windows.h>

#include <vector>

#include <nlohmann/json.hpp>

namespace {

// The setup's file name is matched without regard to the case of A to Z.
std::wstring lowerAsciiWide(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// Serves narrow and wide text alike and accepts ASCII digits only, whatever the locale.
template <typename Char>
bool isDigit(Char c) {
    return c >= Char('0') && c <= Char('9');
}

// Matches "[0-9]+\.[0-9]+\.[0-9]+" at text[pos], advancing pos past it.
template <typename Text>
bool matchTriple(const Text& text, size_t& pos) {
    using Char = typename Text::value_type;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != Char('.')) return false;
            ++pos;
        }
        const size_t start = pos;
        while (pos < text.size() && isDigit(text[pos])) ++pos;
        // Every part needs a digit, so "1..3" fails. After a failure pos stays where the match
        // stopped, so a caller must not go on from it.
        if (pos == start) return false;
    }
    return true;
}

// On a mismatch pos does not move, which lets selfVersion try "amd64" and then "arm64" at the same
// place. pos must not exceed the text's length, or compare throws.
bool consume(const std::wstring& text, size_t& pos, const std::wstring& literal) {
    if (text.compare(pos, literal.size(), literal) != 0) return false;
    pos += literal.size();
    return true;
}

}  // namespace

std::string memberText(const nlohmann::json& item, const char* key) {
    // at() with a key raises the type error on anything but an object, so the conversion after it
    // is not reached.
    if (!item.is_object()) return item.at(key).get<std::string>();
    const auto found = item.find(key);
    if (found == item.end()) return {};
    return found->get<std::string>();
}

std::string normalizeVersion(std::string text) {
    // Trimming and lowering come first so that " V1.2.3" loses its "v" too.
    text = lowerAscii(trim(text));
    if (!text.empty() && text.front() == 'v') text.erase(0, 1);
    return text;
}

bool validVersion(std::string text) {
    size_t pos = 0;
    if (pos < text.size() && text[pos] == 'v') ++pos;
    // The triple must be the whole text: "1.2.3-beta" is not a valid version.
    return matchTriple(text, pos) && pos == text.size();
}

namespace {

// The digits of the version's numbers without their leading zeros, as many
// as there are (missing ones are 0): numbers of any length compare as
// numbers without ever being converted to one.
std::vector<std::string> versionNumbers(const std::string& text) {
    std::vector<std::string> numbers;
    size_t pos = !text.empty() && text[0] == 'v' ? 1 : 0;
    while (numbers.size() < 3) {
        const size_t start = pos;
        while (pos < text.size() && isDigit(text[pos])) ++pos;
        // "007" becomes "7" and "0" becomes empty text, the same as a missing number.
        // compareNumbers relies on this.
        size_t first = start;
        while (first < pos && text[first] == '0') ++first;
        numbers.push_back(text.substr(first, pos - first));
        // Reading ends at the first character that is neither digit nor dot: "1.2-rc" gives 1 and
        // 2, and the resize below adds the third as 0.
        if (pos >= text.size() || text[pos] != '.') break;
        ++pos;
    }
    numbers.resize(3);
    return numbers;
}

int compareNumbers(const std::string& left, const std::string& right) {
    // Without leading zeros the longer number is the greater one, as with "10" and "9"; at equal
    // length the order of the characters is the order of the numbers.
    if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
    const int order = left.compare(right);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

int compareVersions(const std::string& left, const std::string& right) {
    const std::vector<std::string> l = versionNumbers(left);
    const std::vector<std::string> r = versionNumbers(right);
    for (int i = 0; i < 3; ++i)
        if (const int order = compareNumbers(l[i], r[i])) return order;
    return 0;
}

bool satisfiesRequest(const std::string& release, const std::string& requested) {
    // For a request of "1.2.0", the releases "1.2.0" and "1.2.1" pass, while "1.1.9" and "1.02.0"
    // do not.
    if (requested.empty() || requested == release) return true;
    // The same value written differently is not what was asked for.
    return compareVersions(release, requested) > 0;
}

std::string normalizeArch(std::string text) {
    text = lowerAscii(trim(text));
    if (text == "x64" || text == "x86_64") return "amd64";
    if (text == "aarch64") return "arm64";
    return text;
}

std::string artifactArch(const nlohmann::json& item) {
    const std::string declared = normalizeArch(memberText(item, "architecture"));
    // "all" and "universal" name no single architecture, so they are treated like a missing one
    // and the address decides.
    if (!declared.empty() && declared != "all" && declared != "universal") return declared;

    const std::string url = lowerAscii(memberText(item, "url"));
    // The first hint found wins, so an address that contains both "arm64" and "amd64" counts as
    // arm64.
    static const std::pair<const char*, const char*> hints[] = {
        {"arm64", "arm64"}, {"aarch64", "arm64"}, {"amd64", "amd64"},
        {"x86_64", "amd64"}, {"x64", "amd64"},
    };
    for (const auto& [needle, arch] : hints)
        if (url.find(needle) != std::string::npos) return arch;
    return {};
}

std::vector<std::string> hostArchesFor(uint16_t nativeMachine, uint32_t build) {
    if (nativeMachine == IMAGE_FILE_MACHINE_AMD64) return {"amd64"};
    if (nativeMachine == IMAGE_FILE_MACHINE_ARM64) {
        // Windows 11 (build 22000) added x64 emulation on Arm.
        if (build > 21999) return {"arm64", "amd64"};
        return {"arm64"};
    }
    throw Failure(codePlatform, "32-bit Windows is unsupported");
}

namespace {

bool queryNativeMachine(uint16_t& machine) {
    using Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    // Looked up at run time because older Windows lacks the function; a direct import would keep
    // the setup from starting there.
    const auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
    if (fn == nullptr) return false;
    USHORT processMachine = 0;
    USHORT native = 0;
    if (!fn(GetCurrentProcess(), &processMachine, &native)) return false;
    machine = native;
    return true;
}

// RtlGetVersion tells the truth where GetVersionEx is subject to the
// compatibility shims of the manifest.
bool queryVersion(OSVERSIONINFOW& info) {
    using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    if (fn == nullptr) return false;
    info = OSVERSIONINFOW{};
    // The size of OSVERSIONINFOW: five DWORDs (20 bytes) and 128 wide characters (256 bytes).
    info.dwOSVersionInfoSize = 276;
    return fn(&info) == 0;
}

bool queryBuildNumber(uint32_t& build) {
    OSVERSIONINFOW info;
    if (!queryVersion(info)) return false;
    build = info.dwBuildNumber;
    return true;
}

bool queryWow64(bool& emulated) {
    BOOL wow = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow)) return false;
    emulated = wow != FALSE;
    return true;
}

}  // namespace

HostProbe systemHostProbe() {
    return {queryNativeMachine, queryBuildNumber, queryWow64};
}

std::vector<std::string> hostArchesWith(const HostProbe& probe) {
    uint16_t machine = 0;
    if (probe.nativeMachine(machine)) {
        uint32_t build = 0;
        // A known machine type with an unknown build is an error, even for AMD64, whose answer
        // does not depend on the build.
        if (!probe.buildNumber(build)) throw Failure(codePlatform, "cannot detect Windows version");
        return hostArchesFor(machine, build);
    }
    bool emulated = false;
    // A process under WOW64 proves a 64-bit Windows, but this older query does not name the
    // machine, so amd64 is assumed.
    if (probe.wow64(emulated) && emulated) return {"amd64"};
    throw Failure(codePlatform, "32-bit Windows is unsupported");
}

std::vector<std::string> hostArches() {
    return hostArchesWith(systemHostProbe());
}

std::string windowsVersion() {
    OSVERSIONINFOW info;
    if (!queryVersion(info)) return "unknown";
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
           " build " + std::to_string(info.dwBuildNumber);
}

std::string selfVersion(const Path& path) {
    const std::wstring& text = path.native();
    if (text.empty() || text.back() == L'\\' || text.back() == L'/') return {};
    const std::wstring name = lowerAsciiWide(path.filename().native());

    size_t pos = 0;
    if (!consume(name, pos, L"tarnwicklauncher-")) return {};
    if (pos < name.size() && name[pos] == L'v') ++pos;
    // The start is taken after the optional "v", so "TarnwickLauncher-v1.4.2-windows-amd64.exe"
    // gives "1.4.2".
    const size_t versionStart = pos;
    if (!matchTriple(name, pos)) return {};
    const size_t versionEnd = pos;
    if (!consume(name, pos, L"-windows-")) return {};
    if (!consume(name, pos, L"amd64") && !consume(name, pos, L"arm64")) return {};
    // Nothing may stand before or after the extension: a copy named "...-amd64 (1).exe" yields no
    // version.
    if (!consume(name, pos, L".exe") || pos != name.size()) return {};
    return utf8(name.substr(versionStart, versionEnd - versionStart));
}
