#include "packageSignature.h"

#include "buildConfig.h"
#include "entryFailure.h"
#include "entryText.h"
#include "releaseVersion.h"

#include <windows.h>
#include <wincrypt.h>

#include <sodium.h>

std::vector<unsigned char> unbase64(std::string text, size_t expectedLength) {
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text.push_back('=');
    if (text.size() > MAXDWORD) return {};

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
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return bytes;
}

std::string signedStatement(const std::string& version, const std::string& sha256,
                            uint64_t size, const std::string& kind) {
    return "tarnwick-launcher-package/v1\nversion=" + normalizeVersion(version) +
           "\nplatform=windows\nkind=" + kind + "\nsha256=" + lowerAscii(trim(sha256)) + "\nsize=" +
           std::to_string(size);
}

void verifySignature(std::string version, std::string sha256, uint64_t size,
                     std::string signature, bool qa, const std::string& kind) {
    signature = trim(signature);
    const std::vector<unsigned char> signatureBytes =
        signature.size() == 128 ? unhex(signature) : unbase64(signature, 64);
    require(signatureBytes.size() == crypto_sign_BYTES, codeIntegrity,
            "missing or malformed Ed25519 signature");

    const std::string statement = signedStatement(version, sha256, size, kind);

    std::vector<std::string> keys{TARNWICK_RELEASE_PUBKEY};
    if (qa) {
        const std::wstring qaKey = env(L"TARNWICK_QA_RELEASE_PUBKEY");
        if (!qaKey.empty()) keys.push_back(utf8(qaKey));
    }

    // No sodium_init: it only seeds the random generator and picks CPU-specific
    // implementations of hashes, ciphers and key exchange that verification
    // never calls (Ed25519 verification is the portable ref10 code with
    // SHA-512, the same on every CPU). Calling it would link all of them.
    for (const std::string& keyText : keys) {
        const std::vector<unsigned char> key = unbase64(keyText, crypto_sign_PUBLICKEYBYTES);
        if (key.size() != crypto_sign_PUBLICKEYBYTES) continue;
        if (crypto_sign_verify_detached(
                signatureBytes.data(), reinterpret_cast<const unsigned char*>(statement.data()),
                statement.size(), key.data()) == 0)
            return;
    }
    throw Failure(codeIntegrity, "Ed25519 package signature mismatch");
}
