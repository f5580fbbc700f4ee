/*
 * Checks what an installation registers for the current user: the uninstall entry, the protocol
 * key and the two shortcuts, and how the registered version is read back. The tests write to the
 * real registry and shell folders of the account that runs them, so the fixture cleans up before
 * and after each one, and tests that share these places must not run at the same time. Results are
 * read back through the Windows API by helpers defined here, not through the code that wrote them.
 */
#include "integrationRegister.h"

#include "entryFailure.h"
#include "entryText.h"
#include "installation.h"
#include "handles.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <shobjidl.h>

namespace fs = std::filesystem;

namespace {

// Spelled out here, so a registration that writes its protocol key anywhere else fails when the
// values are read back.
const std::wstring expectedProtocolKey = L"Software\\Classes\\tarnwick";

// The raw content of a registry value. The present flag tells a missing value from one that exists
// but is empty.
struct Value {
    DWORD type = 0;
    std::vector<unsigned char> bytes;
    bool present = false;
};

// Asks twice, first for the size and then for the data. RRF_NOEXPAND keeps an expandable string as
// it is stored. The second resize matters because the first call may report more bytes than the
// second one delivers. If either call fails, present stays false.
Value readValue(const std::wstring& subKey, const std::wstring& name) {
    Value value;
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, subKey.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                     &value.type, nullptr, &size) != ERROR_SUCCESS)
        return value;
    value.bytes.resize(size);
    value.present = RegGetValueW(HKEY_CURRENT_USER, subKey.c_str(), name.c_str(),
                                 RRF_RT_ANY | RRF_NOEXPAND, &value.type, value.bytes.data(),
                                 &size) == ERROR_SUCCESS;
    value.bytes.resize(size);
    return value;
}

// Expects a REG_SZ value stored with its terminating zero and returns it without that zero: "abc"
// takes 8 bytes, and 8 / 2 - 1 gives 3 characters. An empty string takes 2 bytes and gives 0.
std::wstring readText(const std::wstring& subKey, const std::wstring& name) {
    const Value value = readValue(subKey, name);
    EXPECT_TRUE(value.present) << utf8(subKey) << " " << utf8(name);
    EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ)) << utf8(name);
    EXPECT_GE(value.bytes.size(), 2u);
    EXPECT_EQ(value.bytes.size() % 2, 0u);
    // With fewer than two bytes the subtraction below would wrap around to a huge length.
    if (value.bytes.size() < 2) return {};
    return std::wstring(reinterpret_cast<const wchar_t*>(value.bytes.data()),
                        value.bytes.size() / 2 - 1);
}

// Removes what a registration writes, before and after a test.
struct CleanRegistration {
    CleanRegistration() { clean(); }
    ~CleanRegistration() { clean(); }
    // Errors are ignored because there is often nothing to remove, for example before the first
    // registration. The error_code overloads keep the file removals from throwing, which matters
    // as this also runs in the destructor.
    static void clean() {
        RegDeleteTreeW(HKEY_CURRENT_USER, uninstallKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, expectedProtocolKey.c_str());
        std::error_code ignored;
        fs::remove_all((knownFolder(FOLDERID_Programs) / L"Tarnwick Launcher").native(), ignored);
        fs::remove((knownFolder(FOLDERID_Desktop) / L"Tarnwick Launcher.lnk").native(), ignored);
    }
};

// The fields of a shell link that the shortcut tests compare. A field that could not be read stays
// empty.
struct Link {
    std::wstring target;
    std::wstring workingDirectory;
    std::wstring description;
    std::wstring arguments;
};

// Reads a shell link back through the shell's own object.
Link readLink(const fs::path& path) {
    Link link;
    IShellLinkW* rawLink = nullptr;
    // These checks are EXPECT and not ASSERT because a fatal assertion needs a function that
    // returns void. The null tests below therefore do the stopping, and the caller gets an empty
    // Link.
    EXPECT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IShellLinkW, reinterpret_cast<void**>(&rawLink))));
    const ComPtr<IShellLinkW> owner(rawLink);
    if (rawLink == nullptr) return link;
    IShellLinkW* shellLink = rawLink;
    IPersistFile* rawFile = nullptr;
    // The link object loads its file through a second interface, IPersistFile. It is a separate
    // reference with its own owner, declared later and so released before the link itself.
    EXPECT_TRUE(SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&rawFile))));
    const ComPtr<IPersistFile> file(rawFile);
    if (rawFile == nullptr) return link;
    EXPECT_TRUE(SUCCEEDED(rawFile->Load(path.c_str(), STGM_READ))) << path.string();
    wchar_t text[MAX_PATH * 4] = {};
    if (SUCCEEDED(shellLink->GetPath(text, MAX_PATH * 4, nullptr, SLGP_RAWPATH))) link.target = text;
    if (SUCCEEDED(shellLink->GetWorkingDirectory(text, MAX_PATH * 4))) link.workingDirectory = text;
    if (SUCCEEDED(shellLink->GetDescription(text, MAX_PATH * 4))) link.description = text;
    // Clears the description left in the shared buffer, so that it cannot pass for the arguments.
    text[0] = 0;
    if (SUCCEEDED(shellLink->GetArguments(text, MAX_PATH * 4))) link.arguments = text;
    return link;
}

