// Helpers shared by the unit tests: scratch directories, file bytes and
// scoped environment variables, all through the Windows API under test.
#pragma once

#include "entryFailure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A fresh directory under the Windows temporary folder, removed on exit.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<unsigned char> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

// Sets (or, with nullopt, removes) a process environment variable for the
// lifetime of the object and restores the previous state afterwards.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, std::optional<std::wstring> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> previous_;
};

// Every file and directory below root, by relative path: file contents, or
// "<dir>" for a directory. Comparing two snapshots proves a tree unchanged.
std::map<std::wstring, std::string> snapshot(const std::filesystem::path& root);

// Expected bytes of a UTF-16 LE file with BOM; the text is converted by the
// compiler, not by the code under test.
std::vector<unsigned char> utf16FileBytes(const std::u16string& text);

// Runs f and returns the Failure it raised; fails the test when it raised
// nothing or another exception.
template <typename F>
Failure failureOf(F&& f) {
    try {
        f();
    } catch (const Failure& failure) {
        return failure;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected a Failure, got: " << other.what();
        return Failure(-1, other.what());
    }
    ADD_FAILURE() << "expected a Failure, nothing was raised";
    return Failure(-1, "");
}

// Whether the action raised exactly this Failure; says what it raised
// instead when it did not.
::testing::AssertionResult failsWith(const std::function<void()>& action, int code,
                                     const std::string& message);

// Hexadecimal and upper-case text made without the code under test.
std::string hexOf(const unsigned char* bytes, size_t count);
std::string hexOf(const std::vector<unsigned char>& bytes);
std::string upper(std::string text);
