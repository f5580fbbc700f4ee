/*
 * Exercises the command line rules of the setup from the raw line down to the install directory
 * that results. The raw scan comes first because parseSwitches takes its directory from the
 * unsplit line where it can and falls back on the split arguments for quoted values. The directory
 * check and the default directory follow, since a registered folder has to meet the same rules as
 * a typed one. The later tests share real state, namely the uninstall key under HKEY_CURRENT_USER
 * and the environment of the process, so each sets up that state through a scoped object before it
 * calls the code.
 */
#include "entryCommandLine.h"

#include "entryFailure.h"
#include "entryText.h"
#include "installation.h"
#include "integrationRegister.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <optional>

namespace fs = std::filesystem;

namespace {

// ---- The raw "/D=" scan --------------------------------------------------------

TEST(DirectorySwitch, RawScanTakesTheRestOfTheLineVerbatim) {
    // Rows that expect no match also expect an empty text, so a scan that gives up late, for
    // instance at a quote inside the value, must not leave a partial value behind.
    struct Case {
        const wchar_t* line;
        bool found;
        const wchar_t* text;
    };
    // "/D=" and "/D" differ only in found: the first is the switch with an empty value, the second
    // is not the switch at all. Callers therefore cannot tell the two apart by looking at the text
    // alone.
    const Case cases[] = {
        {L"setup.exe /S /D=C:\\Games\\Tarnwick Launcher", true, L"C:\\Games\\Tarnwick Launcher"},
        {L"\"C:\\dl\\setup.exe\" /S /D=C:\\Games\\Tarnwick Launcher", true,
         L"C:\\Games\\Tarnwick Launcher"},
        {L"setup.exe /D=C:\\X /S", true, L"C:\\X /S"},
        {L"setup.exe /d=C:\\x  ", true, L"C:\\x  "},
        {L"setup.exe\t/D=C:\\tab", true, L"C:\\tab"},
        {L"/D=C:\\first", true, L"C:\\first"},
        // inside quotes, or glued to a word, it is not the switch
        {L"setup.exe /S \"/D=C:\\My Games\"", false, L""},
        {L"setup.exe x/D=C:\\no", false, L""},
        {L"\"C:\\a /D=b\\setup.exe\" /S", false, L""},
        // a quote after the switch leaves the value to the argument splitting
        {L"setup.exe /D=\"C:\\My Games\"", false, L""},
        {L"setup.exe /D=C:\\a\"b", false, L""},
        // an escaped quote does not open a quoted part
        {L"setup.exe \\\" /D=C:\\esc", true, L"C:\\esc"},
        {L"setup.exe /D", false, L""},
        {L"setup.exe /D=", true, L""},
    };
    for (const Case& c : cases) {
        const RawDirectory raw = scanDirectorySwitch(c.line);
        EXPECT_EQ(raw.found, c.found) << utf8(c.line);
        EXPECT_EQ(raw.text, c.text) << utf8(c.line);
    }
}

// ---- Switches -----------------------------------------------------------------------

struct Parsed {
    // Holds whatever was parsed up to the point of failure, so the options are a full result only
    // when failure is empty.
    Options options;
    std::optional<Failure> failure;
};

// Presets a directory that no test passes as an argument, which lets a test see whether parsing
// touched it. Only a Failure is captured; another exception type leaves the helper and fails the
// test.
Parsed parse(std::vector<std::wstring> args, const std::wstring& raw) {
    Parsed parsed;
    parsed.options.dir = L"C:\\Default\\Tarnwick";
    try {
        parseSwitches(args, raw, parsed.options);
    } catch (const Failure& failure) {
        parsed.failure = failure;
    }
    return parsed;
}

TEST(Switches, AreCaseInsensitiveAndMayRepeat) {
    // The raw line is empty, so no directory can come from it and the preset one has to survive.
    const Parsed parsed = parse({L"/s", L"/UPDATE", L"/Qa", L"/S", L"/uNiNsTaLl"}, L"");
    ASSERT_FALSE(parsed.failure);
    EXPECT_TRUE(parsed.options.silent);
    EXPECT_TRUE(parsed.options.update);
    EXPECT_TRUE(parsed.options.qa);
    EXPECT_TRUE(parsed.options.uninstallMode);
    EXPECT_EQ(parsed.options.dir, L"C:\\Default\\Tarnwick");
}

TEST(Switches, AnythingElseIsAnUnknownOption) {
    // Matching is on the whole word: a trailing blank, a missing slash, a bare "/D" and an empty
    // argument are all refused. The valid "/update" in front shows that an accepted switch does
    // not excuse the next word.
    for (const wchar_t* word : {L"/silent", L"/S ", L"S", L"-S", L"version", L"/", L"/D", L""}) {
        const Parsed parsed = parse({L"/update", word}, L"");
        ASSERT_TRUE(parsed.failure) << utf8(word);
        EXPECT_EQ(parsed.failure->code, 64);
        EXPECT_STREQ(parsed.failure->what(), "unknown setup option");
    }
}

TEST(Switches, DirectoryCasesOfTheCommandLine) {
    // A null dir marks a row that must fail, and only then is the failure text read. The silent
    // column is compared only in rows that succeed.
    struct Case {
        std::vector<std::wstring> args;
        std::wstring raw;
        bool silent;
        const wchar_t* dir;      // nullptr: fails
        const char* failure;
    };
    const Case cases[] = {
        // unquoted with a blank: the split arguments would cut it
        {{L"/S", L"/D=C:\\Games\\Tarnwick", L"Launcher"},
         L"setup.exe /S /D=C:\\Games\\Tarnwick Launcher", true, L"C:\\Games\\Tarnwick Launcher",
         nullptr},
        // everything after the switch belongs to it, and parsing ends there
        {{L"/D=C:\\X", L"/S"}, L"setup.exe /D=C:\\X /S", false, L"C:\\X /S", nullptr},
        // quoted: the raw scan skips it, the last argument gives it
        {{L"/S", L"/D=C:\\My Games"}, L"setup.exe /S \"/D=C:\\My Games\"", true, L"C:\\My Games",
         nullptr},
        {{L"/S", L"/d=C:\\Keep Case"}, L"setup.exe /S \"/d=C:\\Keep Case\"", true,
         L"C:\\Keep Case", nullptr},
        // quoted and not last
        {{L"/D=C:\\My Games", L"/S"}, L"setup.exe \"/D=C:\\My Games\" /S", false, nullptr,
         "directory argument must be last"},
        // an unknown word before the switch fails first
        {{L"/x", L"/D=C:\\a"}, L"setup.exe /x /D=C:\\a", false, nullptr, "unknown setup option"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.args, c.raw);
        if (c.dir == nullptr) {
            // ASSERT rather than EXPECT, because the next lines dereference the optional. It
            // leaves the whole test, so later rows are not tried after such a failure.
            ASSERT_TRUE(parsed.failure) << utf8(c.raw);
            EXPECT_EQ(parsed.failure->code, 64);
            EXPECT_STREQ(parsed.failure->what(), c.failure);
            continue;
        }
        // The message is streamed only when the assertion fails, which is exactly when there is a
        // failure to dereference.
        ASSERT_FALSE(parsed.failure) << utf8(c.raw) << ": " << parsed.failure->what();
        EXPECT_EQ(parsed.options.dir.wstring(), c.dir) << utf8(c.raw);
        EXPECT_EQ(parsed.options.silent, c.silent) << utf8(c.raw);
    }
}

// ---- The directory check -------------------------------------------------------------

TEST(InstallDirectory, MustBeAbsoluteAndNotARoot) {
    // Dot segments are resolved before the rules are checked: none of them
    // may lead to a root.
    for (const wchar_t* bad : {L"C:\\", L"C:", L"Games", L"Games\\Tarnwick", L"\\Games",
                               L"C:Games", L"C:\\Games\\", L"C:\\Games/", L"", L"C:\\Games\\..",
                               L"C:\\Games\\Tarnwick\\..\\..", L"C:\\..", L"C:\\.", L"C:\\Games\\..\\..\\x\\..",
                               L"..\\Games", L".\\Games",
                               // Windows drops blanks and dots at the end of a name.
                               L"C:\\Games \\Tarnwick", L"C:\\Games\\Tarnwick.", L"C:\\Games.\\x",
                               L"C:\\Games\\Tarnwick  ", L"C:\\Games\\...", L"C:\\Games\\x. \\y"}) {
        const Failure failure = failureOf([&] { checkedInstallDirectory(bad); });
        EXPECT_EQ(failure.code, 64) << utf8(bad);
        EXPECT_STREQ(failure.what(), "installation directory must be absolute and non-root")
            << utf8(bad);
    }
}

TEST(InstallDirectory, BecomesLexicallyNormal) {
    // Standard lexical normalisation turns "C:\Games\x\.." into "C:\Games\" with a separator at
    // the end, so the expected "C:\Games" needs that separator removed as well. A separator typed
    // at the end is refused instead, as the test above shows.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\Games\\.\\x\\..\\Tarnwick", L"C:\\Games\\Tarnwick"},
        {L"C:/Games/Tarnwick", L"C:\\Games\\Tarnwick"},
        {L"C:\\Games\\x\\..", L"C:\\Games"},  // no separator left at the end
        {L"C:\\Games\\.", L"C:\\Games"},
        {L"C:\\Games\\..\\Tarnwick", L"C:\\Tarnwick"},
    };
    for (const auto& [text, normal] : cases) {
        std::wstring got;
        // A row that throws leaves got empty, so it is reported and the loop still goes on to the
        // remaining rows.
        EXPECT_NO_THROW(got = checkedInstallDirectory(text).wstring()) << utf8(text);
        EXPECT_EQ(got, normal) << utf8(text);
    }
}

