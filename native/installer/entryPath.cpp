#include "entryPath.h"

#include "entryText.h"

#include <windows.h>

#include <stdexcept>

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The end of a share's "\\server\share" from where its server name starts;
// a server name alone is the root name when no share follows.
size_t shareEnd(const std::wstring& text, size_t server) {
    size_t end = server;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    if (end + 1 >= text.size() || isSeparator(text[end + 1])) return end;
    ++end;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    return end;
}

bool startsWithUnc(const std::wstring& text, size_t at) {
    return text.size() >= at + 3 && (text[at] == L'U' || text[at] == L'u') &&
           (text[at + 1] == L'N' || text[at + 1] == L'n') && (text[at + 2] == L'C' || text[at + 2] == L'c') &&
           (text.size() == at + 3 || isSeparator(text[at + 3]));
}

// The root name as Windows reads it: a drive ("C:"), a share
// ("\\server\share"), or either in the long form ("\\?\C:",
// "\\?\UNC\server\share"), or a device in it ("\\.\name").
size_t rootNameLength(const std::wstring& text) {
    if (text.size() >= 2 && text[1] == L':') return 2;
    if (text.size() < 3 || !isSeparator(text[0]) || !isSeparator(text[1]) || isSeparator(text[2]))
        return 0;
    const bool prefixed = text.size() >= 4 && (text[2] == L'?' || text[2] == L'.') && isSeparator(text[3]);
    if (!prefixed) return shareEnd(text, 2);
    if (text.size() >= 6 && text[5] == L':') return 6;
    if (startsWithUnc(text, 4)) return text.size() == 7 ? 7 : shareEnd(text, 8);
    size_t end = 4;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    return end;
}

// A share, or a root in the long form: neither has a current folder, unlike
// a drive.
bool isShare(const std::wstring& text) {
    return rootNameLength(text) > 2 && text[1] != L':';
}

// Where the names start: after the root name and every separator after it.
size_t relativeStart(const std::wstring& text) {
    size_t start = rootNameLength(text);
    while (start < text.size() && isSeparator(text[start])) ++start;
    return start;
}

// The end of the root path: the root name and one root separator.
size_t rootPathLength(const std::wstring& text) {
    const size_t name = rootNameLength(text);
    return name < text.size() && isSeparator(text[name]) ? name + 1 : name;
}

// Start of the last name (the end of the text when it ends in a separator).
size_t lastNameStart(const std::wstring& text) {
    size_t start = text.size();
    while (start > relativeStart(text) && !isSeparator(text[start - 1])) --start;
    return start;
}

size_t withoutTrailingSeparators(const std::wstring& text, size_t end) {
    while (end > rootPathLength(text) && isSeparator(text[end - 1])) --end;
    return end;
}

std::vector<std::wstring> names(const std::wstring& text) {
    std::vector<std::wstring> found;
    size_t start = relativeStart(text);
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        found.push_back(text.substr(start, end - start));
        while (end < text.size() && isSeparator(text[end])) ++end;
        if (end == text.size() && isSeparator(text.back())) found.emplace_back();
        start = end;
    }
    return found;
}

std::wstring preferred(std::wstring text) {
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    return text;
}

// The names of a normal form: dots go, a name followed by ".." goes with
// it, ".." right after the root directory goes. True in trailing when the
// normal form ends in a separator.
std::vector<std::wstring> normalNames(const std::vector<std::wstring>& original, bool rooted,
                                      bool& trailing) {
    std::vector<std::wstring> kept;
    trailing = false;
    for (const std::wstring& name : original) {
        trailing = name.empty() || name == L"." || name == L"..";
        if (name.empty() || name == L".") continue;
        if (name != L"..") {
            kept.push_back(name);
        } else if (!kept.empty() && kept.back() != L"..") {
            kept.pop_back();
        } else if (!rooted) {
            kept.push_back(name);
        }
    }
    if (!kept.empty() && kept.back() == L"..") trailing = false;
    return kept;
}

}  // namespace

Path Path::root_name() const { return text_.substr(0, rootNameLength(text_)); }

Path Path::root_path() const { return text_.substr(0, rootPathLength(text_)); }

Path Path::relative_path() const { return text_.substr(relativeStart(text_)); }

bool Path::has_root_directory() const { return rootPathLength(text_) > rootNameLength(text_); }

Path Path::filename() const {
    if (!has_relative_path()) return {};
    return text_.substr(lastNameStart(text_));
}

Path Path::parent_path() const {
    if (!has_relative_path()) return *this;
    const size_t last = lastNameStart(text_);
    const size_t end = last == text_.size() ? text_.size() : last;
    return text_.substr(0, withoutTrailingSeparators(text_, end));
}

Path Path::lexically_normal() const {
    if (text_.empty()) return {};
    bool trailing = false;
    const std::vector<std::wstring> kept = normalNames(names(text_), has_root_directory(), trailing);
    std::wstring normal = preferred(root_name().native()) + (has_root_directory() ? L"\\" : L"");
    for (size_t i = 0; i < kept.size(); ++i) normal += (i == 0 ? L"" : L"\\") + kept[i];
    if (trailing && !kept.empty()) normal += L'\\';
    return normal.empty() ? Path(L".") : Path(normal);
}

std::vector<Path> Path::elements() const {
    std::vector<Path> found;
    if (has_root_name()) found.push_back(root_name());
    if (has_root_directory()) found.push_back(text_.substr(rootNameLength(text_), 1));
    for (const std::wstring& name : names(text_)) found.push_back(name);
    return found;
}

Path& Path::operator/=(const Path& other) {
    if (other.is_absolute() || (other.has_root_name() && other.root_name() != root_name())) {
        return *this = other;
    }
    if (other.has_root_directory()) {
        text_ = root_name().native();
    } else if (has_filename() || (isShare(text_) && !has_root_directory())) {
        // What follows lies below the root.
        text_ += L'\\';
    }
    text_ += other.native().substr(rootNameLength(other.native()));
    return *this;
}

Path& Path::replace_filename(const Path& name) {
    if (has_filename()) text_.erase(lastNameStart(text_));
    return *this /= name;
}

bool operator==(const Path& left, const Path& right) {
    const std::vector<Path> a = left.elements();
    const std::vector<Path> b = right.elements();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const bool rootPart = i < 2 && (a[i].has_root_name() || isSeparator(a[i].native()[0]));
        const bool same = rootPart ? preferred(a[i].native()) == preferred(b[i].native())
                                   : a[i].native() == b[i].native();
        if (!same) return false;
    }
    return true;
}

Path absolutePath(const Path& path) {
    const DWORD needed = path.empty() ? 0 : GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring buffer(needed, L'\0');
    const DWORD length = needed == 0 ? 0 : GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
    if (length == 0 || length >= needed)
        throw std::runtime_error("cannot resolve " + utf8Replacing(path.native()));
    buffer.resize(length);
    return buffer;
}
