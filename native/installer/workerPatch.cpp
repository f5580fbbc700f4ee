// A binary patch of an update applied.
#include "workerPatch.h"

#include "entryFailure.h"
#include "entryText.h"
#include "handles.h"
#include "packageHash.h"
#include "packageIndex.h"
#include "workerFiles.h"

#include <zlib.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

namespace {

// Rebuilds one file of an update from the installed file and a zstd patch. applyPatchStaged leads:
// it checks sizes and reference, has provePatch hash the patch's bytes, maps the reference and a
// new staged file, and lets decode write straight into that mapping before proveResult compares
// the outcome with the index. The order matters, since the decoder gets its input after the digest
// has matched. What makes the patch unfit ends here as PatchUnusable, while trouble in making or
// closing the staged file raises Failure. provePatch and decode share the unpacker's input buffer,
// one after the other.
[[noreturn]] void unusable(const std::string& why) {
    throw PatchUnusable(why);
}

// A whole file mapped for reading or writing; nothing for an empty one.
struct Mapping {
    // Members are destroyed in reverse order, so the view is unmapped before its section is
    // closed.
    Handle section;
    MappedView view;
};

Mapping mapWhole(HANDLE file, uint64_t size, bool writable) {
    Mapping mapping;
    // Windows refuses to map an empty file, so size 0 gives an empty Mapping; callers tell that
    // from a failed one by the size.
    if (size == 0) return mapping;
    mapping.section = Handle(CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                                static_cast<DWORD>(size >> 32),
                                                static_cast<DWORD>(size), nullptr));
    if (mapping.section)
        mapping.view = MappedView(MapViewOfFile(mapping.section.get(),
                                                writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                                                static_cast<SIZE_T>(size)));
    return mapping;
}

uint64_t sizeOf(HANDLE file) {
    LARGE_INTEGER size{};
    // The value given on failure cannot equal a source size that has passed patchFits, so the
    // comparison in applyPatchStaged then fails as it should.
    return GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : UINT64_MAX;
}

bool sameShort(const Digest& digest, const std::array<unsigned char, 16>& expected) {
    // Compares the first 16 of the digest's 32 bytes, as the index holds no more for a patch.
    return std::memcmp(digest.data(), expected.data(), expected.size()) == 0;
}

// Why the decoder stopped, in words: the patch's bytes are the signed ones
// by then, so it is their frame or the installed file that does not fit.
std::string decodeFailure(size_t code) {
    if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge)
        return "the patch's frame asks for a window beyond the decoder's bound of " +
               std::to_string((1ull << patchWindowLogMax) >> 20) + " MiB";
    // The library is built without its error texts.
    return "the patch does not decode with the installed file as its reference (zstd error " +
           std::to_string(static_cast<int>(ZSTD_getErrorCode(code))) + ")";
}

// The patch's bytes proven by their digest before the decoder sees any of
// them: all of them are in the fetched ranges by now.
void provePatch(PackageBytes& bytes, const PatchOffer& offer, Unpacker& unpacker) {
    Sha256 hash = newSha256();
    for (uint64_t done = 0; done < offer.length;) {
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(unpacker.input.size(), offer.length - done));
        const size_t got = bytes.read(offer.offset + done, unpacker.input.data(), want);
        // A read of nothing must end the loop, or done would never reach the length.
        if (got == 0) unusable("the patch's bytes were not fetched");
        addToSha256(hash, unpacker.input.data(), got);
        done += got;
    }
    if (!sameShort(finishSha256(hash), offer.digest)) unusable("the patch's bytes are not the signed ones");
}

// Feeds the patch's bytes to the decoder with the reference as its prefix,
// into the result's mapped view.
void decode(PackageBytes& bytes, const PatchOffer& offer, const void* reference, void* result,
            uint64_t resultSize, Unpacker& unpacker) {
    const ZstdContext decoder(ZSTD_createDCtx());
    require(static_cast<bool>(decoder), codeLocal, "out of memory");
    // Without this the streaming decoder keeps its default bound, which is smaller, and refuses
    // frames with a larger window.
    ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, patchWindowLogMax);
    // The result's own view is the decoder's window: it allocates none.
    ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_stableOutBuffer, 1);
    // The prefix is referenced, not copied: the reference's mapping has to stand until the last
    // decompress call.
    const size_t prefixed = ZSTD_DCtx_refPrefix(decoder.get(), reference, offer.sourceSize);
    if (ZSTD_isError(prefixed)) unusable("the installed file cannot be the patch's reference");
    // A stable output buffer must be the same on each call, so it is set up once outside the loops
    // and only the decoder moves its position.
    ZSTD_outBuffer out{result, static_cast<size_t>(resultSize), 0};
    // Zero means that the frame is complete. Starting at 1 makes a patch of length 0, for which
    // the loop never runs, fail the check at the end.
    size_t left = 1;
    for (uint64_t done = 0; done < offer.length;) {
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(unpacker.input.size(), offer.length - done));
        const size_t got = bytes.read(offer.offset + done, unpacker.input.data(), want);
        if (got == 0) unusable("the patch's bytes were not fetched");
        done += got;
        ZSTD_inBuffer in{unpacker.input.data(), got, 0};
        while (in.pos < in.size) {
            if (left == 0) unusable("the patch has bytes after its frame");
            left = ZSTD_decompressStream(decoder.get(), &out, &in);
            if (ZSTD_isError(left)) unusable(decodeFailure(left));
        }
    }
    if (left != 0 || out.pos != resultSize) unusable("the patch does not give the entry's size");
}

