#include "entryLog.h"

#include "entryFailure.h"
#include "testSupport.h"
#include "workerArgs.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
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
    EXPECT_EQ(lines[2].substr(25 + pid.size()), "a line with  a break inside");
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
}

TEST_F(Log, ALogThatCannotBeWrittenIsNoLogAndNoFailure) {
    fs::create_directory(path);  // a folder where the log goes
    EXPECT_NO_THROW(startLogAt(path));
    EXPECT_NO_THROW(logEvent("nowhere"));
    EXPECT_EQ(logPath(), fs::path());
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
