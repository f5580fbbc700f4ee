// The package index: fetched and proven like the package, read as a stream.
#include "packageIndex.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "packageRanges.h"
#include "packageSignature.h"
#include "workerFiles.h"

namespace {

// Downloads a signed index into a file of the run's own, proves it and parses it strictly line by
// line. A fetch hashes the body while writing it, compares size and digest, checks the signature,
// measures the file again through the open handle and rewinds it. A reader built on that handle
// then serves the parse functions, which take their text from nextLine; refill supplies it with
// bytes, raw for v1 and through zstd for v2. The position in IndexReader is shared by the parse
// calls, so they must follow the order of the lines, header first and end last.
constexpr size_t indexChunk = 65536;
// The longest name a package may have, escaped, and the other fields.
constexpr size_t maxLineLength = 32767 * 3 + 256;

[[noreturn]] void invalid() {
    throw Failure(codeIntegrity, "invalid package index");
}

// The decoded text of a v2 index is bounded, whatever its frame says.
constexpr uint64_t maxDecoded = 128u << 20;

// A failed read counts as an invalid index too. A result of 0 means the end of the file, which the
// callers judge for themselves.
DWORD readFile(HANDLE file, char* into, DWORD count) {
    DWORD read = 0;
    if (!ReadFile(file, into, count, &read, nullptr)) invalid();
    return read;
}

// Decodes at most count bytes of the v2 index into out: 0 at the end of the
// frame, which must also be the end of the file.
DWORD decode(IndexReader& reader, char* out, DWORD count) {
    for (;;) {
        // The end of the frame is acted on one call after the last output, because that call still
        // had bytes to hand out. Unused compressed bytes, or one more byte in the file, mean data
        // after the frame and are refused.
        if (reader.frameEnded) {
            char extra = 0;
            if (reader.compressedBegin != reader.compressedEnd || readFile(reader.file, &extra, 1) != 0)
                invalid();
            return 0;
        }
        if (reader.compressedBegin == reader.compressedEnd) {
            reader.compressed.resize(indexChunk);
            reader.compressedBegin = 0;
            reader.compressedEnd = readFile(reader.file, reader.compressed.data(), indexChunk);
            if (reader.compressedEnd == 0) invalid();  // the frame ended early
        }
        ZSTD_inBuffer in{reader.compressed.data(), reader.compressedEnd, reader.compressedBegin};
        ZSTD_outBuffer outBuffer{out, count, 0};
        const size_t left = ZSTD_decompressStream(reader.zstd.get(), &outBuffer, &in);
        if (ZSTD_isError(left)) invalid();
        // zstd stops when out is full, so input it has not taken stays between compressedBegin and
        // compressedEnd for the next round.
        reader.compressedBegin = in.pos;
        reader.frameEnded = left == 0;
        reader.decoded += outBuffer.pos;
        // The total is checked after each step of at most count bytes, so a small file that
        // expands enormously is stopped soon after 128 MiB.
        if (reader.decoded > maxDecoded) invalid();
        // zstd can take input without giving output yet. Returning 0 then would look like the end
        // of the index, so the loop goes on instead.
        if (outBuffer.pos > 0) return static_cast<DWORD>(outBuffer.pos);
    }
}

bool refill(IndexReader& reader) {
    // Lines already handed out are dropped and the unread bytes move to the front, which keeps the
    // buffer near one unfinished line plus a chunk. Positions in the buffer held across this call
    // become stale.
    if (reader.begin > 0) {
        reader.buffer.erase(reader.buffer.begin(), reader.buffer.begin() + reader.begin);
        reader.end -= reader.begin;
        reader.begin = 0;
    }
    reader.buffer.resize(reader.end + indexChunk);
    // Taken after the resize, which may move the storage.
    char* into = reader.buffer.data() + reader.end;
    const DWORD read = reader.zstd ? decode(reader, into, indexChunk)
                                   : readFile(reader.file, into, indexChunk);
    reader.end += read;
    // Cuts off what a short read left unfilled; nextLine must not see those zero bytes.
    reader.buffer.resize(reader.end);
    return read > 0;
}

std::string nextLine(IndexReader& reader) {
    for (size_t scanned = reader.begin;;) {
        for (; scanned < reader.end; ++scanned) {
            if (reader.buffer[scanned] != '\n') continue;
            std::string line(reader.buffer.data() + reader.begin, scanned - reader.begin);
            reader.begin = scanned + 1;
            return line;
        }
        // Reached only when the buffered bytes hold no line feed. It stops the buffer from growing
        // without end on such input; the limit is 32767 * 3 + 256 = 98557 bytes.
        if (reader.end - reader.begin > maxLineLength) invalid();
        // refill shifts the unread bytes, so the scan position is kept relative to begin and
        // restored afterwards. The part already searched is not searched again.
        const size_t consumed = scanned - reader.begin;
        if (!refill(reader)) invalid();  // every line ends with a line feed
        scanned = reader.begin + consumed;
    }
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t space = line.find(' ', start);
        // Every single space separates, so "a  b" gives "a", "" and "b", and an empty line gives
        // one empty field. The callers' exact field counts and value checks therefore refuse stray
        // spaces. At the last field the length is huge and substr clamps it.
        parts.push_back(line.substr(start, space - start));
        if (space == std::string::npos) return parts;
        start = space + 1;
    }
}

