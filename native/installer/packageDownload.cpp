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

// Opens the partial file for the answer: from empty for a whole body,
// at its end for the rest of a range.
Handle openPartial(const fs::path& path, bool append) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    require(static_cast<bool>(file), codeNetwork, "cannot open partial package");
    if (append) {
        LARGE_INTEGER zero{};
        require(SetFilePointerEx(file.get(), zero, nullptr, FILE_END) != FALSE, codeNetwork,
                "cannot open partial package");
    }
    return file;
}

}  // namespace

void downloadOnce(const HTTP& http, const Artifact& artifact, const fs::path& partialPath,
                  HWND progressWindow, HWND statusWindow) {
    uint64_t offset = 0;
    if (fs::exists(partialPath)) {
        offset = fs::file_size(partialPath);
        if (offset > artifact.size) {
            fs::remove(partialPath);
            offset = 0;
        }
    }

    HTTP::Response response = http.get(utf16(artifact.url), offset);
    if (response.status == 416 && offset == artifact.size) return;
    const bool whole = response.status == 200;
    require(whole || (response.status == 206 && offset != 0), codeNetwork,
            "package HTTP " + std::to_string(response.status));

    Handle file = openPartial(partialPath, !whole);
    uint64_t count = whole ? 0 : offset;
    std::vector<char> buffer(downloadChunk);
    auto lastReport = std::chrono::steady_clock::now();
    for (;;) {
        DWORD read = 0;
        require(WinHttpReadData(response.request.get(), buffer.data(), downloadChunk, &read) !=
                    FALSE,
                codeNetwork, "package read failed");
        if (read == 0) break;
        require(count + read <= artifact.size, codeIntegrity, "package exceeds signed size");
        const DWORD writeError = writeFully(file.get(), buffer.data(), read);
        requireDiskSpace(writeError, partialPath.parent_path());
        require(writeError == ERROR_SUCCESS, codeNetwork, "package disk write failed");
        count += read;
        const auto now = std::chrono::steady_clock::now();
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
            if (fs::exists(package)) fs::remove(package);
            fs::rename(partial, package);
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
