// The package index: the signed list of a package's entries with their
// byte ranges, CRC-32s and content digests, fetched beside the package and
// read line by line as a stream (its entries are never all in memory). Two
// versions: v1, text, beside which the setup fetches the central
// directory; v2, one zstd frame of text that carries what the entry policy
// needs of the central directory, with 128-bit digests, and the patches
// from older releases (docs/publishing.md).
#pragma once

#include "entryPath.h"
#include "owned.h"
#include "packageHash.h"
#include "releaseQuery.h"
#include "workerZip.h"

#include <array>

#include <windows.h>
#include <zstd.h>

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

// zstd's decoding context (the v2 index, the patches).
struct ZstdCloser {
    static ZSTD_DCtx* none() { return nullptr; }
    static bool valid(ZSTD_DCtx* p) { return p != nullptr; }
    static void close(ZSTD_DCtx* p) { ZSTD_freeDCtx(p); }
};
using ZstdContext = Owned<ZSTD_DCtx*, ZstdCloser>;

// The index file read through a small buffer from its start; a v2 index is
// decoded as it is read.
struct IndexReader {
    HANDLE file;
    std::vector<char> buffer;
    size_t begin = 0;
    size_t end = 0;
    uint64_t offset = 0;
    ZstdContext zstd;            // v2 only
    std::vector<char> compressed;
    size_t compressedBegin = 0;
    size_t compressedEnd = 0;
    bool frameEnded = false;
    uint64_t decoded = 0;
};

IndexReader indexReader(HANDLE file);
IndexReader compressedIndexReader(HANDLE file);

// Each raises Failure 4 "invalid package index" on anything but the
// format's exact lines.
IndexHeader readIndexHeader(IndexReader& reader);
IndexEntry readIndexEntry(IndexReader& reader);
void readIndexEnd(IndexReader& reader);

// ---- Version 2 ----------------------------------------------------------------------

// The first 16 bytes of a SHA-256.
using ShortDigest = std::array<unsigned char, 16>;

// One entry line: the central directory's facts, the local header's extra
// length, and the content's digest.
struct Index2Entry {
    CentralFacts facts;
    uint64_t localExtra = 0;
    ShortDigest digest{};
    // From the local header through the data.
    uint64_t length() const { return 30 + facts.name.size() + localExtra + facts.compressedSize; }
};

// A release that patches are made from, and its patch file beside the
// package.
struct PatchSource {
    std::string version;
    std::string file;
    uint64_t size = 0;
};

// One patch: which entry it gives, from which source's file, and where its
// bytes lie in that source's patch file.
struct PatchRecord {
    uint32_t entry = 0;   // from 0, in the entries' order
    uint32_t source = 0;  // from 0
    uint64_t sourceSize = 0;
    ShortDigest sourceDigest{};
    uint64_t offset = 0;
    uint64_t length = 0;
    ShortDigest digest{};
};

IndexHeader readIndex2Header(IndexReader& reader);
// nextOffset: where the entry after the previous one starts, for "+".
Index2Entry readIndex2Entry(IndexReader& reader, uint64_t& nextOffset);
std::vector<PatchSource> readIndex2Sources(IndexReader& reader);
uint64_t readIndex2PatchCount(IndexReader& reader);
PatchRecord readIndex2Patch(IndexReader& reader, uint64_t entries, uint64_t sources);

// Fetches the release's index for the artifact into a file of the run's own
// beside the given name (createRunFile) and proves it: its exact size, its
// SHA-256, and its signature with the built-in keys (the package's
// statement with the kind "index"). Gives the file open at its start; it
// goes when the handle closes.
Handle fetchIndex(const HTTP& http, const Artifact& artifact, const Path& beside);

// The same for the v2 index (kind "index2").
Handle fetchIndex2(const HTTP& http, const Artifact& artifact, const Path& beside);