uint64_t number(const std::string& text) {
    // At most 19 digits, so the largest value, 9999999999999999999, still fits 64 bits and the
    // loop cannot overflow. "0" is accepted but "007" is not: each number has one spelling.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) invalid();
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') invalid();
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

std::string digestText(const std::string& text) {
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
        invalid();
    return text;
}

std::vector<std::string> line(IndexReader& reader, const char* word, size_t count) {
    std::vector<std::string> parts = fields(nextLine(reader));
    // The keyword is a field as well, hence count + 1. It is removed before returning, so callers
    // index the values from 0.
    if (parts.size() != count + 1 || parts[0] != word) invalid();
    parts.erase(parts.begin());
    return parts;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unquoted(const std::string& text) {
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must be there: in "a%20b" the escape at 1 needs positions 2 and 3, and 2
            // << 4 | 0 gives a space. Only upper-case hex digits are accepted.
            if (i + 2 >= text.size()) invalid();
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0) invalid();
            name.push_back(static_cast<char>(high << 4 | low));
            i += 2;
        } else {
            // Spaces, control characters and bytes beyond ASCII must come escaped; a bare space
            // would already have split the line in fields.
            if (c < '!' || c > '~') invalid();
            name.push_back(c);
        }
    }
    return name;
}

}  // namespace

IndexReader indexReader(HANDLE file) {
    IndexReader reader;
    // The handle is borrowed, not owned: it must stay open as long as the reader is used, and
    // reading starts at its current file pointer.
    reader.file = file;
    return reader;
}

IndexReader compressedIndexReader(HANDLE file) {
    // Setting zstd is what makes refill decode; without a context the same reader would parse the
    // compressed bytes as text.
    IndexReader reader = indexReader(file);
    reader.zstd = ZstdContext(ZSTD_createDCtx());
    require(static_cast<bool>(reader.zstd), codeLocal, "out of memory");
    // A frame whose window would pass this is no index of ours.
    ZSTD_DCtx_setParameter(reader.zstd.get(), ZSTD_d_windowLogMax, 23);
    return reader;
}

namespace {

// Both formats open with the same header after their format line.
IndexHeader readHeaderAfter(IndexReader& reader, const char* format) {
    // The format line is compared whole, so a v1 reader refuses v2 text and the other way round.
    if (nextLine(reader) != format) invalid();
    IndexHeader header;
    const std::vector<std::string> package = line(reader, "package", 2);
    header.packageSize = number(package[0]);
    header.packageSha256 = digestText(package[1]);
    const std::vector<std::string> directory = line(reader, "directory", 3);
    header.directoryOffset = number(directory[0]);
    header.directoryLength = number(directory[1]);
    header.directorySha256 = digestText(directory[2]);
    // The count is only parsed here. The caller has to read exactly that many entries, or the next
    // call meets the wrong kind of line.
    header.count = number(line(reader, "entries", 1)[0]);
    return header;
}

}  // namespace

