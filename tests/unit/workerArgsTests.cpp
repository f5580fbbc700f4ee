/*
 * Pins down the text forms that the worker's arguments and its result file take. The first group
 * covers key lookup and window handles turned into decimal text and back. The second calls
 * writeResult, mostly on paths in a fresh ScratchDir, and compares the whole file byte for byte
 * with text encoded by utf16FileBytes. It also covers paths that cannot be opened, text that is
 * not UTF-8 and a result file that has a second name.
 */
#include "workerArgs.h"

#include "buildConfig.h"
#include "entryFailure.h"
#include "entryText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

// The web-site host is a build setting of plain ASCII.
std::u16string websiteHost() {
    // Each char widens to one UTF-16 unit, which is right for ASCII alone.
    const std::string host = TARNWICK_WEBSITE_HOST;
    return std::u16string(host.begin(), host.end());
}

// ---- Argument list ----------------------------------------------------------------

TEST(WorkerArgs, GetReturnsExactKeysOnly) {
    Args args;
    args.values[L"-dir"] = L"C:\\Games\\Tarnwick";
    args.values[L"-progress"] = L"0";
    EXPECT_EQ(args.get(L"-dir"), L"C:\\Games\\Tarnwick");
    EXPECT_EQ(args.get(L"-progress"), L"0");
    EXPECT_EQ(args.get(L"-DIR"), L"");      // keys are case-sensitive
    EXPECT_EQ(args.get(L"-dir "), L"");
    EXPECT_EQ(args.get(L"-status"), L"");   // absent reads as empty
    EXPECT_EQ(args.values.size(), 2u);      // a lookup adds nothing
}

TEST(WorkerArgs, WindowHandlesAsDecimalText) {
    EXPECT_EQ(windowArg(nullptr), L"0");
    EXPECT_EQ(windowArg(reinterpret_cast<HWND>(0x1234)), L"4660");
    // The value is written unsigned: a signed 32-bit conversion would give -1 here.
    EXPECT_EQ(windowArg(reinterpret_cast<HWND>(0xFFFFFFFFu)), L"4294967295");
}

TEST(WorkerArgs, DecodeWindowKeepsTheLow32Bits) {
    // The number is read as 64 bits and its upper half dropped: 4294971956 - 4294967296 = 4660,
    // which is 0x1234. An oversized number saturates to all ones, so its low half is 0xFFFFFFFF.
    // Parsing stops at the first character after the digits, so 0x10 reads as 0, and text without
    // a number gives a null handle.
    const std::pair<std::wstring, uintptr_t> cases[] = {
        {L"0", 0},
        {L"", 0},
        {L"not a number", 0},
        {L"4660", 0x1234},
        {L"4294967295", 0xFFFFFFFFu},
        {L"4294967296", 0},                    // 2^32: low bits are zero
        {L"4294971956", 0x1234},               // 2^32 + 0x1234
        {L"99999999999999999999999", 0xFFFFFFFFu},  // wcstoull saturates
        {L"  42", 42},                         // wcstoull skips leading blanks
        {L"42abc", 42},
        {L"0x10", 0},                          // base 10 only
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(decodeWindow(text)), expected) << "'" << text.c_str() << "'";
}

TEST(WorkerArgs, HandlesSurviveTheRoundTrip) {
    // 0x80000000 has the top bit of 32 set, so a sign extension on the way would show here in a
    // 64-bit build.
    for (uintptr_t value : {uintptr_t(0), uintptr_t(1), uintptr_t(0x10012), uintptr_t(0x7FFFFFFF),
                            uintptr_t(0x80000000u)}) {
        const HWND window = reinterpret_cast<HWND>(value);
        EXPECT_EQ(decodeWindow(windowArg(window)), window);
    }
}

// ---- Result file --------------------------------------------------------------------

TEST(ResultFile, SuccessIsSixLinesOfUtf16WithBom) {
    ScratchDir dir;
    const auto path = dir / L".setup-result.ini";
    writeResult(path, "1.4.0", "amd64", 0, "", "");
    // The opening bytes are spelled out by hand, so the BOM and the byte order are checked without
    // relying on utf16FileBytes.
    const std::vector<unsigned char> expectedStart = {0xFF, 0xFE, '[', 0, 'r', 0, 'e', 0, 's', 0,
                                                      'u',  0,    'l', 0, 't', 0, ']', 0, '\r', 0,
                                                      '\n', 0};
    const auto bytes = readBytes(path);
    ASSERT_GE(bytes.size(), expectedStart.size());
    EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end(), bytes.begin()));
    EXPECT_EQ(bytes, utf16FileBytes(u"[result]\r\nversion=1.4.0\r\narch=amd64\r\ncode=0\r\n"
                                    u"error=\r\ndetail=\r\n"));
}

TEST(ResultFile, FailureCarriesRussianAndEnglishText) {
    ScratchDir dir;
    const auto path = dir / L".setup-result.ini";
    // The error text comes from workerError while the expected text is a literal, so a change of
    // wording there has to be repeated here.
    writeResult(path, "", "", 4, workerError(4), "Ed25519 package signature mismatch");
    const std::u16string expected =
        u"[result]\r\nversion=\r\narch=\r\ncode=4\r\nerror="
        u"Загруженный пакет Tarnwick Launcher не прошёл проверку подписи. Попробуйте позже или "
        u"скачайте установщик заново с " +
        websiteHost() +
        u".\r\ndetail=Ed25519 package signature mismatch\r\n";
    EXPECT_EQ(readBytes(path), utf16FileBytes(expected));
}

