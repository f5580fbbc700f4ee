// Entry, run modes and orchestration: the failure type with its codes and
// user messages, the shared text and environment helpers, the start-up
// options, and the command-line entry point.
#pragma once

#include <windows.h>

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

// ---- Command line ---------------------------------------------------------------

// The directory of a "/D=" switch as the raw command line spells it, so that
// it may hold blanks; found is false when the raw scan sees no usable switch.
struct RawDirectory {
    bool found = false;
    std::wstring text;
};
RawDirectory scanDirectorySwitch(const std::wstring& rawCommandLine);

// Reads the switches (args without the program name) into options, whose
// dir holds the default directory on entry. Raises Failure 64.
void parseSwitches(const std::vector<std::wstring>& args, const std::wstring& rawCommandLine,
                   Options& options);

// Raises Failure 64 unless dir is absolute, not a root and names a folder;
// returns its absolute, lexically normal form.
std::filesystem::path checkedInstallDirectory(const std::filesystem::path& dir);

// "InstallLocation" of an earlier registration, else the local application
// data folder joined with "Tarnwick".
std::filesystem::path defaultInstallDirectory();

// Removes the QA and override variables unless QA is explicitly enabled.
void cleanEnvironment(const Options& options);

// Whole-process entry logic behind wmain, with the arguments wmain received.
int setupMain(int argc, wchar_t** argv);

// ---- Orchestration, launching and uninstalling ------------------------------------

// Full path of the running setup executable.
std::filesystem::path selfPath();

// One whole install into options.dir around the worker: lock, closing the
// launcher, the worker, the setup copy, the uninstaller, the registration.
// Returns the worker's non-zero code; raises for failures of its own steps.
int install(const Options& options, HWND progressWindow, HWND statusWindow);

// Starts the installed launcher without waiting for it.
void startLauncher(const Options& options);

// Closes the launcher and starts the installed uninstaller.
void uninstall(const Options& options);
