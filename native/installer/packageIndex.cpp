// The package index: fetched and proven like the package, read as a stream.
#include "packageIndex.h"

#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "packageRanges.h"
#include "packageSignature.h"
#include "workerFiles.h"

namespace {

constexpr size_t indexChunk = 65536;
// The longest name a package may have, escaped, and the other fields.
constexpr size_t maxLineLength = 32767 * 3 + 256;

[[noreturn]] void invalid() {
    throw Failure(codeIntegrity, "invalid package index");
}

bool refill(IndexReader& reader) {
    if (reader.begin > 0) {
        reader.buffer.erase(reader.buffer.begin(), reader.buffer.begin() + reader.begin);
        reader.end -= reader.begin;
        reader.begin = 0;
    }
    reader.buffer.resize(reader.end + indexChunk);
    DWORD read = 0;
    if (!ReadFile(reader.file, reader.buffer.data() + reader.end, indexChunk, &read, nullptr))
        invalid();
    reader.end += read;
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
        if (reader.end - reader.begin > maxLineLength) invalid();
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
        parts.push_back(line.substr(start, space - start));
        if (space == std::string::npos) return parts;
        start = space + 1;
    }
}

uint64_t number(const std::string& text) {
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
            if (i + 2 >= text.size()) invalid();
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0) invalid();
            name.push_back(static_cast<char>(high << 4 | low));
            i += 2;
        } else {
            if (c < '!' || c > '~') invalid();
            name.push_back(c);
        }
    }
    return name;
}

}  // namespace

IndexReader indexReader(HANDLE file) {
    return IndexReader{file, {}, 0, 0, 0};
}

IndexHeader readIndexHeader(IndexReader& reader) {
    if (nextLine(reader) != "tarnwick-package-index/v1") invalid();
    IndexHeader header;
    const std::vector<std::string> package = line(reader, "package", 2);
    header.packageSize = number(package[0]);
    header.packageSha256 = digestText(package[1]);
    const std::vector<std::string> directory = line(reader, "directory", 3);
    header.directoryOffset = number(directory[0]);
    header.directoryLength = number(directory[1]);
    header.directorySha256 = digestText(directory[2]);
    header.count = number(line(reader, "entries", 1)[0]);
    return header;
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
    entry.crc = static_cast<uint32_t>(crc[0]) << 24 | crc[1] << 16 | crc[2] << 8 | crc[3];
    entry.size = number(parts[4]);
    const std::vector<unsigned char> digest = unhex(digestText(parts[5]));
    std::copy(digest.begin(), digest.end(), entry.sha256.begin());
    entry.name = unquoted(parts[6]);
    return entry;
}

void readIndexEnd(IndexReader& reader) {
    if (nextLine(reader) != "end") invalid();
    if (reader.begin != reader.end || refill(reader)) invalid();
}

Handle fetchIndex(const HTTP& http, const Artifact& artifact, const Path& beside) {
    const IndexArtifact& index = artifact.index;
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
                requireDiskSpace(error, beside.parent_path());
                requireWindows(error == ERROR_SUCCESS, codeLocal, "index disk write failed");
                addToSha256(hash, bytes, read);
            });
        requireMatch(finishSha256(hash), count, index.size, index.sha256);
    }
    std::vector<std::string> texts{index.signature};
    texts.insert(texts.end(), index.signatures.begin(), index.signatures.end());
    verifyAnySignature(artifact.version, index.sha256, index.size, texts, http.qa, "index");
    logEvent("index " + index.url + ": " + std::to_string(index.size) +
             " bytes, sha256 and signature checked in " +
             std::to_string(millisecondsSince(started)) + " ms");
    // What is read is what was checked: measured again through the handle
    // that reads it (nobody else can open the file).
    checkFile(file.get(), index.size, index.sha256);
    LARGE_INTEGER start{};
    SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN);
    return file;
}