TEST(ResultFile, LineBreaksInsideValuesBecomeSpaces) {
    ScratchDir dir;
    const auto path = dir / L"r.ini";
    // Each CR and each LF turns into one space, so a CRLF leaves two and a break at the end leaves
    // a trailing space. A break kept as it is would start a new line in the file and could pass
    // for another key.
    writeResult(path, "1.2.3\n", "am\rd64", -7, "line\r\nbreak", "first\r\nsecond\nthird\r");
    EXPECT_EQ(readBytes(path),
              utf16FileBytes(u"[result]\r\nversion=1.2.3 \r\narch=am d64\r\ncode=-7\r\n"
                             u"error=line  break\r\ndetail=first  second third \r\n"));
}

TEST(ResultFile, NothingElseIsEscaped) {
    ScratchDir dir;
    const auto path = dir / L"r.ini";
    // A value takes the rest of its line, so an equals sign, bracket, semicolon or quote inside it
    // is written unchanged.
    writeResult(path, "[x]", "a=b", 64, "", "key=value [section] ;comment \"q\"");
    EXPECT_EQ(readBytes(path),
              utf16FileBytes(u"[result]\r\nversion=[x]\r\narch=a=b\r\ncode=64\r\nerror=\r\n"
                             u"detail=key=value [section] ;comment \"q\"\r\n"));
}

TEST(ResultFile, OverwritesALongerOlderFile) {
    ScratchDir dir;
    const auto path = dir / L"r.ini";
    // The old 4096 bytes are far more than the new text, so a write that did not drop them would
    // leave a tail of x.
    writeBytes(path, std::string(4096, 'x'));
    writeResult(path, "1.0.0", "arm64", 0, "", "");
    EXPECT_EQ(readBytes(path), utf16FileBytes(u"[result]\r\nversion=1.0.0\r\narch=arm64\r\n"
                                              u"code=0\r\nerror=\r\ndetail=\r\n"));
}

TEST(ResultFile, EmptyPathWritesNothing) {
    EXPECT_NO_THROW(writeResult(std::filesystem::path(), "1.0.0", "amd64", 0, "", ""));
}

TEST(ResultFile, UnopenablePathIsIgnored) {
    ScratchDir dir;
    // A missing parent directory, and a path that is a directory.
    EXPECT_NO_THROW(writeResult(dir / L"missing\\r.ini", "1.0.0", "amd64", 0, "", ""));
    // The missing parent is not created for the sake of the result.
    EXPECT_FALSE(std::filesystem::exists(dir / L"missing"));
    std::filesystem::create_directory(dir / L"folder");
    EXPECT_NO_THROW(writeResult(dir / L"folder", "1.0.0", "amd64", 3, "e", "d"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / L"folder"));
}

// A file-system error's text may be in the system code page: the outcome is
// still written, with U+FFFD where the text is not UTF-8.
TEST(ResultFile, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    ScratchDir dir;
    const auto path = dir / L"r.ini";
    writeBytes(path, "old");
    // C3 opens a two-byte sequence but the parenthesis cannot continue it, so C3 alone is replaced
    // and the parenthesis stays. E9 opens a three-byte sequence that the text ends before, giving
    // one more U+FFFD.
    EXPECT_NO_THROW(writeResult(path, "", "", 5, "", "bad \xC3( name \xE9"));
    EXPECT_EQ(readBytes(path), utf16FileBytes(u"[result]\r\nversion=\r\narch=\r\ncode=5\r\n"
                                              u"error=\r\ndetail=bad \uFFFD( name \uFFFD\r\n"));
}

// The new text goes into a file of its own that then takes the name: a
// result file that is a hard link to a file elsewhere is replaced, and the
// file elsewhere keeps its bytes; no temporary file stays behind.
TEST(ResultFile, ReplacesTheFileInsteadOfWritingThroughIt) {
    ScratchDir dir;
    const auto outside = dir / L"outside.txt";
    writeBytes(outside, "not the setup's");
    std::filesystem::create_directory(dir / L"install");
    const auto path = dir / L"install\\.setup-result.ini";
    // Both names now lead to the same file, so writing into it through the result path would
    // change outside.txt as well.
    ASSERT_TRUE(CreateHardLinkW(path.c_str(), outside.c_str(), nullptr)) << GetLastError();
    writeResult(path, "1.4.0", "amd64", 0, "", "");
    const std::string kept = "not the setup's";
    EXPECT_EQ(readBytes(outside), std::vector<unsigned char>(kept.begin(), kept.end()));
    EXPECT_EQ(readBytes(path), utf16FileBytes(u"[result]\r\nversion=1.4.0\r\narch=amd64\r\n"
                                              u"code=0\r\nerror=\r\ndetail=\r\n"));
    std::vector<std::wstring> names;
    for (const auto& item : std::filesystem::directory_iterator(dir / L"install"))
        names.push_back(item.path().filename().wstring());
    EXPECT_EQ(names, std::vector<std::wstring>{L".setup-result.ini"});
}

}  // namespace
