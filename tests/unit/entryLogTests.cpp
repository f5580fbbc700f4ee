#include "entryLog.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "packageDownload.h"
#include "testSupport.h"
#include "workerArgs.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>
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

constexpr size_t logCap = 1 << 20;
constexpr size_t textCap = 16 * 1024;
const std::string cutMark = "\xE2\x80\xA6[cut ";

std::string repeated(const std::string& unit, size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (size_t n = 0; n < count; ++n) text += unit;
    return text;
}

// Lines of history ("h...") that fill `bytes` of a log.
std::string history(size_t bytes) {
    std::string text;
    while (text.size() + 200 <= bytes) text += "history " + std::string(91, 'h') + "\n";
    return text + std::string(bytes - text.size() - 1, 'h') + "\n";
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

// The tokens of content delivery networks, in the query or the fragment,
// show as "***" too: names compare whole and in any letter case, and only
// as parameters of a URL.
TEST(LogText, TokensOfDeliveryNetworksAreMaskedAsParameters) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"GET https://cdn/p.zip?__token__=exp=1~acl=/*~hmac=ab12 direct",
         "GET https://cdn/p.zip?__token__=*** direct"},
        {"https://cdn/p.zip?hdnts=exp=1~hmac=cd&platform=windows", "https://cdn/p.zip?hdnts=***&platform=windows"},
        {"https://cdn/p.zip?v=2&hdnea=exp=1~hmac=ef", "https://cdn/p.zip?v=2&hdnea=***"},
        {"https://cdn/p.zip?st=Zm9v&e=1767225600", "https://cdn/p.zip?st=***&e=1767225600"},
        {"https://cdn/p.zip?e=1;md5=Zm9vYmFy", "https://cdn/p.zip?e=1;md5=***"},
        {"https://cdn/p.zip?HDNTS=a&Md5=b&ST=c&__TOKEN__=d", "https://cdn/p.zip?HDNTS=***&Md5=***&ST=***&__TOKEN__=***"},
        {"redirected to https://h/cb#access_token=abc&token_type=bearer&expires_in=3600",
         "redirected to https://h/cb#access_token=***&token_type=bearer&expires_in=3600"},
        {"https://h/p?a=1#st=x&hdnts=y", "https://h/p?a=1#st=***&hdnts=***"},
        {"https://h/p?next=/q?st=x", "https://h/p?next=/q?st=***"},
        // Look-alikes stay: a path segment, names that merely contain the
        // letters, values that are such names, and words outside a URL.
        {"https://h/st/md5/hdnts/p.zip?first=1&host=h&list=st&md5sum=a&hdntsx=b&x__token__=c&fast",
         "https://h/st/md5/hdnts/p.zip?first=1&host=h&list=st&md5sum=a&hdntsx=b&x__token__=c&fast"},
        {"https://h/p.zip#section-st", "https://h/p.zip#section-st"},
        {"checked md5 st=1 hdnts=2", "checked md5 st=1 hdnts=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(logText(c.text), c.shown) << c.text;
}

// The cut comes before the masking only between words; the word the cut
// falls in is masked whole first. So a credential at the cut or across it
// never shows in part, wherever the cut falls in its word, and one longer
// than the cap is masked as any other.
TEST(LogText, ACredentialAtOrAcrossTheCutNeverShows) {
    const struct {
        std::string word, masked;
    } words[] = {
        {"https://player:s3cret@cdn.example/p.zip", "https://***@cdn.example/p.zip"},
        {"player:s3cret@proxy.example:3128", "***@proxy.example:3128"},
        {"https://h/p?hdnts=s3cret-player&x=1", "https://h/p?hdnts=***&x=1"},
        {"https://h/cb#access_token=s3cret-player", "https://h/cb#access_token=***"},
        {"https://player:" + std::string(3 * textCap, 's') + "@cdn.example/p.zip", "https://***@cdn.example/p.zip"},
    };
    const std::string tail = " and more";
    for (const auto& w : words) {
        // How much of the masked word fits: none (the cut falls on the blank
        // before it, or before that), some, all of it (the cut falls after).
        const int wordSize = static_cast<int>(w.masked.size());
        for (int shown = -2; shown <= wordSize; ++shown) {
            const size_t filler = static_cast<size_t>(static_cast<int>(textCap) - 1 - shown);
            const std::string text = std::string(filler, 'f') + " " + w.word + tail;
            const std::string line = logText(text);
            EXPECT_EQ(line.find("player"), std::string::npos) << shown << " " << line.substr(textCap - 64);
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << shown << " " << line.substr(textCap - 64);
            const std::string expected =
                shown < 0 ? text.substr(0, textCap) + cutMark + std::to_string(text.size() - textCap) + " bytes]"
                          : std::string(filler, 'f') + " " + w.masked.substr(0, shown) + cutMark +
                                std::to_string(wordSize - shown + tail.size()) + " bytes]";
            EXPECT_EQ(line, expected) << shown;
        }
    }
    // Under the cap once masked, a word longer than the cap shows whole.
    EXPECT_EQ(logText("GET " + words[4].word + tail), "GET " + words[4].masked + tail);
}

