// SHA-256 and size: the digest of a package file and the check of a file
// against the size and digest that a signature covers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

using Digest = std::array<unsigned char, 32>;

// Streams the file through the platform's SHA-256; byteCount receives the
// number of bytes hashed, on success only. Failures are code 4.
Digest sha256(const std::filesystem::path& path, uint64_t& byteCount);

std::string hex(const unsigned char* bytes, size_t count);

// Returns only when the file has the expected size (0: any size) and the
// expected digest (hex text, any letter case).
void checkFile(const std::filesystem::path& path, uint64_t expectedSize,
               const std::string& expectedSha256);
