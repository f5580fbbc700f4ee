// Package acquisition and integrity: SHA-256 and size, the release
// signature, and the resumable download.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Digest = std::array<unsigned char, 32>;

// Streams the file through the platform's SHA-256; byteCount receives the
// number of bytes hashed, on success only. Failures are code 4.
Digest sha256(const std::filesystem::path& path, uint64_t& byteCount);

std::string hex(const unsigned char* bytes, size_t count);

// Returns only when the file has the expected size (0: any size) and the
// expected digest (hex text, any letter case).
void checkFile(const std::filesystem::path& path, uint64_t expectedSize,
               const std::string& expectedSha256);

std::vector<unsigned char> unbase64(std::string text, size_t expectedLength);
std::vector<unsigned char> unhex(const std::string& text);

// The six-line text that a release signature covers.
std::string signedStatement(const std::string& version, const std::string& sha256,
                            uint64_t size);

// Returns only when the signature over the statement of these values is
// valid for the built-in release key (or, in QA mode, the QA key).
void verifySignature(std::string version, std::string sha256, uint64_t size,
                     std::string signature, bool qa);

struct Artifact;
struct HTTP;

// Returns the path of a package file in the download folder that has the
// artifact's exact size and digest: reused from an earlier run, or
// downloaded (resuming a ".part" file) with up to six attempts.
std::filesystem::path downloadVerified(const HTTP& http, const Artifact& artifact,
                                       HWND progressWindow, HWND statusWindow);

// One attempt: brings the partial file as far as the server allows.
void downloadOnce(const HTTP& http, const Artifact& artifact,
                  const std::filesystem::path& partialPath, HWND progressWindow,
                  HWND statusWindow);