IndexHeader readIndexHeader(IndexReader& reader) {
    return readHeaderAfter(reader, "tarnwick-package-index/v1");
}

IndexEntry readIndexEntry(IndexReader& reader) {
    const std::vector<std::string> parts = fields(nextLine(reader));
    if (parts.size() != 7 || parts[3].size() != 8) invalid();
    IndexEntry entry;
    entry.offset = number(parts[0]);
    entry.length = number(parts[1]);
    entry.method = static_cast<uint32_t>(number(parts[2]));
    const std::vector<unsigned char> crc = unhex(parts[3]);
    if (crc.size() != 4 || parts[3].find_first_not_of("0123456789abcdef") != std::string::npos)
        invalid();
    // The text gives the most significant byte first: "0a0b0c0d" becomes 0x0a0b0c0d.
    entry.crc = static_cast<uint32_t>(crc[0]) << 24 | crc[1] << 16 | crc[2] << 8 | crc[3];
    entry.size = number(parts[4]);
    const std::vector<unsigned char> digest = unhex(digestText(parts[5]));
    std::copy(digest.begin(), digest.end(), entry.sha256.begin());
    entry.name = unquoted(parts[6]);
    return entry;
}

void readIndexEnd(IndexReader& reader) {
    if (nextLine(reader) != "end") invalid();
    // Nothing may follow "end", neither in the buffer nor in the file. For v2 this last refill
    // also makes decode check that the frame and the file end together.
    if (reader.begin != reader.end || refill(reader)) invalid();
}

