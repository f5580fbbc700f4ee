/*
 * Drives runInstall against a scratch install directory and checks its return code, the values in
 * the result file and the files left on disk. A test builds a ZIP in memory, signs it for a
 * version and hands it over; run() then turns the fixture's fields into worker arguments. Those
 * fields are read at the moment of the call, so a test has to change them, and hand over its
 * package, before it calls run(). Code 4 marks a package that was accepted and then failed, while
 * code 3 marks a run that went online and found nothing there.
 */
#include "workerFlow.h"

#include "entryFailure.h"
#include "entryText.h"
#include "packageHash.h"
#include "packageSignature.h"
#include "releaseVersion.h"
#include "testSigning.h"
#include "testSupport.h"
#include "workerStaging.h"
#include "zipBuilder.h"

#include <gtest/gtest.h>

#include <sodium.h>

namespace fs = std::filesystem;
using Tree = std::map<std::wstring, std::string>;

namespace {

// The default text separates a key that is absent, or a whole file that is absent, from a key
// written with an empty value, which reads as "". Tests that expect "" therefore also prove that
// the key was written.
std::wstring resultValue(const fs::path& path, const wchar_t* key) {
    wchar_t text[1024] = {};
    GetPrivateProfileStringW(L"result", key, L"<missing>", text, 1024, path.c_str());
    return text;
}

// The signature covers the version, the SHA-256 digest in hex and the byte count together, so
// changing one of them invalidates it. The version must be given in its plain form: a package
// handed over as " V1.4.0 " is signed for "1.4.0".
std::string signatureFor(const std::string& version, const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const std::string statement = signedStatement(version, hex(digest, sizeof(digest)), bytes.size());
    const Bytes signature = sign(statement, releaseKeys());
    return hex(signature.data(), signature.size());
}

// A worker run on a scratch install directory, with a package handed over
// through the environment the way the launcher does it.
class Worker : public ::testing::Test {
protected:
    // Members initialize in declaration order: the paths below are built from scratch, and
    // resultPath from installDir, so this order has to stay.
    ScratchDir scratch;
    fs::path installDir = scratch / L"Tarnwick";
    fs::path resultPath = installDir / L".setup-result.ini";
    fs::path packagePath = scratch / L"handed.zip";
    // The overrides live as long as their entries here. A test that hands over several packages
    // clears the vector before each one, so that the overrides of one case do not pile up on those
    // of the last.
    std::vector<std::unique_ptr<ScopedEnv>> environment;

    // The result file lies inside installDir, so the directory must exist before a test can put an
    // older result there.
    void SetUp() override { fs::create_directories(installDir); }

    // The signature is passed in, not computed here, so that a test can pair a package with a
    // wrong or empty one. An empty arch leaves the choice to the worker, which then reports the
    // host's first architecture.
    void hand(const std::string& bytes, const std::wstring& version, const std::wstring& arch,
              const std::string& signature) {
        writeBytes(packagePath, bytes);
        environment.push_back(std::make_unique<ScopedEnv>(L"TARNWICK_SETUP_PAYLOAD", packagePath.wstring()));
        environment.push_back(std::make_unique<ScopedEnv>(L"TARNWICK_SETUP_VERSION", version));
        environment.push_back(std::make_unique<ScopedEnv>(L"TARNWICK_SETUP_ARCH", arch));
        environment.push_back(std::make_unique<ScopedEnv>(L"TARNWICK_SETUP_SIG", utf16(signature)));
    }

    std::wstring installed;                 // "-installed", when not empty
    std::wstring selfName = L"TarnwickSetup.exe";

