/*
 * Pins down how a ZIP package is checked before it is installed, and with which message a bad one
 * is refused. Names go straight to safeRelPath and path lengths to checkPathLengths, with no
 * archive involved. The remaining tests describe a package as ZipItems, have buildZip turn them
 * into bytes, and run validateZip over a real file through the ZipValidation fixture. A refusal is
 * a Failure with code 4 whose text is compared whole, so rewording a message or swapping two
 * checks can break tests here.
 */
#include "workerZip.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "handles.h"
#include "testSupport.h"
#include "zipBuilder.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Must be at the root of an accepted package. Tests of other rules therefore add it, so that a
// refusal can't come from a missing launcher.
const char* const launcher = "Tarnwick Launcher.exe";

// ---- safeRelPath ------------------------------------------------------------------

TEST(ZipPaths, AcceptedNames) {
    // Input bytes on the left, the relative Windows path on the right. Both slashes separate;
    // empty and "." components drop out, so "a//b.txt" and "a/./b.txt" both give a\b.txt.
    const std::pair<std::string, std::wstring> cases[] = {
        {"Tarnwick Launcher.exe", L"Tarnwick Launcher.exe"},
        {"a/b.txt", L"a\\b.txt"},
        {"a\\b.txt", L"a\\b.txt"},
        {"./x.dll", L"x.dll"},
        {"a/./b.txt", L"a\\b.txt"},
        {"a//b.txt", L"a\\b.txt"},
        {"dir/", L"dir"},
        {".hidden", L".hidden"},
        {"a..b", L"a..b"},
        {"com0", L"com0"},
        {"conx", L"conx"},
        {"console.log", L"console.log"},
        {"lpt", L"lpt"},
        {"com\xC2\xB4", L"com\u00b4"},                 // an acute accent is no digit
        {"com\xE2\x81\xB4", L"com\u2074"},             // superscript four is no device
        {" con.txt", L" con.txt"},                     // a leading blank is part of the stem
        {"Data/Русский.txt", L"Data\\Русский.txt"},
        {"tab\tin name", L"tab\tin name"},   // control characters other than NUL pass
        {"\x01start", L"\x01start"},
        {" leading space", L" leading space"},
        {"Bin/Sub/Deep/File.DLL", L"Bin\\Sub\\Deep\\File.DLL"},
    };
    for (const auto& [name, expected] : cases) {
        // Catching inside the loop reports a wrongly refused name with its reason and goes on; an
        // escaping Failure would end the test at the first one.
        try {
            EXPECT_EQ(safeRelPath(name), expected) << name;
        } catch (const Failure& failure) {
            ADD_FAILURE() << "'" << name << "' refused: " << failure.what();
        }
    }
}

