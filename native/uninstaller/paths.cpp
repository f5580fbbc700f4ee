/*
 * Turns path texts into one normal form and splits, joins and checks them. The splitting and root
 * tests recognise a root by its backslashes, so callers pass them text that normalised has already
 * produced. Only the reparse check asks the file system about a path; an empty result stands for
 * failure throughout.
 */
#include "paths.h"

#include <shlobj.h>

#include "owned.h"

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

Text modulePath() {
    Text buffer;
    buffer.resize(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A path that does not fit returns the full buffer size, so a cut-off path is rejected too.
    if (length == 0 || length >= buffer.size()) return {};
    buffer.resize(length);
    return buffer;
}

size_t rootLength(const Text& path) {
    if (path.size() >= 3 && isLetter(path[0]) && path[1] == L':' && path[2] == L'\\') return 3;
    // "\\?\" and "\\.\" name devices and raw namespaces, not a share.
    if (path.size() < 5 || path[0] != L'\\' || path[1] != L'\\' || path[2] == L'?' || path[2] == L'.')
        return 0;
    const size_t serverEnd = path.find(L'\\', 2);
    if (serverEnd == Text::npos || serverEnd == 2 || serverEnd + 1 >= path.size()) return 0;
    const size_t shareEnd = path.find(L'\\', serverEnd + 1);
    if (shareEnd == serverEnd + 1) return 0;
    // For "\\srv\pub\x" the separators are at 5 and 9, giving 10; for "\\srv\pub" the whole
    // length, 9.
    return shareEnd == Text::npos ? path.size() : shareEnd + 1;
}

Text normalised(const Text& path) {
    // c_str() would end at an embedded null and silently name another path.
    if (path.empty() || path.find(L'\0') != Text::npos) return {};
    // GetFullPathNameW works on the text alone: it resolves "." and "..",
    // turns "/" into "\" and never asks the file system.
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return {};
    Text full;
    full.resize(needed);
    DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    // The first call counts the terminator and the second does not, so a result that fits is below
    // needed.
    if (length == 0 || length >= needed) return {};
    full.resize(length);
    const size_t root = rootLength(full);
    if (root == 0) return {};
    while (length > root && isSeparator(full[length - 1])) --length;
    full.resize(length);
    return full;
}

// An empty path counts as a root too, since 0 <= 0.
bool isRoot(const Text& path) { return path.size() <= rootLength(path); }

Text join(const Text& directory, const Text& name) {
    if (!directory.empty() && isSeparator(directory.back())) return directory + name;
    return directory + L'\\' + name;
}

Text parentOf(const Text& path) {
    const size_t last = path.findLastSeparator();
    if (last == Text::npos) return {};
    const size_t root = rootLength(path);
    // "C:\a\b" gives "C:\a", but "C:\a" gives "C:\" with its backslash, and a root gives itself.
    return path.substr(0, last + 1 <= root ? root : last);
}

Text fileNameOf(const Text& path) {
    const size_t last = path.findLastSeparator();
    return last == Text::npos ? path : path.substr(last + 1);
}

bool reparseOnPath(const Text& path, size_t trustedLength) {
    // With 3 trusted characters, "C:\a\b" is tested as "C:\a" and then "C:\a\b".
    for (size_t end = trustedLength + 1; end <= path.size(); ++end) {
        if (end < path.size() && !isSeparator(path[end])) continue;
        if (end == 0 || isSeparator(path[end - 1])) continue;  // "C:\" itself, or a doubled separator
        const DWORD attributes = GetFileAttributesW(path.substr(0, end).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return true;
    }
    return false;
}

bool reparseBelowRoot(const Text& path) { return reparseOnPath(path, rootLength(path)); }

Text temporaryDirectory() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) return {};
    return normalised(Text(buffer, length));
}

HRESULT knownFolder(REFKNOWNFOLDERID id, Text& path) {
    TaskText text;  // owed to CoTaskMemFree after a failure too
    const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, text.put());
    if (FAILED(result)) return result;
    path = normalised(text.get());
    // After a shell failure path is unchanged; after E_FAIL it is empty.
    return path.empty() ? E_FAIL : S_OK;
}
