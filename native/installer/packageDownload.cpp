// The resumable package download into the user's temporary folder.
#include "packageDownload.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "packageHash.h"
#include "windowProgress.h"
#include "workerFiles.h"

#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr DWORD downloadChunk = 65536;
constexpr auto reportInterval = std::chrono::milliseconds(150);

fs::path temporaryDirectory() {
    const DWORD needed = GetTempPathW(0, nullptr);
    require(needed >= 1 && needed <= 32767, codeLocal, "temp directory unavailable");
    std::wstring buffer(needed, L'\0');
    const DWORD length = GetTempPathW(needed, buffer.data());
    require(length > 0 && length < needed, codeLocal, "temp directory unavailable");
    buffer.resize(length);
    return fs::path(buffer);
}

// The partial file of an earlier attempt, open for appending, when it is a
// plain file of its own no longer than the package: appending to a hard
// link or a link would write into a file elsewhere. Anything else at the
// name is removed (a link as a link), and the download starts from nothing.
// offset is the number of bytes kept.
Handle keptPartial(const fs::path& path, uint64_t packageSize, uint64_t& offset) {
    offset = 0;
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    const bool own = file && GetFileInformationByHandle(file.get(), &information) &&
                     information.nNumberOfLinks == 1 &&
                     (information.dwFileAttributes &
                      (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    const uint64_t size =
        (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    LARGE_INTEGER end{};
    if (own && size <= packageSize && SetFilePointerEx(file.get(), end, nullptr, FILE_END)) {
        offset = size;
        return file;
    }
    file.reset();
    removeEntry(path);
    return {};
}

}  // namespace

void downloadOnce(const HTTP& http, const Artifact& artifact, const fs::path& partialPath,
                  HWND progressWindow, HWND statusWindow) {
    uint64_t offset = 0;
    Handle file = keptPartial(partialPath, artifact.size, offset);

    HTTP::Response response = http.get(utf16(artifact.url), offset);
    if (response.status == 416 && offset == artifact.size) return;
    const bool whole = response.status == 200;
    require(whole || (response.status == 206 && offset != 0), codeNetwork,
            "package HTTP " + std::to_string(response.status));

    // A whole body goes into a new file: nothing at the name is written
    // through.
    if (whole) {
        file.reset();  // the kept part, if any, is not what this body continues
        file = createNewFile(partialPath);
    }
    require(static_cast<bool>(file), codeNetwork, "cannot open partial package");
    uint64_t count = whole ? 0 : offset;
    std::vector<char> buffer(downloadChunk);
    auto lastReport = std::chrono::steady_clock::now();
    TransferFloor floor = transferFloor(lastReport);
    for (;;) {
        DWORD read = 0;
        require(readArrived(response.request.get(), buffer.data(), downloadChunk, read),
                codeNetwork, "package read failed");
        if (read == 0) break;
        require(count + read <= artifact.size, codeIntegrity, "package exceeds signed size");
        const DWORD writeError = writeFully(file.get(), buffer.data(), read);
        requireDiskSpace(writeError, partialPath.parent_path());
        require(writeError == ERROR_SUCCESS, codeNetwork, "package disk write failed");
        count += read;
        const auto now = std::chrono::steady_clock::now();
        // What has arrived stays in the part for the next attempt.
        require(keepsUp(floor, read, now), codeNetwork, "package download too slow");
        if (now - lastReport > reportInterval) {
            progress(count, artifact.size, progressWindow, statusWindow);
            lastReport = now;
        }
    }
    require(CloseHandle(file.release()) != FALSE, codeNetwork, "package close failed");
    progress(count, artifact.size, progressWindow, statusWindow);
    require(count == artifact.size, codeNetwork, "package download truncated");
}

fs::path downloadVerified(const HTTP& http, const Artifact& artifact, HWND progressWindow,
                          HWND statusWindow) {
    const fs::path folder = temporaryDirectory() / L"tarnwick-setup";
    fs::create_directories(folder);
    const fs::path package =
        folder / utf16("TarnwickLauncher-" + artifact.version + "-windows-" + artifact.arch + ".zip");

    try {
        checkFile(package, artifact.size, artifact.sha256);
        return package;
    } catch (...) {
        // nothing there to reuse
    }

    fs::path partial = package;
    partial += L".part";
    for (uint64_t pause = 2;; pause += 2) {
        try {
            downloadOnce(http, artifact, partial, progressWindow, statusWindow);
            checkFile(partial, artifact.size, artifact.sha256);
            require(moveIntoPlace(partial, package), codeLocal, "cannot replace downloaded package");
            return package;
        } catch (const Failure& failure) {
            // A network failure keeps what has arrived for the next attempt;
            // bytes that contradict the signed size or digest are dropped. A
            // full disk is not going to empty itself between attempts: it
            // ends the download at once, keeping what it took.
            if (failure.code == codeIntegrity) fs::remove(partial);
            if (failure.code == codeLocal || pause >= 12) throw;
        }
        std::this_thread::sleep_for(std::chrono::seconds(pause));
    }
}
