// The command line of the setup: the switches, the raw "/D=" scan, the
// installation directory and its default, and the environment clean-up.
#pragma once

#include "entryOptions.h"
#include "entryPath.h"

#include <string>
#include <vector>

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

// Returns the lexically normal form of dir; raises Failure 64 unless that
// form is absolute, not a root and names a folder.
Path checkedInstallDirectory(const Path& dir);

// "InstallLocation" of an earlier registration, in normal form, when an
// install could use it (the directory rule holds, no reparse point, no file
// in its place); else, logged, the local application data folder joined
// with "Tarnwick".
Path defaultInstallDirectory();

// The explicit QA mode: "/qa" with TARNWICK_QA=1 in the environment. A
// "/qa" alone is an ordinary run in everything but registration.
bool qaMode(const Options& options);

// Removes the QA and override variables unless QA is explicitly enabled.
void cleanEnvironment(const Options& options);
