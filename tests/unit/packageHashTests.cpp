/*
 * Checks the SHA-256 measurement of package files, the hex text of digests and the comparison of a
 * file with an expected size and digest. The tests write small files into a scratch directory,
 * measure them by path or through an open handle, and compare with digests computed elsewhere. Two
 * kinds of error are kept apart, although both carry code 4: a file that cannot be opened and a
 * file whose content does not match. Some tests hold the file open themselves, so the share modes
 * they choose are part of what is checked.
 */
#include "packageHash.h"

#include "buildConfig.h"
#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "testSigning.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- Helpers that do not use the code under test -----------------------------------

// Bytes that differ from one position to the next and from one 65536-byte
// chunk to the next, so that a lost or repeated chunk changes the digest.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    // The values repeat every 251 bytes, and 65536 leaves a remainder of 25 when divided by 251.
    // The first chunk therefore starts with 3 and the second with (25 * 7 + 3) % 251 = 178.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
    return bytes;
}

// Known answers computed with Python's hashlib.
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Uses hexOf from the test helpers and not hex, so an error in hex cannot disturb the digest
// tests.
std::string digestText(const std::filesystem::path& path, uint64_t& count) {
    const Digest digest = sha256(path, count);
    return hexOf(digest.data(), digest.size());
}

// ---- sha256 ----------------------------------------------------------------------------

TEST(Sha256, KnownAnswersAndByteCounts) {
    struct Case {
        const char* name;
        std::string content;
        const char* digest;
    };
    // The sizes sit around the chunk limit: 131072 is exactly two chunks with nothing left over,
    // and 196609 leaves a last chunk of a single byte.
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two whole chunks", pattern(131072),
         "15cfa58b3956aa3c0b306a3e8b4c7ce4fd15d7ee2567628bba5dda60f5264cbb"},
        {"three chunks and a byte", pattern(3 * 65536 + 1),
         "055e06e935a9545cacc6436bfb7fd7f143cc4155c4e9297c3704a3733f238239"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const auto path = dir / L"package.zip";
        writeBytes(path, c.content);
        uint64_t count = 987654321;  // must be overwritten, not added to
        try {
            EXPECT_EQ(digestText(path, count), c.digest) << c.name;
            EXPECT_EQ(count, c.content.size()) << c.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

TEST(Sha256, UnopenablePathsFailAndLeaveTheCountAlone) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / L"folder");
    const std::filesystem::path cases[] = {
        dir / L"missing.zip",
        dir / L"no such folder\\package.zip",
        dir / L"folder",
    };
    for (const auto& path : cases) {
        // An arbitrary start value. If it is still there after the failure, the count was not
        // touched.
        uint64_t count = 4242;
        EXPECT_TRUE(failsWith([&] { sha256(path, count); }, 4,
                              "package cannot be opened for SHA256"))
            << path.string();
        EXPECT_EQ(count, 4242u) << path.string();
    }
}

TEST(Sha256, ReadsAFileThatTheWorkerHoldsOpenForReading) {
    // The worker keeps the package open with read sharing only while it
    // checks it once more.
    ScratchDir dir;
    const auto path = dir / L"package.zip";
    writeBytes(path, "abc");
    // FILE_SHARE_READ admits further readers but no writers, so measuring must succeed without
    // asking for write access.
    const HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    uint64_t count = 0;
    EXPECT_EQ(digestText(path, count), abcDigest);
    EXPECT_EQ(count, 3u);
    EXPECT_NO_THROW(checkFile(path, 3, abcDigest));
    CloseHandle(held);
}

// What is measured through a handle is what that handle reads, from the
// start of the file whatever its position, even when another file has
// taken the name since it was opened.
TEST(Sha256, AnOpenFileIsMeasuredThroughItsOwnHandle) {
    ScratchDir dir;
    const auto path = dir / L"package.zip";
    writeBytes(path, "abc");
    // FILE_SHARE_DELETE is what allows the file to be renamed below while this handle stays open.
    Handle held(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(static_cast<bool>(held));
    char first = 0;
    DWORD read = 0;
    // Moves the handle's position to 1. A measurement that went on from there would cover only
    // "bc".
    ASSERT_TRUE(ReadFile(held.get(), &first, 1, &read, nullptr));
    // The open file moves away and another takes its name.
    ASSERT_TRUE(MoveFileExW(path.c_str(), (dir / L"moved.zip").c_str(), 0)) << GetLastError();
    writeBytes(path, "not abc");

    uint64_t count = 0;
    // The handle still refers to the moved file with its 3 bytes, although the path now names
    // another file.
    const Digest digest = sha256(held.get(), count);
    EXPECT_EQ(hexOf(digest.data(), digest.size()), abcDigest);
    EXPECT_EQ(count, 3u);
    EXPECT_NO_THROW(checkFile(held.get(), 3, abcDigest));
    // By path, the same expectations meet the new file, which has 7 bytes, and have to fail.
    EXPECT_TRUE(failsWith([&] { checkFile(path, 3, abcDigest); }, 4,
                          "package size or SHA256 mismatch"));
}

TEST(Sha256, AFileHeldWithoutSharingCannotBeOpened) {
    ScratchDir dir;
    const auto path = dir / L"package.zip";
    writeBytes(path, "abc");
    // A share mode of 0 refuses every further open until the handle is closed, even one for
    // reading only.
    const HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    uint64_t count = 17;
    EXPECT_TRUE(failsWith([&] { sha256(path, count); }, 4, "package cannot be opened for SHA256"));
    EXPECT_EQ(count, 17u);
    CloseHandle(held);
}

// ---- hex -------------------------------------------------------------------------------

TEST(Hex, LowerCaseHighNibbleFirst) {
    // Values below 0x10 show that a leading zero is kept, and 0x0f beside 0x10 would reveal
    // swapped nibbles.
    const unsigned char bytes[] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(hex(bytes, sizeof bytes), "00010f107f80abcdefff");
    EXPECT_EQ(hex(bytes, 1), "00");
    EXPECT_EQ(hex(bytes + 9, 1), "ff");
    EXPECT_EQ(hex(bytes, 0), "");
}

TEST(Hex, EveryByteValue) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    // Compares with the independent hexOf of the test helpers for all 256 values, where the test
    // above uses fixed text.
    EXPECT_EQ(hex(all.data(), all.size()), hexOf(all));
}

