/*
 * Checks the package index readers against texts written to scratch files, then the ZIP directory
 * records and the merging of byte ranges. Version 1 of the index is plain text; version 2 is the
 * same kind of text inside one zstd frame, with patch sources and patches added. A reader moves
 * forward through its file, so the calls must follow the order of the lines: header, entries, then
 * for version 2 sources, patch count and patches, and last the end. Malformed input must give the
 * integrity failure "invalid package index" from whichever call meets it.
 */
#include "packageIndex.h"
#include "packageRanges.h"
#include "workerZip.h"

#include "entryFailure.h"
#include "owned.h"
#include "testSupport.h"
#include "zipBuilder.h"

#include <gtest/gtest.h>

namespace {

// Sixty-four hex digits make a 32-byte SHA-256. The two digests differ in every digit, so a test
// that mixes up two digest fields fails.
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

// The directory's 100 bytes at 900 end exactly at the package size of 1000. The count is only what
// the header claims; the caller must append that many entry lines.
std::string header(uint64_t count) {
    return "tarnwick-package-index/v1\npackage 1000 " + digestA + "\ndirectory 900 100 " + digestB +
           "\nentries " + std::to_string(count) + "\n";
}

// The reader over a file of the text, from its start.
struct IndexFile {
    // Members are destroyed in reverse order, so the directory outlives the handle. The handle is
    // opened without delete sharing, and Windows will not delete the file while it is open like
    // that.
    ScratchDir dir;
    Handle file;
    // A placeholder over no file, replaced in the constructor once the text is written and the
    // file is open.
    IndexReader reader = indexReader(nullptr);

