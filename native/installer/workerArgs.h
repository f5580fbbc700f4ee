// The worker's side of its contract: the argument list the orchestration
// builds, and the result file that every worker run leaves.
#pragma once

#include "entryPath.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The worker's argument list: named text values plus the "/qa" switch. The
// orchestration puts in "-dir", "-self", "-result", "-progress", "-status"
// and, when a registered installation lives in the directory, "-installed"
// with its version: no older release is installed over it.
struct Args {
    std::map<std::wstring, std::wstring> values;
    bool qaSwitch = false;

    std::wstring get(const wchar_t* key) const;
};

// Window handles travel as unsigned decimal text of their 32 bits.
std::wstring windowArg(HWND window);
HWND decodeWindow(const std::wstring& text);

// Writes the ".setup-result.ini" record (UTF-16 LE with BOM, CR LF lines)
// through a new file beside it that then replaces it. Never raises: I/O
// errors are ignored and text that is not UTF-8 gets replacement characters.
// packageBytes, when not 0, is what the installed package's files hold
// ("bytes"); notRestored names the files a rollback could not put back
// ("notRestored", each "<target> stays as <backup>", separated by " | ").
void writeResult(const Path& path, const std::string& version,
                 const std::string& arch, int code, const std::string& error,
                 const std::string& detail, uint64_t packageBytes = 0,
                 const std::vector<std::string>& notRestored = {});
