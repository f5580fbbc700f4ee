// Entry, run modes and orchestration: the failure type with its codes and
// user messages, the shared text and environment helpers, the start-up
// options, and the command-line entry point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// Failure classes. The same number is the worker's return code, the "code="
// of the result file and the process exit code.
enum : int {
    codeSuccess = 0,
    codePlatform = 2,
    codeNetwork = 3,
    codeIntegrity = 4,
    codeLocal = 5,
    codeUsage = 64,
};

// The one exception type of the installer's own code; what() is the English
// detail that names the check that failed.
struct Failure : std::runtime_error {
    int code;
    Failure(int failureCode, const std::string& message)
        : std::runtime_error(message), code(failureCode) {}
};

void require(bool condition, int code, const std::string& message);

// Russian user message for a failure code (UTF-8).
std::string s3Error(int code);

// Shown by the entry point for a standard exception that is not a Failure.
extern const char* const genericFailureText;

// Caption of every message box.
extern const wchar_t* const messageCaption;

struct Options {
    std::filesystem::path dir;
    bool silent = false;
    bool update = false;
    bool qa = false;
    bool uninstallMode = false;
};

// Strict UTF-16 <-> UTF-8 conversions: invalid input raises Failure 4.
std::string utf8(const std::wstring& text);
std::wstring utf16(const std::string& text);

std::wstring lower(std::wstring text);
// Byte-wise lower-casing as the runtime's tolower does it in the default
// "C" locale: only A to Z change, so UTF-8 sequences pass through.
std::string lowerAscii(std::string text);
std::string trim(const std::string& text);

// Value of an environment variable, empty when unset, empty or unreadable.
std::wstring env(const wchar_t* name);

// The "version" word prints this generation number.
extern const char* const setupGeneration;

// Evaluates the host-architecture rule for three fixed reference hosts and
// raises Failure 5 naming the first contract that does not hold.
void archContract();

// Whole-process entry logic behind wmain, with the arguments wmain received.
int setupMain(int argc, wchar_t** argv);
