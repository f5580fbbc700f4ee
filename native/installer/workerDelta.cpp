// The update that fetches only what changed, from the package's own bytes.
#include "workerDelta.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "handles.h"
#include "installation.h"
#include "owned.h"
#include "packageDownload.h"
#include "packageHash.h"
#include "packageIndex.h"
#include "packageRanges.h"
#include "workerFiles.h"
#include "workerStaging.h"
#include "workerZip.h"

#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

// Ranges closer than this go in one request: the bytes between cost less
// than another request's round trip and headers.
constexpr uint64_t mergeGap = 32768;
// A central directory of the largest package the policy allows (100,000
// entries, 8 MiB of names) is well below this.
constexpr uint64_t maxDirectoryLength = 64u << 20;
// Beyond four, hashing threads mostly wait for one another (under Wine for
// its server, which opens every file) and each costs memory of its own.
constexpr size_t maxHashThreads = 4;

// Why the run takes the full download after all.
struct Fallback : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void fallBackUnless(bool condition, const std::string& reason) {
    if (!condition) throw Fallback(reason);
}

Path downloadPath(const Artifact& artifact, const wchar_t* suffix) {
    return packageFolder() / utf16("TarnwickLauncher-" + artifact.version + "-windows-" +
                                   artifact.arch + ".zip" + utf8(suffix));
}

// The package's stand-in: a new file of the package's size with only the
// fetched ranges written, sparse where the volume can make it so, read by
// the same ZIP reader as a downloaded package.
Handle rangesFile(const Path& path, uint64_t size) {
    removeEntry(path);
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    require(static_cast<bool>(file), codeLocal, "cannot create ranges file");
    DWORD returned = 0;
    DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    require(SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(file.get()),
            codeLocal, "cannot size ranges file");
    return file;
}

std::string rangeDigest(HANDLE file, uint64_t offset, uint64_t length) {
    Sha256 hash = newSha256();
    std::vector<char> buffer(65536);
    for (uint64_t done = 0; done < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        require(zipRead(file, offset + done, buffer.data(), want) == want, codeLocal,
                "ranges file read failed");
        addToSha256(hash, buffer.data(), want);
        done += want;
    }
    const Digest digest = finishSha256(hash);
    return hex(digest.data(), digest.size());
}

// The index, proven, naming the chosen payload; the central directory
// fetched in one range into the ranges file and proven against it.
IndexHeader fetchDirectory(const HTTP& http, const Artifact& artifact, DeltaFiles& files,
                           IndexReader& reader, RangeFetch& fetch) {
    files.indexFile = fetchIndex(http, artifact, files.index);
    reader = indexReader(files.indexFile.get());
    const IndexHeader header = readIndexHeader(reader);
    fallBackUnless(header.packageSize == artifact.size &&
                       header.packageSha256 == lowerAscii(trim(artifact.sha256)),
                   "the index names another package");
    fallBackUnless(header.directoryLength >= 22 && header.directoryLength <= maxDirectoryLength &&
                       header.directoryOffset + header.directoryLength == header.packageSize,
                   "the index places the central directory outside the package");
    files.rangesFile = rangesFile(files.ranges, artifact.size);
    fetchRanges(http, utf16(artifact.url), {{header.directoryOffset, header.directoryLength}},
                files.rangesFile.get(), fetch);
    fallBackUnless(rangeDigest(files.rangesFile.get(), header.directoryOffset,
                               header.directoryLength) == header.directorySha256,
                   "central directory SHA-256 mismatch");
    return header;
}

// Every index entry must be the central directory's record at its place.
std::vector<Planned> matchIndex(ZipArchive& archive, const IndexHeader& header,
                                IndexReader& reader) {
    fallBackUnless(header.count == archive.positions.size(),
                   "the index counts other entries than the central directory");
    fallBackUnless(header.directoryOffset == archive.positions.front().directoryOffset,
                   "the package has bytes before its archive");
    std::vector<Planned> planned(archive.positions.size());
    for (uint64_t index = 0; index < planned.size(); ++index) {
        const IndexEntry entry = readIndexEntry(reader);
        const ZipRecord record = centralRecord(archive, index);
        const uint64_t least = 30 + record.name.size() + record.compressedSize;
        fallBackUnless(entry.name == record.name && entry.method == record.method &&
                           entry.crc == record.crc && entry.size == record.size &&
                           entry.offset == record.localOffset && entry.length >= least &&
                           entry.length <= least + 65535 &&
                           entry.offset + entry.length <= header.directoryOffset,
                       "index entry " + std::to_string(index + 1) +
                           " differs from the central directory");
        static_cast<IndexEntry&>(planned[index]) = entry;
        planned[index].compressedSize = record.compressedSize;
    }
    readIndexEnd(reader);
    return planned;
}