// Masking costs time linear in the text: several MiB of "://", "@", query
// parameters and words, in many words or in one, take a moment, where they
// took hours when each "://" or word looked back over the text before it.
TEST(LogText, MaskingSeveralMiBTakesAMoment) {
    const size_t size = 4 << 20;
    const struct {
        std::string unit, masked;
    } cases[] = {
        // Words of 32 bytes once masked: the cut falls between two of them.
        {"x://y u:p@h:1 ?st=1 abcdefghi ", "x://y ***@h:1 ?st=*** abcdefghi "},
        // One word: masked whole, then cut.
        {"https://u:p@h/x?st=v&a=1;q:w@h:2,", "https://***@h/x?st=***&a=1;***@h:2,"},
        {"a://b/", "a://b/"},
        {"p;q,", "p;q,"},
    };
    const uint64_t started = GetTickCount64();
    for (const auto& c : cases) {
        const size_t count = size / c.unit.size();
        const std::string line = logText(repeated(c.unit, count));
        // The rest of the word the cut falls in counts as masked, the words
        // after it as they are.
        const bool oneWord = c.unit.find(' ') == std::string::npos;
        const size_t cut = oneWord ? count * c.masked.size() - textCap
                                   : (count - textCap / c.masked.size()) * c.unit.size();
        EXPECT_EQ(line, repeated(c.masked, count).substr(0, textCap) + cutMark + std::to_string(cut) + " bytes]")
            << c.unit;
    }
    // A generous bound that only stops the old hours: it takes some 100 ms.
    EXPECT_LT(GetTickCount64() - started, 60000u);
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

// ---- Setups side by side ------------------------------------------------------------------

const wchar_t* const peerLog = L"TARNWICK_TEST_LOG_PEER";
const wchar_t* const peerLines = L"TARNWICK_TEST_LOG_PEER_LINES";
const wchar_t* const peerReady = L"TARNWICK_TEST_LOG_PEER_READY";

std::wstring environmentText(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
    return value;
}

// The other setup of the tests below: this program run once more by
// startPeer, which logs lines of the lengths it is given ("70x16000,1x2000")
// into the log it is given, once it has set the event named, if any. It
// runs only so.
TEST(LogPeer, DISABLED_LogsAsAnotherSetup) {
    const std::wstring log = environmentText(peerLog);
    ASSERT_FALSE(log.empty());
    startLogAt(log);
    ASSERT_EQ(logPath(), Path(log));
    const std::wstring ready = environmentText(peerReady);
    if (!ready.empty()) {
        const Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, ready.c_str()));
        ASSERT_TRUE(event && SetEvent(event.get()));
    }
    std::wstring lines = environmentText(peerLines);
    for (wchar_t* at = lines.data(); *at != L'\0';) {
        const unsigned long count = std::wcstoul(at, &at, 10);
        ASSERT_EQ(*at++, L'x');
        const unsigned long length = std::wcstoul(at, &at, 10);
        for (unsigned long n = 0; n < count; ++n) logEvent(std::string(length, 'p'));
        if (*at == L',') ++at;
    }
    stopLog();
}

// Starts the other setup (nothing when it cannot start).
Handle startPeer(const fs::path& log, const std::wstring& lines, const std::wstring& ready = L"") {
    const ScopedEnv logName(peerLog, log.wstring());
    const ScopedEnv lineLengths(peerLines, lines);
    const ScopedEnv readyName(peerReady, ready.empty() ? std::nullopt : std::optional<std::wstring>(ready));
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(program) +
                           L"\" --gtest_also_run_disabled_tests --gtest_filter=LogPeer.DISABLED_LogsAsAnotherSetup";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &started))
        return Handle();
    CloseHandle(started.hThread);
    return Handle(started.hProcess);
}

// The other setup's exit code once it has ended.
DWORD endOf(const Handle& peer) {
    DWORD code = STILL_ACTIVE;
    if (peer && WaitForSingleObject(peer.get(), 120000) == WAIT_OBJECT_0) GetExitCodeProcess(peer.get(), &code);
    return code;
}

