#include "entryLog.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "packageDownload.h"
#include "testSupport.h"
#include "workerArgs.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> linesOf(const fs::path& path) {
    const std::vector<unsigned char> bytes = readBytes(path);
    std::vector<std::string> lines;
    std::string line;
    for (unsigned char c : bytes) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    EXPECT_EQ(line, "") << "the last line has no line feed";
    return lines;
}

struct Log : ::testing::Test {
    ScratchDir dir;
    fs::path path = dir / L"setup.log";
    void TearDown() override { stopLog(); }
};

TEST_F(Log, EveryEventIsOneTimestampedLineWithTheProcess) {
    writeBytes(path, "an earlier run\n");
    startLogAt(path);
    logEvent("start: setup 3");
    logEvent("a line with\r\na break inside");
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "an earlier run");
    const std::string pid = "[" + std::to_string(GetCurrentProcessId()) + "] ";
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(lines[i].size() > 25 && lines[i][4] == '-' && lines[i][10] == 'T' &&
                      lines[i][23] == 'Z',
                  true)
            << lines[i];
        EXPECT_EQ(lines[i].compare(25, pid.size(), pid), 0) << lines[i];
    }
    EXPECT_EQ(lines[1].substr(25 + pid.size()), "start: setup 3");
    EXPECT_EQ(lines[2].substr(25 + pid.size()), "a line with\\x0d\\x0aa break inside");
}

TEST_F(Log, FailuresCarryTheirCodeDetailAndWindowsError) {
    startLogAt(path);
    const Failure failure(codeLocal, "cannot replace setup copy", ERROR_ACCESS_DENIED);
    logFailure("install", failure);
    // Whatever the thread's last error is by then, a failure that did not
    // come from a Windows call names none.
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    logFailure("query", Failure(codeNetwork, "release metadata HTTP 500"));
    logFailure("worker", std::runtime_error("bad allocation"));
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("install failed: code 5, cannot replace setup copy; last Windows "
                            "error 5: "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("query failed: code 3, release metadata HTTP 500"), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[1].find("last Windows error"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("worker failed: code 5, bad allocation"), std::string::npos)
        << lines[2];
}

// At 1 MiB the lines so far become setup.old.log, one kept.
TEST_F(Log, AFullLogMovesAsideAndStartsAgain) {
    writeBytes(dir / L"setup.old.log", "the oldest lines\n");
    writeBytes(path, std::string((1 << 20) - 10, 'x') + "\n");
    startLogAt(path);
    logEvent("after the cap");
    EXPECT_EQ(fs::file_size(dir / L"setup.old.log"), static_cast<uintmax_t>(1 << 20) - 9);
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after the cap"), std::string::npos);
}

TEST_F(Log, AFullLogWhoseOldNameIsTakenGivesWayToTheNewLines) {
    fs::create_directory(dir / L"setup.old.log");
    writeBytes(path, std::string((1 << 20) - 10, 'x') + "\n");
    startLogAt(path);
    logEvent("after the cap");
    logEvent("and more");
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("and more"), std::string::npos);
}

TEST_F(Log, AHardLinkAtTheNameIsReplacedNotWrittenThrough) {
    writeBytes(dir / L"outside.txt", "someone else's\n");
    ASSERT_TRUE(CreateHardLinkW(path.c_str(), (dir / L"outside.txt").c_str(), nullptr));
    startLogAt(path);
    logEvent("ours");
    const std::vector<unsigned char> outside = readBytes(dir / L"outside.txt");
    EXPECT_EQ(std::string(outside.begin(), outside.end()), "someone else's\n");
    EXPECT_EQ(linesOf(path).size(), 1u);
    // The link itself gave way: the run logs at the name, in a file of one link.
    EXPECT_EQ(logPath(), Path(path));
    EXPECT_NE(linesOf(path).front().find("ours"), std::string::npos);
    const Handle log(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(GetFileInformationByHandle(log.get(), &information));
    EXPECT_EQ(information.nNumberOfLinks, 1u);
}

TEST_F(Log, ALogThatCannotBeWrittenIsNoLogAndNoFailure) {
    const fs::path nowhere = dir / L"missing" / L"setup.log";
    EXPECT_NO_THROW(startLogAt(nowhere));
    EXPECT_NO_THROW(logEvent("nowhere"));
    EXPECT_EQ(logPath(), fs::path());
    EXPECT_FALSE(fs::exists(dir / L"missing"));
}

// A folder where the log goes stays as it is; the run logs beside it.
TEST_F(Log, AFolderAtTheNameIsSteppedAround) {
    fs::create_directory(path);
    writeBytes(path / L"inside.txt", "kept");
    startLogAt(path);
    logEvent("beside");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::exists(path / L"inside.txt"));
    const fs::path own = dir / (L"setup-" + std::to_wstring(GetCurrentProcessId()) + L".log");
    EXPECT_EQ(logPath(), Path(own));
    EXPECT_EQ(linesOf(own).size(), 2u);
}

