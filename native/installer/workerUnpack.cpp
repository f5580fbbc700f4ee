// The one unpacker of package entries.
#include "workerUnpack.h"

#include "entryText.h"
#include "workerFiles.h"
#include "workerStaging.h"

#include <zlib.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr size_t fixedHeader = 30;
const char* const extractionFailed = "ZIP entry extraction failed";
const char* const localDiffers = "ZIP local header differs from central directory";
const char* const cannotCreateStaged = "cannot create staged ZIP file";

// Exactly count bytes at offset, or the verdict message when the package
// does not hold them.
void readExactly(PackageBytes& bytes, uint64_t offset, unsigned char* buffer, size_t count,
                 const char* verdict) {
    for (size_t done = 0; done < count;) {
        const size_t got = bytes.read(offset + done, buffer + done, count - done);
        require(got > 0, codeIntegrity, verdict);
        done += got;
    }
}

// Where the entry's content goes, counted, checked and hashed on the way.
struct Sink {
    HANDLE out;
    const ZipEntry& entry;
    const Path& folder;  // the install directory, for a full disk's message
    bool hashed;
    uint64_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
    Sha256 hash = hashed ? newSha256() : Sha256{};

    void put(const unsigned char* bytes, size_t count) {
        if (count == 0) return;
        require(count <= entry.size - size, codeIntegrity, extractionFailed);
        crc = crc32(crc, bytes, static_cast<uInt>(count));
        if (hashed) addToSha256(hash, bytes, count);
        size += count;
        const DWORD error = writeFully(out, bytes, count);
        if (error == ERROR_SUCCESS) return;
        // A write that fails says nothing about the package: a local failure.
        requireDiskSpace(error, folder);
        throw Failure(codeLocal, "staged file write failed: " + systemMessage(error), error);
    }
};

struct Inflater {
    z_stream stream{};
    Inflater() { require(inflateInit2(&stream, -MAX_WBITS) == Z_OK, codeLocal, "out of memory"); }
    ~Inflater() { inflateEnd(&stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

void copyStored(PackageBytes& bytes, uint64_t at, uint64_t count, Sink& sink,
                Unpacker& unpacker) {
    // A stored entry's two sizes are one: which of them holds is ambiguous.
    require(count == sink.entry.size, codeIntegrity, extractionFailed);
    while (count > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(unpacker.input.size(), count));
        const size_t got = bytes.read(at, unpacker.input.data(), want);
        require(got > 0, codeIntegrity, extractionFailed);
        sink.put(unpacker.input.data(), got);
        at += got;
        count -= got;
    }
}

// Inflates the count bytes at at: the stream must end within them (bytes
// after its end are not read) and give no more than the entry's size.
void inflateData(PackageBytes& bytes, uint64_t at, uint64_t count, Sink& sink,
                 Unpacker& unpacker) {
    Inflater inflater;
    z_stream& stream = inflater.stream;
    int status = Z_OK;
    while (count > 0 && status != Z_STREAM_END) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(unpacker.input.size(), count));
        const size_t got = bytes.read(at, unpacker.input.data(), want);
        require(got > 0, codeIntegrity, extractionFailed);
        at += got;
        count -= got;
        stream.next_in = unpacker.input.data();
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = unpacker.output.data();
            stream.avail_out = static_cast<uInt>(unpacker.output.size());
            status = inflate(&stream, Z_NO_FLUSH);
            // No progress with input and room left: the data is damaged.
            const bool stuck = status == Z_BUF_ERROR && stream.avail_in > 0 &&
                               stream.avail_out == unpacker.output.size();
            require((status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR) && !stuck,
                    codeIntegrity, extractionFailed);
            sink.put(unpacker.output.data(), unpacker.output.size() - stream.avail_out);
        } while (status != Z_STREAM_END && (stream.avail_in > 0 || stream.avail_out == 0));
    }
    require(status == Z_STREAM_END, codeIntegrity, extractionFailed);
}

std::string entryName(const ZipEntry& entry) {
    return "entry " + std::to_string(entry.index + 1);
}

void unpackInto(PackageBytes& bytes, uint64_t offset, const ZipEntry& entry,
                const IndexFacts& index, Sink& sink, Unpacker& unpacker) {
    unsigned char fixed[fixedHeader];
    readExactly(bytes, offset, fixed, sizeof fixed, localDiffers);
    const size_t rest = localHeaderRest(fixed);
    std::vector<unsigned char> names(rest);
    readExactly(bytes, offset + fixedHeader, names.data(), rest, localDiffers);
    checkLocalHeader(fixed, names.data() + entry.central.nameLength, entry);
    const uint64_t compressed = entry.central.compressedSize;
    if (index.known && fixedHeader + rest + compressed != index.length)
        throw IndexDisagrees("the package index gives " + entryName(entry) +
                             " another length than its local header");
    const uint64_t data = offset + fixedHeader + rest;
    require(data <= bytes.size && compressed <= bytes.size - data, codeIntegrity, extractionFailed);
    if (entry.central.method == 0)
        copyStored(bytes, data, compressed, sink, unpacker);
    else
        inflateData(bytes, data, compressed, sink, unpacker);
    require(sink.size == entry.size && sink.crc == entry.central.crc, codeIntegrity,
            extractionFailed);
    if (index.known && !sameContent(index, finishSha256(sink.hash)))
        throw IndexDisagrees("the content of " + entryName(entry) +
                             " differs from the package index");
}