// ---- checkFile -------------------------------------------------------------------------

TEST(CheckFile, MatchingSizeAndDigestPass) {
    ScratchDir dir;
    const auto abc = dir / L"abc.zip";
    const auto empty = dir / L"empty.zip";
    const auto big = dir / L"big.zip";
    writeBytes(abc, "abc");
    writeBytes(empty, "");
    writeBytes(big, pattern(3 * 65536 + 1));
    const std::string bigDigest = "055e06e935a9545cacc6436bfb7fd7f143cc4155c4e9297c3704a3733f238239";
    struct Case {
        std::filesystem::path path;
        uint64_t size;
        std::string digest;
    };
    // Digests match in any letter case, even mixed within one text. A size of 0 means that none
    // was given, so it passes for a file of 3 bytes as well as for an empty one.
    const Case cases[] = {
        {abc, 3, abcDigest},
        {abc, 0, abcDigest},  // no size given: only the digest decides
        {abc, 3, upper(abcDigest)},
        {abc, 0, "BA7816BF8F01CFEA414140DE5DAE2223b00361a396177a9cb410ff61f20015AD"},
        {empty, 0, emptyDigest},
        {empty, 0, upper(emptyDigest)},
        {big, 3 * 65536 + 1, bigDigest},
        {big, 0, upper(bigDigest)},
    };
    for (const Case& c : cases) {
        try {
            checkFile(c.path, c.size, c.digest);
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.path.filename().string() << " size " << c.size << " digest '"
                          << c.digest << "': " << error.what();
        }
    }
}

TEST(CheckFile, AnyOtherSizeOrDigestIsAMismatch) {
    ScratchDir dir;
    const auto abc = dir / L"abc.zip";
    const auto empty = dir / L"empty.zip";
    writeBytes(abc, "abc");
    writeBytes(empty, "");
    std::string oneDigitOff = abcDigest;
    oneDigitOff[40] = '0';  // was '1'
    struct Case {
        std::filesystem::path path;
        uint64_t size;
        std::string digest;
    };
    // A given size must match in all 64 bits: 3 + 2^32 = 4294967299 would pass as 3 if it were cut
    // to 32 bits. Unlike a size of 0, an empty digest does not mean "not given" and is a mismatch.
    // The last case has 65 characters ending in a zero byte, which a comparison of C strings would
    // overlook.
    const Case cases[] = {
        {abc, 2, abcDigest},
        {abc, 4, abcDigest},
        {abc, 1, abcDigest},
        {abc, 3 + (uint64_t(1) << 32), abcDigest},  // equal in the low 32 bits
        {abc, std::numeric_limits<uint64_t>::max(), abcDigest},
        {empty, 1, emptyDigest},
        {abc, 3, oneDigitOff},
        {abc, 0, oneDigitOff},
        {abc, 3, emptyDigest},
        {empty, 0, abcDigest},
        // Blanks are the caller's to remove; here they make the text differ.
        {abc, 3, " " + abcDigest},
        {abc, 3, abcDigest + " "},
        {abc, 0, "\t" + abcDigest},
        {abc, 0, abcDigest + "\r\n"},
        {abc, 3, abcDigest.substr(0, 63)},
        {abc, 3, abcDigest.substr(1)},
        {abc, 3, abcDigest + "0"},
        {abc, 3, abcDigest + abcDigest},
        {abc, 3, ""},
        {empty, 0, ""},
        {abc, 3, std::string(abcDigest.c_str(), 64) + std::string(1, '\0')},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(failsWith([&] { checkFile(c.path, c.size, c.digest); }, 4,
                              "package size or SHA256 mismatch"))
            << c.path.filename().string() << " size " << c.size << " digest '" << c.digest
            << "'";
}

TEST(CheckFile, AMissingFileIsAnOpenFailureNotAMismatch) {
    ScratchDir dir;
    // Whatever size or digest is expected, even an empty digest that could never match, the failed
    // open must be the error reported.
    for (uint64_t size : {uint64_t(0), uint64_t(3), uint64_t(12345)})
        for (const std::string& digest : {abcDigest, std::string()})
            EXPECT_TRUE(failsWith([&] { checkFile(dir / L"missing.zip", size, digest); }, 4,
                                  "package cannot be opened for SHA256"))
                << "size " << size << " digest '" << digest << "'";
}

TEST(CheckFile, LeavesTheFileInPlace) {
    ScratchDir dir;
    const auto path = dir / L"abc.zip";
    writeBytes(path, "abc");
    // Only the size is wrong here, 4 for a file of 3 bytes. The check reports that and must leave
    // the file and its content as they were.
    EXPECT_TRUE(failsWith([&] { checkFile(path, 4, abcDigest); }, 4,
                          "package size or SHA256 mismatch"));
    EXPECT_EQ(readBytes(path), (Bytes{'a', 'b', 'c'}));
}

}  // namespace