TEST(ZipPaths, RefusedNames) {
    // The key is a std::string because of the embedded NUL: its explicit length of 3 keeps "a\0b"
    // whole, where a plain C string would stop after "a". Several rows also fix the order of the
    // checks. An empty input is an "empty ZIP name", while "./" has text but no component left and
    // becomes an "empty ZIP path".
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty ZIP name"},
        {"/x.dll", "unsafe ZIP path"},
        {"\\x.dll", "unsafe ZIP path"},
        {"//server/share/x", "unsafe ZIP path"},
        {"C:/x", "unsafe ZIP path"},
        {"C:x", "unsafe ZIP path"},
        {"x:y", "unsafe ZIP path"},
        {"file.txt:stream", "unsafe ZIP path"},
        {"file.txt::$DATA", "unsafe ZIP path"},
        {std::string("a\0b", 3), "unsafe ZIP path"},
        {"..", "unsafe ZIP component"},
        {"../x", "unsafe ZIP component"},
        {"a/../b", "unsafe ZIP component"},
        {"a\\..\\b", "unsafe ZIP component"},
        {"a/..", "unsafe ZIP component"},
        {"...", "unsafe ZIP component"},
        {"dir./x", "unsafe ZIP component"},
        {"name.", "unsafe ZIP component"},
        {"name ", "unsafe ZIP component"},
        {"dir /x", "unsafe ZIP component"},
        {"bad\xFFname", "invalid UTF-8"},
        {"caf\xE9.txt", "invalid UTF-8"},        // Latin-1, as an old DOS tool may store it
        {"\x8F\xE0\xA8\xA2\xA5\xE2.txt", "invalid UTF-8"},  // code page 866
        {"what?.txt", "Windows special character in ZIP path"},
        {"a*b", "Windows special character in ZIP path"},
        {"pipe|x", "Windows special character in ZIP path"},
        {"a<b", "Windows special character in ZIP path"},
        {"a>b", "Windows special character in ZIP path"},
        {"say\"hi\"", "Windows special character in ZIP path"},
        {"con", "Windows reserved name in ZIP"},
        {"CON.txt", "Windows reserved name in ZIP"},
        {"Com1.tar.gz", "Windows reserved name in ZIP"},
        {"lpt9", "Windows reserved name in ZIP"},
        {"data/nul.json", "Windows reserved name in ZIP"},
        {"PRN/readme", "Windows reserved name in ZIP"},
        {"con .txt", "Windows reserved name in ZIP"},   // blanks before the dot do not hide it
        {"lpt1  .log", "Windows reserved name in ZIP"},
        {"COM\xC2\xB9", "Windows reserved name in ZIP"},       // COM and superscript one
        {"data/lpt\xC2\xB3.bin", "Windows reserved name in ZIP"},
        {"aux.", "unsafe ZIP component"},         // the dot rule comes first
        {"./", "empty ZIP path"},
        {".", "empty ZIP path"},
        {"./././", "empty ZIP path"},
        {"/", "unsafe ZIP path"},
    };
    for (const auto& [name, message] : cases) {
        const Failure failure = failureOf([&] { safeRelPath(name); });
        EXPECT_EQ(failure.code, 4) << name;
        EXPECT_STREQ(failure.what(), message) << "'" << name << "'";
    }
}

// ---- The validation pass ------------------------------------------------------------

class ZipValidation : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so tests don't share this folder.
    // Calls within one test reuse the same package.zip.
    ScratchDir dir;

    // Takes raw bytes, so that damaged archives can be tried as well as built ones. The archive
    // reads through the package handle and is declared after it, so it is destroyed first, on a
    // throw too.
    std::vector<ZipEntry> validate(const std::string& bytes) {
        const auto path = dir / L"package.zip";
        writeBytes(path, bytes);
        Handle package(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        // A runtime_error and not a Failure: trouble with the test's own file is no verdict on the
        // package.
        if (!package) throw std::runtime_error("cannot open the test package");
        ZipArchive archive(package.get());
        return validateZip(archive);
    }

    std::vector<ZipEntry> validate(const std::vector<ZipItem>& items) {
        return validate(buildZip(items));
    }

    // The last argument only labels the output, to tell which of several calls in a test went
    // wrong.
    void expectRefused(const std::vector<ZipItem>& items, const char* message,
                       const char* what) {
        const Failure failure = failureOf([&] { validate(items); });
        EXPECT_EQ(failure.code, 4) << what;
        EXPECT_STREQ(failure.what(), message) << what;
    }
};

TEST_F(ZipValidation, RecordsFileEntriesInArchiveOrder) {
    // The directory at position 0 yields no entry but still takes up an index. The first file
    // returned therefore has index 1, the position in the archive and not in the result.
    const auto entries = validate({zipDir("bin/"), zipFile("bin/core.dll", std::string(5000, 'x')),
                                   zipFile(launcher, "MZ"), zipFile("data\\cfg.json", "{}")});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].index, 1u);
    EXPECT_EQ(entries[0].path, L"bin\\core.dll");
    EXPECT_EQ(entries[0].size, 5000u);
    EXPECT_EQ(entries[1].index, 2u);
    EXPECT_EQ(entries[1].path, L"Tarnwick Launcher.exe");
    EXPECT_EQ(entries[2].index, 3u);
    EXPECT_EQ(entries[2].path, L"data\\cfg.json");
}