// Text from a server or a proxy script cannot make a reader see lines that
// the setup did not write: every line break and control of any common
// reader shows as an escape.
TEST(LogText, LineBreaksAndControlsOfEveryKindAreEscapedVisibly) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"a\x0b" "end: exit code 0", "a\\x0bend: exit code 0"},
        {"a\x0c" "b\x1c" "c\x1d" "d\x1e" "e", "a\\x0cb\\x1cc\\x1dd\\x1ee"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"a\x1b[2Kb\x7f" "c\t", "a\\x1b[2Kb\\x7fc\\x09"},
        {"next \xC2\x85line", "next \\u0085line"},
        {"c1 \xC2\x80 \xC2\x9F", "c1 \\u0080 \\u009f"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u2028b\\u2029c"},
        {"bidi \xE2\x80\xAE" "cba \xE2\x81\xA6", "bidi \\u202ecba \\u2066"},
        {"stray \xFF\xC0\x80 \xED\xA0\x80", "stray \\xff\\xc0\\x80 \\xed\\xa0\\x80"},
        {"plain \xD0\xA3\xD1\x81\xD1\x82 \xE2\x82\xAC \xF0\x9F\x98\x80 text", "plain \xD0\xA3\xD1\x81\xD1\x82 \xE2\x82\xAC \xF0\x9F\x98\x80 text"},
    };
    for (const auto& c : cases) EXPECT_EQ(logText(c.text), c.shown) << c.text;
}

// Credentials in URLs, proxy strings and query parameters show as "***",
// whoever logs them.
TEST(LogText, CredentialsAreMasked) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"redirected to https://player:s3cret@cdn.example:8443/p.zip",
         "redirected to https://***@cdn.example:8443/p.zip"},
        {"GET http://user@host/x direct", "GET http://***@host/x direct"},
        {"via proxy user:secret@127.0.0.1:3128: status 200", "via proxy ***@127.0.0.1:3128: status 200"},
        {"proxy list http=u:p@proxy:80;https=v:q@proxy:81", "proxy list http=***@proxy:80;https=***@proxy:81"},
        {"GET https://h/p?platform=windows&token=abc&X-Amz-Signature=f00&sig=1#frag",
         "GET https://h/p?platform=windows&token=***&X-Amz-Signature=***&sig=***#frag"},
        {"url https://h/p?access_token=a;api_key=b&Password=c&client_secret=d and more",
         "url https://h/p?access_token=***;api_key=***&Password=***&client_secret=*** and more"},
        {"GET https://h/updates/latest?platform=windows&architecture=amd64",
         "GET https://h/updates/latest?platform=windows&architecture=amd64"},
        {"package C:\\users\\me@home\\Temp\\p.zip opened", "package C:\\users\\me@home\\Temp\\p.zip opened"},
        {"https://a:b@h1/x https://c:d@h2/?key=k", "https://***@h1/x https://***@h2/?key=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(logText(c.text), c.shown) << c.text;
}

// A line over the cap is cut visibly and the log goes on: a 2 MB proxy
// name neither rotates the log nor stops it.
TEST_F(Log, AnOverlongLineIsCutAndTheLogGoesOn) {
    writeBytes(path, "an earlier run\n");
    startLogAt(path);
    logEvent("proxy " + std::string(2000000, 'p'));
    logEvent("end: exit code 0");
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "an earlier run");
    EXPECT_NE(lines[1].find("\xE2\x80\xA6[cut " + std::to_string(2000006 - 16 * 1024) + " bytes]"),
              std::string::npos);
    EXPECT_LT(lines[1].size(), 17000u);
    EXPECT_NE(lines[2].find("end: exit code 0"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / L"setup.old.log"));
}

// Another setup moved the log aside (it rotated): this one's next line
// goes to the log at the name, not after the lines moved aside.
TEST_F(Log, ALogMovedAsideByAnotherSetupIsNotWrittenTo) {
    startLogAt(path);
    logEvent("before");
    ASSERT_TRUE(MoveFileExW(path.c_str(), (dir / L"setup.old.log").c_str(), 0));
    writeBytes(path, "the other setup's line\n");
    logEvent("after");
    EXPECT_EQ(linesOf(dir / L"setup.old.log").size(), 1u);
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "the other setup's line");
    EXPECT_NE(lines[1].find("after"), std::string::npos);
}