// Sets up COM for the shell link calls of each test. GoogleTest builds a new fixture object per
// test, so the member cleans up before SetUp and again after TearDown.
class Registration : public ::testing::Test {
protected:
    void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    void TearDown() override { CoUninitialize(); }
    CleanRegistration clean;
};

// ---- regSet and knownFolder ---------------------------------------------------------

TEST_F(Registration, RegSetStoresTheTerminatingZero) {
    regSet(uninstallKey, L"DisplayName", L"abc");
    const Value value = readValue(uninstallKey, L"DisplayName");
    ASSERT_TRUE(value.present);
    EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
    // Three characters and the zero, each as a little-endian UTF-16 unit, make 8 bytes.
    EXPECT_EQ(value.bytes, (std::vector<unsigned char>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
}

TEST_F(Registration, RegSetFailureIsCodeFive) {
    // A key path through a value that is too long for the registry.
    const std::wstring tooLong(300, L'k');
    const Failure failure = failureOf([&] { regSet(tooLong, tooLong, L"x"); });
    EXPECT_EQ(failure.code, 5);
    EXPECT_STREQ(failure.what(), "cannot register per-user installation");
}

TEST_F(Registration, KnownFoldersAreAbsoluteUserFolders) {
    for (REFKNOWNFOLDERID id : {FOLDERID_Programs, FOLDERID_Desktop, FOLDERID_LocalAppData}) {
        const fs::path folder = knownFolder(id).native();
        EXPECT_TRUE(folder.is_absolute()) << folder.string();
        EXPECT_TRUE(fs::is_directory(folder)) << folder.string();
    }
}

// ---- registerInstall ------------------------------------------------------------------

TEST_F(Registration, WritesTheThirteenValuesWithQuotesOnlyWhereTheyBelong) {
    Options options;
    // The path contains blanks on purpose, as they are what makes the quotes in the command lines
    // matter. Nothing is created there; the test compares only the registered text.
    options.dir = L"C:\\Program Files Games\\Tarnwick Launcher";
    registerInstall(options, L"1.4.0", 0);

    const std::wstring dir = L"C:\\Program Files Games\\Tarnwick Launcher";
    const std::wstring launcher = dir + L"\\Tarnwick Launcher.exe";
    const std::wstring setup = dir + L"\\TarnwickSetup.exe";
    const std::pair<const wchar_t*, std::wstring> uninstallValues[] = {
        {L"DisplayName", L"Tarnwick Launcher"},
        {L"Publisher", L"Tarnwick"},
        {L"InstallLocation", dir},
        {L"DisplayIcon", launcher},
        {L"SetupVersion", L"3"},
        {L"DisplayVersion", L"1.4.0"},
        {L"UninstallString", L"\"" + setup + L"\" /UNINSTALL"},
        {L"QuietUninstallString", L"\"" + setup + L"\" /UNINSTALL /S"},
        {L"ModifyPath", L"\"" + setup + L"\""},
    };
    // Nine values belong to the uninstall key and four to the protocol key, which makes the
    // thirteen. The directory and the icon paths are stored without quotes, while the command
    // lines quote the executable and keep switches such as /S outside the quotes.
    for (const auto& [name, data] : uninstallValues)
        EXPECT_EQ(readText(uninstallKey, name), data) << utf8(name);
    EXPECT_EQ(readText(expectedProtocolKey, L""), L"URL:Tarnwick Protocol");
    // This value has to exist although it is empty, since its presence marks the key as a URL
    // protocol. readText would report it if it were missing.
    EXPECT_EQ(readText(expectedProtocolKey, L"URL Protocol"), L"");
    EXPECT_EQ(readText(expectedProtocolKey + L"\\DefaultIcon", L""), launcher + L",0");
    // The quotes around %1 keep a link with blanks in it together as one argument.
    EXPECT_EQ(readText(expectedProtocolKey + L"\\shell\\open\\command", L""),
              L"\"" + launcher + L"\" \"%1\"");
}

TEST_F(Registration, ShortcutsPointAtTheLauncherAndStartInTheDirectory) {
    ScratchDir scratch;
    Options options;
    options.dir = scratch / L"Tarnwick Launcher";
    registerInstall(options, L"", 0);
    // An unknown version is still written, as an empty string, so readText finds the value
    // present.
    EXPECT_EQ(readText(uninstallKey, L"DisplayVersion"), L"");

    const fs::path programsLink =
        (knownFolder(FOLDERID_Programs) / L"Tarnwick Launcher" / L"Tarnwick Launcher.lnk").native();
    const fs::path desktopLink = (knownFolder(FOLDERID_Desktop) / L"Tarnwick Launcher.lnk").native();
    for (const fs::path& path : {programsLink, desktopLink}) {
        ASSERT_TRUE(fs::is_regular_file(path)) << path.string();
        const Link link = readLink(path);
        // Paths are compared in lower case because Windows treats spellings that differ only in
        // case as the same path.
        EXPECT_EQ(lower(link.target), lower((options.dir / L"Tarnwick Launcher.exe").wstring()));
        EXPECT_EQ(lower(link.workingDirectory), lower(options.dir.wstring()));
        EXPECT_EQ(link.description, L"Tarnwick Launcher");
        EXPECT_EQ(link.arguments, L"");
    }
}

TEST_F(Registration, ARepeatedRegistrationOverwritesEverything) {
    Options first;
    first.dir = L"C:\\Old\\Tarnwick";
    registerInstall(first, L"1.0.0", 0);
    Options second;
    second.dir = L"C:\\New\\Tarnwick";
    registerInstall(second, L"2.0.0", 0);
    // Both the registry values and the existing desktop link must show the second directory. A
    // link left from the first registration would still point to C:\Old.
    EXPECT_EQ(readText(uninstallKey, L"InstallLocation"), L"C:\\New\\Tarnwick");
    EXPECT_EQ(readText(uninstallKey, L"DisplayVersion"), L"2.0.0");
    EXPECT_EQ(lower(readLink((knownFolder(FOLDERID_Desktop) / L"Tarnwick Launcher.lnk").native()).target),
              lower(std::wstring(L"C:\\New\\Tarnwick\\Tarnwick Launcher.exe")));
}

// The installed version counts only for the installation the registration
// names, in whatever spelling either names it.
TEST_F(Registration, TheRegisteredVersionBelongsToTheRegisteredDirectory) {
    EXPECT_EQ(registeredVersion(L"C:\\Games\\Tarnwick"), L"");  // nothing registered
    regSet(uninstallKey, L"InstallLocation", L"C:\\Games\\Tarnwick");
    regSet(uninstallKey, L"DisplayVersion", L"1.5.0");
    // Letter case, forward slashes and a ".." step must not matter, but a sibling or the parent
    // directory must not match. The parent case rules out a plain prefix comparison.
    EXPECT_EQ(registeredVersion(L"C:\\Games\\Tarnwick"), L"1.5.0");
    EXPECT_EQ(registeredVersion(L"c:\\games\\TARNWICK"), L"1.5.0");
    EXPECT_EQ(registeredVersion(L"C:/Games/Tarnwick"), L"1.5.0");
    EXPECT_EQ(registeredVersion(L"C:\\Games\\x\\..\\Tarnwick"), L"1.5.0");
    EXPECT_EQ(registeredVersion(L"C:\\Games\\Other"), L"");
    EXPECT_EQ(registeredVersion(L"C:\\Games"), L"");
    // Only the location is rewritten, now with a trailing backslash. The version 1.5.0 from above
    // is still registered.
    regSet(uninstallKey, L"InstallLocation", L"C:\\Games\\Tarnwick\\");
    EXPECT_EQ(registeredVersion(L"C:\\Games\\Tarnwick"), L"1.5.0");
}

// The folder's spelling through Wine's Z: drive, the host's root, where the
// prefix's C: drive is a folder too; empty outside Wine.
Path zDriveSpelling(const Path& path) {
    using UnixName = char*(CDECL*)(const wchar_t*);
    // Wine exports this function from its kernel32.dll and Windows does not, so a null pointer
    // here tells the two apart.
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* name = unixName != nullptr ? unixName(path.c_str()) : nullptr;
    if (name == nullptr) return {};
    // The text is copied before the buffer is released, because the buffer comes from the process
    // heap and the caller has to free it.
    std::wstring text = L"Z:" + utf16(name);
    HeapFree(GetProcessHeap(), 0, name);
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    return text;
}

// The same folder through another drive letter.
TEST_F(Registration, TheRegisteredVersionBelongsToTheFolderUnderAnotherDriveLetter) {
    ScratchDir dir;
    const Path onC = dir.path();
    regSet(uninstallKey, L"InstallLocation", onC.wstring());
    regSet(uninstallKey, L"DisplayVersion", L"3.0.0");
    const Path viaZ = zDriveSpelling(onC);
    // The test needs Wine. Elsewhere the spelling is empty and the test stops here.
    ASSERT_FALSE(viaZ.empty());
    // Makes sure that the two spellings really differ, so the match below has to come from the
    // folder itself and not from equal text.
    EXPECT_NE(lower(viaZ.wstring()), lower(onC.wstring()));
    EXPECT_EQ(registeredVersion(viaZ), L"3.0.0");
}

// A registered version that is not a version is no floor, whatever it
// holds; only versions come back.
TEST_F(Registration, ARegisteredVersionThatIsNoVersionIsNoFloor) {
    regSet(uninstallKey, L"InstallLocation", L"C:\\Games\\Tarnwick");
    const std::wstring loneSurrogate = std::wstring(L"1.0.") + wchar_t(0xD800);
    // A text that counts as a version comes back unchanged, with its leading "v" or with a part
    // beyond 32 bits such as 4294967296. A sign, a missing part, a number without dots or a lone
    // surrogate gives an empty string.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"-1.0.0", L""},
        {L"4294967296.0.0", L"4294967296.0.0"},
        {L"12345678901234567890", L""},
        {std::wstring(10000, L'9'), L""},
        {loneSurrogate, L""},
        {L"1.2", L""},
        {L"v2.0.0", L"v2.0.0"},
        {L"2.10.3", L"2.10.3"},
    };
    for (const auto& [value, expected] : cases) {
        regSet(uninstallKey, L"DisplayVersion", value);
        // The message converts with replacement because utf8 would throw on the lone surrogate,
        // and it is cut to 40 characters because one case is 10000 digits long.
        EXPECT_EQ(registeredVersion(L"C:\\Games\\Tarnwick"), expected) << utf8Replacing(value.substr(0, 40));
    }
}

// Windows' list of installed programs shows the size of what the
// installation put there, and offers no repair: installed into a folder
// shared with other games, their files do not count.
TEST_F(Registration, TheEntryTellsTheSizeOfTheInstallationAloneAndOffersNoRepair) {
    ScratchDir dir;
    const Options options{dir.path()};
    writeBytes(dir / L"TarnwickSetup.exe", std::string(1500, 'S'));
    writeBytes(dir / L"Uninstall.exe", std::string(500, 'U'));
    fs::create_directories(dir / L"Another Game");
    writeBytes(dir / L"Another Game\\game.bin", std::string(100000, 'g'));
    writeBytes(dir / L"other.dat", std::string(50000, 'o'));
    // The two installer files have 1500 + 500 = 2000 bytes, and 1548 more make 3548, or 3.46 KiB.
    // Counting the other game's 150000 bytes as well would give 150.
    EXPECT_EQ(installedKiB(dir.path(), 1548), 4ul);  // 3548 bytes, rounded up
    EXPECT_EQ(installedKiB(dir.path(), 0), 2ul);     // the setup copy and the uninstaller
    // The sum is more KiB than 32 bits can hold, so the result must stay at the largest value. Cut
    // to 32 bits it would come out as 1.
    EXPECT_EQ(installedKiB(dir.path(), 0xFFFFFFFFull * 1024 + 1), 0xFFFFFFFFul);
    registerInstall(options, L"1.4.0", 1548);
    const Value size = readValue(uninstallKey, L"EstimatedSize");
    const Value repair = readValue(uninstallKey, L"NoRepair");
    EXPECT_EQ(size.type, static_cast<DWORD>(REG_DWORD));
    // A REG_DWORD is stored with its lowest byte first, so 4 KiB reads as 4, 0, 0, 0.
    EXPECT_EQ(size.bytes, (std::vector<unsigned char>{4, 0, 0, 0}));
    EXPECT_EQ(repair.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(repair.bytes, (std::vector<unsigned char>{1, 0, 0, 0}));
}

TEST_F(Registration, ShortcutFailureIsCodeFive) {
    ScratchDir scratch;
    const Failure failure = failureOf([&] {
        // The folder that should hold the link is never created, so the link cannot be saved.
        shortcut(scratch / L"missing folder" / L"x.lnk", scratch / L"t.exe", scratch.path());
    });
    EXPECT_EQ(failure.code, 5);
    EXPECT_STREQ(failure.what(), "cannot create launcher shortcut");
}

}  // namespace