TEST_F(ZipValidation, LauncherAloneIsAPackage) {
    EXPECT_EQ(validate({zipFile(launcher)}).size(), 1u);
    // the launcher's name in any letter case counts
    const auto upper = validate({zipFile("TARNWICK LAUNCHER.EXE")});
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_EQ(upper[0].path, L"TARNWICK LAUNCHER.EXE");
}

// The method is set by hand to 0 for one item, while the launcher keeps the builder's default, so
// one package mixes both kinds.
TEST_F(ZipValidation, StoredAndDeflatedEntriesAreAccepted) {
    ZipItem stored = zipFile("stored.bin", "raw bytes");
    stored.method = 0;
    EXPECT_EQ(validate({stored, zipFile(launcher)}).size(), 2u);
}

TEST_F(ZipValidation, DirectoriesAreSkippedButTheirNamesAreChecked) {
    // a directory by trailing slash or by the DOS attribute alone
    ZipItem byAttribute = zipDir("folder");
    // Only the launcher is counted. The name "folder" has no trailing slash, so the attribute
    // alone must mark it as a directory; otherwise the result would be 2.
    EXPECT_EQ(validate({zipDir("empty/"), byAttribute, zipFile(launcher)}).size(), 1u);
    // directories do not count towards duplicates with a file of the same name
    EXPECT_EQ(validate({zipDir("x/"), zipFile("x/y"), zipFile(launcher)}).size(), 2u);
    // ... but a bad directory name fails the package
    expectRefused({zipDir("bad:dir/"), zipFile(launcher)}, "unsafe ZIP path", "bad:dir/");
    expectRefused({zipDir("../up/"), zipFile(launcher)}, "unsafe ZIP component", "../up/");
    // encryption and link bits on a directory do not matter
    ZipItem odd = zipDir("odd/");
    odd.flags = 1;
    // The low 0x10 is the DOS directory attribute and the top four bits, 0xA, are the Unix link
    // type. The directory test has to win over the link test for this item to pass.
    odd.externalAttributes = 0xA0000010u;
    EXPECT_EQ(validate({odd, zipFile(launcher)}).size(), 1u);
}

TEST_F(ZipValidation, RefusedHeaders) {
    struct Case {
        const char* what;
        ZipItem item;
        const char* message;
    };
    // Takes the item by value and returns the changed copy, so each row of the table can be
    // written as one expression that differs from a plain file in the fields it sets.
    auto with = [](ZipItem item, auto change) {
        change(item);
        return item;
    };
    const Case cases[] = {
        {"traditional encryption", with(zipFile("a"), [](ZipItem& i) { i.flags = 0x1; }),
         "unsupported ZIP encryption or method"},
        {"strong encryption", with(zipFile("a"), [](ZipItem& i) { i.flags = 0x40; }),
         "unsupported ZIP encryption or method"},
        {"bzip2", with(zipFile("a"), [](ZipItem& i) { i.method = 12; }),
         "unsupported ZIP encryption or method"},
        {"LZMA", with(zipFile("a"), [](ZipItem& i) { i.method = 14; }),
         "unsupported ZIP encryption or method"},
        {"deflate64", with(zipFile("a"), [](ZipItem& i) { i.method = 9; }),
         "unsupported ZIP encryption or method"},
        {"Windows reparse attribute",
         with(zipFile("a"), [](ZipItem& i) { i.externalAttributes = 0x400; }),
         "ZIP contains symlink/reparse point"},
        {"Unix symbolic link", with(zipFile("a", "target"), [](ZipItem& i) {
             // The high byte 3 names Unix as the maker, and the upper 16 bits of the attributes
             // then hold the file mode: 0xA1FF is octal 120777, a symbolic link. The accepted file
             // further down has 0x81A4, octal 100644, a regular file.
             i.madeBy = 0x031E;
             i.externalAttributes = 0xA1FF0000u;
         }),
         "ZIP contains symlink/reparse point"},
    };
    for (const Case& c : cases) expectRefused({zipFile(launcher), c.item}, c.message, c.what);

    // other flag bits, and Unix regular-file modes, are fine
    ZipItem utf8Flag = zipFile("a");
    utf8Flag.flags = 0x800;
    ZipItem unixFile = zipFile("b");
    unixFile.madeBy = 0x031E;
    unixFile.externalAttributes = 0x81A40000u;
    EXPECT_EQ(validate({zipFile(launcher), utf8Flag, unixFile}).size(), 3u);
}

