// The package index, and the update that fetches only what changed.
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
#include "workerUnpack.h"
#include "workerZip.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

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

Path besidePackage(const Artifact& artifact, const wchar_t* suffix) {
    Path path = packagePath(artifact);
    path += suffix;
    return path;
}

// What earlier setups left of their run files in the download folder: the
// fixed ".index" and ".ranges" names of older versions, and a run file of
// this version's that a platform failed to delete. One that another setup
// has open cannot be removed, and stays.
void removeStaleRunFiles(const Path& folder) {
    std::vector<Path> stale;
    forEachChild(longPath(folder), [&](const WIN32_FIND_DATAW& child) {
        const std::wstring name = lower(child.cFileName);
        const bool ours = name.rfind(L"tarnwicklauncher-", 0) == 0;
        for (const wchar_t* kind : {L".zip.index", L".zip.ranges", L".zip.directory"}) {
            const size_t at = name.find(kind);
            if (!ours || at == std::wstring::npos) continue;
            const std::wstring rest = name.substr(at + std::wcslen(kind));
            if (rest.empty() || (rest.size() > 4 && rest.compare(rest.size() - 4, 4, L".tmp") == 0))
                stale.push_back(folder / child.cFileName);
        }
    });
    for (const Path& path : stale)
        if (removeFileEntry(path)) logEvent("removed " + utf8Replacing(path.wstring()) + ", left by an earlier run");
}

// The package's bytes where a store of fetched ranges holds them.
struct StoreBytes : PackageBytes {
    const RangeStore& store;
    StoreBytes(const RangeStore& store, uint64_t size) : PackageBytes(size), store(store) {}
    size_t read(uint64_t offset, void* buffer, size_t count) override {
        return readStored(store, offset, buffer, count);
    }
};

std::string storedDigest(const RangeStore& store, uint64_t offset, uint64_t length) {
    Sha256 hash = newSha256();
    std::vector<char> buffer(65536);
    for (uint64_t done = 0; done < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        require(readStored(store, offset + done, buffer.data(), want) == want, codeLocal,
                "ranges file read failed");
        addToSha256(hash, buffer.data(), want);
        done += want;
    }
    const Digest digest = finishSha256(hash);
    return hex(digest.data(), digest.size());
}

// The index, proven, naming the chosen payload; the central directory
// fetched in one range into the store and proven against it.
IndexHeader fetchDirectory(const HTTP& http, const Artifact& artifact, IndexReader& reader,
                           RangeStore& directory, IndexedPackage& indexed, RangeFetch& fetch) {
    const IndexHeader header = readIndexHeader(reader);
    fallBackUnless(header.packageSize == artifact.size &&
                       header.packageSha256 == lowerAscii(trim(artifact.sha256)),
                   "the index names another package");
    fallBackUnless(header.directoryLength >= 22 && header.directoryLength <= maxDirectoryLength &&
                       header.directoryOffset + header.directoryLength == header.packageSize,
                   "the index places the central directory outside the package");
    const Path folder = packageFolder();
    logFreeSpace(folder, requireFreeSpace(folder, header.directoryLength), header.directoryLength);
    directory = newRangeStore(besidePackage(artifact, L".directory"));
    fetchRanges(http, utf16(artifact.url), {{header.directoryOffset, header.directoryLength}},
                directory, fetch);
    indexed.requests += fetch.requests;
    fallBackUnless(storedDigest(directory, header.directoryOffset, header.directoryLength) ==
                       header.directorySha256,
                   "central directory SHA-256 mismatch");
    return header;
}