// A viewer that holds the log without write sharing: the log is neither
// deleted nor replaced; this run logs beside it and says so.
TEST_F(Log, ALogHeldByAViewerIsSteppedAroundNotReplaced) {
    writeBytes(path, "the history\n");
    Handle viewer(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(viewer);
    startLogAt(path);
    logEvent("ours");
    viewer.reset();
    EXPECT_EQ(linesOf(path), std::vector<std::string>{"the history"});
    const fs::path own = dir / (L"setup-" + std::to_wstring(GetCurrentProcessId()) + L".log");
    EXPECT_EQ(logPath(), Path(own));
    const std::vector<std::string> lines = linesOf(own);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("log: setup.log is not a plain file of the setup's own or is held: this run "
                            "logs to "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("ours"), std::string::npos);
}

// A file where the log's folder should be: the log goes to a folder beside
// it and says why.
TEST_F(Log, AFileAtTheLogFolderSendsTheLogToAnotherFolder) {
    writeBytes(dir / L"tarnwick-setup", "not a folder");
    startLogUnder(dir.path());
    logEvent("ours");
    const fs::path log = dir / L"tarnwick-setup-1" / L"setup.log";
    EXPECT_EQ(logPath(), Path(log));
    const std::vector<std::string> lines = linesOf(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("log: tarnwick-setup in "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" is not a folder of the setup's own: this run logs to "), std::string::npos);
    EXPECT_NE(lines[1].find("ours"), std::string::npos);
    const std::vector<unsigned char> file = readBytes(dir / L"tarnwick-setup");
    EXPECT_EQ(std::string(file.begin(), file.end()), "not a folder");
}

// The log's folder and the download folder: the usual name, else the first
// numbered one beside it that is or can be made a folder of the setup's
// own, up to "-99"; every name passed over is told.
TEST(OwnFolder, TheFirstNameBesideThatIsOrCanBeAFolderOfTheSetups) {
    const std::pair<int, std::wstring> cases[] = {
        {0, L"tarnwick-setup"},
        {1, L"tarnwick-setup-1"},
        {2, L"tarnwick-setup-2"},
        {10, L"tarnwick-setup-10"},
        {100, L""},  // the usual name and all 99 beside it hold files
    };
    for (const auto& [files, expected] : cases) {
        ScratchDir dir;
        const fs::path usual = dir / L"tarnwick-setup";
        std::vector<std::wstring> blocked;
        for (int n = 0; n < files; ++n) {
            const std::wstring name = n == 0 ? std::wstring(L"tarnwick-setup")
                                             : L"tarnwick-setup-" + std::to_wstring(n);
            writeBytes(dir / name, "not a folder");
            blocked.push_back((dir / name).wstring());
        }
        std::vector<std::wstring> passed;
        const Path folder = ownFolderAt(usual, [&](const Path& name, const std::string& why) {
            passed.push_back(name.wstring());
            EXPECT_FALSE(why.empty());
        });
        EXPECT_EQ(passed, blocked) << files;
        if (expected.empty()) {
            EXPECT_TRUE(folder.empty()) << files;
            EXPECT_FALSE(fs::exists(dir / L"tarnwick-setup-100"));
            continue;
        }
        EXPECT_EQ(folder, Path(dir / expected)) << files;
        EXPECT_TRUE(fs::is_directory(dir / expected)) << files;
        EXPECT_EQ(ownFolderAt(usual, [](const Path&, const std::string&) {}), folder)
            << "a folder of the setup's own is taken again";
    }
}

// The run's log and its package go to one folder, wherever that is.
TEST(OwnFolder, TheLogAndThePackageShareTheFolder) {
    for (const bool fileInTheWay : {false, true}) {
        ScratchDir dir;
        const ScopedEnv tmp(L"TMP", (dir.path() / L"").wstring());
        const ScopedEnv temp(L"TEMP", (dir.path() / L"").wstring());
        if (fileInTheWay) writeBytes(dir / L"tarnwick-setup", "not a folder");
        startLog();
        const Path log = logPath();
        const Path package = packageFolder();
        stopLog();
        const fs::path expected = dir / (fileInTheWay ? L"tarnwick-setup-1" : L"tarnwick-setup");
        EXPECT_EQ(package, Path(expected)) << fileInTheWay;
        EXPECT_EQ(log, Path(expected / L"setup.log")) << fileInTheWay;
        const std::vector<std::string> lines = linesOf(expected / L"setup.log");
        const bool saysWhere =
            !lines.empty() &&
            lines.back().find("download folder: using " + utf8(expected.wstring())) != std::string::npos;
        EXPECT_EQ(saysWhere, fileInTheWay) << (lines.empty() ? "" : lines.back());
    }
}

// The result file says where the log is; readers of its other keys are
// unaffected.
TEST_F(Log, TheResultFileNamesTheLog) {
    startLogAt(path);
    writeResult(dir / L"r.ini", "1.4.0", "amd64", 3, "e", "d");
    wchar_t text[1024] = {};
    GetPrivateProfileStringW(L"result", L"log", L"", text, 1024, (dir / L"r.ini").c_str());
    EXPECT_EQ(std::wstring(text), path.wstring());
    GetPrivateProfileStringW(L"result", L"detail", L"", text, 1024, (dir / L"r.ini").c_str());
    EXPECT_EQ(std::wstring(text), L"d");
}

}  // namespace