TEST_F(ZipValidation, RefusedNamesFailThePackage) {
    expectRefused({zipFile(launcher), zipFile("../evil.dll")}, "unsafe ZIP component", "slip");
    expectRefused({zipFile(launcher), zipFile("caf\xE9")}, "invalid UTF-8", "DOS name");
    // The length check answers here and not safeRelPath, which calls an empty name "empty ZIP
    // name". Accepted lengths run from 1 to 32767 bytes.
    expectRefused({zipFile(launcher), zipFile("")}, "invalid ZIP name length", "zero-length name");
    expectRefused({zipFile(launcher), zipFile(std::string(32768, 'n'))}, "invalid ZIP name length",
                  "32768-byte name");
    // the longest name allowed is read whole, to its last byte
    const std::string longest = std::string(32766, 'n') + "Z";
    // The closing "Z" differs from the filler, so a name cut one byte short would show both in the
    // length and in the last character.
    const auto entries = validate({zipFile(launcher), zipFile(longest)});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].path.size(), 32767u);
    EXPECT_EQ(entries[1].path.back(), L'Z');
}

TEST_F(ZipValidation, CaseFoldingIsTheRuntimesOwn) {
    // towlower of the default C locale folds ASCII only, so these names are
    // distinct targets here; the file system refuses the second one when it
    // is staged (see the staging tests).
    EXPECT_EQ(validate({zipFile(launcher), zipFile("Данные.txt"), zipFile("ДАННЫЕ.txt")}).size(), 3u);
}

TEST_F(ZipValidation, DuplicateTargets) {
    // Targets are compared after conversion and without regard to ASCII case: "a/./b.txt" becomes
    // a\b.txt and so meets "a/b.txt", although the stored names differ.
    const std::pair<const char*, const char*> pairs[] = {
        {"a/b.txt", "a\\b.txt"}, {"a/b.txt", "A/B.TXT"}, {"a/b.txt", "a/./b.txt"},
        {"a/b.txt", "a//b.txt"}, {"x.dll", "./x.dll"},
    };
    for (const auto& [first, second] : pairs)
        expectRefused({zipFile(launcher), zipFile(first), zipFile(second)}, "duplicate ZIP target",
                      second);
    expectRefused({zipFile(launcher), zipFile("TARNWICK LAUNCHER.exe")}, "duplicate ZIP target",
                  "two launchers");
}

// Names that the setup itself uses in the install directory: the staging
// folder goes after the swap, the backups of replaced files go at the end,
// and the lock and result files belong to the run.
TEST_F(ZipValidation, TheSetupsOwnNamesAreRefused) {
    // The staging name is refused alone or followed by a hyphen and anything, even nothing, but
    // only as the first component. The ".old" rows come in both orders, the backup name before or
    // after its file, so the check can't rely on the file having been seen first.
    const std::pair<std::vector<ZipItem>, const char*> cases[] = {
        {{zipFile(launcher), zipFile(".setup-staging/x.dll")}, "unsafe ZIP path"},
        {{zipFile(launcher), zipFile(".SETUP-STAGING/a/b")}, "unsafe ZIP path"},
        {{zipFile(launcher), zipFile(".setup-staging-1/x.dll")}, "unsafe ZIP path"},
        {{zipFile(launcher), zipFile(".setup-staging-/x.dll")}, "unsafe ZIP path"},
        {{zipFile(launcher), zipFile(".setup.lock")}, "unsafe ZIP path"},
        {{zipFile(launcher), zipFile(".Setup-Result.ini")}, "unsafe ZIP path"},
        {{zipFile(launcher), zipFile("x.dll"), zipFile("X.DLL.old")}, "duplicate ZIP target"},
        {{zipFile(launcher), zipFile("bin/x.dll.old"), zipFile("bin/x.dll")},
         "duplicate ZIP target"},
        {{zipFile(launcher), zipFile("Tarnwick Launcher.exe.old")}, "duplicate ZIP target"},
    };
    // The label is the last item's name; in the row with bin/x.dll that is the plain file, not its
    // backup name.
    for (const auto& [items, message] : cases)
        expectRefused(items, message, items.back().name.c_str());
    // Only those very names: neighbours install.
    EXPECT_EQ(validate({zipFile(launcher), zipFile("data/.setup-staging/x"), zipFile("a.old"),
                        zipFile("x.old.dll"), zipFile("sub/.setup.lock"),
                        zipFile(".setup-staging2")})
                  .size(),
              6u);
}