// Every index entry must be the central directory's record at its place;
// the plan takes the index's facts of each file.
InstallPlan matchIndex(ZipArchive& archive, const IndexHeader& header, IndexReader& reader,
                       std::vector<ZipEntry> entries) {
    fallBackUnless(header.count == archive.positions.size(),
                   "the index counts other entries than the central directory");
    fallBackUnless(header.directoryOffset == archive.positions.front().directoryOffset,
                   "the package has bytes before its archive");
    InstallPlan plan;
    plan.files.reserve(entries.size());
    size_t next = 0;
    for (uint64_t index = 0; index < archive.positions.size(); ++index) {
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
        if (next < entries.size() && entries[next].index == index) {
            plan.files.push_back(PlannedFile{std::move(entries[next]), entry.offset,
                                             IndexFacts{true, entry.length, entry.sha256},
                                             FileWay::package});
            ++next;
        }
    }
    readIndexEnd(reader);
    return plan;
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

std::vector<Installed> installedStates(const InstallPlan& plan, const Path& installDir) {
    std::vector<Installed> states(plan.files.size());
    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    // Each file's state has one writer, the thread that took its index;
    // the joins hand every state to the caller.
    const auto work = [&] {
        try {
            for (size_t i = next++; i < plan.files.size(); i = next++) {
                const PlannedFile& file = plan.files[i];
                states[i] = installedState(installDir / file.entry.path, file.entry.size,
                                           file.index.sha256);
            }
        } catch (...) {
            next = plan.files.size();  // the others stop at their next file
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        JoinedThreads helpers;
        try {
            for (unsigned t = 1; t < hashThreads(plan.files.size()); ++t)
                helpers.threads.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the ones there share the files.
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
    return states;
}

struct Comparison {
    size_t missing = 0;
    size_t differing = 0;
};

// Marks every file the installation already holds as unchanged and the
// others as coming by range.
Comparison compareInstalled(InstallPlan& plan, const Path& installDir) {
    const std::vector<Installed> states = installedStates(plan, installDir);
    Comparison comparison;
    for (size_t i = 0; i < plan.files.size(); ++i) {
        plan.files[i].way = states[i] == Installed::unchanged ? FileWay::unchanged : FileWay::range;
        if (states[i] == Installed::missing) ++comparison.missing;
        if (states[i] == Installed::differs) ++comparison.differing;
    }
    return comparison;
}

void takeWholePackage(InstallPlan& plan) {
    for (PlannedFile& file : plan.files) file.way = FileWay::package;
}

// The files' bytes as merged ranges, and the files by offset, for
// unpacking each range's files once it has arrived.
struct Fetches {
    std::vector<ByteRange> ranges;
    std::vector<const PlannedFile*> byOffset;
};

Fetches fetchesOf(std::vector<const PlannedFile*> files, uint64_t gap) {
    Fetches fetches;
    for (const PlannedFile* file : files)
        fetches.ranges.push_back(ByteRange{file->offset, file->index.length});
    fetches.ranges = mergeRanges(std::move(fetches.ranges), gap);
    std::sort(files.begin(), files.end(),
              [](const PlannedFile* a, const PlannedFile* b) { return a->offset < b->offset; });
    fetches.byOffset = std::move(files);
    return fetches;
}

// The folders of the files, made in the package's order as a full install
// makes them (which file a folder is in the way of, or the other way round,
// depends on it); what each file by offset must raise first.
FolderFailures foldersInPackageOrder(const Fetches& fetches, const Path& staging) {
    std::vector<size_t> order(fetches.byOffset.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return fetches.byOffset[a]->entry.index < fetches.byOffset[b]->entry.index;
    });
    std::vector<const PlannedFile*> inOrder;
    inOrder.reserve(order.size());
    for (const size_t i : order) inOrder.push_back(fetches.byOffset[i]);
    const FolderFailures made = makeStagedFolders(staging, entriesOf(inOrder));
    FolderFailures failures(order.size());
    for (size_t k = 0; k < order.size(); ++k) failures[order[k]] = made[k];
    return failures;
}

// Fetches the files' ranges into the store and unpacks each file into the
// staging folder as soon as the range that holds it is in. A verdict on a
// file does not end the fetch: the first in the package's order is raised
// once every file before it has been judged, so that the run ends as a full
// install of the package would (a refusal of the bytes sends it to the full
// download, a name that cannot be made ends it).
void fetchAndUnpack(const HTTP& http, const Artifact& artifact, const Fetches& fetches,
                    RangeStore& store, RangeFetch& fetch, const Path& staging) {
    const FolderFailures failures = foldersInPackageOrder(fetches, staging);
    StoreBytes bytes(store, artifact.size);
    Unpacker unpacker;
    std::exception_ptr verdict;
    uint32_t verdictAt = UINT32_MAX;  // the entry it is of
    size_t next = 0;
    fetchRanges(http, utf16(artifact.url), fetches.ranges, store, fetch,
                [&](const ByteRange& range) {
                    for (; next < fetches.byOffset.size() &&
                           fetches.byOffset[next]->offset < range.offset + range.length;
                         ++next) {
                        const PlannedFile& file = *fetches.byOffset[next];
                        if (file.entry.index > verdictAt) continue;
                        try {
                            if (failures[next]) std::rethrow_exception(failures[next]);
                            unpackStaged(bytes, file.offset, file.entry, file.index, staging,
                                         unpacker);
                        } catch (const std::exception& error) {
                            if (!isEntryVerdict(error)) throw;
                            verdict = std::current_exception();
                            verdictAt = file.entry.index;
                        }
                    }
                });
    if (verdict) std::rethrow_exception(verdict);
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

std::unique_ptr<IndexedPackage> unusable(const std::string& reason) {
    logEvent("package index not usable (update by ranges not possible: " + reason +
             "); taking the full download");
    return nullptr;
}

std::unique_ptr<IndexedPackage> unusable(const std::exception& error) {
    return unusable(reasonOf(error));
}

// Failures of fetched bytes, of the host or of the index send the run to
// the full download, which gives the verdict on the package; a local
// failure ends the run.
bool fellBackUnlessLocal(const std::exception& error) {
    const auto* failure = dynamic_cast<const Failure*>(&error);
    if (failure != nullptr && failure->code == codeLocal) throw;
    return fellBack(reasonOf(error));
}

}  // namespace

std::unique_ptr<IndexedPackage> indexedPackage(const HTTP& http, const Artifact& artifact,
                                               const Path& installDir,
                                               const DeltaOptions& options) {
    if (artifact.index.url.empty()) return unusable("the release offers no index");
    removeStaleRunFiles(packageFolder());
    auto indexed = std::make_unique<IndexedPackage>();
    RangeFetch fetch;
    fetch.pause = options.pause;
    const uint64_t started = tick();
    Handle indexFile;
    IndexReader reader = indexReader(nullptr);
    RangeStore directory;
    std::unique_ptr<ZipArchive> archive;
    try {
        indexFile = fetchIndex(http, artifact, besidePackage(artifact, L".index"));
        indexed->indexBytes = artifact.index.size;
        indexed->requests = 1;
        reader = indexReader(indexFile.get());
        indexed->header = fetchDirectory(http, artifact, reader, directory, *indexed, fetch);
        archive = std::make_unique<ZipArchive>(directory.file.get(), indexed->header.directoryOffset,
                                               indexed->header.packageSize);
    } catch (const Failure& failure) {
        if (failure.code == codeLocal) throw;
        return unusable(failure);
    } catch (const std::exception& error) {
        return unusable(error);
    }
    // The central directory is the signed package's own: the policy
    // refuses what it would refuse in the whole package.
    std::vector<ZipEntry> entries = validateZip(*archive);
    checkPathLengths(entries, installDir);
    try {
        indexed->plan = matchIndex(*archive, indexed->header, reader, std::move(entries));
    } catch (const std::exception& error) {
        return unusable(error);
    }
    logEvent("package index: " + std::to_string(indexed->header.count) +
             " entries proven against the central directory in " +
             std::to_string(millisecondsSince(started)) + " ms");
    return indexed;
}

bool updateByRanges(const HTTP& http, const Artifact& artifact, IndexedPackage& indexed,
                    const Path& installDir, const std::string& installed, HWND progressWindow,
                    HWND statusWindow, const DeltaOptions& options) {
    if (!pathExists(installDir / launcherFileName))
        return fellBack("no launcher installed in the folder yet");
    const uint64_t started = tick();
    InstallPlan& plan = indexed.plan;
    Comparison comparison;
    try {
        comparison = compareInstalled(plan, installDir);
    } catch (const std::exception& error) {
        takeWholePackage(plan);
        return fellBack(error.what());
    }
    const Fetches fetches = fetchesOf(stagedFiles(plan), options.mergeGap);
    const uint64_t toFetch = totalLength(fetches.ranges);
    const uint64_t cost = toFetch + fetches.ranges.size() * options.requestCost;
    if (static_cast<double>(cost) > options.threshold * static_cast<double>(artifact.size)) {
        takeWholePackage(plan);
        return fellBack(std::to_string(toFetch) + " bytes to fetch in " +
                        std::to_string(fetches.ranges.size()) + " requests, " +
                        percent(cost, artifact.size) + " of the package's cost");
    }
    // No byte is fetched that the download folder has no room for.
    const Path folder = packageFolder();
    logFreeSpace(folder, requireFreeSpace(folder, toFetch), toFetch);
    RangeStore store = newRangeStore(besidePackage(artifact, L".ranges"));
    RangeFetch fetch;
    fetch.total = toFetch;
    fetch.progressWindow = progressWindow;
    fetch.statusWindow = statusWindow;
    fetch.pause = options.pause;
    Stager stager;
    stager.stage = [&](const Path& staging) {
        fetchAndUnpack(http, artifact, fetches, store, fetch, staging);
    };
    stager.restage = [&](const std::vector<const PlannedFile*>& missing, const Path& staging) {
        fetchAndUnpack(http, artifact, fetchesOf(missing, options.mergeGap), store, fetch,
                       staging);
    };
    try {
        executePlan(plan, stager, installDir);
    } catch (const std::exception& error) {
        takeWholePackage(plan);
        return fellBackUnlessLocal(error);
    }
    const bool sameVersion = !installed.empty() && installed == artifact.version;
    logEvent("update by ranges: " + std::to_string(sameVersion ? 0 : comparison.differing) +
             " entries changed, " + std::to_string(comparison.missing) + " missing, " +
             std::to_string(sameVersion ? comparison.differing : 0) + " damaged of " +
             std::to_string(plan.files.size()) + "; " + std::to_string(fetch.done) +
             " entry bytes (" + percent(fetch.done, artifact.size) + " of the package) and " +
             std::to_string(indexed.indexBytes + indexed.header.directoryLength) +
             " bytes of index and central directory fetched in " +
             std::to_string(fetch.requests + indexed.requests) + " requests, " +
             std::to_string(millisecondsSince(started)) + " ms");
    return true;
}
