// Staged extraction into ".setup-staging" and the swap into place with
// ".old" backups and rollback.
#include "workerStaging.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "workerFiles.h"

#include <thread>

namespace fs = std::filesystem;

namespace {

std::string systemMessage(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(error);
    try {
        return utf8(text);
    } catch (const Failure&) {
        return "error " + std::to_string(error);
    }
}

fs::path backupOf(const fs::path& target) {
    fs::path backup = target;
    backup += L".old";
    return backup;
}

}  // namespace

void extractAll(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                const fs::path& staging) {
    const fs::path installDir = staging.parent_path();
    for (const ZipEntry& entry : entries) {
        const fs::path staged = staging / entry.path;
        rejectReparse(staged);
        fs::create_directories(staged.parent_path());

        Handle out(CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out) requireDiskSpace(GetLastError(), installDir);
        require(static_cast<bool>(out), codeLocal, "cannot create staged ZIP file");
        DWORD writeError = 0;
        const bool extracted = extractEntry(archive, entry.index, out.get(), writeError);
        LARGE_INTEGER size{};
        const bool sized = GetFileSizeEx(out.get(), &size) != FALSE;
        out.reset();
        // A full disk says nothing about the package.
        if (!extracted) requireDiskSpace(writeError, installDir);
        require(extracted && sized && static_cast<uint64_t>(size.QuadPart) == entry.size,
                codeIntegrity, "ZIP entry extraction failed");
    }
}

namespace {

// Moves a backup back over its target with the swap's own retries. The
// target is never deleted first: when the move fails, the previous file
// survives at least as its backup.
void restore(const fs::path& backup, const fs::path& target, const StagingOptions& options) {
    try {
        retryRename(backup, target, options.renameDeadline);
    } catch (const std::exception&) {
        // The failure that started the rollback is the one to report.
    }
}

// Puts the records' previous files back, the last swapped first; a new file
// that had no previous version goes.
void rollBack(const std::vector<SwapRecord>& records, const StagingOptions& options) {
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        if (record->backedUp) {
            restore(record->backup, record->target, options);
        } else {
            std::error_code ignored;
            fs::remove(record->target, ignored);
        }
    }
}

std::vector<SwapRecord> swapAll(const std::vector<ZipEntry>& entries, const fs::path& installDir,
                                const fs::path& staging, const StagingOptions& options) {
    std::vector<SwapRecord> records;
    try {
        for (const ZipEntry& entry : entries) {
            const fs::path target = installDir / entry.path;
            const fs::path staged = staging / entry.path;
            rejectReparse(target);
            fs::create_directories(target.parent_path());
            const fs::path backup = backupOf(target);

            bool backedUp = false;
            if (fs::status(target).type() != fs::file_type::not_found) {
                rejectReparse(backup);
                std::error_code ignored;
                fs::remove(backup, ignored);
                if (options.beforeSwapMove) options.beforeSwapMove(target, backup);
                retryRename(target, backup, options.renameDeadline);
                backedUp = true;
            }
            try {
                if (options.beforeSwapMove) options.beforeSwapMove(staged, target);
                retryRename(staged, target, options.renameDeadline);
            } catch (...) {
                if (backedUp) restore(backup, target, options);
                throw;
            }
            records.push_back(SwapRecord{target, backup, backedUp});
        }
    } catch (...) {
        rollBack(records, options);
        throw;
    }
    return records;
}

}  // namespace

void rejectReparse(const fs::path& path) {
    // The prefixes tested are the root directory's children and everything
    // below them. A bare drive name ("C:") would stand for the process's
    // current directory on that drive, which has nothing to do with the
    // path; a volume root cannot be a reparse point on Windows, while Wine
    // reports its Z: drive, a host symbolic link to "/", as one.
    fs::path prefix = path.root_path();
    for (const fs::path& element : path.relative_path()) {
        prefix /= element;
        const DWORD attributes = GetFileAttributesW(prefix.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // does not exist (yet)
        require((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0, codeLocal,
                "reparse point in install path");
    }
}

void retryRename(const fs::path& from, const fs::path& to, std::chrono::milliseconds deadline) {
    const auto giveUpAt = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
            return;
        const DWORD error = GetLastError();
        if (std::chrono::steady_clock::now() >= giveUpAt ||
            fs::status(from).type() == fs::file_type::not_found)
            throw Failure(codeLocal, "file replacement failed: " + systemMessage(error));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

fs::path stagingDirectory(const fs::path& installDir) {
    return installDir / L".setup-staging";
}

void stageAndSwap(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                  const fs::path& installDir, const StagingOptions& options) {
    const fs::path staging = stagingDirectory(installDir);

    rejectReparse(installDir);
    fs::create_directories(installDir);
    rejectReparse(staging);
    fs::remove_all(staging);
    fs::create_directory(staging);

    std::vector<SwapRecord> records;
    try {
        extractAll(archive, entries, staging);
        records = swapAll(entries, installDir, staging, options);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }

    // Every entry's backup goes, also one that a run killed between an
    // entry's two moves left behind without its target. A backup still in
    // use stays.
    for (const SwapRecord& record : records) {
        std::error_code ignored;
        fs::remove(record.backup, ignored);
    }
    // Every file is in place: a staging folder that cannot be removed now
    // (something holds a file in it) is left for the next run, which
    // removes it before it stages anything.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}