// What the validation keeps grows with the names: their total is bounded,
// so that no central directory can take the 32-bit setup's memory.
TEST_F(ZipValidation, NamesBeyondEightMiBInAllAreRefused) {
    std::vector<ZipItem> items{zipFile(launcher)};
    // Each name has 6 digits, 29990 letters and a slash, 29997 bytes in all, and the number keeps
    // them distinct. 300 of them make 8999100 bytes, above the 8388608 allowed.
    for (int i = 0; i < 300; ++i)
        items.push_back(zipDir(std::to_string(100000 + i) + std::string(29990, 'n') + "/"));
    expectRefused(items, "ZIP names exceed 8 MiB in all", "300 names of 30000 bytes");
    // Just below the bound, the same names pass.
    items.resize(260);
    // The launcher and 259 directories remain, 7769244 bytes of names. Directories count towards
    // the bound although they yield no entry, hence the result of 1.
    EXPECT_EQ(validate(items).size(), 1u);
}

// The staged file is the longest path an entry gets, its folder the longest
// folder: at most 259 and 247 characters without long-path support.
TEST(ZipPathLengths, ArePlacedUnderTheInstallDirectory) {
    // "C:\\Games\\Tarnwick\\.setup-staging\\" takes 33 characters.
    const fs::path dir = L"C:\\Games\\Tarnwick";
    auto entry = [](const std::wstring& path) { return ZipEntry{0, path, 0}; };
    // With the 33 characters in front, this folder reaches 243, which leaves four more before the
    // folder limit of 247.
    const std::wstring folder(210, L'f');
    struct Case {
        std::wstring path;
        bool fits;
    };
    // The two limits are tested apart. In the 248 row the file path has only 250 characters, well
    // within 259, so the folder alone causes the refusal.
    const Case cases[] = {
        {std::wstring(226, L'x'), true},                       // 33 + 226 = 259
        {std::wstring(227, L'x'), false},                      // 260
        {folder + L"\\" + std::wstring(15, L'x'), true},      // folder 243, file 259
        {folder + L"abcd\\" + L"x", true},                    // folder 247
        {folder + L"abcde\\" + L"x", false},                  // folder 248
        {L"a\\b\\" + std::wstring(222, L'x'), true},         // folder 36, file 259
    };
    for (const Case& c : cases) {
        if (c.fits) {
            // The short entry comes first so that a check of the first path alone would not be
            // enough.
            EXPECT_NO_THROW(checkPathLengths({entry(L"short"), entry(c.path)}, dir)) << c.path.size();
        } else {
            const Failure failure =
                failureOf([&] { checkPathLengths({entry(L"short"), entry(c.path)}, dir); });
            EXPECT_EQ(failure.code, 4) << c.path.size();
            EXPECT_STREQ(failure.what(), "ZIP path exceeds the 260-character Windows path limit");
        }
    }
}

TEST_F(ZipValidation, LauncherMustBeAtTheRoot) {
    expectRefused({zipFile("bin/Tarnwick Launcher.exe")}, "launcher executable missing from ZIP",
                  "nested launcher");
    expectRefused({zipDir("a/"), zipDir("b/")}, "launcher executable missing from ZIP",
                  "directories only");
    expectRefused({zipFile("TarnwickLauncher.exe")}, "launcher executable missing from ZIP",
                  "old name");
    // A directory of the right name is skipped like other directories and doesn't stand in for the
    // file.
    expectRefused({zipDir("Tarnwick Launcher.exe/")}, "launcher executable missing from ZIP",
                  "launcher as a directory");
}