namespace {

std::string digestHex(const std::string& text, size_t bytes) {
    // The exact length matters to the callers: shortDigest copies into 16 bytes and hex32 indexes
    // four.
    if (text.size() != bytes * 2 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
        invalid();
    return text;
}

ShortDigest shortDigest(const std::string& text) {
    const std::vector<unsigned char> bytes = unhex(digestHex(text, 16));
    ShortDigest digest{};
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
}

uint32_t hex32(const std::string& text) {
    const std::vector<unsigned char> bytes = unhex(digestHex(text, 4));
    return static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

uint32_t small(const std::string& text, uint64_t most) {
    const uint64_t value = number(text);
    // Checked before narrowing; otherwise 65544 could pass for 8 in a 16-bit field.
    if (value > most) invalid();
    return static_cast<uint32_t>(value);
}

// A name of the index: a plain file name beside the package.
std::string fileName(const std::string& text) {
    // Without separators, colons or a leading dot the name cannot lead to another directory: "..",
    // "a/b" and "c:x" are refused.
    if (text.empty() || text[0] == '.' || text.find_first_not_of(
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~+-") !=
                            std::string::npos)
        invalid();
    return text;
}

}  // namespace

IndexHeader readIndex2Header(IndexReader& reader) {
    return readHeaderAfter(reader, "tarnwick-package-index/v2");
}

Index2Entry readIndex2Entry(IndexReader& reader, uint64_t& nextOffset) {
    const std::vector<std::string> parts = fields(nextLine(reader));
    if (parts.size() != 10) invalid();
    Index2Entry entry;
    CentralFacts& facts = entry.facts;
    // "+" stands for an entry that starts right where the previous one ended; the caller keeps
    // nextOffset from one call to the next.
    facts.localOffset = parts[0] == "+" ? nextOffset : number(parts[0]);
    entry.localExtra = small(parts[1], 0xFFFF);
    facts.compressedSize = number(parts[2]);
    facts.method = small(parts[3], 0xFFFF);
    facts.flags = small(parts[4], 0xFFFF);
    facts.external = hex32(parts[5]);
    facts.crc = hex32(parts[6]);
    facts.size = number(parts[7]);
    entry.digest = shortDigest(parts[8]);
    facts.name = unquoted(parts[9]);
    // Offsets and lengths are the package's, which is at most 2 GiB: no sum
    // of them can overflow.
    if (facts.localOffset > (1ull << 40) || facts.compressedSize > (1ull << 40)) invalid();
    // Must follow the limits above, which keep this sum small. An entry at 1000 with a 10-byte
    // name, no extra and 500 compressed bytes has length 30 + 10 + 0 + 500 = 540, so the next "+"
    // means 1540.
    nextOffset = facts.localOffset + entry.length();
    return entry;
}

std::vector<PatchSource> readIndex2Sources(IndexReader& reader) {
    const uint64_t count = number(line(reader, "sources", 1)[0]);
    if (count > 16) invalid();
    std::vector<PatchSource> sources;
    for (uint64_t n = 0; n < count; ++n) {
        const std::vector<std::string> parts = fields(nextLine(reader));
        if (parts.size() != 3) invalid();
        sources.push_back(PatchSource{parts[0], fileName(parts[1]), number(parts[2])});
    }
    return sources;
}

uint64_t readIndex2PatchCount(IndexReader& reader) {
    return number(line(reader, "patches", 1)[0]);
}

PatchRecord readIndex2Patch(IndexReader& reader, uint64_t entries, uint64_t sources) {
    const std::vector<std::string> parts = fields(nextLine(reader));
    if (parts.size() != 7) invalid();
    PatchRecord record;
    const uint64_t entry = number(parts[0]);
    const uint64_t source = number(parts[1]);
    // The text counts entries and sources from 1 and the record from 0. Checking both ends first
    // keeps 0 from wrapping in the subtraction and keeps the indexes within the caller's lists.
    if (entry < 1 || entry > entries || source < 1 || source > sources) invalid();
    record.entry = static_cast<uint32_t>(entry - 1);
    record.source = static_cast<uint32_t>(source - 1);
    record.sourceSize = number(parts[2]);
    record.sourceDigest = shortDigest(parts[3]);
    record.offset = number(parts[4]);
    record.length = number(parts[5]);
    record.digest = shortDigest(parts[6]);
    // An empty patch is refused, and the two limits keep offset + length from overflowing.
    if (record.length == 0 || record.offset > (1ull << 40) || record.length > (1ull << 40))
        invalid();
    return record;
}

namespace {

Handle fetchIndexOf(const HTTP& http, const Artifact& artifact, const IndexArtifact& index,
                    const char* kind, const Path& beside) {
    const uint64_t started = tick();
    Handle file = createRunFile(beside);
    requireWindows(static_cast<bool>(file), codeLocal, "cannot create index file");
    {
        HTTP::Response response = http.get(utf16(index.url), 0);
        require(response.status == 200, codeNetwork,
                "index HTTP " + std::to_string(response.status));
        Sha256 hash = newSha256();
        const uint64_t count =
            receiveBody(response.request.get(), index.size, "index", [&](const char* bytes, DWORD read) {
                const DWORD error = writeFully(file.get(), bytes, read);
                // Goes before the general check so that a full disk can be reported as such.
                requireDiskSpace(error, beside.parent_path());
                requireWindows(error == ERROR_SUCCESS, codeLocal, "index disk write failed");
                addToSha256(hash, bytes, read);
            });
        requireMatch(finishSha256(hash), count, index.size, index.sha256);
    }
    // The single signature and the further ones go into one list, of which one has to verify.
    std::vector<std::string> texts{index.signature};
    texts.insert(texts.end(), index.signatures.begin(), index.signatures.end());
    verifyAnySignature(artifact.version, index.sha256, index.size, texts, http.qa, kind);
    logEvent("index " + index.url + ": " + std::to_string(index.size) +
             " bytes, sha256 and signature checked in " +
             std::to_string(millisecondsSince(started)) + " ms");
    // What is read is what was checked: measured again through the handle
    // that reads it (nobody else can open the file).
    checkFile(file.get(), index.size, index.sha256);
    // checkFile leaves the file pointer at the end; without this rewind a reader would find an
    // empty index.
    LARGE_INTEGER start{};
    SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN);
    return file;
}

}  // namespace

Handle fetchIndex(const HTTP& http, const Artifact& artifact, const Path& beside) {
    return fetchIndexOf(http, artifact, artifact.index, "index", beside);
}

Handle fetchIndex2(const HTTP& http, const Artifact& artifact, const Path& beside) {
    return fetchIndexOf(http, artifact, artifact.index2, "index2", beside);
}