enum class Installed { unchanged, missing, differs };

Installed installedState(const Path& path, uint64_t size, const Digest& expected) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Installed::missing
                                                                               : Installed::differs;
    }
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        ((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) != size)
        return Installed::differs;
    try {
        uint64_t count = 0;
        const Digest digest = sha256(path, count);
        return count == size && digest == expected ? Installed::unchanged : Installed::differs;
    } catch (const Failure&) {
        return Installed::differs;  // cannot be read: fetched again
    }
}

// The check of the installed files is almost the whole cost of an update
// that changes little, and with the files in the cache it is bound by the
// hash, not the disk: a few threads hash files at once.
unsigned hashThreads(size_t files) {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<size_t>({processors, maxHashThreads, files}));
}

std::vector<Installed> installedStates(const std::vector<ZipEntry>& entries,
                                       const std::vector<Planned>& planned,
                                       const Path& installDir) {
    std::vector<Installed> states(entries.size());
    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    // Each file's state has one writer, the thread that took its index;
    // the joins hand every state to the caller.
    const auto work = [&] {
        try {
            for (size_t i = next++; i < entries.size(); i = next++) {
                const ZipEntry& entry = entries[i];
                states[i] = installedState(installDir / entry.path, entry.size,
                                           planned[entry.index].sha256);
            }
        } catch (...) {
            next = entries.size();  // the others stop at their next file
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        JoinedThreads helpers;
        try {
            for (unsigned t = 1; t < hashThreads(entries.size()); ++t)
                helpers.threads.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the ones there share the files.
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
    return states;
}

struct Plan {
    std::vector<ZipEntry> changed;
    std::vector<ByteRange> ranges;
    size_t missing = 0;
    size_t differing = 0;
};

Plan compareInstalled(const std::vector<ZipEntry>& entries, const std::vector<Planned>& planned,
                      const Path& installDir) {
    const std::vector<Installed> states = installedStates(entries, planned, installDir);
    Plan plan;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (states[i] == Installed::unchanged) continue;
        (states[i] == Installed::missing ? plan.missing : plan.differing) += 1;
        plan.changed.push_back(entries[i]);
        const Planned& where = planned[entries[i].index];
        plan.ranges.push_back(ByteRange{where.offset, where.length});
    }
    plan.ranges = mergeRanges(std::move(plan.ranges), mergeGap);
    return plan;
}

uint64_t total(const std::vector<ByteRange>& ranges) {
    uint64_t sum = 0;
    for (const ByteRange& range : ranges) sum += range.length;
    return sum;
}

std::string percent(uint64_t part, uint64_t whole) {
    return std::to_string(whole == 0 ? 0 : part * 1000 / whole / 10) + "." +
           std::to_string(whole == 0 ? 0 : part * 1000 / whole % 10) + " %";
}

bool fellBack(const std::string& reason) {
    logEvent("update by ranges not possible: " + reason + "; taking the full download");
    return false;
}

std::string reasonOf(const std::exception& error) {
    if (dynamic_cast<const RangesRefused*>(&error) != nullptr)
        return std::string("the server does not answer ranges (") + error.what() + ")";
    return error.what();
}

bool fellBack(const std::exception& error) {
    return fellBack(reasonOf(error));
}

std::unique_ptr<IndexedPackage> unusable(const std::string& reason) {
    logEvent("package index not usable (update by ranges not possible: " + reason +
             "); taking the full download");
    return nullptr;
}

std::unique_ptr<IndexedPackage> unusable(const std::exception& error) {
    return unusable(reasonOf(error));
}

// The changed entries staged from the ranges file, each proven against the
// index before the swap, which moves in those alone.
void stageChanged(ZipArchive& archive, const Plan& plan, const std::vector<Planned>& planned,
                  const Path& installDir) {
    StagingOptions staging;
    staging.checkStaged = [&](const ZipEntry& entry, const Path& staged) {
        uint64_t count = 0;
        const Digest digest = sha256(staged, count);
        require(count == entry.size && digest == planned[entry.index].sha256, codeIntegrity,
                "staged entry SHA-256 mismatch");
    };
    stageAndSwap(archive, plan.changed, installDir, staging);
}

}  // namespace

DeltaFiles::~DeltaFiles() {
    indexFile.reset();
    rangesFile.reset();
    removeEntry(index);
    removeEntry(ranges);
}

std::unique_ptr<IndexedPackage> indexedPackage(const HTTP& http, const Artifact& artifact,
                                               const Path& installDir,
                                               const DeltaOptions& options) {
    if (artifact.index.url.empty()) return unusable("the release offers no index");
    auto indexed = std::make_unique<IndexedPackage>();
    indexed->files.index = downloadPath(artifact, L".index");
    indexed->files.ranges = downloadPath(artifact, L".ranges");
    RangeFetch fetch;
    fetch.pause = options.pause;
    IndexReader reader = indexReader(nullptr);
    const uint64_t started = tick();
    try {
        indexed->header = fetchDirectory(http, artifact, indexed->files, reader, fetch);
        indexed->archive = std::make_unique<ZipArchive>(indexed->files.rangesFile.get());
    } catch (const std::exception& error) {
        return unusable(error);
    }
    // The central directory is the signed package's own: the policy
    // refuses what it would refuse in the whole package.
    indexed->entries = validateZip(*indexed->archive);
    checkPathLengths(indexed->entries, installDir);
    try {
        indexed->planned = matchIndex(*indexed->archive, indexed->header, reader);
    } catch (const std::exception& error) {
        return unusable(error);
    }
    indexed->files.indexFile.reset();
    logEvent("package index: " + std::to_string(indexed->planned.size()) +
             " entries proven against the central directory in " +
             std::to_string(millisecondsSince(started)) + " ms");
    return indexed;
}

bool updateByRanges(const HTTP& http, const Artifact& artifact, IndexedPackage& indexed,
                    const Path& installDir, const std::string& installed, HWND progressWindow,
                    HWND statusWindow, const DeltaOptions& options) {
    if (!pathExists(installDir / launcherFileName)) return false;  // nothing installed: full
    const uint64_t started = tick();
    const IndexHeader& header = indexed.header;
    const std::vector<ZipEntry>& entries = indexed.entries;
    const std::vector<Planned>& planned = indexed.planned;
    ZipArchive& archive = *indexed.archive;
    DeltaFiles& files = indexed.files;
    Plan plan;
    try {
        plan = compareInstalled(entries, planned, installDir);
    } catch (const std::exception& error) {
        return fellBack(error);
    }
    const uint64_t toFetch = total(plan.ranges);
    if (static_cast<double>(toFetch) > options.threshold * static_cast<double>(artifact.size))
        return fellBack(std::to_string(toFetch) + " bytes to fetch, " +
                        percent(toFetch, artifact.size) + " of the package");
    const bool sameVersion = !installed.empty() && installed == artifact.version;
    RangeFetch entriesFetch;
    entriesFetch.total = toFetch;
    entriesFetch.progressWindow = progressWindow;
    entriesFetch.statusWindow = statusWindow;
    entriesFetch.pause = options.pause;
    try {
        fetchRanges(http, utf16(artifact.url), plan.ranges, files.rangesFile.get(), entriesFetch);
        logEvent("update by ranges: " + std::to_string(sameVersion ? 0 : plan.differing) +
                 " entries changed, " + std::to_string(plan.missing) + " missing, " +
                 std::to_string(sameVersion ? plan.differing : 0) + " damaged of " +
                 std::to_string(entries.size()) + "; " +
                 std::to_string(entriesFetch.done + header.directoryLength + artifact.index.size) +
                 " of " + std::to_string(artifact.size) + " package bytes fetched (" +
                 percent(entriesFetch.done, artifact.size) + " in entries) in " +
                 std::to_string(entriesFetch.requests + 2) + " requests, " +
                 std::to_string(millisecondsSince(started)) + " ms");
        // The reader looked at the file before the entries were in it.
        forgetReadAhead(archive);
        if (!plan.changed.empty()) stageChanged(archive, plan, planned, installDir);
    } catch (const RangesRefused& refused) {
        return fellBack(refused);
    } catch (const Failure& failure) {
        if (failure.code == codeLocal) throw;
        return fellBack(failure);
    }
    return true;
}
