// SHA-256 and size: the digest of a package file and the check of a file
// against the size and digest that a signature covers.
#pragma once

#include "entryPath.h"
#include "handles.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

using Digest = std::array<unsigned char, 32>;

// One SHA-256 computation through the platform's provider, fed piece by
// piece (a download hashes the bytes as they arrive). Failures are code 4.
struct Sha256 {
    AlgorithmHandle algorithm;
    HashHandle hash;
};
Sha256 newSha256();
void addToSha256(Sha256& state, const void* bytes, size_t count);
Digest finishSha256(Sha256& state);

// Feeds the open file from its start to its end into the hash; gives the
// byte count. The handle's file pointer is left at the end.
uint64_t addFileToSha256(Sha256& state, HANDLE file);

// Streams the file through the platform's SHA-256; byteCount receives the
// number of bytes hashed, on success only. Failures are code 4.
Digest sha256(const Path& path, uint64_t& byteCount);

// The same for a file that is already open, read from its start through
// that very handle: what is measured is what the handle reads.
Digest sha256(HANDLE file, uint64_t& byteCount);
// A wide string is a path: without this it would convert to a HANDLE.
inline Digest sha256(const wchar_t* path, uint64_t& byteCount) {
    return sha256(Path(path), byteCount);
}

std::string hex(const unsigned char* bytes, size_t count);

// Returns only when the file has the expected size (0: any size) and the
// expected digest (hex text, any letter case).
void checkFile(const Path& path, uint64_t expectedSize,
               const std::string& expectedSha256);
void checkFile(HANDLE file, uint64_t expectedSize, const std::string& expectedSha256);

// The same comparison for a digest and byte count already taken.
void requireMatch(const Digest& digest, uint64_t count, uint64_t expectedSize,
                  const std::string& expectedSha256);
