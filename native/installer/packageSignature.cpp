/*
 * Checks that a package's version, digest, size and kind carry a valid Ed25519 signature from an
 * accepted key. The public entry points first decode the signature texts to raw bytes, then
 * rebuild the signed statement, and then try the decoded signatures against each usable key until
 * one pair verifies. The decoders report bad text as an empty vector, so callers must check the
 * size before using the bytes. Nothing is kept between calls; the built-in keys are compile-time
 * constants that are copied on request.
 */
#include "packageSignature.h"

#include "entryFailure.h"
#include "entryText.h"
#include "packageHash.h"
#include "releaseVersion.h"

#include <windows.h>
#include <wincrypt.h>

#include <sodium.h>

#include <iterator>
#include <string_view>

#ifndef TARNWICK_RELEASE_PUBKEYS
#error "the release keys come from the build setting TARNWICK_RELEASE_PUBKEY through CMake"
#endif

namespace {

// The build checks the setting (cmake/releaseKeys.cmake); these checks
// keep a hand-made definition from producing a setup that players get.
constexpr std::string_view releaseKeyTexts[] = {TARNWICK_RELEASE_PUBKEYS};

constexpr bool wellFormedKeys() {
    // One empty text: a build without a key, which refuses every package.
    if (std::size(releaseKeyTexts) == 1 && releaseKeyTexts[0].empty()) return true;
    // 32 key bytes make 44 Base64 characters: ten groups of three bytes give 40, and the last two
    // bytes give 4 more, one of them padding. Only the length is checked here; wrong characters
    // show up when the key is decoded.
    for (std::string_view key : releaseKeyTexts)
        if (key.size() != 44) return false;
    return std::size(releaseKeyTexts) <= 4;
}
static_assert(wellFormedKeys(), "one to four release keys of 44 Base64 characters each");

}  // namespace

// Takes the standard and the URL-safe alphabet, with or without padding, and gives either exactly
// expectedLength bytes or an empty vector. An unpadded 64-byte signature has 86 characters, so two
// '=' are added to reach 88.
std::vector<unsigned char> unbase64(std::string text, size_t expectedLength) {
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text.push_back('=');
    // The Windows decoder takes a DWORD length, so a longer text would be cut short by the casts
    // below.
    if (text.size() > MAXDWORD) return {};

    DWORD length = 0;
    // With no buffer, this call only reports the size needed; the second call decodes and sets
    // length to the bytes really written.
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

// Decodes both letter cases, two digits to a byte: "4f" gives 4 << 4 | 15 = 79. One bad character
// rejects the whole text rather than giving a partial result.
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
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return bytes;
}

std::string signedStatement(const std::string& version, const std::string& sha256,
                            uint64_t size, const std::string& kind) {
    // These bytes must equal what the signer signed, down to the order of lines and the lack of a
    // final newline. Version and digest are normalized first, so a digest in capitals still
    // matches. As kind is part of the text, a signature made for "index" does not verify as
    // "payload".
    return "tarnwick-launcher-package/v1\nversion=" + normalizeVersion(version) +
           "\nplatform=windows\nkind=" + kind + "\nsha256=" + lowerAscii(trim(sha256)) + "\nsize=" +
           std::to_string(size);
}

std::vector<std::string> builtInKeys() {
    return {std::begin(releaseKeyTexts), std::end(releaseKeyTexts)};
}

std::string keyFingerprint(const std::vector<unsigned char>& key) {
    Sha256 state = newSha256();
    addToSha256(state, key.data(), key.size());
    const Digest digest = finishSha256(state);
    return hex(digest.data(), 8);
}

namespace {

using Bytes = std::vector<unsigned char>;

// The signatures that decode.
std::vector<Bytes> decodeSignatures(const std::vector<std::string>& texts) {
    std::vector<Bytes> decoded;
    for (std::string text : texts) {
        text = trim(text);
        // 128 characters are read as hexadecimal for 64 bytes; as plain Base64 they would hold 94
        // to 96 bytes, so the two forms cannot be confused.
        Bytes bytes = text.size() == 128 ? unhex(text) : unbase64(text, crypto_sign_BYTES);
        if (bytes.size() == crypto_sign_BYTES) decoded.push_back(std::move(bytes));
    }
    require(!decoded.empty(), codeIntegrity, "missing or malformed Ed25519 signature");
    return decoded;
}

// Tries the keys in the order given and stops at the first pair that verifies, so that order
// decides which fingerprint is returned when several would match.
std::string verifyDecoded(const std::string& statement, const std::vector<Bytes>& signatures,
                          const std::vector<std::string>& keyTexts) {
    // No sodium_init: it only seeds the random generator and picks CPU-specific
    // implementations of hashes, ciphers and key exchange that verification
    // never calls (Ed25519 verification is the portable ref10 code with
    // SHA-512, the same on every CPU). Calling it would link all of them.
    for (const std::string& keyText : keyTexts) {
        const Bytes key = unbase64(keyText, crypto_sign_PUBLICKEYBYTES);
        // The libsodium call below takes no length for key or signature and reads 32 and 64 bytes,
        // so both sizes must be settled beforehand; decodeSignatures does it for the signatures.
        if (key.size() != crypto_sign_PUBLICKEYBYTES) continue;
        for (const Bytes& signature : signatures)
            if (crypto_sign_verify_detached(
                    signature.data(), reinterpret_cast<const unsigned char*>(statement.data()),
                    statement.size(), key.data()) == 0)
                return keyFingerprint(key);
    }
    throw Failure(codeIntegrity, "Ed25519 package signature mismatch");
}

}  // namespace

std::string verifyAnySignature(const std::string& version, const std::string& sha256,
                               uint64_t size, const std::vector<std::string>& signatures,
                               const std::vector<std::string>& keyTexts, const std::string& kind) {
    const std::vector<Bytes> decoded = decodeSignatures(signatures);
    return verifyDecoded(signedStatement(version, sha256, size, kind), decoded, keyTexts);
}

std::string verifyAnySignature(const std::string& version, const std::string& sha256,
                               uint64_t size, const std::vector<std::string>& signatures,
                               bool qa, const std::string& kind) {
    // A malformed signature is reported before the QA key is read.
    const std::vector<Bytes> decoded = decodeSignatures(signatures);
    // The QA key joins this copy of the built-in keys and replaces none of them, so normally
    // signed packages still verify in QA mode.
    std::vector<std::string> keys = builtInKeys();
    if (qa) {
        const std::wstring qaKey = env(L"TARNWICK_QA_RELEASE_PUBKEY");
        if (!qaKey.empty()) keys.push_back(utf8(qaKey));
    }
    return verifyDecoded(signedStatement(version, sha256, size, kind), decoded, keys);
}

std::string verifySignature(std::string version, std::string sha256, uint64_t size,
                            std::string signature, bool qa, const std::string& kind) {
    // The bool argument selects the overload that uses the built-in keys.
    return verifyAnySignature(version, sha256, size, {std::move(signature)}, qa, kind);
}
