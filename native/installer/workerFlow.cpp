// The install worker's pipeline: a package from the launcher or from the
// release API, proven genuine, opened, measured again, validated, staged
// and swapped in; every run past the argument check ends in a result file.
#include "workerFlow.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "handles.h"
#include "packageDownload.h"
#include "packageHash.h"
#include "packageSignature.h"
#include "releaseHttp.h"
#include "releaseQuery.h"
#include "releaseVersion.h"
#include "windowProgress.h"
#include "workerDelta.h"
#include "workerStaging.h"
#include "workerStream.h"
#include "workerUnpack.h"
#include "workerZip.h"
#include "installation.h"
#include "workerFiles.h"

namespace {

struct Run {
    std::string version;
    std::string arch;
    std::string sha256;
    std::string requested;
    uint64_t size = 0;
    Path package;
    Handle checked;  // the package, open and checked through this handle already
    // Installed from ranges of the package, or while it downloaded: nothing
    // left to do.
    bool installed = false;
};

// The versions a run may install at the least: the installed one (a
// downgrade is refused) and the one the setup's own file name asks for.
struct Floor {
    std::string installed;
    std::string requested;
};

// The launcher may hand over a package it downloaded itself. Anything wrong
// with it only sends the run online, asking for the handed version.
void tryHandedPackage(const std::wstring& payload, const std::vector<std::string>& arches,
                      bool qa, const Floor& floor, Run& run) {
    try {
        run.version = normalizeVersion(utf8(env(L"TARNWICK_SETUP_VERSION")));
        run.arch = normalizeArch(utf8(env(L"TARNWICK_SETUP_ARCH")));
        require(validVersion(run.version), codeIntegrity, "handed payload version missing");
        require(floor.installed.empty() || compareVersions(run.version, floor.installed) >= 0,
                codeIntegrity, "release older than installed version");
        require(satisfiesRequest(run.version, floor.requested), codeIntegrity,
                "handed payload below requested version");
        if (run.arch.empty()) run.arch = arches.front();
        bool runnable = false;
        for (const std::string& name : arches) runnable = runnable || name == run.arch;
        require(runnable, codeIntegrity, "handed payload architecture unsupported");
        run.package = Path(payload);
        uint64_t byteCount = 0;
        const Digest digest = sha256(run.package, byteCount);
        run.size = byteCount;
        const std::string digestText = hex(digest.data(), digest.size());
        const std::string key = verifySignature(run.version, digestText, run.size,
                                                utf8(env(L"TARNWICK_SETUP_SIG")), qa);
        run.sha256 = digestText;
        logEvent("handed package " + utf8Replacing(payload) + ": version " + run.version + ", " +
                 run.arch + ", " + std::to_string(run.size) + " bytes, sha256 " + run.sha256 +
                 "; signature checked with key " + key);
    } catch (const std::exception& error) {
        logFailure("handed package " + utf8Replacing(payload), error);
        logEvent("asking the release API instead");
        run.package.clear();
        run.requested = run.version;
        run.version.clear();
        run.arch.clear();
        run.sha256.clear();
        run.size = 0;
    }
}

// The package, open with read sharing only and measured through the very
// handle the archive is read from: what is checked is what gets unpacked,
// also where an open handle does not stop a rename over its path (Wine on a
// Linux host). A reused download comes so already.
Handle openChecked(Run& run, const WorkerHooks& hooks) {
    if (run.checked) return std::move(run.checked);
    if (hooks.beforeOpen) hooks.beforeOpen(run.package);
    Handle file(CreateFileW(run.package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    requireWindows(static_cast<bool>(file), codeIntegrity, "cannot open ZIP");
    const uint64_t started = tick();
    checkFile(file.get(), run.size, run.sha256);
    logEvent("package " + utf8Replacing(run.package.wstring()) + " opened: size and SHA-256 checked in " +
             std::to_string(millisecondsSince(started)) + " ms");
    return file;
}

// Gives the bytes that the package's files hold.
uint64_t installPackage(Run& run, const Path& installDir, const WorkerHooks& hooks) {
    const Handle file = openChecked(run, hooks);
    const uint64_t started = tick();
    ZipArchive archive(file.get());
    const std::vector<ZipEntry> entries = validateZip(archive);
    uint64_t bytes = 0;
    for (const ZipEntry& entry : entries) bytes += entry.size;
    logEvent("entries checked: " + std::to_string(entries.size()) + " files, " +
             std::to_string(bytes) + " bytes in " + std::to_string(millisecondsSince(started)) +
             " ms");
    installArchive(archive, entries, installDir);
    return bytes;
}

// The installed version as a floor: a text that is not a version (or not
// even UTF-16) is none.
std::string installedFloor(const std::wstring& text) {
    const std::string version = normalizeVersion(utf8Replacing(text));
    return validVersion(version) ? version : std::string();
}

// With the package's signed index: an update by ranges, or else the whole
// package installed while it downloads. False, with nothing done, when the
// release offers no index or it cannot be had or trusted, when a package
// kept from an earlier run is there to be installed as a whole (it comes in
// run.checked), or when the index proves wrong about the downloaded package,
// which is then installed as a whole.
// A first install's download, which nothing waits for: it starts at once,
// on the connection the query left open, while the index is fetched and
// proven beside it; the unpackers join it then. True when installed; false,
// with the verified package in run, when it must be installed as a whole
// (no usable index, or the package came whole before its index).
bool installFirst(const HTTP& http, const Artifact& artifact, const Path& installDir,
                  HWND progressWindow, HWND statusWindow, const WorkerHooks& hooks,
                  uint64_t& installedBytes, Run& run) {
    FollowerSlot slot;
    BackgroundDownload download(http, artifact, progressWindow, statusWindow, slot,
                                hooks.download);
    logEvent("first install: the package's download starts beside its index");
    // The package's request goes first: it takes the connection the query
    // came on, so that its first byte follows the query's answer by one
    // round trip; the index, needed only once bytes are to be unpacked,
    // waits for a connection of its own.
    slot.waitForAnswer(std::chrono::seconds(2));
    const std::unique_ptr<IndexedPackage> indexed =
        indexedPackage(http, artifact, installDir, hooks.delta);
    bool installed = false;
    if (indexed) {
        installedBytes = 0;
        for (const PlannedFile& file : indexed->plan.files) installedBytes += file.entry.size;
        try {
            installed = installStreamedBehind(*indexed, installDir, slot, download);
        } catch (const IndexDisagrees& wrong) {
            logEvent(std::string("the package index is not right about the package (") +
                     wrong.what() + "): installing the verified package as a whole");
        }
    }
    if (installed) return true;
    download.wait();
    run.checked = keptPackage(artifact);
    run.package = packagePath(artifact);
    return false;
}

bool installFromIndex(const HTTP& http, const Artifact& artifact, const Path& installDir,
                      const std::string& installed, HWND progressWindow, HWND statusWindow,
                      const WorkerHooks& hooks, uint64_t& installedBytes, Run& run) {
    const bool indexOffered = !artifact.index2.url.empty() || !artifact.index.url.empty();
    if (indexOffered && !pathExists(installDir / launcherFileName)) {
        run.checked = keptPackage(artifact);
        if (run.checked) {
            run.package = packagePath(artifact);
            return false;
        }
        return installFirst(http, artifact, installDir, progressWindow, statusWindow, hooks,
                            installedBytes, run);
    }
    const std::unique_ptr<IndexedPackage> indexed =
        indexedPackage(http, artifact, installDir, hooks.delta);
    if (!indexed) return false;
    installedBytes = 0;
    for (const PlannedFile& file : indexed->plan.files) installedBytes += file.entry.size;
    if (updateByRanges(http, artifact, *indexed, installDir, installed, progressWindow,
                       statusWindow, hooks.delta))
        return true;
    run.checked = keptPackage(artifact);
    if (run.checked) {
        run.package = packagePath(artifact);
        return false;
    }
    try {
        installStreamed(http, artifact, *indexed, installDir, progressWindow, statusWindow,
                        hooks.download);
        return true;
    } catch (const IndexDisagrees& wrong) {
        logEvent(std::string("the package index is not right about the package (") +
                 wrong.what() + "): installing the verified package as a whole");
        return false;
    }
}

// A rollback that could not put every file back says which in the result
// file; the next run puts them back.
std::vector<std::string> notRestored(const Path& installDir) {
    try {
        return pendingRestores(installDir);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

namespace {

// A QA run may keep its downloads to fewer connections
// (TARNWICK_QA_CONNECTIONS, 1 to 16): how a measurement holds the setup to
// one for its baseline.
WorkerHooks withQaConnections(const WorkerHooks& hooks, bool qa) {
    WorkerHooks run = hooks;
    const std::wstring text = qa ? env(L"TARNWICK_QA_CONNECTIONS") : L"";
    if (text.size() == 1 || text.size() == 2) {
        const int most = static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
        if (most >= 1 && most <= 16 && decimal(static_cast<uint64_t>(most)) == text) {
            run.download.growth.most = most;
            logEvent("downloads on at most " + std::to_string(most) + " connections (QA)");
        }
    }
    return run;
}

}  // namespace

int runInstall(const Args& args, const WorkerHooks& givenHooks) {
    const Path installDir(args.get(L"-dir"));
    const Path resultPath(args.get(L"-result"));
    if (installDir.empty() || !installDir.has_root_name() || !installDir.has_root_directory())
        return codeUsage;

    const bool qa = args.qaSwitch && env(L"TARNWICK_QA") == L"1";
    const WorkerHooks hooks = withQaConnections(givenHooks, qa);
    const HWND progressWindow = decodeWindow(args.get(L"-progress"));
    const HWND statusWindow = decodeWindow(args.get(L"-status"));

    Run run;
    uint64_t installedBytes = 0;
    // A handed package needs no connection unless it falls back.
    const JoinedThreads warm =
        env(L"TARNWICK_SETUP_PAYLOAD").empty() ? warmTrustStore() : JoinedThreads();
    try {
        InternetHandle session;
        ProxyRoutes routes;
        try {
            // Whatever happens next, the files are one whole release first.
            recoverSwap(installDir.lexically_normal());
            const std::vector<std::string> arches = hostArches();
            session = openSession();
            routes.settings = readProxySettings();
            logEvent(describeProxySettings(routes.settings));
            const HTTP http{session.get(), qa, &routes};

            const Floor floor{installedFloor(args.get(L"-installed")),
                              selfVersion(Path(args.get(L"-self")))};
            const std::wstring payload = env(L"TARNWICK_SETUP_PAYLOAD");
            if (!payload.empty()) tryHandedPackage(payload, arches, qa, floor, run);
            if (run.package.empty()) {
                // The file name's version stays the lower bound after a
                // handed package of a lower version fell back.
                if (run.requested.empty() ||
                    (!floor.requested.empty() && compareVersions(run.requested, floor.requested) < 0))
                    run.requested = floor.requested;
                const Artifact artifact =
                    getArtifact(http, qa, arches, run.requested, floor.installed);
                // The query shortens the time-outs for its own requests.
                setTimeouts(session.get(), 20000, 20000, 60000, 60000);
                run.version = artifact.version;
                run.arch = artifact.arch;
                run.size = artifact.size;
                run.sha256 = artifact.sha256;
                run.installed = installFromIndex(http, artifact, installDir.lexically_normal(),
                                                 floor.installed, progressWindow, statusWindow,
                                                 hooks, installedBytes, run);
                if (!run.installed && !run.checked) {
                    DownloadedPackage downloaded =
                        downloadVerified(http, artifact, progressWindow, statusWindow, nullptr,
                                         true, hooks.download);
                    run.package = downloaded.path;
                    run.checked = std::move(downloaded.checked);
                }
            }
            if (!run.installed)
                installedBytes = installPackage(run, installDir.lexically_normal(), hooks);
        } catch (...) {
            routes.sessions.clear();  // closed before the outcome is written
            session.reset();
            throw;
        }
        progress(1, 1, progressWindow, statusWindow);
        writeResult(resultPath, run.version, run.arch, codeSuccess, "", "", installedBytes);
        logEvent("worker done: " + run.version + " " + run.arch + " installed");
        return codeSuccess;
    } catch (const Failure& failure) {
        logFailure("worker", failure);
        writeResult(resultPath, run.version, run.arch, failure.code, workerError(failure.code),
                    failure.what(), 0, notRestored(installDir.lexically_normal()));
        return failure.code;
    } catch (const std::exception& error) {
        logFailure("worker", error);
        writeResult(resultPath, run.version, run.arch, codeLocal, workerError(codeLocal),
                    error.what(), 0, notRestored(installDir.lexically_normal()));
        return codeLocal;
    }
}
