#include "workerJournal.h"

#include "entryFailure.h"
#include "entryText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using Kind = SwapStep::Kind;

std::string describe(const std::vector<SwapStep>& steps) {
    std::string text;
    for (const SwapStep& step : steps) {
        const char* kind = step.kind == Kind::added      ? "add"
                           : step.kind == Kind::replaced ? "replace"
                                                         : "folder";
        text += std::string(kind) + " [" + utf8(fs::path(step.path).wstring()) + "] [" +
                utf8(fs::path(step.backup).wstring()) + "]\n";
    }
    return text;
}

std::string contentOf(const fs::path& path) {
    const std::vector<unsigned char> bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class Journal : public ::testing::Test {
protected:
    ScratchDir scratch;
    fs::path installDir = scratch / L"Tarnwick";
    fs::path file = installDir / L".setup-journal";

    void SetUp() override { fs::create_directories(installDir); }

    // The journal as the next run finds it after the swap's process ended
    // here, its handle closed by the system.
    FoundJournal afterKill(SwapJournal& journal) {
        journal.file.reset();
        return readJournal(installDir);
    }

    // What a swap of these steps writes: the plan, "begin", a change of the
    // first step, "done".
    std::string written(const std::vector<SwapStep>& steps, const SwapStep& change) {
        SwapJournal journal = beginJournal(installDir, steps);
        journalChange(journal, change);
        journalDone(journal);
        journal.file.reset();
        const std::string text = contentOf(file);
        endJournal(journal);
        return text;
    }
};

const std::vector<SwapStep> plan = {
    {Kind::replaced, L"Tarnwick Launcher.exe", L"Tarnwick Launcher.exe.old"},
    {Kind::added, L"data\\new.dll", L""},
    {Kind::folder, L"data\\fresh", L""},
    {Kind::replaced, L"core.dll", L"core.dll.old.2"},
};

TEST_F(Journal, TheStepsOfASwapRoundTripWithItsBeginning) {
    SwapJournal journal = beginJournal(installDir, plan);
    EXPECT_EQ(Path(journal.path), Path(file));
    EXPECT_EQ(journalPath(installDir), Path(file));
    // Written through before the first move: a run killed at that move
    // leaves all of it.
    const FoundJournal found = afterKill(journal);
    EXPECT_TRUE(found.found);
    EXPECT_TRUE(found.begun);
    EXPECT_FALSE(found.done);
    EXPECT_EQ(describe(found.steps), describe(plan));
    endJournal(journal);
    EXPECT_FALSE(fs::exists(file));

    journal = beginJournal(installDir, plan);
    journalDone(journal);
    EXPECT_TRUE(afterKill(journal).done);
    endJournal(journal);
    EXPECT_FALSE(fs::exists(file));
    const FoundJournal gone = readJournal(installDir);
    EXPECT_FALSE(gone.found);
    EXPECT_FALSE(gone.begun);
    EXPECT_TRUE(gone.steps.empty());
}

// Names hold whatever the file system allows, the journal's own separators
// and the escape itself included.
TEST_F(Journal, NamesWithTabsPercentSignsAndLineBreaksRoundTrip) {
    const std::vector<std::wstring> names = {
        L"tab\there.dll",   L"100%.txt",         L"%41%42 not hex %zz", L"%",
        L"%2",              L"ends in %4",       L"line\nbreak\rreturn", L"Данные\\файл.dll",
        L"a b\\c d.txt",    L"%25 already",      L"trailing blank ",     L"replace x\ty",
    };
    std::vector<SwapStep> steps;
    for (const std::wstring& name : names) {
        steps.push_back({Kind::added, name, L""});
        steps.push_back({Kind::replaced, name + L"!", name + L"!.old"});
        steps.push_back({Kind::folder, name + L"-folder", L""});
    }
    SwapJournal journal = beginJournal(installDir, steps);
    const FoundJournal found = afterKill(journal);
    endJournal(journal);
    EXPECT_TRUE(found.begun);
    EXPECT_EQ(describe(found.steps), describe(steps));
}

// A change made during the swap (a file that appeared at a new file's name,
// one that went since the plan) stands in for the planned step of that
// name, however its letters are cased.
TEST_F(Journal, AChangeReplacesThePlannedStepOfItsName) {
    SwapJournal journal = beginJournal(installDir, plan);
    journalChange(journal, {Kind::replaced, L"DATA\\New.dll", L"DATA\\New.dll.old"});
    journalChange(journal, {Kind::added, L"core.dll", L""});
    const FoundJournal found = afterKill(journal);
    endJournal(journal);
    std::vector<SwapStep> expected = plan;
    expected[1] = {Kind::replaced, L"DATA\\New.dll", L"DATA\\New.dll.old"};
    expected[3] = {Kind::added, L"core.dll", L""};
    EXPECT_EQ(describe(found.steps), describe(expected));
}

// A kill can cut the journal anywhere: only whole lines were acted on.
TEST_F(Journal, AJournalCutInTheMiddleOfALineCountsOnlyItsWholeLines) {
    const SwapStep change{Kind::added, L"Tarnwick Launcher.exe", L""};
    const std::string whole = written(plan, change);
    std::vector<SwapStep> changed = plan;
    changed[0] = change;
    ASSERT_NE(whole.find("\nbegin\n"), std::string::npos) << whole;
    ASSERT_EQ(whole.substr(whole.size() - 6), "\ndone\n") << whole;

    struct Case {
        const char* what;
        size_t length;  // of the journal left
        bool begun;
        bool done;
        std::vector<SwapStep> steps;
    };
    const size_t begin = whole.find("\nbegin\n") + 1;
    const size_t changeLine = begin + 6;
    const size_t done = whole.size() - 5;
    const std::vector<SwapStep> firstTwo(plan.begin(), plan.begin() + 2);
    const Case cases[] = {
        {"empty", 0, false, false, {}},
        {"in the heading", 10, false, false, {}},
        {"in the third step", whole.find("data\\fresh") + 4, false, false, firstTwo},
        {"before begin", begin, false, false, plan},
        {"in begin", begin + 3, false, false, plan},
        {"after begin", changeLine, true, false, plan},
        {"in the change", changeLine + 8, true, false, plan},
        {"after the change", done, true, false, changed},
        {"in done", done + 2, true, false, changed},
        {"without the last line feed", whole.size() - 1, true, false, changed},
        {"whole", whole.size(), true, true, changed},
    };
    for (const Case& c : cases) {
        writeBytes(file, whole.substr(0, c.length));
        const FoundJournal found = readJournal(installDir);
        EXPECT_TRUE(found.found) << c.what;
        EXPECT_EQ(found.begun, c.begun) << c.what;
        EXPECT_EQ(found.done, c.done) << c.what;
        EXPECT_EQ(describe(found.steps), describe(c.steps)) << c.what;
    }
}

// A journal of a run that never began its swap, or one of another format,
// tells of no swap to undo.
TEST_F(Journal, OnlyAJournalWithItsHeadingAndBeginTellsOfASwap) {
    struct Case {
        const char* what;
        std::string text;
        bool begun;
        bool done;
        size_t steps;
    };
    const Case cases[] = {
        {"no begin", "tarnwick-swap-journal 1\nadd a.dll\nreplace b.dll\tb.dll.old\n", false,
         false, 2},
        {"done without begin", "tarnwick-swap-journal 1\nadd a.dll\ndone\n", false, true, 1},
        {"another format", "tarnwick-swap-journal 2\nadd a.dll\nbegin\n", false, false, 0},
        {"no heading", "add a.dll\nbegin\n", false, false, 0},
        {"carriage returns", "tarnwick-swap-journal 1\r\nadd a.dll\r\nbegin\r\n", false, false, 0},
        {"begun and done", "tarnwick-swap-journal 1\nadd a.dll\nbegin\ndone\n", true, true, 1},
        {"lines it does not know", "tarnwick-swap-journal 1\nmove a\tb\nreplace c\nbegin\n", true,
         false, 0},
        // A name outside the installation: no swap of this setup's wrote
        // it, and nothing of the journal is acted on.
        {"an absolute name", "tarnwick-swap-journal 1\nadd C:\\Windows\\x.dll\nbegin\n", false,
         false, 0},
        {"a name that climbs out", "tarnwick-swap-journal 1\nadd a.dll\nadd ..\\x.dll\nbegin\n",
         false, false, 0},
        {"a backup elsewhere", "tarnwick-swap-journal 1\nreplace a.dll\t\\\\srv\\s\\a\nbegin\n",
         false, false, 0},
        {"a stream name", "tarnwick-swap-journal 1\nadd a.dll:stream\nbegin\ndone\n", false, false,
         0},
    };
    for (const Case& c : cases) {
        writeBytes(file, c.text);
        const FoundJournal found = readJournal(installDir);
        EXPECT_TRUE(found.found) << c.what;
        EXPECT_EQ(found.begun, c.begun) << c.what;
        EXPECT_EQ(found.done, c.done) << c.what;
        EXPECT_EQ(found.steps.size(), c.steps) << c.what;
    }
}

// Two journals never stand: a swap starts a journal of its own over
// whatever an earlier one left (the next run has undone or finished that
// one by then).
TEST_F(Journal, ANewJournalReplacesALeftoverOne) {
    writeBytes(file, "tarnwick-swap-journal 1\nadd stale.dll\nbegin\n");
    SwapJournal journal = beginJournal(installDir, {plan[0]});
    const FoundJournal found = afterKill(journal);
    endJournal(journal);
    EXPECT_EQ(describe(found.steps), describe({plan[0]}));
}

// No swap starts without its journal.
TEST_F(Journal, ASwapWithoutRoomForItsJournalDoesNotStart) {
    const Failure failure = failureOf([&] { beginJournal(installDir / L"missing", plan); });
    EXPECT_EQ(failure.code, 5);
    EXPECT_EQ(std::string(failure.what()).rfind("cannot write swap journal", 0), 0u)
        << failure.what();
    EXPECT_FALSE(fs::exists(installDir / L"missing"));
}

}  // namespace
