/*
 * Gives the unit tests their scratch folders, whole-file reads and writes, temporary environment
 * changes, tree snapshots and exact checks of raised failures. ScratchDir and ScopedEnv do their
 * work in the constructor and undo it in the destructor, so they belong in a local variable of the
 * test. snapshot builds on readBytes, so a file that cannot be opened raises an exception instead
 * of being left out of the tree.
 */
#include "testSupport.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

ScratchDir::ScratchDir() {
    static unsigned counter = 0;
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0) throw std::runtime_error("no temp path");
    // The process id separates parallel test processes, the tick count separates runs that reuse
    // an id, and the counter separates folders made within one tick.
    path_ = std::filesystem::path(temp) /
            (L"tarnwick-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++counter));
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, for
    // instance when a file inside is still open; what could not be removed stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

ScopedEnv::ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
        std::wstring old(size, L'\0');
        // The first call counts the terminator and the second does not: for "ab" they return 3 and
        // 2, and the resize drops the extra character.
        old.resize(GetEnvironmentVariableW(name, old.data(), size));
        previous_ = old;
    } else if (GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        // Recording an empty string instead of nullopt makes the destructor set the variable empty
        // rather than delete it.
        previous_ = std::wstring();
    }
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
    SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

std::vector<unsigned char> utf16FileBytes(const std::u16string& text) {
    std::vector<unsigned char> bytes{0xFF, 0xFE};
    for (char16_t unit : text) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        // Low byte first: U+0417 becomes 17 04. A surrogate pair is two units, and each is written
        // as it stands.
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return bytes;
}

std::map<std::wstring, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::wstring, std::string> tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        const std::wstring relative = std::filesystem::relative(item.path(), root).native();
        if (item.is_directory()) {
            tree[relative] = "<dir>";
        } else {
            const auto bytes = readBytes(item.path());
            tree[relative] = std::string(bytes.begin(), bytes.end());
        }
    }
    return tree;
}

::testing::AssertionResult failsWith(const std::function<void()>& action, int code,
                                     const std::string& message) {
    // Code and full message must both match. An exception not derived from std::exception is not
    // handled here and reaches the caller.
    try {
        action();
    } catch (const Failure& failure) {
        if (failure.code == code && message == failure.what())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "Failure " << failure.code << " \"" << failure.what() << "\"";
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure() << "other exception \"" << error.what() << "\"";
    }
    return ::testing::AssertionFailure() << "no exception";
}

std::string hexOf(const unsigned char* bytes, size_t count) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::string hexOf(const std::vector<unsigned char>& bytes) {
    return hexOf(bytes.data(), bytes.size());
}

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, which a signed char above 0x7F
    // would pass.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
