// Install worker: its argument list and result file, the ZIP entry policy,
// the staged extraction and swap, and the pipeline that joins them.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The worker's argument list: named text values plus the "/qa" switch.
struct Args {
    std::map<std::wstring, std::wstring> values;
    bool qaSwitch = false;

    std::wstring get(const wchar_t* key) const;
};

// Window handles travel as unsigned decimal text of their 32 bits.
std::wstring windowArg(HWND window);
HWND decodeWindow(const std::wstring& text);

// The worker: obtains, proves and installs one package. Returns 0, 64 for an
// unusable "-dir" (nothing written), or the code in the result file.
int runInstall(const Args& args);

// The worker's user message for the result file's "error=" key.
std::string workerError(int code);

// Writes the ".setup-result.ini" record (UTF-16 LE with BOM, CR LF lines).
// Raises only the Failure of an invalid UTF-8 value; I/O errors are ignored.
void writeResult(const std::filesystem::path& path, const std::string& version,
                 const std::string& arch, int code, const std::string& error,
                 const std::string& detail);

// ---- ZIP entry policy ---------------------------------------------------------

// One file entry of a package that passed every check.
struct ZipEntry {
    uint32_t index;
    std::wstring path;  // safe relative path, components joined by "\\"
    uint64_t size;      // uncompressed size from the header
};

// Turns a raw ZIP entry name (UTF-8) into a safe relative Windows path, or
// raises Failure 4.
std::wstring safeRelPath(const std::string& name);

// The package's ZIP reader, running over positioned reads of the open
// package handle. Raises Failure 4 "invalid ZIP archive" when the file is
// not a readable ZIP archive.
struct ZipArchive {
    explicit ZipArchive(HANDLE package);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // The stream minizip reads: positioned reads of the handle through a
    // small read-ahead window, since minizip fetches headers byte by byte.
    struct Source {
        HANDLE file;
        uint64_t position;
        uint64_t size;
        bool failed;
        std::vector<char> window;
        uint64_t windowStart;
        size_t windowLength;
    };
    struct EntryPosition {
        uint64_t directoryOffset;
        uint64_t number;
    };

    Source source;
    void* reader = nullptr;                    // minizip's unzFile
    bool empty = false;                        // a valid archive without entries
    std::vector<EntryPosition> positions;      // by entry index, from the validation pass
};

// The validation pass: checks every entry's name and header and the
// archive-wide limits; returns the file entries in archive order. Reads only
// the central directory.
std::vector<ZipEntry> validateZip(ZipArchive& archive);

// Positioned I/O on a file handle: the byte count moved, 0 on any failure.
size_t zipRead(void* opaque, uint64_t offset, void* buffer, size_t count);
size_t zipWrite(void* opaque, uint64_t offset, const void* buffer, size_t count);

// Inflates one validated entry into the open file through zipWrite, with
// the reader's CRC-32 check; false when anything about it failed.
bool extractEntry(ZipArchive& archive, uint32_t index, HANDLE out);

// ---- Staged extraction and swap -------------------------------------------------

// Raises Failure 5 "reparse point in install path" when any existing prefix
// of the path (the path itself included) is a reparse point.
void rejectReparse(const std::filesystem::path& path);

// Replacing move, retried every 250 ms until the deadline; raises Failure 5
// "file replacement failed: ..." when it gives up.
void retryRename(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::chrono::milliseconds deadline = std::chrono::seconds(60));

struct SwapRecord {
    std::filesystem::path target;
    std::filesystem::path backup;
    bool backedUp;
};

// How the staging steps run; the defaults are the installer's own. Tests
// shorten the rename deadline and watch the moves of the swap.
struct StagingOptions {
    std::chrono::milliseconds renameDeadline = std::chrono::seconds(60);
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>
        beforeSwapMove;
};

std::filesystem::path stagingDirectory(const std::filesystem::path& installDir);

// The extraction pass: every validated entry into its own new file below
// the staging directory, size and CRC checked.
void extractAll(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                const std::filesystem::path& staging);

// Preparation, extraction pass, swap pass with rollback, and completion:
// puts every entry of the validated archive into the install directory, or
// leaves the previous files in place and raises.
void stageAndSwap(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                  const std::filesystem::path& installDir,
                  const StagingOptions& options = StagingOptions());