// ---- The default directory -------------------------------------------------------------

// Puts the uninstall key's "InstallLocation" in a known state for one test
// and removes it afterwards.
class InstallLocation {
public:
    // Without a value the registry entry is absent; with an empty string it exists but is empty.
    // Deleting first also clears a value of another type or one left by an interrupted run.
    explicit InstallLocation(std::optional<std::wstring> value) {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, uninstallKey, L"InstallLocation");
        if (value) regSet(uninstallKey, L"InstallLocation", *value);
    }
    ~InstallLocation() { RegDeleteKeyValueW(HKEY_CURRENT_USER, uninstallKey, L"InstallLocation"); }
};

TEST(DefaultDirectory, IsTheRegisteredInstallLocation) {
    InstallLocation location(std::wstring(L"D:\\Spiele\\Tarnwick Launcher"));
    EXPECT_EQ(defaultInstallDirectory().wstring(), L"D:\\Spiele\\Tarnwick Launcher");
}

TEST(DefaultDirectory, IsLocalAppDataWithoutARegistration) {
    const Path expected = knownFolder(FOLDERID_LocalAppData) / L"Tarnwick";
    {
        InstallLocation location(std::nullopt);
        EXPECT_EQ(defaultInstallDirectory(), expected);
    }
    {
        // The braces are needed: with parentheses this line would declare a function and no
        // registry value would be written.
        InstallLocation location{std::wstring()};
        EXPECT_EQ(defaultInstallDirectory(), expected);
    }
}

