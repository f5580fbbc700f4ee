// The resumable package download into the user's temporary folder.
#include "packageDownload.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "owned.h"
#include "packageHash.h"
#include "windowProgress.h"
#include "workerFiles.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

constexpr DWORD downloadChunk = 65536;
constexpr auto reportInterval = std::chrono::milliseconds(150);

// The partial file of an earlier attempt, open for appending, when it is a
// plain file of its own no longer than the package: appending to a hard
// link or a link would write into a file elsewhere. Anything else at the
// name is removed when it can be (a link as a link; under Wine a host link
// stays, for the new part to replace as a link), and the download starts
// from nothing. offset is the number of bytes kept.
Handle keptPartial(const Path& path, uint64_t packageSize, uint64_t& offset) {
    offset = 0;
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    LARGE_INTEGER size{};
    const bool own = file && isOwnPlainFile(file.get(), path.c_str()) &&
                     GetFileSizeEx(file.get(), &size);
    LARGE_INTEGER end{};
    if (own && static_cast<uint64_t>(size.QuadPart) <= packageSize &&
        SetFilePointerEx(file.get(), end, nullptr, FILE_END)) {
        offset = static_cast<uint64_t>(size.QuadPart);
        return file;
    }
    file.reset();
    removeEntry(path);
    return {};
}

// The size of what stands at the path when it is a plain file; 0 otherwise.
uint64_t plainFileSize(const Path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Stops the attempt's follower however the attempt ends; after finish, the
// stop finds it ended already.
struct FollowerStop {
    PartFollower* follower;
    ~FollowerStop() {
        if (follower != nullptr) follower->stop();
    }
};

// The digest of the whole part: the inline hash's, or the follower's once
// it has read the part to its end.
Digest partDigest(Sha256& hash, PartFollower* follower) {
    return follower != nullptr ? follower->finish() : finishSha256(hash);
}

}  // namespace

Path packageFolder() {
    const Path usual = downloadFolder();
    const Path folder = ownFolderAt(usual, [](const Path& passed, const std::string& why) {
        logEvent("download folder " + utf8Replacing(passed.wstring()) + " cannot be used: " + why);
    });
    if (folder.empty())
        throw Failure(codeLocal, "no usable download folder beside " + utf8Replacing(usual.wstring()));
    if (folder != usual) logEvent("download folder: using " + utf8Replacing(folder.wstring()));
    return folder;
}

Path packagePath(const Artifact& artifact) {
    return packageFolder() /
           utf16("TarnwickLauncher-" + artifact.version + "-windows-" + artifact.arch + ".zip");
}

Digest downloadOnce(const HTTP& http, const Artifact& artifact, const Path& partialPath,
                    HWND progressWindow, HWND statusWindow, PartFollower* follower) {
    uint64_t offset = 0;
    Handle file = keptPartial(partialPath, artifact.size, offset);
    if (offset != 0) logEvent("download: resuming at " + std::to_string(offset) + " of " +
                              std::to_string(artifact.size) + " bytes");

    const uint64_t started = tick();
    HTTP::Response response = http.get(utf16(artifact.url), offset);
    // The bytes are hashed as they go to the part; a kept part is hashed
    // first, through the handle that appends to it.
    Sha256 hash = newSha256();
    const FollowerStop stop{follower};
    if (response.status == 416 && offset == artifact.size) {
        logEvent("download: the kept part is already whole");
        requireWindows(static_cast<bool>(file), codeIntegrity,
                       "package cannot be opened for SHA256");
        if (follower != nullptr) {
            follower->start(partialPath, offset);
            return follower->finish();
        }
        addFileToSha256(hash, file.get());
        return finishSha256(hash);
    }
    const bool whole = response.status == 200;
    require(whole || (response.status == 206 && offset != 0), codeNetwork,
            "package HTTP " + std::to_string(response.status));

    // A whole body goes into a new file: nothing at the name is written
    // through.
    if (whole) {
        file.reset();  // the kept part, if any, is not what this body continues
        file = createNewFile(partialPath, FILE_SHARE_READ);  // the follower reads it
    }
    requireWindows(static_cast<bool>(file), codeNetwork, "cannot open partial package");
    uint64_t count = whole ? 0 : offset;
    if (follower != nullptr)
        follower->start(partialPath, count);
    else if (!whole)
        addFileToSha256(hash, file.get());
    std::vector<char> buffer(downloadChunk);
    auto lastReport = std::chrono::steady_clock::now();
    TransferFloor floor = transferFloor(lastReport);
    for (;;) {
        DWORD read = 0;
        requireWindows(readArrived(response.request.get(), buffer.data(), downloadChunk, read),
                       codeNetwork, "package read failed");
        if (read == 0) break;
        require(count + read <= artifact.size, codeIntegrity, "package exceeds signed size");
        const DWORD writeError = writeFully(file.get(), buffer.data(), read);
        requireDiskSpace(writeError, partialPath.parent_path());
        if (writeError != ERROR_SUCCESS)
            throw Failure(codeNetwork, "package disk write failed", writeError);
        count += read;
        if (follower != nullptr)
            follower->written(count);
        else
            addToSha256(hash, buffer.data(), read);
        const auto now = std::chrono::steady_clock::now();
        // What has arrived stays in the part for the next attempt.
        require(keepsUp(floor, read, now), codeNetwork, "package download too slow");
        if (now - lastReport > reportInterval) {
            progress(count, artifact.size, progressWindow, statusWindow);
            lastReport = now;
        }
    }
    requireWindows(CloseHandle(file.release()) != FALSE, codeNetwork, "package close failed");
    progress(count, artifact.size, progressWindow, statusWindow);
    logEvent("download: status " + std::to_string(response.status) + ", " +
             std::to_string(count - (whole ? 0 : offset)) + " bytes in " +
             std::to_string(millisecondsSince(started)) + " ms");
    require(count == artifact.size, codeNetwork, "package download truncated");
    return partDigest(hash, follower);
}