// The result proven by its size, CRC-32 and digest against the index.
void proveResult(const void* result, uint64_t size, const PlannedFile& file) {
    const unsigned char* bytes = static_cast<const unsigned char*>(result);
    Sha256 hash = newSha256();
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t done = 0; done < size;) {
        // zlib takes its length as a uInt, so the result goes through in pieces of at most 1 MiB:
        // 2,500,000 bytes make two of 1,048,576 and one of 402,848.
        const uInt chunk = static_cast<uInt>(std::min<uint64_t>(1u << 20, size - done));
        addToSha256(hash, bytes + done, chunk);
        crc = crc32(crc, bytes + done, chunk);
        done += chunk;
    }
    if (crc != file.entry.central.crc || !sameContent(file.index, finishSha256(hash)))
        unusable("the patch gives other content than the entry's");
}

Handle createResult(const Path& staged, uint64_t size, const Path& folder) {
    // DELETE access is what lets deleteOnClose work on this handle, and CREATE_NEW fails rather
    // than write over a file already staged.
    Handle out(CreateFileW(staged.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) requireDiskSpace(GetLastError(), folder);
    requireWindows(static_cast<bool>(out), codeLocal, "cannot create staged ZIP file");
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // The file gets its full size before it is mapped, so that a lack of room can show here as an
    // error code and not in the middle of decoding.
    if (!SetFilePointerEx(out.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(out.get())) {
        // Taken before deleteOnClose, whose own calls could overwrite it.
        const DWORD error = GetLastError();
        deleteOnClose(out.get());
        requireDiskSpace(error, folder);
        throw Failure(codeLocal, "staged file write failed: " + systemMessage(error), error);
    }
    return out;
}

}  // namespace

bool patchFits(uint64_t sourceSize, uint64_t targetSize) {
    // Subtracts instead of adding, so huge sizes cannot wrap around. With the budget of 768 MiB, a
    // source of 500 MiB leaves room for a target of 268 MiB, and 269 is refused.
    return sourceSize <= patchAddressBudget && targetSize <= patchAddressBudget - sourceSize;
}

void applyPatchStaged(PackageBytes& bytes, const PlannedFile& file, const Path& reference,
                      const Path& staging, Unpacker& unpacker) {
    // The file must have a patch chosen: the default of -1 turns into a huge index, and at()
    // throws.
    const PatchOffer& offer = file.patches.at(static_cast<size_t>(file.patch));
    const uint64_t size = file.entry.size;
    if (!patchFits(offer.sourceSize, size)) unusable("the patch's files pass its budget");
    // Sharing for reading only keeps others from writing to or deleting the reference while it is
    // in use.
    const Handle source(CreateFileW(reference.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Only the size is compared; other content of the same length comes to light in proveResult.
    if (!source || sizeOf(source.get()) != offer.sourceSize)
        unusable("the installed file is no longer the patch's reference");
    provePatch(bytes, offer, unpacker);
    const Mapping sourceView = mapWhole(source.get(), offer.sourceSize, false);
    if (offer.sourceSize != 0 && !sourceView.view)
        unusable("the installed file cannot be mapped: " + systemMessage(GetLastError()));
    Handle out = createResult(staging / file.entry.path, size, staging.parent_path());
    try {
        // Declared inside the try so that it is unmapped before the handler runs and before the
        // final close: Windows does not delete a file that still has a mapped view.
        const Mapping resultView = mapWhole(out.get(), size, true);
        if (size != 0 && !resultView.view)
            unusable("the staged file cannot be mapped: " + systemMessage(GetLastError()));
        decode(bytes, offer, sourceView.view.get(), resultView.view.get(), size, unpacker);
        proveResult(resultView.view.get(), size, file);
    } catch (const PatchUnusable&) {
        deleteOnClose(out.get());
        throw;
    }
    // Released first so that the handle is closed once, here, where the result of closing can be
    // checked.
    requireWindows(CloseHandle(out.release()) != FALSE, codeLocal, "staged file write failed");
}
