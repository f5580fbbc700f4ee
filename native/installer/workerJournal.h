// The journal of a swap: every move the swap is about to make, written and
// flushed beside the installation before the first one, so that a run that
// is killed in the middle of a swap, or whose rollback could not put every
// file back, leaves what the next run needs to put the installation back
// into one whole release.
#pragma once

#include "entryPath.h"
#include "owned.h"

#include <string>
#include <vector>

// One step of the swap, with the names relative to the install directory.
struct SwapStep {
    enum class Kind {
        added,     // new to the installation: nothing stood at path
        replaced,  // what stood at path moves to backup first
        folder,    // a folder new to the installation, moved in whole
    };
    Kind kind = Kind::added;
    std::wstring path;
    std::wstring backup;  // replaced only
};

struct SwapJournal {
    Path path;
    Handle file;  // open for appending while the swap runs
};

Path journalPath(const Path& installDir);

// Writes the steps and the mark that the swap begins, flushed; Failure 5
// when the journal cannot be written (no swap starts without one).
SwapJournal beginJournal(const Path& installDir, const std::vector<SwapStep>& steps);

// A step that turned out otherwise than planned (a file that appeared at the
// name of a new one), written before its first move.
void journalChange(SwapJournal& journal, const SwapStep& step);

// Every move is made: what is left is removing the backups.
void journalDone(SwapJournal& journal);

// Closes and removes the journal: nothing of the swap is left to put right.
void endJournal(SwapJournal& journal);

// A journal as the next run finds it: whether the swap began and ended, and
// its steps with every change applied.
struct FoundJournal {
    bool found = false;
    bool begun = false;
    bool done = false;
    std::vector<SwapStep> steps;
};

FoundJournal readJournal(const Path& installDir);
