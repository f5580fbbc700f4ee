/*
 * Checks how one package entry is unpacked into a staging folder, and which failure comes out when
 * its bytes do not fit. A package is built in memory and read once, unedited, to get the entry
 * from the central directory; a copy of the bytes may then be edited and unpacked against that
 * entry. This split lets a test make the local header or the data disagree with what was validated
 * before. The entry under test comes first, so its local header stands at offset 0, where the
 * edits reach it by fixed offsets. Repeated unpacking clears the staged file in between, because
 * an existing one is refused.
 */
#include "workerUnpack.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "packageHash.h"
#include "testSupport.h"
#include "workerZip.h"
#include "zipBuilder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Second entry of the test packages. It follows the entry under test, which has to keep offset 0.
const char* const launcher = "Tarnwick Launcher.exe";
// The exact texts the unpacker's integrity failures must carry; a changed wording there has to be
// changed here too.
const char* const localDiffers = "ZIP local header differs from central directory";
const char* const extractionFailed = "ZIP entry extraction failed";
// 1000 bytes that compress well, so the deflated size differs clearly from the real one and a
// prefix such as the first 50 or 100 bytes can be declared in place of the whole.
const std::string digits = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "0123456789";
    return text;
}();

// Raw deflate of data, ended (Z_FINISH) or only flushed to a byte boundary
// (Z_SYNC_FLUSH: every byte comes out, but the stream has no final block).
std::string deflated(const std::string& data, int flush = Z_FINISH) {
    z_stream stream{};
    // Negative window bits give a bare deflate stream without zlib header or checksum, which is
    // the form a ZIP entry holds.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // One deflate call has to take all the output. The 64 bytes on top of the bound leave room for
    // the marker that a sync flush appends.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    // The buffer was sized for the worst case; without the cut its unused zero bytes would become
    // part of the payload.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// An entry with method 0, for which buildZip copies the data unchanged as payload, so compressed
// size and size are equal unless a test overrides the latter.
ZipItem stored(std::string name, std::string data) {
    ZipItem item = zipFile(std::move(name), std::move(data));
    item.method = 0;
    return item;
}

// Replaces the bytes written after the header. buildZip still takes size and CRC-32 from
// item.data, while the compressed size follows the new payload, so the headers go on describing
// the data the payload ought to give.
ZipItem withPayload(ZipItem item, std::string payload) {
    item.payload = std::move(payload);
    return item;
}

// Overrides what both headers say about the data, but not the data. Without a crc, buildZip uses
// that of the full data: 23 stored bytes declared as 5000 still carry the CRC-32 of the 23.
ZipItem declaring(ZipItem item, uint32_t size, std::optional<uint32_t> crc = std::nullopt) {
    item.uncompressedSize = size;
    item.crc = crc;
    return item;
}

// The local header of the first entry, which stands at offset 0.
constexpr size_t flagsAt = 6, methodAt = 8, timeAt = 10, dateAt = 12, crcAt = 14,
                 compressedAt = 18, sizeAt = 22, nameLengthAt = 26, extraLengthAt = 28,
                 nameAt = 30;

// Reads a little-endian number, from the highest byte down: 05 00 gives 5. The cast keeps a byte
// of 0x80 or more from being sign-extended into the upper bits. The result has 32 bits, so width
// may be 4 at most, and the bytes must exist.
uint32_t get(const std::string& bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Overwrites in place, low byte first, and drops the bits that do not fit in width. The length of
// the string stays the same, so later offsets hold.
void set(std::string& bytes, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The same encoding as a new string, for building extra fields: little(16, 2) gives the bytes 10
// 00.
std::string little(uint64_t value, int width) {
    std::string bytes(width, '\0');
    set(bytes, 0, value, width);
    return bytes;
}

// Puts a local extra field after the local name, in place of none.
void addLocalExtra(std::string& bytes, const std::string& extra) {
    // For the name "x.dll" the field goes in at 30 + 5 = 35 and pushes the data back. The offsets
    // in the central directory are not adjusted, which does no harm here: the entry was read
    // before the edit, and its local header stays at offset 0.
    bytes.insert(nameAt + get(bytes, nameLengthAt, 2), extra);
    set(bytes, extraLengthAt, extra.size(), 2);
}

// Sizes of 0xFFFFFFFF in the local header, with the extra field given.
std::function<void(std::string&)> localZip64(std::function<std::string(const std::string&)> extra) {
    // The callback is captured by value because the returned edit is kept in a case and runs long
    // after this call has ended.
    return [extra](std::string& bytes) {
        // The field must be built before the sizes are overwritten, since extra may read the real
        // ones from the header. Built afterwards, it would repeat 0xFFFFFFFF.
        const std::string field = extra(bytes);
        set(bytes, compressedAt, 0xFFFFFFFF, 4);
        set(bytes, sizeAt, 0xFFFFFFFF, 4);
        addLocalExtra(bytes, field);
    };
}

// A ZIP64 field with the local header's own size and compressed size, the
// size changed by sizeDelta.
std::function<std::string(const std::string&)> zip64Field(int sizeDelta = 0) {
    // Yields 20 bytes: the tag 1, the length 16, then size and compressed size with 8 bytes each,
    // size first. For 1000 bytes of data a sizeDelta of 1 states 1001, which contradicts the
    // central record.
    return [sizeDelta](const std::string& bytes) {
        return little(1, 2) + little(16, 2) + little(get(bytes, sizeAt, 4) + sizeDelta, 8) +
               little(get(bytes, compressedAt, 4), 8);
    };
}

// What a case must end in. The two refusals share codeIntegrity and differ in their text, and also
// in what they may leave behind: localDiffers an empty staged file, extractionFailed possibly the
// first part of the data.
enum class Verdict { unpacked, localDiffers, extractionFailed };

// One row of the table. The item shapes both headers alike when the package is built; edit changes
// the bytes afterwards, so it is the way to make the local header differ from the central record.
struct UnpackCase {
    const char* about;
    ZipItem item;  // the entry under test, first in the package, before the launcher
    // Changes the package's bytes after the validation pass has read its
    // central directory: what the unpacker then reads.
    std::function<void(std::string& bytes)> edit;
    Verdict verdict;
    // Bytes the package claims beyond what its file holds.
    uint64_t missing = 0;
};

// The edit of cases that need none. The test calls edit for every row, and an empty std::function
// would throw there.
void none(std::string&) {}

// Groups the rows by which rule decides. Truncating to nameAt + 5 + 2 = 37 bytes keeps the header,
// the name "x.dll" and two bytes of data. The last row does the same but claims 100000 bytes more,
// so the data lies within the claimed 100037 bytes and yet not in the file.
std::vector<UnpackCase> unpackCases() {
    const std::string text = "plain data of the entry";
    return {
        // The data as the central record declares it.
        {"a stored entry", stored("x.dll", text), none, Verdict::unpacked},
        {"a deflated entry", zipFile("x.dll", digits), none, Verdict::unpacked},
        {"an empty stored entry", stored("x.dll", ""), none, Verdict::unpacked},
        {"an empty deflated entry", zipFile("x.dll", ""), none, Verdict::unpacked},
        // What the unpacking does not use may differ.
        {"a local name of the same length that differs", zipFile("x.dll", text),
         [](std::string& b) { b[nameAt] = 'y'; }, Verdict::unpacked},
        {"a local name in other letter case", zipFile("bin/core.dll", text),
         [](std::string& b) { b.replace(nameAt, 12, "BIN/CORE.DLL"); }, Verdict::unpacked},
        {"the encryption flag in the local header only", zipFile("x.dll", text),
         [](std::string& b) { set(b, flagsAt, 1, 2); }, Verdict::unpacked},
        {"other local times", zipFile("x.dll", text),
         [](std::string& b) { set(b, timeAt, 0x7BBF, 2); set(b, dateAt, 0x5A21, 2); },
         Verdict::unpacked},
        {"a data-descriptor flag with zeros in the local header", zipFile("x.dll", digits),
         [](std::string& b) {
             set(b, flagsAt, 8, 2);
             set(b, crcAt, 0, 4);
             set(b, compressedAt, 0, 4);
             set(b, sizeAt, 0, 4);
         },
         Verdict::unpacked},
        {"a data-descriptor flag with the real values", zipFile("x.dll", digits),
         [](std::string& b) { set(b, flagsAt, 8, 2); }, Verdict::unpacked},
        {"saturated local sizes without a ZIP64 field", zipFile("x.dll", digits),
         [](std::string& b) {
             set(b, compressedAt, 0xFFFFFFFF, 4);
             set(b, sizeAt, 0xFFFFFFFF, 4);
         },
         Verdict::unpacked},
        {"saturated local sizes with the real ones in a local ZIP64 field",
         zipFile("x.dll", digits), localZip64(zip64Field()), Verdict::unpacked},
        {"bytes after the deflate stream's end within the compressed size",
         withPayload(zipFile("x.dll", digits), deflated(digits) + "not part of the stream"),
         none, Verdict::unpacked},
        // What the unpacking uses must agree.
        {"a damaged local signature", zipFile("x.dll", text),
         [](std::string& b) { b[3] = 0x05; }, Verdict::localDiffers},
        {"another local method", zipFile("x.dll", text),
         [](std::string& b) { set(b, methodAt, 0, 2); }, Verdict::localDiffers},
        {"another local name length", zipFile("x.dll", text),
         [](std::string& b) { set(b, nameLengthAt, 4, 2); }, Verdict::localDiffers},
        {"another local CRC-32", zipFile("x.dll", text),
         [](std::string& b) { set(b, crcAt, get(b, crcAt, 4) ^ 1, 4); }, Verdict::localDiffers},
        {"another local compressed size", zipFile("x.dll", digits),
         [](std::string& b) { set(b, compressedAt, get(b, compressedAt, 4) + 1, 4); },
         Verdict::localDiffers},
        {"another local size", zipFile("x.dll", digits),
         [](std::string& b) { set(b, sizeAt, 999, 4); }, Verdict::localDiffers},
        {"a data-descriptor header that states a smaller size with its CRC",
         stored("x.dll", digits),
         [](std::string& b) {
             set(b, flagsAt, 8, 2);
             set(b, sizeAt, 50, 4);
             set(b, crcAt, crc32Of(digits.substr(0, 50)), 4);
         },
         Verdict::localDiffers},
        {"a local ZIP64 field with another size", zipFile("x.dll", digits),
         localZip64(zip64Field(1)), Verdict::localDiffers},
        {"a local ZIP64 field without the compressed size it must give",
         zipFile("x.dll", digits),
         localZip64([](const std::string& b) {
             // A well-formed field with only 8 bytes of content. As both local sizes are
             // saturated, it would need 16; the compressed size is what it lacks.
             return little(1, 2) + little(8, 2) + little(get(b, sizeAt, 4), 8);
         }),
         Verdict::localDiffers},
        {"a local extra record that runs past the extra field", zipFile("x.dll", digits),
         localZip64([](const std::string&) { return little(0x5455, 2) + little(40, 2) +
                                                     std::string(8, '\0'); }),
         Verdict::localDiffers},
        {"a file that ends inside the local header", zipFile("x.dll", text),
         [](std::string& b) { b.resize(20); }, Verdict::localDiffers},
        // The data must give exactly what the central record declares.
        {"a stored entry whose compressed size is larger than its size, with the CRC of the "
         "declared bytes",
         declaring(stored("x.dll", digits), 50, crc32Of(digits.substr(0, 50))), none,
         Verdict::extractionFailed},
        {"a stored entry declaring more than it has", declaring(stored("x.dll", text), 5000),
         none, Verdict::extractionFailed},
        {"a stored entry with another CRC-32", declaring(stored("x.dll", text), text.size(), 7),
         none, Verdict::extractionFailed},
        {"a deflate stream that gives every byte with its CRC but does not end",
         withPayload(zipFile("x.dll", digits), deflated(digits, Z_SYNC_FLUSH)), none,
         Verdict::extractionFailed},
        {"a deflate stream past the declared size, with the CRC of the declared bytes",
         declaring(zipFile("x.dll", digits), 100, crc32Of(digits.substr(0, 100))), none,
         Verdict::extractionFailed},
        {"a deflate stream that ends before the declared size",
         declaring(zipFile("x.dll", digits), 5000), none, Verdict::extractionFailed},
        {"a deflate stream cut short",
         withPayload(zipFile("x.dll", digits), deflated(digits).substr(0, 20)), none,
         Verdict::extractionFailed},
        {"random bytes for a deflate stream",
         withPayload(zipFile("x.dll", digits), std::string(64, '\xFF')), none,
         Verdict::extractionFailed},
        {"a deflated empty file without any data", withPayload(zipFile("x.dll", ""), ""), none,
         Verdict::extractionFailed},
        {"data that runs past the end of the package", zipFile("x.dll", digits),
         [](std::string& b) { b.resize(nameAt + 5 + 2); }, Verdict::extractionFailed},
        {"a read beyond the file: the package claims bytes its file does not hold",
         zipFile("x.dll", digits), [](std::string& b) { b.resize(nameAt + 5 + 2); },
         Verdict::extractionFailed, 100000},
    };
}

class Unpack : public ::testing::Test {
protected:
    // Must be declared before staging, whose initializer uses it; members are initialized in order
    // of declaration.
    ScratchDir scratch;
    fs::path staging = scratch / L".setup-staging";

    // Some tests put a file in the staging folder before anything is unpacked, so the folder has
    // to exist from the start.
    void SetUp() override { fs::create_directories(staging); }

    // The entry under test as the validation pass over the package reads
    // it from the central directory.
    ZipEntry validated(const std::string& package) {
        // Kept apart from the package.zip that unpack writes, so the validated file is the
        // unedited package.
        const fs::path path = scratch / L"validated.zip";
        writeBytes(path, package);
        Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        // A fatal ASSERT_TRUE would not compile here, because it returns without a value and this
        // method returns an entry.
        EXPECT_TRUE(static_cast<bool>(file));
        ZipArchive archive(file.get());
        const std::vector<ZipEntry> entries = validateZip(archive);
        // The edits address the local header from the start of the package and unpack passes 0 as
        // its offset; both rest on this.
        EXPECT_EQ(localHeaderAt(archive, entries.at(0)), 0u);
        return entries.at(0);
    }

    // Unpacks the entry at offset 0 of bytes into its staged file.
    void unpack(const std::string& bytes, const ZipEntry& entry, const IndexFacts& index = {},
                uint64_t missing = 0) {
        const fs::path path = scratch / L"package.zip";
        writeBytes(path, bytes);
        Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        // Leaves only this method on failure, not the test that called it.
        ASSERT_TRUE(static_cast<bool>(file));
        // The claimed length can exceed the file's by missing, which lets a read pass the end of
        // the file while still inside the package's stated range.
        FileBytes package(file.get(), 0, bytes.size() + missing);
        const FolderFailures folders = makeStagedFolders(staging.wstring(), {entry});
        // A folder failure is handed back per entry instead of thrown. Throwing it here lets the
        // calling test see it like a failure of the unpacking itself.
        if (folders.at(0)) std::rethrow_exception(folders.at(0));
        Unpacker unpacker;
        unpackStaged(package, 0, entry, index, staging.wstring(), unpacker);
    }

    std::string staged(const ZipEntry& entry) {
        const std::vector<unsigned char> bytes = readBytes(staging / entry.path);
        return std::string(bytes.begin(), bytes.end());
    }
};

// Runs each row through the same steps: build, validate, edit a copy, unpack, then compare failure
// and staged bytes.
TEST_F(Unpack, EachRuleOfTheLocalHeaderAndTheDataGivesItsVerdict) {
    for (const UnpackCase& c : unpackCases()) {
        SCOPED_TRACE(c.about);
        // Rows reuse names such as "x.dll", and a staged file left by the row before would make
        // the next one fail on creation.
        fs::remove_all(staging);
        fs::create_directories(staging);
        const std::string package = buildZip({c.item, zipFile(launcher, "MZ launcher")});
        const ZipEntry entry = validated(package);
        std::string bytes = package;
        c.edit(bytes);
        if (c.verdict == Verdict::unpacked) {
            // The exception is caught so that a wrongly refused row is reported under its own
            // description and the remaining rows still run.
            try {
                unpack(bytes, entry, {}, c.missing);
                EXPECT_EQ(staged(entry), c.item.data);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "refused: " << error.what();
            }
            continue;
        }
        const char* message = c.verdict == Verdict::localDiffers ? localDiffers : extractionFailed;
        EXPECT_TRUE(failsWith([&] { unpack(bytes, entry, {}, c.missing); }, codeIntegrity,
                              message));
        // Nothing of an entry whose local header differs is written, and
        // nothing past its declared size of any entry.
        const std::string written = staged(entry);
        if (c.verdict == Verdict::localDiffers) {
            EXPECT_EQ(written, "");
        }
        // Data may be written before its fault is found, so a partial file is accepted. With 50 of
        // 1000 bytes declared, at most 50 may be there, and they must be the first bytes of the
        // real data.
        EXPECT_LE(written.size(), entry.size);
        EXPECT_EQ(written, c.item.data.substr(0, written.size()));
    }
}

// Takes the uncompressed content, since that is what the index digest is compared with.
Digest digestOf(const std::string& data) {
    Sha256 hash = newSha256();
    addToSha256(hash, data.data(), data.size());
    return finishSha256(hash);
}

TEST_F(Unpack, TheIndexIsHeldAgainstTheEntryItDescribes) {
    const std::string package = buildZip({zipFile("data/x.dll", digits),
                                          zipFile(launcher, "MZ launcher")});
    const ZipEntry entry = validated(package);
    // Header, name and data: 30 + 10 for "data/x.dll" + the compressed size. There is no term for
    // a local extra field because buildZip writes none.
    const uint64_t length = nameAt + 10 + entry.central.compressedSize;

    unpack(package, entry, IndexFacts{true, length, digestOf(digits)});
    EXPECT_EQ(staged(entry), digits);

    // Each row spoils one fact and leaves the other right, so the message shows which comparison
    // failed. The texts count from 1: the first entry is "entry 1".
    const struct {
        const char* about;
        IndexFacts index;
        const char* message;
    } wrong[] = {
        {"a wrong length", IndexFacts{true, length + 1, digestOf(digits)},
         "the package index gives entry 1 another length than its local header"},
        {"a wrong SHA-256", IndexFacts{true, length, digestOf(digits + "x")},
         "the content of entry 1 differs from the package index"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.about);
        // The unpacking before, successful or not, may have left this file, and creating it again
        // would fail for that reason instead of the index.
        fs::remove(staging / entry.path);
        // Caught by its own type, because a disagreement with the index must be distinguishable
        // from a plain integrity failure with the same code. Another exception type leaves the
        // test and fails it.
        try {
            unpack(package, entry, c.index);
            ADD_FAILURE() << "accepted";
        } catch (const IndexDisagrees& disagrees) {
            EXPECT_EQ(disagrees.code, codeIntegrity);
            EXPECT_STREQ(disagrees.what(), c.message);
        }
    }
}

TEST_F(Unpack, AnEntryTheIndexDescribesRightlyIsStillJudgedByItsOwnBytes) {
    // The package's refusal comes first: the index is not to blame for it.
    const std::string package = buildZip({zipFile("x.dll", digits),
                                          zipFile(launcher, "MZ launcher")});
    const ZipEntry entry = validated(package);
    std::string bytes = package;
    set(bytes, crcAt, get(bytes, crcAt, 4) ^ 1, 4);
    // Both facts fit the package: the length is 30 + 5 + the compressed size, and the edit flips
    // one CRC bit without moving anything. Only the local header can therefore be the cause of the
    // refusal.
    const IndexFacts index{true, nameAt + 5 + entry.central.compressedSize, digestOf(digits)};
    EXPECT_TRUE(failsWith([&] { unpack(bytes, entry, index); }, codeIntegrity, localDiffers));
}

// Calls unpackEntry directly, since it takes the output handle from the caller and so can be given
// one that refuses writes.
TEST_F(Unpack, AWriteThatFailsIsALocalFailureWithThePlatformsText) {
    const std::string package = buildZip({zipFile("x.dll", digits),
                                          zipFile(launcher, "MZ launcher")});
    const ZipEntry entry = validated(package);
    const fs::path path = scratch / L"package.zip";
    writeBytes(path, package);
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(static_cast<bool>(file));
    // A staged file that takes no writes: its handle is opened for reading.
    writeBytes(staging / L"x.dll", "");
    Handle out(CreateFileW((staging / L"x.dll").c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(static_cast<bool>(out));
    FileBytes bytes(file.get(), 0, package.size());
    Unpacker unpacker;
    const Failure failure =
        failureOf([&] { unpackEntry(bytes, 0, entry, {}, out.get(), scratch.path().wstring(),
                                    unpacker); });
    EXPECT_EQ(failure.code, codeLocal);
    // Windows denies a write through a handle that lacks write access; the code must survive until
    // the failure is built.
    EXPECT_EQ(failure.lastError, static_cast<unsigned long>(ERROR_ACCESS_DENIED));
    // The system's text depends on the language of the machine, so it is looked up and not spelled
    // out.
    EXPECT_EQ(std::string(failure.what()),
              "staged file write failed: " + systemMessage(ERROR_ACCESS_DENIED));
}

TEST_F(Unpack, AStagedFileIsCreatedNewAndNeverWrittenThroughWhatStandsThere) {
    const std::string package = buildZip({zipFile("x.dll", digits),
                                          zipFile(launcher, "MZ launcher")});
    const ZipEntry entry = validated(package);
    writeBytes(staging / L"x.dll", "already there");
    EXPECT_TRUE(failsWith([&] { unpack(package, entry); }, codeLocal,
                          "cannot create staged ZIP file"));
    // Checks that the refusal came before any truncation or write, not just that there was one.
    EXPECT_EQ(staged(entry), "already there");
}

// The code alone does not decide: of the three codeLocal failures here, the one about creating the
// staged file counts as a verdict on the entry, while those about writing and disk space do not.
TEST(UnpackVerdicts, TheVerdictsOnThePackageAreToldFromTheMachinesFailures) {
    EXPECT_TRUE(isEntryVerdict(Failure(codeIntegrity, extractionFailed)));
    EXPECT_TRUE(isEntryVerdict(IndexDisagrees("the content of entry 1 differs")));
    EXPECT_TRUE(isEntryVerdict(Failure(codeLocal, "cannot create staged ZIP file", 123)));
    EXPECT_TRUE(isEntryVerdict(std::runtime_error("cannot create folder C:\\x\\a: exists")));
    EXPECT_FALSE(isEntryVerdict(Failure(codeLocal, "staged file write failed: General failure.")));
    EXPECT_FALSE(isEntryVerdict(Failure(codeLocal, "not enough disk space in C:\\x")));
    EXPECT_FALSE(isEntryVerdict(Failure(codeNetwork, "package download truncated")));
    EXPECT_FALSE(isEntryVerdict(std::bad_alloc()));
}

}  // namespace