    explicit IndexFile(const std::string& text) {
        writeBytes(dir / L"index", text);
        file.reset(CreateFileW((dir / L"index").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        // The reader works on the raw handle that the file member holds, so the two must stay
        // together in one object.
        reader = indexReader(file.get());
    }
};

// ---- reading the index -------------------------------------------------------------

TEST(PackageIndex, ReadsTheHeaderEntriesAndEnd) {
    // The fields are offset, length, method, CRC in hex, size, digest and name. In the name %20
    // stands for a blank and %25 for a percent sign, so it must come back as "data/big file%.bin".
    const std::string line = "30 120 8 0a1b2c3d 4096 " + digestB + " data/big%20file%25.bin";
    IndexFile index(header(2) + line + "\n0 30 0 00000000 0 " + digestA + " %D0%9A/\nend\n");
    const IndexHeader top = readIndexHeader(index.reader);
    EXPECT_EQ(top.packageSize, 1000u);
    EXPECT_EQ(top.packageSha256, digestA);
    EXPECT_EQ(top.directoryOffset, 900u);
    EXPECT_EQ(top.directoryLength, 100u);
    EXPECT_EQ(top.directorySha256, digestB);
    EXPECT_EQ(top.count, 2u);

    const IndexEntry first = readIndexEntry(index.reader);
    EXPECT_EQ(first.offset, 30u);
    EXPECT_EQ(first.length, 120u);
    EXPECT_EQ(first.method, 8u);
    EXPECT_EQ(first.crc, 0x0a1b2c3du);
    EXPECT_EQ(first.size, 4096u);
    // The digest is decoded from hex, so the leading "bb" becomes the byte 0xbb.
    EXPECT_EQ(first.sha256[0], 0xbb);
    EXPECT_EQ(first.name, "data/big file%.bin");
    // Escapes decode to bytes, not characters: D0 9A is one Cyrillic letter in UTF-8.
    EXPECT_EQ(readIndexEntry(index.reader).name, "\xD0\x9A/");
    readIndexEnd(index.reader);
}

TEST(PackageIndex, LinesLongerThanTheReadBufferArriveWhole) {
    std::string name;
    for (int i = 0; i < 30000; ++i) name += "%41";  // 90,000 characters: two buffers' worth
    IndexFile index(header(1) + "0 30 0 00000000 0 " + digestA + " " + name + "\nend\n");
    readIndexHeader(index.reader);
    // Each %41 decodes to one A, so 90,000 characters become 30,000. A piece lost or an escape
    // broken where two reads meet would change the name.
    EXPECT_EQ(readIndexEntry(index.reader).name, std::string(30000, 'A'));
    readIndexEnd(index.reader);
}

TEST(PackageIndex, RefusesAnythingButItsExactLines) {
    // A valid line for the cases whose fault comes after the fields, at the line ending or the end
    // of the index.
    const std::string entry = "0 30 0 00000000 0 " + digestA + " a.txt";
    const std::string cases[] = {
        header(1) + "0 30 0 00000000 0 " + digestA + " a b\nend\n",      // a blank in a name
        header(1) + "0 30 0 00000000 0 " + digestA + " a%4\nend\n",      // a cut escape
        header(1) + "0 30 0 00000000 0 " + digestA + " a%4a\nend\n",     // lower-case escape
        header(1) + "00 30 0 00000000 0 " + digestA + " a\nend\n",       // a leading zero
        header(1) + "0 30 0 0000000 0 " + digestA + " a\nend\n",         // a short CRC
        header(1) + "0 30 0 0000000G 0 " + digestA + " a\nend\n",
        header(1) + "0 30 0 00000000 0 " + digestA.substr(1) + " a\nend\n",
        header(1) + "0 30 0 00000000 -1 " + digestA + " a\nend\n",
        header(1) + "99999999999999999999 30 0 00000000 0 " + digestA + " a\nend\n",
        header(1) + entry + "\nend",                                      // no last line feed
        header(1) + entry + "\nend\nmore\n",                              // after the end
        header(1) + entry + "\r\nend\n",
        header(1) + entry + "\n",                                         // no end
    };
    for (const std::string& text : cases) {
        IndexFile index(text);
        EXPECT_TRUE(failsWith(
            [&] {
                // All three reads run because the fault may surface in any of them: a bad field
                // while reading the entry, a missing final line feed only at the end.
                readIndexHeader(index.reader);
                readIndexEntry(index.reader);
                readIndexEnd(index.reader);
            },
            codeIntegrity, "invalid package index"))
            << text;
    }
    // In turn: the wrong version, a header cut after the package line, a digest in upper case, and
    // an extra number after the count.
    const std::string headers[] = {
        "tarnwick-package-index/v2\n", "tarnwick-package-index/v1\npackage 1 " + digestA + "\n",
        "tarnwick-package-index/v1\npackage 1 " + upper(digestA) + "\ndirectory 1 1 " + digestB +
            "\nentries 0\n",
        "tarnwick-package-index/v1\npackage 1 " + digestA + "\ndirectory 1 1 " + digestB +
            "\nentries 0 1\n",
    };
    for (const std::string& text : headers) {
        IndexFile index(text);
        EXPECT_TRUE(failsWith([&] { readIndexHeader(index.reader); }, codeIntegrity,
                              "invalid package index"))
            << text;
    }
}

// ---- version 2 --------------------------------------------------------------------

// One zstd frame that holds the text in raw blocks, its content size stated:
// what any zstd writer may write, without a compressor in the test.
std::string rawZstdFrame(const std::string& text) {
    // The four bytes that open every zstd frame.
    std::string frame("\x28\xB5\x2F\xFD", 4);
    // 0xA0 is 10100000 in binary: the top two bits choose the 4-byte size, the next one marks a
    // single segment, which leaves out the window byte. No checksum or dictionary is announced, so
    // none follows.
    frame += static_cast<char>(0xA0);  // single segment, a 4-byte content size
    for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>(text.size() >> shift & 0xFF);
    size_t at = 0;
    // The body runs at least once, so an empty text still gets the last block that a frame needs.
    do {
        const size_t size = std::min<size_t>(text.size() - at, 65536);
        const bool last = at + size == text.size();
        // Bit 0 marks the last block, bits 1 and 2 are the type, 0 for raw, and the size sits
        // above them. A last block of 100 bytes gives 100 * 8 + 1 = 801, written low byte first as
        // 21 03 00.
        const uint32_t blockHeader = static_cast<uint32_t>(size << 3 | (last ? 1 : 0));
        for (int shift = 0; shift < 24; shift += 8)
            frame += static_cast<char>(blockHeader >> shift & 0xFF);
        frame += text.substr(at, size);
        at += size;
    } while (at < text.size());
    return frame;
}

// Version 2 entries, sources and patches carry digests of 32 hex digits, 16 bytes; its header
// keeps the full 64.
const std::string shortA(32, 'a');
const std::string shortB(32, 'b');

std::string header2(uint64_t count) {
    return "tarnwick-package-index/v2\npackage 1000 " + digestA + "\ndirectory 900 100 " + digestB +
           "\nentries " + std::to_string(count) + "\n";
}

// The counterpart of IndexFile for version 2: it takes the file's raw bytes, so a test can also
// hand it something that is not a valid frame.
struct Index2File {
    ScratchDir dir;
    Handle file;
    IndexReader reader = indexReader(nullptr);

    explicit Index2File(const std::string& bytes) {
        writeBytes(dir / L"index2", bytes);
        file.reset(CreateFileW((dir / L"index2").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        reader = compressedIndexReader(file.get());
    }
};

TEST(PackageIndex2, ReadsEntriesSourcesAndPatches) {
    const std::string text =
        header2(3) + "0 4 120 8 0 00000020 0a1b2c3d 4096 " + shortA + " data/a%20b.bin\n" +
        "+ 0 0 0 0 00000010 00000000 0 " + shortB + " data/\n" +
        "500 0 7 0 8 81a40000 ffffffff 7 " + shortA + " x\n" +
        "sources 1\n1.3.0 TarnwickLauncher-1.4.0-windows-amd64.zip.from-1.3.0.patches 77\n" +
        "patches 1\n1 1 4000 " + shortB + " 10 60 " + shortA + "\nend\n";
    Index2File index(rawZstdFrame(text));
    const IndexHeader top = readIndex2Header(index.reader);
    EXPECT_EQ(top.count, 3u);
    // Carries the end of the previous entry from call to call, which is what a "+" offset resolves
    // to. It must start at 0 and be the same variable for every entry.
    uint64_t next = 0;
    const Index2Entry first = readIndex2Entry(index.reader, next);
    EXPECT_EQ(first.facts.localOffset, 0u);
    EXPECT_EQ(first.localExtra, 4u);
    EXPECT_EQ(first.facts.compressedSize, 120u);
    EXPECT_EQ(first.facts.method, 8u);
    EXPECT_EQ(first.facts.external, 0x20u);
    EXPECT_EQ(first.facts.crc, 0x0a1b2c3du);
    EXPECT_EQ(first.facts.size, 4096u);
    EXPECT_EQ(first.digest[0], 0xaa);
    EXPECT_EQ(first.facts.name, "data/a b.bin");
    // The entry's whole span in the package: 30 bytes of fixed local header, 12 of decoded name, 4
    // of extra field and 120 of data, 166 in all. The escaped name would have counted 14.
    EXPECT_EQ(first.length(), 30u + 12 + 4 + 120);
    // "+": right after the bytes of the entry before.
    const Index2Entry folder = readIndex2Entry(index.reader, next);
    EXPECT_EQ(folder.facts.localOffset, first.length());
    EXPECT_EQ(readIndex2Entry(index.reader, next).facts.flags, 8u);
    const std::vector<PatchSource> sources = readIndex2Sources(index.reader);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].version, "1.3.0");
    EXPECT_EQ(sources[0].size, 77u);
    ASSERT_EQ(readIndex2PatchCount(index.reader), 1u);
    // The 3 and 1 are the numbers of entries and sources that a patch may refer to. The line
    // counts from 1 and the record from 0, so "1 1" comes back as entry 0 and source 0.
    const PatchRecord patch = readIndex2Patch(index.reader, 3, 1);
    EXPECT_EQ(patch.entry, 0u);
    EXPECT_EQ(patch.source, 0u);
    EXPECT_EQ(patch.sourceSize, 4000u);
    EXPECT_EQ(patch.sourceDigest[0], 0xbb);
    EXPECT_EQ(patch.offset, 10u);
    EXPECT_EQ(patch.length, 60u);
    readIndexEnd(index.reader);
}

TEST(PackageIndex2, RefusesWhatIsNotOneFrameOfItsExactLines) {
    const std::string entry = "0 0 1 0 0 00000000 00000000 1 " + shortA + " a\n";
    const std::string tail = "sources 0\npatches 0\nend\n";
    const std::string good = header2(1) + entry + tail;
    const std::string frame = rawZstdFrame(good);
    // The first four break the frame around a good text; the other six are sound frames around a
    // bad text, such as a 64-digit digest, a 7-digit hex field, "+1" as an offset or a source name
    // that climbs out of its folder.
    const std::string cases[] = {
        good,                                                                 // not compressed
        frame.substr(0, frame.size() - 3),                                    // cut short
        frame + frame,                                                        // a second frame
        frame + "x",                                                          // bytes after it
        rawZstdFrame(header2(1) + "0 0 1 0 0 00000000 00000000 1 " + digestA + " a\n" + tail),
        rawZstdFrame(header2(1) + "0 0 1 0 0 0000000 00000000 1 " + shortA + " a\n" + tail),
        rawZstdFrame(header2(1) + "+1 0 1 0 0 00000000 00000000 1 " + shortA + " a\n" + tail),
        rawZstdFrame(header2(1) + entry + "sources 1\n1.0.0 ../x.patches 5\npatches 0\nend\n"),
        rawZstdFrame(header2(1) + entry + "sources 0\npatches 1\n1 1 1 " + shortA + " 0 1 " +
                     shortA + "\nend\n"),                                  // no such source
        rawZstdFrame(header2(1) + entry + tail + "more\n"),
    };
    for (const std::string& bytes : cases) {
        Index2File index(bytes);
        EXPECT_TRUE(failsWith(
            [&] {
                readIndex2Header(index.reader);
                uint64_t next = 0;
                readIndex2Entry(index.reader, next);
                const std::vector<PatchSource> sources = readIndex2Sources(index.reader);
                // Passing the number of sources just read is what makes a patch that names source
                // 1 of none fail.
                for (uint64_t n = readIndex2PatchCount(index.reader); n > 0; --n)
                    readIndex2Patch(index.reader, 1, sources.size());
                readIndexEnd(index.reader);
            },
            codeIntegrity, "invalid package index"))
            << bytes.size();
    }
}

TEST(PackageIndex2, LongTextsArriveAcrossManyReads) {
    // About 155,000 bytes, which rawZstdFrame splits into three blocks, so some lines run across a
    // block boundary.
    std::string text = header2(2000);
    for (int n = 0; n < 2000; ++n)
        text += "+ 0 1 0 0 00000000 00000000 1 " + shortA + " data/file-" + std::to_string(n) + "\n";
    text += "sources 0\npatches 0\nend\n";
    Index2File index(rawZstdFrame(text));
    readIndex2Header(index.reader);
    uint64_t next = 0;
    std::string last;
    for (int n = 0; n < 2000; ++n) last = readIndex2Entry(index.reader, next).facts.name;
    EXPECT_EQ(last, "data/file-1999");
    EXPECT_TRUE(readIndex2Sources(index.reader).empty());
    EXPECT_EQ(readIndex2PatchCount(index.reader), 0u);
    readIndexEnd(index.reader);
}

// ---- the central directory's records ------------------------------------------------

TEST(PackageIndex, CentralRecordsGiveWhatTheIndexIsHeldAgainst) {
    ScratchDir dir;
    const std::string data(5000, 'x');
    writeZip(dir / L"p.zip", {zipFile("Tarnwick Launcher.exe", "MZ"), zipDir("d/"),
                              zipFile("d/data.bin", data)});
    Handle file(CreateFileW((dir / L"p.zip").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ZipArchive archive(file.get());
    validateZip(archive);
    const ZipRecord first = centralRecord(archive, 0);
    EXPECT_EQ(first.name, "Tarnwick Launcher.exe");
    EXPECT_EQ(first.localOffset, 0u);
    EXPECT_EQ(first.size, 2u);
    EXPECT_EQ(centralRecord(archive, 1).name, "d/");
    const ZipRecord last = centralRecord(archive, 2);
    EXPECT_EQ(last.name, "d/data.bin");
    EXPECT_EQ(last.size, data.size());
    EXPECT_EQ(last.crc, crc32Of(data));
    const std::vector<unsigned char> bytes = readBytes(dir / L"p.zip");
    // The offset is checked against the raw file: a local file header must begin there.
    const size_t at = static_cast<size_t>(last.localOffset);
    EXPECT_EQ(std::string(bytes.begin() + at, bytes.begin() + at + 4), "PK\x03\x04");
    // Three records have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_TRUE(failsWith([&] { centralRecord(archive, 3); }, codeIntegrity, "invalid ZIP entry"));
}

// ---- merging ranges -----------------------------------------------------------------

TEST(PackageRanges, CloseRangesAreJoinedInOrder) {
    struct Case {
        std::vector<ByteRange> in;
        uint64_t gap;
        std::vector<std::pair<uint64_t, uint64_t>> out;
    };
    // The gap runs from the end of one range to the start of the next. In the last two cases 1 to
    // 5 is a gap of 4, joined when 4 is allowed but not when 3 is, while 1002 to 1003 is joined in
    // both.
    const Case cases[] = {
        {{}, 10, {}},
        {{{100, 10}}, 10, {{100, 10}}},
        {{{120, 10}, {100, 10}}, 10, {{100, 30}}},         // a gap of exactly 10: joined
        {{{121, 10}, {100, 10}}, 10, {{100, 10}, {121, 10}}},
        {{{100, 10}, {110, 5}}, 0, {{100, 15}}},           // side by side
        {{{100, 50}, {110, 5}}, 0, {{100, 50}}},           // one inside another
        {{{100, 0}, {200, 1}}, 0, {{200, 1}}},             // nothing to fetch
        {{{0, 1}, {5, 1}, {1000, 2}, {1003, 1}}, 4, {{0, 6}, {1000, 4}}},
        {{{0, 1}, {5, 1}, {1000, 2}, {1003, 1}}, 3, {{0, 1}, {5, 1}, {1000, 4}}},
    };
    for (const Case& test : cases) {
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const ByteRange& range : mergeRanges(test.in, test.gap))
            got.emplace_back(range.offset, range.length);
        EXPECT_EQ(got, test.out);
    }
}

}  // namespace
