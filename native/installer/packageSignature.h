// The release signature: an Ed25519 signature over a six-line statement of
// version, digest and size, checked against the built-in release keys (one
// to four: a publisher moving to a new key builds setups that trust both).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::vector<unsigned char> unbase64(std::string text, size_t expectedLength);
std::vector<unsigned char> unhex(const std::string& text);

// The six-line text that a release signature covers. A package's index is
// signed with the same statement of its own digest and size, kind "index".
std::string signedStatement(const std::string& version, const std::string& sha256,
                            uint64_t size, const std::string& kind = "payload");

// The built-in release keys, Base64 text, in the order of the build setting.
std::vector<std::string> builtInKeys();

// How the log names a key: the first 8 bytes of the SHA-256 of its 32
// bytes, in lower-case hexadecimal (tarnwick-release keygen prints the same).
std::string keyFingerprint(const std::vector<unsigned char>& key);

// Returns only when the signature over the statement of these values is
// valid for a built-in release key (or, in QA mode, the QA key); gives the
// fingerprint of the key that verified it.
std::string verifySignature(std::string version, std::string sha256, uint64_t size,
                            std::string signature, bool qa, const std::string& kind = "payload");

// The same for several signatures of one statement: accepted when any of
// them verifies with any key. A text that does not decode counts as not
// verifying; only when none decodes is the signature malformed.
std::string verifyAnySignature(const std::string& version, const std::string& sha256,
                               uint64_t size, const std::vector<std::string>& signatures,
                               bool qa, const std::string& kind = "payload");

// The same against the given key texts (Base64) instead of the built-in
// ones; a key text that is not 32 bytes of Base64 is skipped.
std::string verifyAnySignature(const std::string& version, const std::string& sha256,
                               uint64_t size, const std::vector<std::string>& signatures,
                               const std::vector<std::string>& keyTexts,
                               const std::string& kind = "payload");
