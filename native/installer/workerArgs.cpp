#include "workerArgs.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "owned.h"
#include "workerFiles.h"

#include <cwchar>
#include <vector>

std::wstring Args::get(const wchar_t* key) const {
    const auto found = values.find(key);
    return found == values.end() ? std::wstring() : found->second;
}

std::wstring windowArg(HWND window) {
    return decimal(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)));
}

HWND decodeWindow(const std::wstring& text) {
    const unsigned long long value = std::wcstoull(text.c_str(), nullptr, 10);
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(value)));
}

namespace {

// Keeps every value on its own line of the INI text.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

void writeResult(const Path& path, const std::string& version,
                 const std::string& arch, int code, const std::string& error,
                 const std::string& detail, uint64_t packageBytes,
                 const std::vector<std::string>& notRestored) {
    if (path.empty()) return;
    std::string text = "[result]\r\nversion=" + oneLine(version) + "\r\narch=" +
                       oneLine(arch) + "\r\ncode=" + std::to_string(code) +
                       "\r\nerror=" + oneLine(error) + "\r\ndetail=" + oneLine(detail) +
                       "\r\n";
    if (packageBytes != 0) text += "bytes=" + std::to_string(packageBytes) + "\r\n";
    if (!notRestored.empty()) {
        std::string names;
        for (const std::string& name : notRestored) names += (names.empty() ? "" : " | ") + name;
        text += "notRestored=" + oneLine(names) + "\r\n";
    }
    // Where support finds what happened; readers of the other keys are
    // unaffected by one more.
    const Path log = logPath();
    if (!log.empty()) text += "log=" + oneLine(utf8Replacing(log.wstring())) + "\r\n";
    // Reporting an outcome must never fail: a detail that is not UTF-8 is
    // written with replacement characters.
    const std::wstring wide = utf16Replacing(text);

    std::vector<unsigned char> bytes{0xFF, 0xFE};
    bytes.reserve(2 + wide.size() * 2);
    for (wchar_t unit : wide) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>((unit >> 8) & 0xFF));
    }

    // The temporary name is this run's own, so that nothing left at a fixed
    // one (a dangling link above all) can stop the outcome being written.
    const Path temporary = runOwnName(path);
    Handle file = createNewFile(temporary);
    if (file && writeAll(file.get(), bytes.data(), bytes.size()) && closeWritten(file) &&
        moveIntoPlace(temporary, path))
        return;
    if (file) deleteOnClose(file.get());
    file.reset();
    removeFileEntry(temporary);
    // No room for a new file (a full disk): an older result file of its own
    // is rewritten where it stands, and when even that fails it goes, so
    // that it cannot tell an outcome that is not this run's.
    if (!rewriteInPlace(path, bytes.data(), bytes.size())) removeFileEntry(path);
}