// A registered folder that no install could use is no default: the run
// falls back to the default folder instead of refusing to start.
TEST(DefaultDirectory, ARegisteredFolderThatCannotBeUsedGivesWayToTheDefault) {
    ScratchDir scratch;
    // The last two refused values are well formed as text and fail only because this file stands
    // where a folder would have to be, once as the folder itself and once as its parent.
    writeBytes(scratch / L"a file", "not a folder");
    const Path fallback = knownFolder(FOLDERID_LocalAppData) / L"Tarnwick";
    const std::wstring refused[] = {
        L"C:\\Games\\Tarnwick\\", L"C:\\", L"Games\\Tarnwick", L"\\Games", L"C:Games",
        L"C:\\Games\\Tarnwick.", (scratch / L"a file").wstring(),
        (scratch / L"a file\\below").wstring(),
    };
    for (const std::wstring& value : refused) {
        // Built anew in each pass, so the value is removed again before the next one is written.
        InstallLocation location(value);
        EXPECT_EQ(defaultInstallDirectory(), fallback) << utf8(value);
    }
    // A usable one comes in its normal form.
    InstallLocation location(std::wstring(L"D:/Spiele/x/../Tarnwick"));
    // The forward slashes and the "x/.." pair are resolved before the folder is returned. The test
    // does not create this folder.
    EXPECT_EQ(defaultInstallDirectory().wstring(), L"D:\\Spiele\\Tarnwick");
}

