/*
 * Measures a package file and checks it against what a release states about it. The file is hashed
 * in chunks through CNG, and its size and digest are compared with the expected ones; separately,
 * libsodium checks an Ed25519 signature over a short text built from version, digest and size. The
 * signature check never opens the file, so it vouches for a file only when that file was also
 * checked against the same digest and size. The decoders answer malformed text with an empty
 * vector, which the signature check recognizes by its length.
 */
#include "package.h"

#include "buildConfig.h"
#include "entry.h"
#include "handles.h"
#include "release.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <sodium.h>

namespace {

constexpr size_t hashChunk = 65536;

// Error and warning codes have the top bit set and so are negative; success and informational
// codes are not.
bool ok(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

Digest sha256(const std::filesystem::path& path, uint64_t& byteCount) {
    Digest digest{};

    BCRYPT_ALG_HANDLE rawAlgorithm = nullptr;
    require(ok(BCryptOpenAlgorithmProvider(&rawAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)),
            codeIntegrity, "SHA256 provider failed");
    AlgorithmHandle algorithm(rawAlgorithm);

    BCRYPT_HASH_HANDLE rawHash = nullptr;
    require(ok(BCryptCreateHash(algorithm.get(), &rawHash, nullptr, 0, nullptr, 0, 0)),
            codeIntegrity, "SHA256 init failed");
    // Declared after the algorithm, so it is destroyed first: the hash object goes before the
    // provider it was created from.
    HashHandle hash(rawHash);

    // Read sharing only: a download or an install may hold the same file
    // open for reading, and nobody may change it while it is measured.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    require(static_cast<bool>(file), codeIntegrity, "package cannot be opened for SHA256");

    std::vector<unsigned char> buffer(hashChunk);
    uint64_t count = 0;
    for (;;) {
        DWORD read = 0;
        // A read may return fewer bytes than the buffer holds, so only that many are hashed and
        // counted. An empty file ends the loop at once, with a count of 0 and the digest of no
        // data.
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

// Two lower-case digits per byte, high half first: 0xAF becomes "af". checkFile relies on the
// lower case for its comparison.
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
    // Compares the count of bytes actually hashed, not a size asked of the file system, so size
    // and digest describe the same read.
    require(expectedSize == 0 || expectedSize == count, codeIntegrity,
            "package size or SHA256 mismatch");
    require(hex(digest.data(), digest.size()) == lowerAscii(expectedSha256), codeIntegrity,
            "package size or SHA256 mismatch");
}

std::vector<unsigned char> unbase64(std::string text, size_t expectedLength) {
    // Accepts the URL-safe alphabet and missing padding too. A 64-byte signature without padding
    // is 86 characters; two '=' bring it to 88, a multiple of 4.
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text.push_back('=');
    if (text.size() > MAXDWORD) return {};

    // The first call only reports the decoded length; the second fills the buffer and sets the
    // length to what it wrote.
    DWORD length = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              nullptr, &length, nullptr, nullptr))
        return {};
    std::vector<unsigned char> bytes(length);
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              bytes.data(), &length, nullptr, nullptr))
        return {};
    if (length != expectedLength) return {};
    bytes.resize(length);
    return bytes;
}

std::vector<unsigned char> unhex(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0) return {};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        // One bad digit discards the whole result, so a caller never sees a partly decoded value.
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return bytes;
}

// Must match the signed text byte for byte, including the absence of a line break after the size.
// Version and digest are normalized first, so differences in spelling do not change the statement.
std::string signedStatement(const std::string& version, const std::string& sha256,
                            uint64_t size) {
    return "tarnwick-launcher-package/v1\nversion=" + normalizeVersion(version) +
           "\nplatform=windows\nkind=payload\nsha256=" + lowerAscii(trim(sha256)) + "\nsize=" +
           std::to_string(size);
}

void verifySignature(std::string version, std::string sha256, uint64_t size,
                     std::string signature, bool qa) {
    signature = trim(signature);
    // The length tells the encodings apart: 64 bytes are 128 hex digits, but at most 88 characters
    // of base64.
    const std::vector<unsigned char> signatureBytes =
        signature.size() == 128 ? unhex(signature) : unbase64(signature, 64);
    require(signatureBytes.size() == crypto_sign_BYTES, codeIntegrity,
            "missing or malformed Ed25519 signature");

    const std::string statement = signedStatement(version, sha256, size);

    std::vector<std::string> keys{TARNWICK_RELEASE_PUBKEY};
    // The QA key is added to the built-in one and does not replace it, so release packages still
    // verify in QA mode.
    if (qa) {
        const std::wstring qaKey = env(L"TARNWICK_QA_RELEASE_PUBKEY");
        if (!qaKey.empty()) keys.push_back(utf8(qaKey));
    }

    // libsodium picks its fastest implementation once per process.
    static const bool sodiumReady = sodium_init() >= 0;
    if (sodiumReady) {
        for (const std::string& keyText : keys) {
            const std::vector<unsigned char> key = unbase64(keyText, crypto_sign_PUBLICKEYBYTES);
            // A key that does not decode to the right length is passed over, leaving the others to
            // be tried.
            if (key.size() != crypto_sign_PUBLICKEYBYTES) continue;
            if (crypto_sign_verify_detached(
                    signatureBytes.data(), reinterpret_cast<const unsigned char*>(statement.data()),
                    statement.size(), key.data()) == 0)
                return;
        }
    }
    // Reached when no key matches, no key decodes, or libsodium could not be initialized: each of
    // these counts as a failed signature.
    throw Failure(codeIntegrity, "Ed25519 package signature mismatch");
}
