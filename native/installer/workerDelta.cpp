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
#include "workerPatch.h"
#include "workerUnpack.h"
#include "workerZip.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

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
// this version's that a platform failed to delete (the indexes, the
// central directory, the ranges and the patches fetched). One that another
// setup has open cannot be removed, and stays.
void removeStaleRunFiles(const Path& folder) {
    std::vector<Path> stale;
    forEachChild(longPath(folder), [&](const WIN32_FIND_DATAW& child) {
        const std::wstring name = lower(child.cFileName);
        const bool ours = name.rfind(L"tarnwicklauncher-", 0) == 0;
        // ".zip.index" covers ".zip.index2" too.
        for (const wchar_t* kind :
             {L".zip.index", L".zip.ranges", L".zip.directory", L".zip.patches"}) {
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

// The index's header names the signed package and a central directory at
// its end, or the update takes the full download.
void requireHeader(const IndexHeader& header, const Artifact& artifact) {
    fallBackUnless(header.packageSize == artifact.size &&
                       header.packageSha256 == lowerAscii(trim(artifact.sha256)),
                   "the index names another package");
    fallBackUnless(header.directoryLength >= 22 && header.directoryLength <= maxDirectoryLength &&
                       header.directoryOffset + header.directoryLength == header.packageSize,
                   "the index places the central directory outside the package");
}

// The index, proven, naming the chosen payload; the central directory
// fetched in one range into the store and proven against it.
IndexHeader fetchDirectory(const HTTP& http, const Artifact& artifact, IndexReader& reader,
                           RangeStore& directory, IndexedPackage& indexed, RangeFetch& fetch) {
    const IndexHeader header = readIndexHeader(reader);
    requireHeader(header, artifact);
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
                                             IndexFacts{true, entry.length, entry.sha256, 32},
                                             FileWay::package, {}, -1});
            ++next;
        }
    }
    readIndexEnd(reader);
    return plan;
}

enum class Installed { unchanged, missing, differs };

// What stands at a file's place: its state against the index, and for a
// file that differs, its size and SHA-256 (0 when it cannot be read), by
// which a patch for it is found.
struct InstalledFile {
    Installed state = Installed::missing;
    uint64_t size = 0;
    Digest sha256{};
    bool hashed = false;
};

InstalledFile installedState(const Path& path, const PlannedFile& file) {
    InstalledFile found;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        found.state = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                          ? Installed::missing
                          : Installed::differs;
        return found;
    }
    found.state = Installed::differs;
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return found;
    found.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // A file of another size is hashed only when a patch may apply to it.
    if (found.size != file.entry.size && file.patches.empty()) return found;
    try {
        uint64_t count = 0;
        found.sha256 = sha256(path, count);
        found.hashed = count == found.size;
    } catch (const Failure&) {
        return found;  // cannot be read: fetched again
    }
    if (found.hashed && found.size == file.entry.size && sameContent(file.index, found.sha256))
        found.state = Installed::unchanged;
    return found;
}

// The check of the installed files is almost the whole cost of an update
// that changes little, and with the files in the cache it is bound by the
// hash, not the disk: a few threads hash files at once.
unsigned hashThreads(size_t files) {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<size_t>({processors, maxHashThreads, files}));
}