namespace {

Handle reusablePackage(const Path& package, const Artifact& artifact) {
    const uint64_t started = tick();
    Handle file(CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    try {
        requireWindows(static_cast<bool>(file), codeIntegrity,
                       "package cannot be opened for SHA256");
        checkFile(file.get(), artifact.size, artifact.sha256);
        logEvent("download: reusing the verified package " + utf8Replacing(package.wstring()) +
                 ", size and SHA-256 checked in " + std::to_string(millisecondsSince(started)) +
                 " ms");
        return file;
    } catch (const std::exception& error) {
        if (GetFileAttributesW(package.c_str()) != INVALID_FILE_ATTRIBUTES)
            logEvent("download: the kept package is not the signed one (" +
                     std::string(error.what()) + "): downloading it again");
    }
    return {};
}

}  // namespace

Handle keptPackage(const Artifact& artifact) {
    return reusablePackage(packagePath(artifact), artifact);
}

DownloadedPackage downloadVerified(const HTTP& http, const Artifact& artifact,
                                   HWND progressWindow, HWND statusWindow,
                                   PartFollower* follower, bool reuseKept) {
    const Path package = packagePath(artifact);
    const Path folder = package.parent_path();

    Handle kept = reuseKept ? reusablePackage(package, artifact) : Handle();
    if (kept) return DownloadedPackage{package, std::move(kept)};

    Path partial = package;
    partial += L".part";
    const uint64_t toCome = artifact.size - std::min(artifact.size, plainFileSize(partial));
    logFreeSpace(folder, requireFreeSpace(folder, toCome), toCome);
    for (uint64_t pause = 2;; pause += 2) {
        try {
            const Digest digest = downloadOnce(http, artifact, partial, progressWindow, statusWindow, follower);
            requireMatch(digest, artifact.size, artifact.size, artifact.sha256);
            requireWindows(moveIntoPlace(partial, package), codeLocal,
                           "cannot replace downloaded package");
            return DownloadedPackage{package, Handle()};
        } catch (const Failure& failure) {
            // A network failure keeps what has arrived for the next attempt;
            // bytes that contradict the signed size or digest are dropped. A
            // full disk is not going to empty itself between attempts: it
            // ends the download at once, keeping what it took.
            logFailure("download attempt " + std::to_string(pause / 2), failure);
            if (failure.code == codeIntegrity && !removeEntry(partial))
                throw std::runtime_error("cannot remove refused download");
            if (failure.code == codeLocal || pause >= 12) throw;
        }
        logEvent("pause " + std::to_string(pause) + " s before the next attempt");
        std::this_thread::sleep_for(std::chrono::seconds(pause));
    }
}
