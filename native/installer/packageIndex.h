// The package index: the signed list of a package's entries with their
// byte ranges, CRC-32s and content digests, fetched beside the package and
// read line by line as a stream (its entries are never all in memory).
#pragma once

#include "entryPath.h"
#include "owned.h"
#include "packageHash.h"
#include "releaseQuery.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct IndexHeader {
    uint64_t packageSize = 0;
    std::string packageSha256;
    uint64_t directoryOffset = 0;  // the central directory through the end of the file
    uint64_t directoryLength = 0;
    std::string directorySha256;
    uint64_t count = 0;
};

// One central directory record as the index gives it.
struct IndexEntry {
    uint64_t offset = 0;  // of the local header
    uint64_t length = 0;  // from there through the end of the compressed data
    uint32_t method = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
    Digest sha256{};
    std::string name;  // the central directory's bytes
};

// The index file read through a small buffer from its start.
struct IndexReader {
    HANDLE file;
    std::vector<char> buffer;
    size_t begin = 0;
    size_t end = 0;
    uint64_t offset = 0;
};

IndexReader indexReader(HANDLE file);

// Each raises Failure 4 "invalid package index" on anything but the
// format's exact lines.
IndexHeader readIndexHeader(IndexReader& reader);
IndexEntry readIndexEntry(IndexReader& reader);
void readIndexEnd(IndexReader& reader);

// Fetches the release's index for the artifact into a file of the run's own
// beside the given name (createRunFile) and proves it: its exact size, its
// SHA-256, and its signature with the built-in keys (the package's
// statement with the kind "index"). Gives the file open at its start; it
// goes when the handle closes.
Handle fetchIndex(const HTTP& http, const Artifact& artifact, const Path& beside);
