#include "packageHash.h"

#include "entryFailure.h"
#include "entryText.h"
#include "handles.h"
#include "owned.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

namespace {

constexpr size_t hashChunk = 65536;

bool ok(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

Digest sha256(const std::filesystem::path& path, uint64_t& byteCount) {
    Digest digest{};

    AlgorithmHandle algorithm;
    require(ok(BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)),
            codeIntegrity, "SHA256 provider failed");

    HashHandle hash;
    require(ok(BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0)),
            codeIntegrity, "SHA256 init failed");

    // Read sharing only: a download or an install may hold the same file
    // open for reading, and nobody may change it while it is measured.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    require(static_cast<bool>(file), codeIntegrity, "package cannot be opened for SHA256");

    std::vector<unsigned char> buffer(hashChunk);
    uint64_t count = 0;
    for (;;) {
        DWORD read = 0;
        require(ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                         nullptr) != FALSE,
                codeIntegrity, "package read failed");
        if (read == 0) break;  // end of file
        require(ok(BCryptHashData(hash.get(), buffer.data(), read, 0)), codeIntegrity,
                "SHA256 update failed");
        count += read;
    }

    require(ok(BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0)),
            codeIntegrity, "SHA256 final failed");
    byteCount = count;
    return digest;
}

std::string hex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

void checkFile(const std::filesystem::path& path, uint64_t expectedSize,
               const std::string& expectedSha256) {
    uint64_t count = 0;
    const Digest digest = sha256(path, count);
    require(expectedSize == 0 || expectedSize == count, codeIntegrity,
            "package size or SHA256 mismatch");
    require(hex(digest.data(), digest.size()) == lowerAscii(expectedSha256), codeIntegrity,
            "package size or SHA256 mismatch");
}
