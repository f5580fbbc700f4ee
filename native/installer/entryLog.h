// The setup log, for the people who answer players' support mails: one
// UTF-8 line per event ("2026-12-20T13:45:01.123Z [pid] event") appended to
// setup.log in the download folder, written through at once so that a run
// that is killed leaves what happened before it, and kept under 1 MiB (the
// older lines move to setup.old.log, one file kept). A log that cannot be
// written never changes a run's outcome.
//
// What a line says comes partly from outside (URLs of the release service,
// redirect targets, proxy names from a script), so every line is made safe
// here, for every caller: credentials are masked, every character that a
// reader could take for a line break or a control is escaped visibly, and
// a line has a length cap. Several setups may share one log: each appends
// through a handle it keeps, moving the full log aside is one process's act
// at a time, and no line goes to a file that another process has already
// moved aside.
#pragma once

#include "entryPath.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// The folder "tarnwick-setup" in the user's temporary directory, where
// downloads and the log live. Raises Failure 5 "temp directory
// unavailable" when the temporary directory cannot be told.
Path downloadFolder();

// The folder that the log and the downloads share: `usual` (the download
// folder), or where that name holds a file, a link to another folder or a
// dangling link (which Windows code under Wine can neither see nor remove),
// the first of "<usual>-1" to "<usual>-99" beside it that is or can be made
// a folder of the setup's own; empty when none can. Each name passed over is
// told to passedOver with why, for the callers' own log lines.
Path ownFolderAt(const Path& usual,
                 const std::function<void(const Path&, const std::string&)>& passedOver);

// Starts logging this run into setup.log in the download folder, or into
// the given file (tests), or under the given temporary directory (tests).
// A name that holds a link, a folder or a file held by another program is
// stepped around, never written through: the run logs to a name of its own
// beside it ("setup-<pid>.log"), and where the folder itself is not a
// folder of the setup's own, into "tarnwick-setup-<n>" beside it; the first
// line then says so. Without it nothing is logged.
void startLog();
void startLogAt(const Path& file);
void startLogUnder(const Path& temporaryDirectory);
void stopLog();

// Appends one line; never fails.
void logEvent(const std::string& text);

// The text of an event as its line carries it: user names and passwords of
// URLs and proxy strings, and the values of query and fragment parameters
// that carry a credential ("token=***", "hdnts=***", "#access_token=***"),
// become "***"; C0 and C1 controls, DEL, U+2028, U+2029, the bidirectional
// formatting marks and bytes that are not UTF-8 are escaped ("\x0b",
// "\u2028"); past 16 KiB the text is cut ("…[cut N bytes]": the bytes not
// shown, those of the word the cut falls in as masked). Its cost is linear
// in the length of the text up to the end of that word; what follows is
// not looked at.
std::string logText(const std::string& event);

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