TEST(InstallDirectory, ANetworkShareIsADirectoryLikeADrive) {
    EXPECT_EQ(checkedInstallDirectory(L"\\\\srv\\share\\Games").wstring(), L"\\\\srv\\share\\Games");
    EXPECT_EQ(checkedInstallDirectory(L"//srv/share/Games/x/..").wstring(), L"\\\\srv\\share\\Games");
    // Server and share together play the part of the drive root: "\\srv\share\Games\.." resolves
    // to the share itself and is refused like "C:\Games\..".
    for (const wchar_t* bad : {L"\\\\srv\\share", L"\\\\srv\\share\\", L"\\\\srv", L"\\\\srv\\share\\Games\\",
                               L"\\\\srv\\share\\Games\\..", L"\\\\srv\\share\\Games."}) {
        const Failure failure = failureOf([&] { checkedInstallDirectory(bad); });
        EXPECT_EQ(failure.code, 64) << utf8(bad);
    }
}

TEST(DefaultDirectory, OnlyAStringValueCounts) {
    // Starts from an absent value, and its destructor also removes the number written below.
    InstallLocation location(std::nullopt);
    const DWORD number = 7;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, uninstallKey, L"InstallLocation", REG_DWORD,
                              &number, sizeof(number)),
              ERROR_SUCCESS);
    EXPECT_EQ(defaultInstallDirectory(), knownFolder(FOLDERID_LocalAppData) / L"Tarnwick");
}

// ---- The environment clean-up -------------------------------------------------------------

const wchar_t* const cleanedVariables[] = {L"TARNWICK_QA", L"TARNWICK_QA_ALLOW_HTTP",
                                           L"TARNWICK_QA_RELEASE_PUBKEY", L"QUARRIX_URL",
                                           L"TARNWICK_SETUP_API"};

TEST(Environment, QaVariablesStayOnlyWithTheSwitchAndTarnwickQaOne) {
    struct Case {
        bool qaSwitch;
        const wchar_t* tarnwickQa;
        bool kept;
    };
    // Only the exact text "1" together with the switch keeps the variables; " 1" with a leading
    // blank does not count, nor does "1" without the switch.
    const Case cases[] = {{true, L"1", true},  {true, L"0", false}, {true, L"yes", false},
                          {true, L" 1", false}, {false, L"1", false}};
    for (const Case& c : cases) {
        // Set again for every case, because a case that is not kept ends with these variables
        // gone.
        ScopedEnv qa(L"TARNWICK_QA", std::wstring(c.tarnwickQa));
        ScopedEnv allow(L"TARNWICK_QA_ALLOW_HTTP", std::wstring(L"1"));
        ScopedEnv key(L"TARNWICK_QA_RELEASE_PUBKEY", std::wstring(L"key"));
        ScopedEnv quarrix(L"QUARRIX_URL", std::wstring(L"https://qa.example"));
        ScopedEnv api(L"TARNWICK_SETUP_API", std::wstring(L"https://api.example"));
        ScopedEnv payload(L"TARNWICK_SETUP_PAYLOAD", std::wstring(L"C:\\p.zip"));
        Options options;
        options.qa = c.qaSwitch;
        cleanEnvironment(options);
        // Checks presence only, and each variable must share the same fate: with the switch and
        // "0", even TARNWICK_QA itself has to go.
        for (const wchar_t* name : cleanedVariables)
            EXPECT_EQ(env(name).empty(), !c.kept) << utf8(name) << " with " << utf8(c.tarnwickQa);
        // The handed package is the launcher's business, not QA's.
        EXPECT_EQ(env(L"TARNWICK_SETUP_PAYLOAD"), L"C:\\p.zip");
        // The clean-up changes the environment, not the options: the switch stays set even where
        // TARNWICK_QA was "0" and the variables were dropped.
        EXPECT_EQ(options.qa, c.qaSwitch);
    }
}

}  // namespace
