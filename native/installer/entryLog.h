// The setup log, for the people who answer players' support mails: one
// UTF-8 line per event ("2026-12-20T13:45:01.123Z [pid] event") appended to
// setup.log in the download folder, written through at once so that a run
// that is killed leaves what happened before it, and kept under 1 MiB (the
// older lines move to setup.old.log, one file kept). A log that cannot be
// written never changes a run's outcome.
#pragma once

#include "entryPath.h"

#include <cstdint>
#include <stdexcept>
#include <string>

// The folder "tarnwick-setup" in the user's temporary directory, where
// downloads and the log live. Raises Failure 5 "temp directory
// unavailable" when the temporary directory cannot be told.
Path downloadFolder();

// Starts logging this run into setup.log in the download folder, or into
// the given file (tests). Without it nothing is logged.
void startLog();
void startLogAt(const Path& file);
void stopLog();

// Appends one line; never fails.
void logEvent(const std::string& text);

// One line for a failure: "<where> failed: code N, <detail>; last Windows
// error E: <its text>" (a standard exception counts as code 5).
void logFailure(const std::string& where, const std::exception& error);

// "free space in <folder>: M bytes, N needed" (M unknown: UINT64_MAX).
void logFreeSpace(const Path& folder, uint64_t available, uint64_t needed);

// The log file of this run; empty when there is none.
Path logPath();

// Milliseconds since an earlier reading of the monotonic clock, for "in N
// ms" in log lines.
uint64_t millisecondsSince(uint64_t startTick);
uint64_t tick();
