/*
 * Computes SHA-256 digests through the Windows CNG provider and compares them, with byte counts,
 * to expected values. A computation runs newSha256, then addToSha256 for zero or more pieces, then
 * finishSha256 once; its state lives in the caller's Sha256, so nothing is shared between
 * computations. addFileToSha256 feeds a whole open file along that path, the sha256 overloads wrap
 * the sequence, and checkFile hands their result to requireMatch. Each check here fails with
 * codeIntegrity.
 */
#include "packageHash.h"

#include "entryFailure.h"
#include "entryText.h"
#include "handles.h"
#include "owned.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <vector>

namespace {

constexpr size_t hashChunk = 65536;

// NTSTATUS keeps its severity in the top bits: success and informational codes are zero or
// positive, warnings and errors negative.
bool ok(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

Sha256 newSha256() {
    Sha256 state;
    require(ok(BCryptOpenAlgorithmProvider(state.algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr,
                                           0)),
            codeIntegrity, "SHA256 provider failed");
    // The hash object is created from the provider handle opened above, so that order is fixed.
    // With no buffer given, the provider allocates the object's memory itself.
    require(ok(BCryptCreateHash(state.algorithm.get(), state.hash.put(), nullptr, 0, nullptr, 0, 0)),
            codeIntegrity, "SHA256 init failed");
    return state;
}

void addToSha256(Sha256& state, const void* bytes, size_t count) {
    const unsigned char* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        // BCryptHashData takes a 32-bit length. Without the cap, a count of exactly 4 GiB would be
        // cast to 0 and the loop would never advance; with it, 5 GiB goes in as five pieces of 1
        // GiB.
        const ULONG piece = static_cast<ULONG>(std::min<size_t>(count, 1u << 30));
        require(ok(BCryptHashData(state.hash.get(), const_cast<unsigned char*>(next), piece, 0)),
                codeIntegrity, "SHA256 update failed");
        next += piece;
        count -= piece;
    }
}

Digest finishSha256(Sha256& state) {
    Digest digest{};
    // Finishing uses up the hash object: more data needs a new state.
    require(ok(BCryptFinishHash(state.hash.get(), digest.data(), static_cast<ULONG>(digest.size()),
                                0)),
            codeIntegrity, "SHA256 final failed");
    return digest;
}

namespace {

// Streams the open file from its start into the hash.
Digest hashFrom(Sha256& state, HANDLE file, uint64_t& byteCount) {
    const uint64_t count = addFileToSha256(state, file);
    const Digest digest = finishSha256(state);
    byteCount = count;
    return digest;
}

}  // namespace

uint64_t addFileToSha256(Sha256& state, HANDLE file) {
    LARGE_INTEGER start{};
    // The handle may stand anywhere, such as at the end after appending, so it is rewound to hash
    // the whole file.
    requireWindows(SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != FALSE, codeIntegrity,
                   "package read failed");
    std::vector<unsigned char> buffer(hashChunk);
    uint64_t count = 0;
    for (;;) {
        DWORD read = 0;
        requireWindows(ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                                nullptr) != FALSE,
                       codeIntegrity, "package read failed");
        if (read == 0) break;  // end of file
        addToSha256(state, buffer.data(), read);
        count += read;
    }
    return count;
}

void requireMatch(const Digest& digest, uint64_t count, uint64_t expectedSize,
                  const std::string& expectedSha256) {
    require(expectedSize == 0 || expectedSize == count, codeIntegrity,
            "package size or SHA256 mismatch");
    // hex writes lower-case digits, so only the expected text has its case folded.
    require(hex(digest.data(), digest.size()) == lowerAscii(expectedSha256), codeIntegrity,
            "package size or SHA256 mismatch");
}

Digest sha256(const Path& path, uint64_t& byteCount) {
    Sha256 state = newSha256();
    // Read sharing only: a download or an install may hold the same file
    // open for reading, and nobody may change it while it is measured.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    requireWindows(static_cast<bool>(file), codeIntegrity, "package cannot be opened for SHA256");
    return hashFrom(state, file.get(), byteCount);
}

Digest sha256(HANDLE file, uint64_t& byteCount) {
    Sha256 state = newSha256();
    return hashFrom(state, file, byteCount);
}

std::string hex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

void checkFile(const Path& path, uint64_t expectedSize,
               const std::string& expectedSha256) {
    uint64_t count = 0;
    const Digest digest = sha256(path, count);
    requireMatch(digest, count, expectedSize, expectedSha256);
}

void checkFile(HANDLE file, uint64_t expectedSize, const std::string& expectedSha256) {
    uint64_t count = 0;
    const Digest digest = sha256(file, count);
    requireMatch(digest, count, expectedSize, expectedSha256);
}
