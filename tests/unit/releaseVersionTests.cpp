/*
 * Pins down the rules that match a release to a request and to a machine: cleaning and comparing
 * version texts, reducing architecture names to common ones, and working out what a Windows host
 * can run. The tests are mainly tables of inputs and expected results. The host rule is tested
 * directly on given values and again through scripted system queries, whose answers live in static
 * fields shared by the cases, so these must be set before each call. One test asks the real system
 * and holds only on an x64 host.
 */
#include "releaseVersion.h"

#include "entryFailure.h"
#include "entryText.h"

#include <gtest/gtest.h>

#include <tuple>
#include <nlohmann/json.hpp>

#include <windows.h>

namespace {

using Arches = std::vector<std::string>;
using nlohmann::json;

// ---- Versions ------------------------------------------------------------------

TEST(Versions, Normalize) {
    // White space goes first, or the "V" in "  V2.0.1  " would not be leading. Nothing is
    // validated: "latest" passes through, and "v" leaves an empty text.
    const std::pair<std::string, std::string> cases[] = {
        {"\tV1.2.3\r\n", "1.2.3"},
        {"  V2.0.1  ", "2.0.1"},
        {"vv1.2.3", "v1.2.3"},           // only one "v" goes
        {"", ""},
        {"\v1.2.3", "\v1.2.3"},          // vertical tab is not white space
        {"latest", "latest"},
        {"1.2.3-BETA", "1.2.3-beta"},
        {"v", ""},
        {"ПРИВЕТ", "ПРИВЕТ"},            // only A-Z are lower-cased
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalizeVersion(input), expected) << "input '" << input << "'";
}

// Each function tolerates one "v": normalizing turns "vv1.2.3" into "v1.2.3", and validVersion
// accepts a single lower-case "v" in front.
TEST(Versions, TwoLeadingVsStillNormalizeToAValidVersion) {
    EXPECT_TRUE(validVersion(normalizeVersion("vv1.2.3")));
}

// Leading zeros are allowed and the size of a number is not limited: twenty nines do not fit into
// 64 bits and are still valid.
TEST(Versions, ValidAcceptsTheStrictForm) {
    for (const char* text : {"1.2.3", "0.0.0", "12345678901.0.0", "v10.20.30", "01.002.0003",
                             "99999999999999999999.1.1"})
        EXPECT_TRUE(validVersion(text)) << text;
}

// Neither white space nor an upper-case "V" is forgiven here; that is the work of
// normalizeVersion, which has to run first. Bytes outside ASCII do not count as digits.
TEST(Versions, ValidRejectsEverythingElse) {
    for (const char* text : {"1.2", "1.2.3.4", "1.2.3-beta", " 1.2.3", "1.2.3 ", "V1.2.3", "1..3",
                             "", "v", "vv1.2.3", "+1.2.3", "-1.2.3", "1.2.", ".1.2", "a.b.c",
                             "1.2.3\n", "1,2,3", "\xD9\xA1.2.3"})
        EXPECT_FALSE(validVersion(text)) << "'" << text << "'";
    // The length of 6 keeps the zero byte in the string. Code that read it as a C string would
    // stop there and accept "1.2.3".
    EXPECT_FALSE(validVersion(std::string("1.2.3\0", 6)));
}

// ---- Architectures ---------------------------------------------------------------

// Versions compare number by number; a number that cannot be read is 0.
TEST(Versions, CompareNumberByNumber) {
    // Missing numbers count as 0, so "1.4" equals "1.4.0". 4294967296 is 2 to the power of 32: cut
    // to 32 bits it would become 0 and lose to "2.0.0".
    const std::tuple<const char*, const char*, int> cases[] = {
        {"1.4.0", "1.4.0", 0},   {"1.4.0", "1.3.9", 1},  {"1.3.9", "1.4.0", -1},
        {"1.10.0", "1.9.0", 1},  {"2.0.0", "10.0.0", -1}, {"01.002.0003", "1.2.3", 0},
        {"", "0.0.0", 0},        {"1.4", "1.4.0", 0},     {"1.4.1", "1.4", 1},
        // Numbers of any length compare as numbers, never wrapping.
        {"4294967296.0.0", "2.0.0", 1},  {"4294967296.0.0", "4294967295.0.0", 1},
        {"12345678901234567890.0.0", "99999999999999999999.0.0", -1},
        {"0004294967296.0.0", "4294967296.0.0", 0},  {"v1.2.3", "1.2.3", 0},
        {"-1.0.0", "0.0.0", 0},  // a number that cannot be read is 0, not 4294967295
    };
    for (const auto& [left, right, expected] : cases) {
        const int got = compareVersions(left, right);
        // Only the sign of the result is relied on, so it is reduced to -1, 0 or 1: a result of 7
        // gives 1 - 0 = 1.
        EXPECT_EQ((got > 0) - (got < 0), expected) << left << " vs " << right;
    }
}

// No built-in integer type holds ten thousand digits, so this fails for any comparison that
// converts the numbers to one.
TEST(Versions, TenThousandNinesAreTheGreater) {
    const std::string nines(10000, '9');
    EXPECT_GT(compareVersions(nines + ".0.0", "3.0.0"), 0);
    EXPECT_LT(compareVersions("3.0.0", nines), 0);
    EXPECT_EQ(compareVersions(nines, nines), 0);
}

// A requested version is a lower bound: that very text or a greater value.
TEST(Versions, RequestedVersionsAreALowerBound) {
    // An empty request sets no bound, so any version will do.
    EXPECT_TRUE(satisfiesRequest("1.4.0", ""));
    EXPECT_TRUE(satisfiesRequest("1.4.0", "1.4.0"));
    EXPECT_TRUE(satisfiesRequest("1.5.0", "1.4.0"));
    EXPECT_FALSE(satisfiesRequest("1.3.9", "1.4.0"));
    // compareVersions gives 0 for this pair, so the version is not greater, and the texts differ,
    // so neither way of satisfying the request applies.
    EXPECT_FALSE(satisfiesRequest("1.2.3", "01.2.3"));  // the same value written differently
}

TEST(Architectures, NormalizeMapsAliases) {
    // Trimming and lower-casing come before the alias lookup: " X86_64 " becomes "x86_64" and then
    // "amd64". Names without an alias, such as "x86" or "x 64", are returned rather than refused.
    const std::pair<std::string, std::string> cases[] = {
        {" X86_64 ", "amd64"}, {"x64", "amd64"}, {"AArch64", "arm64"}, {"ARM64", "arm64"},
        {"amd64", "amd64"},    {"x86", "x86"},   {"", ""},             {"\tUniversal\n", "universal"},
        {"x64 ", "amd64"},     {"x 64", "x 64"}, {"\vx64", "\vx64"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalizeArch(input), expected) << "input '" << input << "'";
}

TEST(Architectures, ArtifactArchitecture) {
    // An unknown explicit name such as "riscv64" is returned as it stands; falling back to the
    // address there would pass the artifact off as amd64. The address is searched for aliases too,
    // in either case, and an empty result means that nothing was recognized.
    const std::pair<const char*, std::string> cases[] = {
        // an explicit architecture wins over the address
        {R"({"architecture": "x64", "url": "https://h/launcher-arm64.zip"})", "amd64"},
        {R"({"architecture": " ARM64 ", "url": "https://h/x.zip"})", "arm64"},
        {R"({"architecture": "riscv64", "url": "https://h/amd64.zip"})", "riscv64"},
        // universal, all or nothing fall back to the address
        {R"({"architecture": "universal", "url": "https://h/Launcher-ARM64.zip"})", "arm64"},
        {R"({"url": "https://h/launcher-x86_64.zip"})", "amd64"},
        {R"({"architecture": "", "url": "https://h/launcher-aarch64.zip"})", "arm64"},
        {R"({"architecture": "ALL", "url": "https://h/win-x64.zip"})", "amd64"},
        // search order: arm64 before amd64
        {R"({"url": "https://h/amd64/arm64.zip"})", "arm64"},
        {R"({"architecture": "all", "url": "https://h/launcher.zip"})", ""},
        {R"({})", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(artifactArch(json::parse(text)), expected) << text;
}

TEST(Architectures, ArtifactArchitectureLetsTypeErrorsThrough) {
    // The release query skips an artifact on any error while examining it.
    for (const char* text : {R"({"architecture": 64})", R"({"url": ["x64"]})",
                             R"({"architecture": null})", R"(["x64"])", R"("x64")", "17"})
        EXPECT_THROW(artifactArch(json::parse(text)), json::type_error) << text;
}

// ---- Host architectures -----------------------------------------------------------

TEST(HostArchitectures, RuleOnGivenInputs) {
    struct Case {
        uint16_t machine;
        uint32_t build;
        Arches expected;
    };
    // The order of the list matters, with the native architecture first. Build 22000 is the
    // boundary: on ARM64, 21999 gives arm64 alone and 22000 adds amd64. On AMD64 the build has no
    // influence, so even 0 is accepted.
    const Case cases[] = {
        {IMAGE_FILE_MACHINE_AMD64, 0, {"amd64"}},
        {IMAGE_FILE_MACHINE_AMD64, 26100, {"amd64"}},
        {IMAGE_FILE_MACHINE_ARM64, 19041, {"arm64"}},
        {IMAGE_FILE_MACHINE_ARM64, 21999, {"arm64"}},
        {IMAGE_FILE_MACHINE_ARM64, 22000, {"arm64", "amd64"}},
        {IMAGE_FILE_MACHINE_ARM64, 26100, {"arm64", "amd64"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostArchesFor(c.machine, c.build), c.expected)
            << std::hex << c.machine << " build " << std::dec << c.build;
}

TEST(HostArchitectures, RuleRefusesOtherMachines) {
    // Build 22631 is above the ARM64 boundary, so the refusal depends on the machine alone. A
    // machine value of 0 gets the same message as the real 32-bit types.
    for (uint16_t machine : {uint16_t(IMAGE_FILE_MACHINE_I386), uint16_t(IMAGE_FILE_MACHINE_ARMNT),
                             uint16_t(IMAGE_FILE_MACHINE_IA64), uint16_t(0)}) {
        try {
            hostArchesFor(machine, 22631);
            ADD_FAILURE() << "accepted machine " << machine;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code, 2);
            EXPECT_STREQ(failure.what(), "32-bit Windows is unsupported");
        }
    }
}

// Scripted host queries: each field says what one query reports.
struct FakeHost {
    // Static, so that the lambdas in probe() can read the fields without capturing anything.
    // Values outlive a case, which is why the loop below assigns all six each time.
    static inline bool hasWow64Process2;
    static inline uint16_t native;
    static inline bool hasVersion;
    static inline uint32_t build;
    static inline bool wow64Works;
    static inline bool emulated;

    static HostProbe probe() {
        // Each lambda returns whether its query works and writes the answer only then; the comma
        // expression assigns first and yields true. On failure the caller's variable stays
        // untouched.
        return {
            [](uint16_t& m) { return hasWow64Process2 ? (m = native, true) : false; },
            [](uint32_t& b) { return hasVersion ? (b = build, true) : false; },
            [](bool& e) { return wow64Works ? (e = emulated, true) : false; },
        };
    }
};

struct ProbeCase {
    const char* name;
    bool hasWow64Process2;
    uint16_t native;
    bool hasVersion;
    uint32_t build;
    bool wow64Works;
    bool emulated;
    Arches expected;       // empty: a code-2 failure is expected
    // Null marks a case that succeeds; the loop decides by this field, not by an empty expected
    // list.
    const char* failure;
};

// When the native machine is known, the version is read before the machine is judged, so an I386
// host with an unreadable version reports the version failure. Without that first query the WoW64
// answer decides alone: emulated means amd64, even with no version. In the last case emulated is
// true but its query fails, so the value must not count.
TEST(HostArchitectures, QueriesTheSystemInTheDocumentedOrder) {
    const ProbeCase cases[] = {
        {"x64 host", true, IMAGE_FILE_MACHINE_AMD64, true, 19045, true, true, {"amd64"}, nullptr},
        {"Windows 11 on Arm", true, IMAGE_FILE_MACHINE_ARM64, true, 22631, true, true,
         {"arm64", "amd64"}, nullptr},
        {"Windows 10 on Arm", true, IMAGE_FILE_MACHINE_ARM64, true, 19041, true, true, {"arm64"},
         nullptr},
        {"version unreadable", true, IMAGE_FILE_MACHINE_AMD64, false, 0, true, true, {},
         "cannot detect Windows version"},
        {"version read even for a 32-bit host", true, IMAGE_FILE_MACHINE_I386, false, 0, true,
         false, {}, "cannot detect Windows version"},
        {"32-bit Windows", true, IMAGE_FILE_MACHINE_I386, true, 19045, true, false, {},
         "32-bit Windows is unsupported"},
        {"old Windows under WoW64", false, 0, false, 0, true, true, {"amd64"}, nullptr},
        {"old 32-bit Windows", false, 0, true, 7601, true, false, {},
         "32-bit Windows is unsupported"},
        {"no query works", false, 0, false, 0, false, true, {}, "32-bit Windows is unsupported"},
    };
    for (const ProbeCase& c : cases) {
        FakeHost::hasWow64Process2 = c.hasWow64Process2;
        FakeHost::native = c.native;
        FakeHost::hasVersion = c.hasVersion;
        FakeHost::build = c.build;
        FakeHost::wow64Works = c.wow64Works;
        FakeHost::emulated = c.emulated;
        if (c.failure == nullptr) {
            EXPECT_EQ(hostArchesWith(FakeHost::probe()), c.expected) << c.name;
            continue;
        }
        try {
            hostArchesWith(FakeHost::probe());
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code, 2) << c.name;
            EXPECT_STREQ(failure.what(), c.failure) << c.name;
        }
    }
}

TEST(HostArchitectures, ThisHostIsA64BitWindows) {
    // The tests run in a 64-bit Wine prefix, where the 32-bit setup runs
    // under WoW64 on an x64 machine.
    EXPECT_EQ(hostArches(), Arches{"amd64"});
}

// ---- Version from the setup's own file name ---------------------------------------

TEST(SelfVersion, ReadsTheVersionFromTheFileName) {
    // Only the last part of the path counts, after either kind of slash, and it must match as a
    // whole: a " (1)" added to a copy, an "x64" or a fourth number gives an empty result, not an
    // error. A trailing slash leaves no file name at all. Letter case is ignored and one "v"
    // dropped, but the digits stay as written, as in "01.002.0003".
    const std::pair<std::wstring, std::string> cases[] = {
        {L"C:\\Downloads\\TarnwickLauncher-1.4.0-windows-amd64.exe", "1.4.0"},
        {L"C:\\Downloads\\TarnwickLauncher-v1.4.0-windows-amd64.exe", "1.4.0"},
        {L"TARNWICKLAUNCHER-2.0.1-WINDOWS-ARM64.EXE", "2.0.1"},
        {L"D:/x/tarnwicklauncher-V10.20.300-Windows-Arm64.Exe", "10.20.300"},
        {L"\\\\server\\share\\TarnwickLauncher-01.002.0003-windows-arm64.exe", "01.002.0003"},
        {L"C:\\Downloads\\TarnwickSetup.exe", ""},
        {L"C:\\Downloads\\TarnwickLauncher-1.4.0-windows-amd64 (1).exe", ""},
        {L"C:\\Downloads\\TarnwickLauncher-1.4.0-windows-x64.exe", ""},
        {L"C:\\Downloads\\TarnwickLauncher-1.4-windows-amd64.exe", ""},
        {L"C:\\Downloads\\TarnwickLauncher-1.4.0.1-windows-amd64.exe", ""},
        {L"C:\\Downloads\\TarnwickLauncher-vv1.4.0-windows-amd64.exe", ""},
        {L"C:\\Downloads\\xTarnwickLauncher-1.4.0-windows-amd64.exe", ""},
        {L"C:\\Downloads\\TarnwickLauncher-1.4.0-windows-amd64.exe.zip", ""},
        {L"C:\\TarnwickLauncher-1.4.0-windows-amd64.exe\\", ""},
        {L"C:\\TarnwickLauncher-1.4.0-windows-amd64.exe/", ""},
        {L"C:\\TarnwickLauncher-1.4.0-windows-amd64.exe\\setup.exe", ""},
        {L"", ""},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(selfVersion(std::filesystem::path(path)), expected);
}

}  // namespace