std::vector<InstalledFile> installedStates(const InstallPlan& plan, const Path& installDir) {
    std::vector<InstalledFile> states(plan.files.size());
    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    // Each file's state has one writer, the thread that took its index;
    // the joins hand every state to the caller.
    const auto work = [&] {
        try {
            for (size_t i = next++; i < plan.files.size(); i = next++)
                states[i] = installedState(installDir / plan.files[i].entry.path, plan.files[i]);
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

// The patch the index offers for the installed file's very content, if any
// fits the budget: the installation's own bytes decide, not its version.
// One for that content that does not fit is logged.
int patchFor(const PlannedFile& file, const InstalledFile& installed) {
    if (!installed.hashed) return -1;
    for (size_t n = 0; n < file.patches.size(); ++n) {
        const PatchOffer& offer = file.patches[n];
        if (offer.sourceSize != installed.size ||
            std::memcmp(offer.sourceDigest.data(), installed.sha256.data(), offer.sourceDigest.size()) != 0)
            continue;
        if (patchFits(offer.sourceSize, file.entry.size)) return static_cast<int>(n);
        logEvent("patch for " + utf8Replacing(file.entry.path) +
                 " not used: its reference and its result pass the " +
                 std::to_string(patchAddressBudget >> 20) +
                 " MiB a patch may map; its entry comes by range");
    }
    return -1;
}

// Marks every file the installation already holds as unchanged, a file
// that a patch turns into the package's as coming by patch, and the others
// as coming by range.
Comparison compareInstalled(InstallPlan& plan, const Path& installDir) {
    const std::vector<InstalledFile> states = installedStates(plan, installDir);
    Comparison comparison;
    for (size_t i = 0; i < plan.files.size(); ++i) {
        PlannedFile& file = plan.files[i];
        file.patch = -1;
        if (states[i].state == Installed::unchanged) {
            file.way = FileWay::unchanged;
            continue;
        }
        file.patch = patchFor(file, states[i]);
        file.way = file.patch >= 0 ? FileWay::patch : FileWay::range;
        if (states[i].state == Installed::missing) ++comparison.missing;
        if (states[i].state == Installed::differs) ++comparison.differing;
    }
    return comparison;
}

void takeWholePackage(InstallPlan& plan) {
    for (PlannedFile& file : plan.files) {
        file.way = FileWay::package;
        file.patch = -1;
    }
}

// Where one file's bytes lie: the entry's in the package, or its patch's in
// a source's patch file.
struct Where {
    uint64_t offset;
    uint64_t length;
};

Where whereOf(const PlannedFile& file, bool patch) {
    if (!patch) return Where{file.offset, file.index.length};
    const PatchOffer& offer = file.patches[static_cast<size_t>(file.patch)];
    return Where{offer.offset, offer.length};
}

// The files of one address (the package, or one source's patch file) as
// merged ranges, and the files by offset, for taking each range's files
// once it has arrived.
struct Fetches {
    std::string url;
    bool patches = false;
    std::vector<ByteRange> ranges;
    std::vector<const PlannedFile*> byOffset;
};

Fetches fetchesOf(const std::string& url, bool patches, std::vector<const PlannedFile*> files,
                  uint64_t gap) {
    Fetches fetches;
    fetches.url = url;
    fetches.patches = patches;
    for (const PlannedFile* file : files) {
        const Where where = whereOf(*file, patches);
        fetches.ranges.push_back(ByteRange{where.offset, where.length});
    }
    fetches.ranges = mergeRanges(std::move(fetches.ranges), gap);
    std::sort(files.begin(), files.end(), [&](const PlannedFile* a, const PlannedFile* b) {
        return whereOf(*a, patches).offset < whereOf(*b, patches).offset;
    });
    fetches.byOffset = std::move(files);
    return fetches;
}

// What an update fetches: the changed entries from the package, and the
// patches from each source's patch file.
struct UpdateFetches {
    Fetches entries;
    std::vector<Fetches> patches;  // by source

    uint64_t bytes() const {
        uint64_t sum = totalLength(entries.ranges);
        for (const Fetches& source : patches) sum += totalLength(source.ranges);
        return sum;
    }
    uint64_t requests() const {
        uint64_t count = entries.ranges.size();
        for (const Fetches& source : patches) count += source.ranges.size();
        return count;
    }
};

UpdateFetches updateFetches(const InstallPlan& plan, const Artifact& artifact,
                            const IndexedPackage& indexed, uint64_t gap) {
    std::vector<const PlannedFile*> byRange;
    std::vector<std::vector<const PlannedFile*>> bySource(indexed.sources.size());
    for (const PlannedFile& file : plan.files) {
        if (file.way == FileWay::range) byRange.push_back(&file);
        if (file.way == FileWay::patch)
            bySource[file.patches[static_cast<size_t>(file.patch)].source].push_back(&file);
    }
    UpdateFetches fetches;
    fetches.entries = fetchesOf(artifact.url, false, std::move(byRange), gap);
    for (size_t source = 0; source < bySource.size(); ++source)
        if (!bySource[source].empty())
            fetches.patches.push_back(
                fetchesOf(indexed.sourceUrls[source], true, std::move(bySource[source]), gap));
    return fetches;
}

// Fetches the ranges of one address into the store and hands each file to
// take as soon as the range that holds it is in.
void fetchEach(const HTTP& http, const Fetches& fetches, RangeStore& store, RangeFetch& fetch,
               const std::function<void(const PlannedFile&, size_t)>& take) {
    size_t next = 0;
    fetchRanges(http, utf16(fetches.url), fetches.ranges, store, fetch,
                [&](const ByteRange& range) {
                    for (; next < fetches.byOffset.size() &&
                           whereOf(*fetches.byOffset[next], fetches.patches).offset <
                               range.offset + range.length;
                         ++next)
                        take(*fetches.byOffset[next], next);
                });
}

// The folders of the files, made in the package's order as a full install
// makes them (which file a folder is in the way of, or the other way round,
// depends on it); what each file must raise first, if anything.
using FolderFailureOf = std::unordered_map<const PlannedFile*, std::exception_ptr>;

FolderFailureOf foldersInPackageOrder(std::vector<const PlannedFile*> files, const Path& staging) {
    std::sort(files.begin(), files.end(), [](const PlannedFile* a, const PlannedFile* b) {
        return a->entry.index < b->entry.index;
    });
    const FolderFailures made = makeStagedFolders(staging, entriesOf(files));
    FolderFailureOf failures;
    for (size_t k = 0; k < files.size(); ++k)
        if (made[k]) failures[files[k]] = made[k];
    return failures;
}

void raiseFolderFailure(const FolderFailureOf& failures, const PlannedFile& file) {
    const auto found = failures.find(&file);
    if (found != failures.end()) std::rethrow_exception(found->second);
}

// Fetches the files' ranges into the store and unpacks each file into the
// staging folder as soon as the range that holds it is in. A verdict on a
// file does not end the fetch: the first in the package's order is raised
// once every file before it has been judged, so that the run ends as a full
// install of the package would (a refusal of the bytes sends it to the full
// download, a name that cannot be made ends it).
void fetchAndUnpack(const HTTP& http, const Artifact& artifact, const Fetches& fetches,
                    RangeStore& store, RangeFetch& fetch, const Path& staging,
                    const FolderFailureOf& failures) {
    StoreBytes bytes(store, artifact.size);
    Unpacker unpacker;
    std::exception_ptr verdict;
    uint32_t verdictAt = UINT32_MAX;  // the entry it is of
    fetchEach(http, fetches, store, fetch, [&](const PlannedFile& file, size_t) {
        if (file.entry.index > verdictAt) return;
        try {
            raiseFolderFailure(failures, file);
            unpackStaged(bytes, file.offset, file.entry, file.index, staging, unpacker);
        } catch (const std::exception& error) {
            if (!isEntryVerdict(error)) throw;
            verdict = std::current_exception();
            verdictAt = file.entry.index;
        }
    });
    if (verdict) std::rethrow_exception(verdict);
}

// What the update's staging did, for its log line.
struct UpdateCounts {
    size_t patched = 0;
    uint64_t patchBytes = 0;
    size_t byRange = 0;
    uint64_t entryBytes = 0;
    size_t patchesRefused = 0;
};

// Fetches each source's patches and applies each as soon as its bytes are
// in; a patch that cannot give its entry is logged, and the files whose
// patches could not are given back to come by range.
std::vector<const PlannedFile*> applyPatches(const HTTP& http, const Artifact& artifact,
                                             const UpdateFetches& fetches, const Path& installDir,
                                             const Path& staging, RangeFetch& fetch,
                                             const FolderFailureOf& failures,
                                             UpdateCounts& counts) {
    std::vector<const PlannedFile*> refused;
    Unpacker unpacker;
    for (const Fetches& source : fetches.patches) {
        RangeStore store = newRangeStore(besidePackage(artifact, L".patches"));
        StoreBytes bytes(store, UINT64_MAX);
        fetchEach(http, source, store, fetch, [&](const PlannedFile& file, size_t) {
            // A folder that cannot be made is the package's verdict, given
            // with the entries'.
            if (failures.count(&file) != 0) {
                refused.push_back(&file);
                return;
            }
            try {
                applyPatchStaged(bytes, file, installDir / file.entry.path, staging, unpacker);
                ++counts.patched;
                counts.patchBytes += whereOf(file, true).length;
            } catch (const PatchUnusable& why) {
                logEvent("patch for " + utf8Replacing(file.entry.path) + " not used: " +
                         why.what() + "; its entry comes by range");
                ++counts.patchesRefused;
                refused.push_back(&file);
            }
        });
    }
    return refused;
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

namespace {

// An address beside the package's: the same folder, another file.
std::string besideUrl(const std::string& packageUrl, const std::string& file) {
    const std::string path = packageUrl.substr(0, packageUrl.find_first_of("?#"));
    return path.substr(0, path.rfind('/') + 1) + file;
}

// The index's own reading fails: the index, not the package.
template <typename Read>
auto fromIndex(const Read& read) -> decltype(read()) {
    try {
        return read();
    } catch (const Failure& failure) {
        if (failure.code == codeLocal) throw;
        throw Fallback(failure.what());
    }
}

// The v2 index's entry lines through the entry policy, as a central
// directory would go through it, and the plan with their facts.
void readEntries2(IndexReader& reader, IndexedPackage& indexed, const Path& installDir) {
    const IndexHeader& header = indexed.header;
    requireEntryCount(header.count);
    struct Facts {
        uint64_t offset;
        uint64_t length;
        ShortDigest digest;
    };
    std::vector<Facts> facts;
    facts.reserve(static_cast<size_t>(header.count));
    ZipPolicy policy;
    uint64_t next = 0;
    for (uint64_t index = 0; index < header.count; ++index) {
        const Index2Entry entry = fromIndex([&] { return readIndex2Entry(reader, next); });
        fallBackUnless(entry.facts.localOffset + entry.length() <= header.directoryOffset,
                       "index entry " + std::to_string(index + 1) +
                           " lies outside the package's entries");
        facts.push_back(Facts{entry.facts.localOffset, entry.length(), entry.digest});
        admitEntry(policy, static_cast<uint32_t>(index), entry.facts);
    }
    std::vector<ZipEntry> entries = finishPolicy(policy);
    checkPathLengths(entries, installDir);
    indexed.plan.files.reserve(entries.size());
    for (ZipEntry& entry : entries) {
        const Facts& known = facts[entry.index];
        IndexFacts index{true, known.length, Digest{}, known.digest.size()};
        std::copy(known.digest.begin(), known.digest.end(), index.sha256.begin());
        indexed.plan.files.push_back(
            PlannedFile{std::move(entry), known.offset, index, FileWay::package, {}, -1});
    }
}

// The v2 index's sources and patches, each patch offered to its entry.
void readPatches2(IndexReader& reader, IndexedPackage& indexed, const Artifact& artifact) {
    indexed.sources = readIndex2Sources(reader);
    for (const PatchSource& source : indexed.sources)
        indexed.sourceUrls.push_back(besideUrl(artifact.url, source.file));
    std::vector<int> planned(static_cast<size_t>(indexed.header.count), -1);
    for (size_t n = 0; n < indexed.plan.files.size(); ++n)
        planned[indexed.plan.files[n].entry.index] = static_cast<int>(n);
    const uint64_t count = readIndex2PatchCount(reader);
    for (uint64_t n = 0; n < count; ++n) {
        const PatchRecord record =
            readIndex2Patch(reader, indexed.header.count, indexed.sources.size());
        fallBackUnless(record.offset + record.length <= indexed.sources[record.source].size,
                       "a patch lies outside its patch file");
        const int at = planned[record.entry];
        if (at < 0) continue;  // a folder's
        indexed.plan.files[static_cast<size_t>(at)].patches.push_back(
            PatchOffer{record.source, record.sourceSize, record.sourceDigest, record.offset,
                       record.length, record.digest});
    }
    readIndexEnd(reader);
}

std::unique_ptr<IndexedPackage> indexedPackage2(const HTTP& http, const Artifact& artifact,
                                                const Path& installDir) {
    auto indexed = std::make_unique<IndexedPackage>();
    const uint64_t started = tick();
    Handle file;
    IndexReader reader = indexReader(nullptr);
    try {
        file = fetchIndex2(http, artifact, besidePackage(artifact, L".index2"));
        indexed->indexBytes = artifact.index2.size;
        indexed->requests = 1;
        reader = compressedIndexReader(file.get());
        indexed->header = readIndex2Header(reader);
        requireHeader(indexed->header, artifact);
    } catch (const Failure& failure) {
        if (failure.code == codeLocal) throw;
        return unusable(failure);
    } catch (const std::exception& error) {
        return unusable(error);
    }
    // The policy's refusals are the package's, as in a full install.
    try {
        readEntries2(reader, *indexed, installDir);
    } catch (const Fallback& error) {
        return unusable(error);
    }
    try {
        readPatches2(reader, *indexed, artifact);
    } catch (const Failure& failure) {
        if (failure.code == codeLocal) throw;
        return unusable(failure);
    } catch (const std::exception& error) {
        return unusable(error);
    }
    size_t offered = 0;
    for (const PlannedFile& planned : indexed->plan.files) offered += planned.patches.size();
    logEvent("package index v2: " + std::to_string(indexed->header.count) + " entries, " +
             std::to_string(offered) + " patches from " + std::to_string(indexed->sources.size()) +
             " releases, read in " + std::to_string(millisecondsSince(started)) + " ms");
    return indexed;
}

std::unique_ptr<IndexedPackage> indexedPackage1(const HTTP& http, const Artifact& artifact,
                                                const Path& installDir,
                                                const DeltaOptions& options) {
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
        indexed->indexBytes += indexed->header.directoryLength;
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

std::string byWays(const UpdateCounts& counts) {
    return std::to_string(counts.patched) + " files by patch (" +
           std::to_string(counts.patchBytes) + " patch bytes), " + std::to_string(counts.byRange) +
           " by range (" + std::to_string(counts.entryBytes) + " entry bytes), 0 from the full "
           "package";
}

}  // namespace

std::unique_ptr<IndexedPackage> indexedPackage(const HTTP& http, const Artifact& artifact,
                                               const Path& installDir,
                                               const DeltaOptions& options) {
    if (artifact.index2.url.empty() && artifact.index.url.empty())
        return unusable("the release offers no index");
    removeStaleRunFiles(packageFolder());
    return artifact.index2.url.empty() ? indexedPackage1(http, artifact, installDir, options)
                                       : indexedPackage2(http, artifact, installDir);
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
    const UpdateFetches fetches = updateFetches(plan, artifact, indexed, options.mergeGap);
    const uint64_t toFetch = fetches.bytes();
    const uint64_t cost = toFetch + fetches.requests() * options.requestCost;
    if (static_cast<double>(cost) > options.threshold * static_cast<double>(artifact.size)) {
        takeWholePackage(plan);
        return fellBack(std::to_string(toFetch) + " bytes to fetch in " +
                        std::to_string(fetches.requests()) + " requests, " +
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
    UpdateCounts counts;
    const auto byRange = [&](std::vector<const PlannedFile*> files, const Path& staging,
                             const FolderFailureOf& failures) {
        if (files.empty()) return;
        const Fetches entries = fetchesOf(artifact.url, false, std::move(files), options.mergeGap);
        counts.byRange += entries.byOffset.size();
        const uint64_t before = fetch.done;
        fetchAndUnpack(http, artifact, entries, store, fetch, staging, failures);
        counts.entryBytes += fetch.done - before;
    };
    Stager stager;
    stager.stage = [&](const Path& staging) {
        const FolderFailureOf failures = foldersInPackageOrder(stagedFiles(plan), staging);
        std::vector<const PlannedFile*> entries = fetches.entries.byOffset;
        const std::vector<const PlannedFile*> refused =
            applyPatches(http, artifact, fetches, installDir, staging, fetch, failures, counts);
        entries.insert(entries.end(), refused.begin(), refused.end());
        byRange(std::move(entries), staging, failures);
    };
    stager.restage = [&](const std::vector<const PlannedFile*>& missing, const Path& staging) {
        byRange(missing, staging, foldersInPackageOrder(missing, staging));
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
             std::to_string(plan.files.size()) + "; " + byWays(counts) + "; " +
             std::to_string(fetch.done) + " bytes (" + percent(fetch.done, artifact.size) +
             " of the package) and " + std::to_string(indexed.indexBytes) +
             " bytes of index and central directory fetched in " +
             std::to_string(fetch.requests + indexed.requests) + " requests, " +
             std::to_string(millisecondsSince(started)) + " ms");
    return true;
}