// The folders of the staging folder as the entries make them, in order.
struct StagedFolders {
    const Path& staging;
    std::unordered_set<std::wstring> ready;  // made, checked: relative, folded
    std::unordered_set<std::wstring> files;  // the entries' files so far: relative, folded
    std::unordered_map<std::wstring, std::exception_ptr> failed;

    // Makes the folder (relative to the staging folder) and those above it;
    // what stands in the way, as a failure to raise.
    std::exception_ptr make(const Path& relative) {
        if (relative.empty()) return nullptr;
        const std::wstring key = lower(relative.native());
        if (ready.count(key) != 0) return nullptr;
        const auto known = failed.find(key);
        if (known != failed.end()) return known->second;
        std::exception_ptr failure = make(relative.parent_path());
        if (!failure) failure = makeOne(relative, key);
        if (failure)
            failed[key] = failure;
        else
            ready.insert(key);
        return failure;
    }

    std::exception_ptr makeOne(const Path& relative, const std::wstring& key) {
        const Path folder = staging / relative;
        // An earlier entry's file will stand at the name by the time this
        // folder would be made.
        if (files.count(key) != 0)
            return std::make_exception_ptr(folderFailure(folder, ERROR_ALREADY_EXISTS));
        try {
            rejectReparseAt(folder);
            createDirectory(folder);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }
};

Handle createStagedFile(const Path& staging, const ZipEntry& entry) {
    Handle out(CreateFileW((staging / entry.path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) requireDiskSpace(GetLastError(), staging.parent_path());
    requireWindows(static_cast<bool>(out), codeLocal, cannotCreateStaged);
    return out;
}

}  // namespace

size_t FileBytes::read(uint64_t offset, void* buffer, size_t count) {
    if (offset < base) return 0;
    return zipRead(file, offset - base, buffer, std::min<size_t>(count, 1u << 20));
}

FolderFailures makeStagedFolders(const Path& staging, const std::vector<ZipEntry>& entries) {
    StagedFolders folders{staging, {}, {}, {}};
    FolderFailures failures(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        failures[i] = folders.make(Path(entries[i].path).parent_path());
        folders.files.insert(lower(entries[i].path));
    }
    return failures;
}

bool isEntryVerdict(const std::exception& error) {
    const auto* failure = dynamic_cast<const Failure*>(&error);
    if (failure == nullptr) return dynamic_cast<const std::runtime_error*>(&error) != nullptr;
    return failure->code == codeIntegrity || std::string(failure->what()) == cannotCreateStaged;
}

void unpackEntry(PackageBytes& bytes, uint64_t offset, const ZipEntry& entry,
                 const IndexFacts& index, HANDLE out, const Path& installDir,
                 Unpacker& unpacker) {
    Sink sink{out, entry, installDir, index.known};
    unpackInto(bytes, offset, entry, index, sink, unpacker);
}

void unpackStaged(PackageBytes& bytes, uint64_t offset, const ZipEntry& entry,
                  const IndexFacts& index, const Path& staging, Unpacker& unpacker) {
    Handle out = createStagedFile(staging, entry);
    unpackEntry(bytes, offset, entry, index, out.get(), staging.parent_path(), unpacker);
    requireWindows(CloseHandle(out.release()) != FALSE, codeLocal, "staged file write failed");
}

void extractAll(ZipArchive& archive, const std::vector<ZipEntry>& entries, const Path& staging) {
    const FolderFailures failures = makeStagedFolders(staging, entries);
    FileBytes bytes(archive.source.file, archive.source.base, archive.source.size);
    Unpacker unpacker;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (failures[i]) std::rethrow_exception(failures[i]);
        unpackStaged(bytes, localHeaderAt(archive, entries[i]), entries[i], IndexFacts{}, staging,
                     unpacker);
    }
}

void installArchive(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                    const Path& installDir, const StagingOptions& options) {
    const InstallPlan plan = planFromArchive(archive, entries);
    Stager stager;
    stager.stage = [&](const Path& staging) { extractAll(archive, entries, staging); };
    executePlan(plan, stager, installDir, options);
}