std::vector<std::string> eventsOf(const std::vector<std::string>& lines) {
    std::vector<std::string> events;
    for (const std::string& line : lines) {
        const size_t end = line.find("] ");
        events.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return events;
}

// Another setup moved the log aside (it rotated) under the handle this one
// keeps: this one's next line goes to the log at the name, not after the
// lines moved aside; also when the next rotation has since replaced the
// file moved aside, where it would be lost.
TEST_F(Log, ALogMovedAsideByAnotherSetupIsNotWrittenTo) {
    const struct {
        const wchar_t* lines;  // the other setup's
        size_t rotations;
    } cases[] = {
        {L"1x2000", 1},
        {L"1x2000,70x16000", 2},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        const fs::path log = scratch / L"setup.log";
        const fs::path old = scratch / L"setup.old.log";
        // Room under the cap for this run's short lines, not for the other's.
        writeBytes(log, history(logCap - 1000));
        const size_t historyLines = linesOf(log).size();
        startLogAt(log);
        logEvent("before");
        ASSERT_EQ(endOf(startPeer(log, c.lines)), 0u) << utf8(c.lines);
        logEvent("after");
        stopLog();
        const std::vector<std::string> moved = eventsOf(linesOf(old));
        const std::vector<std::string> current = eventsOf(linesOf(log));
        ASSERT_FALSE(current.empty()) << utf8(c.lines);
        EXPECT_EQ(current.back(), "after") << utf8(c.lines);
        std::vector<std::string> all = moved;
        all.insert(all.end(), current.begin(), current.end());
        EXPECT_EQ(std::count(all.begin(), all.end(), "after"), 1) << utf8(c.lines);
        if (c.rotations == 1) {
            ASSERT_EQ(moved.size(), historyLines + 1);
            EXPECT_EQ(moved.back(), "before");
            EXPECT_EQ(current, (std::vector<std::string>{std::string(2000, 'p'), "after"}));
        } else {
            // The history went with the first file moved aside; every line of
            // the other setup is in the second or in the log.
            EXPECT_EQ(std::count(all.begin(), all.end(), "before"), 0);
            EXPECT_EQ(std::count(all.begin(), all.end(), std::string(16000, 'p')), 70);
            EXPECT_EQ(std::count(all.begin(), all.end(), std::string(2000, 'p')), 1);
        }
        EXPECT_LT(fs::file_size(log), logCap);
        EXPECT_LT(fs::file_size(old), logCap);
        // Nothing else is left: a file moved out of the way of the second
        // rotation went with its last handle.
        std::vector<std::wstring> names;
        for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::wstring>{L"setup.log", L"setup.old.log"})) << utf8(c.lines);
    }
}

// Far from the cap, two setups append at once through the handles they
// keep: every line of each arrives whole, once, in its own order.
TEST_F(Log, SetupsAppendingAtOnceKeepEveryLineWhole) {
    const std::wstring ready = L"Local\\TarnwickLogPeerReady-" + std::to_wstring(GetCurrentProcessId());
    const Handle event(CreateEventW(nullptr, TRUE, FALSE, ready.c_str()));
    startLogAt(path);
    const Handle peer = startPeer(path, L"3000x100", ready);
    ASSERT_TRUE(peer);
    ASSERT_EQ(WaitForSingleObject(event.get(), 60000), WAIT_OBJECT_0);
    for (int n = 0; n < 3000; ++n) logEvent("ours " + std::to_string(n));
    ASSERT_EQ(endOf(peer), 0u);
    const std::vector<std::string> lines = linesOf(path);
    const std::vector<std::string> events = eventsOf(lines);
    ASSERT_EQ(events.size(), 6000u);
    const std::string pid = "[" + std::to_string(GetCurrentProcessId()) + "] ";
    int ours = 0, theirs = 0, turns = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const bool mine = lines[i].find(pid) != std::string::npos;
        if (mine) {
            EXPECT_EQ(events[i], "ours " + std::to_string(ours++));
        } else {
            EXPECT_EQ(events[i], std::string(100, 'p'));
            ++theirs;
        }
        turns += i > 0 && mine != (lines[i - 1].find(pid) != std::string::npos);
    }
    EXPECT_EQ(ours, 3000);
    EXPECT_EQ(theirs, 3000);
    // They did write at once (some thousand turns as a rule).
    EXPECT_GT(turns, 1);
}

// A setup that holds the rotation lock (stuck, or moving a log aside on a
// slow disk) costs the others nothing while their log is far from the cap.
TEST_F(Log, ALineFarFromTheCapDoesNotWaitForTheRotationLock) {
    startLogAt(path);
    const Handle taken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread holder([&] {
        const Handle lock(CreateMutexW(nullptr, FALSE, L"Local\\TarnwickSetupLogRotation"));
        const bool held = lock && WaitForSingleObject(lock.get(), 30000) == WAIT_OBJECT_0;
        SetEvent(taken.get());
        WaitForSingleObject(done.get(), 120000);
        if (held) ReleaseMutex(lock.get());
    });
    WaitForSingleObject(taken.get(), 60000);
    const uint64_t started = GetTickCount64();
    for (int n = 0; n < 20; ++n) logEvent("line " + std::to_string(n));
    const uint64_t took = GetTickCount64() - started;
    SetEvent(done.get());
    holder.join();
    const std::vector<std::string> lines = eventsOf(linesOf(path));
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.back(), "line 19");
    // A generous bound: each line waited 2 s for the lock before (40 s).
    EXPECT_LT(took, 20000u);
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