    // dirKey is a parameter so that a test can misspell the key and leave "-dir" absent. An empty
    // installed version omits its argument, whereas an empty resultPath is still passed, as an
    // empty value.
    int run(const wchar_t* dirKey = L"-dir", const WorkerHooks& hooks = WorkerHooks()) {
        Args args;
        args.values[dirKey] = installDir.wstring();
        if (!installed.empty()) args.values[L"-installed"] = installed;
        args.values[L"-self"] = (scratch / selfName).wstring();
        args.values[L"-result"] = resultPath.wstring();
        args.values[L"-progress"] = L"0";
        args.values[L"-status"] = L"0";
        return runInstall(args, hooks);
    }
};

TEST_F(Worker, AnUnusableDirectoryReturns64AndWritesNothing) {
    // With older content in place, the comparison at the end catches a rewritten or truncated
    // result file as well as a new one.
    writeBytes(resultPath, "older result");
    // None of these is a full path: empty, relative, a drive without a root, a root without a
    // drive, and a path relative to the current directory of drive C:.
    for (const wchar_t* dir : {L"", L"Tarnwick", L"C:", L"\\Tarnwick", L"C:Tarnwick"}) {
        Args args;
        args.values[L"-dir"] = dir;
        args.values[L"-result"] = resultPath.wstring();
        EXPECT_EQ(runInstall(args), 64) << utf8(dir);
    }
    // The key is case-sensitive.
    EXPECT_EQ(run(L"-DIR"), 64);
    const std::vector<unsigned char> older = readBytes(resultPath);
    EXPECT_EQ(std::string(older.begin(), older.end()), "older result");
}

TEST_F(Worker, AHandedPackageIsInstalledWithoutTheNetwork) {
    const std::string package = buildZip({zipFile("Tarnwick Launcher.exe", "MZ new launcher"),
                                          zipFile("data/game.cfg", "cfg")});
    // The spaces and the capital V are not part of the signed statement, so this run succeeds only
    // if the version is normalized before the signature is checked.
    hand(package, L" V1.4.0 ", L"", signatureFor("1.4.0", package));
    EXPECT_EQ(run(), 0);
    Tree installed = snapshot(installDir);
    // Erasing the result file proves that it was written and leaves just the package's own files
    // for the exact comparison.
    EXPECT_EQ(installed.erase(L".setup-result.ini"), 1u);
    EXPECT_EQ(installed, (Tree{{L"Tarnwick Launcher.exe", "MZ new launcher"},
                               {L"data", "<dir>"},
                               {L"data\\game.cfg", "cfg"}}));
    EXPECT_EQ(resultValue(resultPath, L"version"), L"1.4.0");
    EXPECT_EQ(resultValue(resultPath, L"arch"), utf16(hostArches().front()));
    EXPECT_EQ(resultValue(resultPath, L"code"), L"0");
    EXPECT_EQ(resultValue(resultPath, L"error"), L"");
    EXPECT_EQ(resultValue(resultPath, L"detail"), L"");
    // The handed file stays where the launcher put it.
    EXPECT_TRUE(fs::is_regular_file(packagePath));
}

TEST_F(Worker, AHandedX64PackageIsAcceptedOnAnAmd64Host) {
    if (hostArches().front() != "amd64") GTEST_SKIP() << "needs an x64 host";
    const std::string package = buildZip({zipFile("Tarnwick Launcher.exe", "MZ")});
    // The handed spelling differs from the reported one in both case and name: X64 goes in and
    // amd64 comes out.
    hand(package, L"2.0.1", L"X64", signatureFor("2.0.1", package));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(resultValue(resultPath, L"arch"), L"amd64");
}

TEST_F(Worker, FailuresAfterOpeningReportTheHandedVersionAndArchitecture) {
    const std::wstring host = utf16(hostArches().front());
    struct Case {
        std::string package;
        const char* detail;
    };
    const Case cases[] = {
        {"not a zip at all", "invalid ZIP archive"},
        {buildZip({zipFile("readme.txt", "no launcher")}), "launcher executable missing from ZIP"},
        {buildZip({zipFile("Tarnwick Launcher.exe", "MZ"), zipFile("../evil.txt", "x")}),
         "unsafe ZIP component"},
    };
    fs::create_directories(installDir);
    writeBytes(installDir / L"Tarnwick Launcher.exe", "MZ old launcher");
    for (const Case& c : cases) {
        environment.clear();
        // Each package is correctly signed, even the one that is no ZIP, so the run gets past the
        // signature check and fails on the archive's content.
        hand(c.package, L"1.5.0", L"", signatureFor("1.5.0", c.package));
        EXPECT_EQ(run(), 4) << c.detail;
        EXPECT_EQ(resultValue(resultPath, L"version"), L"1.5.0");
        EXPECT_EQ(resultValue(resultPath, L"arch"), host);
        EXPECT_EQ(resultValue(resultPath, L"code"), L"4");
        EXPECT_EQ(resultValue(resultPath, L"error"), utf16(workerError(4)));
        EXPECT_EQ(resultValue(resultPath, L"detail"), utf16(c.detail));
        EXPECT_EQ(readBytes(installDir / L"Tarnwick Launcher.exe"),
                  (std::vector<unsigned char>{'M', 'Z', ' ', 'o', 'l', 'd', ' ', 'l', 'a', 'u',
                                              'n', 'c', 'h', 'e', 'r'}));
        // A failed run must leave no staging directory behind, whether or not it got as far as
        // creating one.
        EXPECT_FALSE(fs::exists(stagingDirectory(installDir).native()));
    }
}

// Nothing listens at the test build's release API, so a run that falls back
// to the online way ends with a network failure; what the result file says
// shows that nothing about the handed package was reported.
TEST_F(Worker, AnUnusableHandedPackageFallsBackToTheReleaseApiSilently) {
    const std::string package = buildZip({zipFile("Tarnwick Launcher.exe", "MZ")});
    const std::string good = signatureFor("1.4.0", package);
    struct Case {
        const char* name;
        std::wstring version;
        std::wstring arch;
        std::string signature;
        bool removeFile;
    };
    // Each case spoils one thing and keeps the rest valid, so a fallback can be traced to that one
    // cause. The first hands over 1.4.1 with a signature made for 1.4.0.
    const Case cases[] = {
        {"signature of another version", L"1.4.1", L"", good, false},
        {"no signature", L"1.4.0", L"", "", false},
        {"version missing", L"", L"", good, false},
        {"architecture the host cannot run", L"1.4.0", L"sparc", good, false},
        {"file missing", L"1.4.0", L"", good, true},
    };
    for (const Case& c : cases) {
        environment.clear();
        hand(package, c.version, c.arch, c.signature);
        // The environment still names the file after it is removed, so the worker is pointed at a
        // path where nothing exists.
        if (c.removeFile) fs::remove(packagePath);
        EXPECT_EQ(run(), 3) << c.name;
        EXPECT_EQ(resultValue(resultPath, L"version"), L"") << c.name;
        EXPECT_EQ(resultValue(resultPath, L"arch"), L"") << c.name;
        EXPECT_EQ(resultValue(resultPath, L"code"), L"3") << c.name;
        EXPECT_EQ(resultValue(resultPath, L"error"), utf16(workerError(3))) << c.name;
        EXPECT_FALSE(fs::exists(installDir / L"Tarnwick Launcher.exe")) << c.name;
    }
}

TEST_F(Worker, AnEmptyResultPathStillInstalls) {
    const std::string package = buildZip({zipFile("Tarnwick Launcher.exe", "MZ")});
    hand(package, L"1.4.0", L"", signatureFor("1.4.0", package));
    // Clearing the path has to come before run(), which copies it into the arguments. The last
    // check spells out the usual location because resultPath no longer holds it.
    resultPath.clear();
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(fs::is_regular_file(installDir / L"Tarnwick Launcher.exe"));
    EXPECT_FALSE(fs::exists(installDir / L".setup-result.ini"));
}

// The package is measured again once it is open: a handed package whose
// bytes change after its signature was checked and before it is opened is
// refused, and nothing is staged.
TEST_F(Worker, APackageChangedBeforeItIsOpenedIsRefused) {
    auto stored = [](const char* data) {
        ZipItem item = zipFile("Tarnwick Launcher.exe", data);
        // Method 0 stores the data uncompressed, so two contents of nine characters each give
        // archives of equal size. Deflate could make the sizes differ, and the size alone would
        // then reveal the change.
        item.method = 0;
        return buildZip({item});
    };
    // The same size: only the digest tells them apart.
    const std::string package = stored("MZ signed");
    const std::string other = stored("MZ forged");
    ASSERT_EQ(package.size(), other.size());
    hand(package, L"1.4.0", L"", signatureFor("1.4.0", package));
    WorkerHooks hooks;
    hooks.beforeOpen = [&](const Path& path) { writeBytes(path.native(), other); };
    EXPECT_EQ(run(L"-dir", hooks), 4);
    EXPECT_EQ(resultValue(resultPath, L"detail"), L"package size or SHA256 mismatch");
    EXPECT_EQ(resultValue(resultPath, L"version"), L"1.4.0");
    Tree installed = snapshot(installDir);
    EXPECT_EQ(installed.erase(L".setup-result.ini"), 1u);
    // An empty tree means that neither a launcher nor a staging directory remains.
    EXPECT_EQ(installed, Tree{});
}

// A handed package older than the installed version, or than the version
// the setup's own file name asks for, is not installed: the run falls back
// to the online way (where nothing listens in these tests). The installed
// version itself installs again, as a repair.
TEST_F(Worker, AHandedPackageBelowItsFloorFallsBackAndTheSameVersionRepairs) {
    const std::string package = buildZip({zipFile("Tarnwick Launcher.exe", "MZ handed")});
    struct Case {
        const char* name;
        const wchar_t* installed;
        const wchar_t* selfName;
        const wchar_t* version;
        int code;
    };
    // The floor is inclusive and the higher bound decides: with 1.5.0 installed, 1.4.0 falls back
    // and 1.5.0 installs, while 1.6.0 clears both 1.5.0 and the file name's 1.4.0.
    const Case cases[] = {
        {"older than the installed 1.5.0", L"1.5.0", L"TarnwickSetup.exe", L"1.4.0", 3},
        {"below the file name's 1.4.0", L"", L"TarnwickLauncher-1.4.0-windows-amd64.exe",
         L"1.2.0", 3},
        {"the installed version again", L"1.5.0", L"TarnwickSetup.exe", L"1.5.0", 0},
        {"newer than both", L"1.5.0", L"TarnwickLauncher-1.4.0-windows-amd64.exe", L"1.6.0", 0},
    };
    for (const Case& c : cases) {
        environment.clear();
        // Starting each case from an empty directory keeps a launcher or result file of an earlier
        // case from deciding the checks below.
        fs::remove_all(installDir);
        fs::create_directories(installDir);
        installed = c.installed;
        selfName = c.selfName;
        hand(package, c.version, L"", signatureFor(utf8(c.version), package));
        EXPECT_EQ(run(), c.code) << c.name;
        EXPECT_EQ(fs::exists(installDir / L"Tarnwick Launcher.exe"), c.code == 0) << c.name;
        // A fallback asks the release API; nothing of the handed package shows.
        EXPECT_EQ(resultValue(resultPath, L"version"), c.code == 0 ? std::wstring(c.version) : L"")
            << c.name;
    }
}

}  // namespace
