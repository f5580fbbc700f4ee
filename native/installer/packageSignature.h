// The release signature: an Ed25519 signature over a six-line statement of
// version, digest and size, checked against the built-in release key.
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

// Returns only when the signature over the statement of these values is
// valid for the built-in release key (or, in QA mode, the QA key).
void verifySignature(std::string version, std::string sha256, uint64_t size,
                     std::string signature, bool qa, const std::string& kind = "payload");
