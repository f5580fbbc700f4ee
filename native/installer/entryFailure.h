// The failure model: the one exception type with its codes, require, and the
// two tables of user messages (the boundaries' and the result file's).
#pragma once

#include <stdexcept>
#include <string>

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
// detail that names the check that failed. lastError is the error of the
// Windows call that failed, for the setup log; 0 for a failure that did not
// come from one (the thread's last error by then belongs to whatever ran
// since, the log's own message look-up included).
struct Failure : std::runtime_error {
    int code;
    unsigned long lastError;
    Failure(int failureCode, const std::string& message, unsigned long windowsError = 0);
};

void require(bool condition, int code, const std::string& message);

// The same check of a Windows call's outcome, evaluated right after it: the
// failure carries that call's error.
void requireWindows(bool succeeded, int code, const std::string& message);

// Russian user message for a failure code (UTF-8), as the window and the
// command line show it.
std::string s3Error(int code);

// The worker's user message for the result file's "error=" key; its code-5
// text is its own.
std::string workerError(int code);

// Shown by the entry point for a standard exception that is not a Failure.
extern const char* const genericFailureText;

// Caption of every message box.
extern const wchar_t* const messageCaption;