TEST_F(ZipValidation, TotalSizeLimitIsTwoGiBInclusive) {
    // Only the central directory is read: the headers claim the sizes.
    auto claiming = [](std::string name, uint32_t size) {
        ZipItem item = zipFile(std::move(name), "x");
        item.method = 0;
        // Overrides the size in the header while the content stays one byte, so gigabytes can be
        // claimed without writing them.
        item.uncompressedSize = size;
        return item;
    };
    const uint32_t gib = 1u << 30;
    // 2^30 + (2^30 - 1) + 1 is exactly 2^31, which still passes; the refused set below adds up to
    // 2^31 + 1.
    const auto exact = validate({claiming(launcher, gib), claiming("b", gib - 1), claiming("c", 1),
                                 zipDir("d/")});
    ASSERT_EQ(exact.size(), 3u);
    EXPECT_EQ(exact[0].size + exact[1].size + exact[2].size, 2147483648ull);

    expectRefused({claiming(launcher, gib), claiming("b", gib), claiming("c", 1)},
                  "ZIP expands beyond 2 GiB", "one byte over");
    expectRefused({claiming(launcher, 0xFFFFFFFFu)}, "ZIP expands beyond 2 GiB", "one huge entry");
}

TEST_F(ZipValidation, EntryCountLimits) {
    // The vector type is spelled out because a bare {} would fit both overloads of validate and
    // not compile.
    const Failure empty = failureOf([&] { validate(std::vector<ZipItem>{}); });
    EXPECT_EQ(empty.code, 4);
    EXPECT_STREQ(empty.what(), "invalid ZIP entry count");
    // the same with a stub in front, as self-extracting archives have
    const Failure stub = failureOf([&] { validate("stub" + buildZip({})); });
    EXPECT_EQ(stub.code, 4);
    EXPECT_STREQ(stub.what(), "invalid ZIP entry count");

    std::vector<ZipItem> many;
    many.reserve(100001);
    // The names are short, under 500000 bytes together, so the bound on names stays out of play.
    // No launcher is among them either: the count must be checked before its absence is reported.
    for (int i = 0; i < 100001; ++i) {
        ZipItem item = zipFile(std::to_string(i), "");
        item.method = 0;
        many.push_back(std::move(item));
    }
    const Failure tooMany = failureOf([&] { validate(many); });
    EXPECT_EQ(tooMany.code, 4);
    EXPECT_STREQ(tooMany.what(), "invalid ZIP entry count");
}

TEST_F(ZipValidation, BrokenArchives) {
    const std::string good = buildZip({zipFile(launcher), zipFile("b.dll", "bbbb")});
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    std::string badDirectory = good;
    // The second central-directory record loses its signature.
    const size_t second = badDirectory.rfind("PK\x01\x02");
    badDirectory[second + 2] = 'X';
    // Cutting 10 bytes leaves the 22-byte end record incomplete, so the archive can't be opened at
    // all. The damaged directory keeps its end record, and the fault shows only when the second
    // entry is read, hence the different message.
    const Case cases[] = {
        {"not a ZIP", "hello, this is not an archive", "invalid ZIP archive"},
        {"empty file", "", "invalid ZIP archive"},
        {"truncated before the end record", good.substr(0, good.size() - 10), "invalid ZIP archive"},
        {"cut in the middle", good.substr(0, good.size() / 2), "invalid ZIP archive"},
        {"broken central directory", badDirectory, "invalid ZIP entry"},
    };
    for (const Case& c : cases) {
        const Failure failure = failureOf([&] { validate(c.bytes); });
        EXPECT_EQ(failure.code, 4) << c.what;
        EXPECT_STREQ(failure.what(), c.message) << c.what;
    }
}

}  // namespace
