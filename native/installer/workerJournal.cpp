// The journal of a swap.
#include "workerJournal.h"

#include "entryFailure.h"
#include "entryText.h"
#include "workerFiles.h"

#include <unordered_map>

namespace {

// Records a swap as lines of text and reads them back. beginJournal writes the heading, a line for
// each planned step and the word begin in one flushed write; journalChange and journalDone append
// to the same open handle, and endJournal removes the file. readJournal depends on that order:
// steps before begin are the plan, later ones amend it, and done says that the moves are over.
// Names pass through escaped and unescaped, so a tab or line break in a name cannot be taken for a
// separator.
const char* const heading = "tarnwick-swap-journal 1";

// Names may hold anything the file system allows: the journal's own
// separators and the escape itself are written as %XX.
std::string escaped(const std::wstring& name) {
    std::string out;
    for (const char c : utf8Replacing(name)) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            static const char digits[] = "0123456789ABCDEF";
            out += '%';
            // The mask drops the sign bits that the shift of a negative char brings in; a tab
            // (0x09) becomes "%09" and a percent sign "%25".
            out += digits[(c >> 4) & 0xF];
            out += digits[c & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::wstring unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text, or low stays -1 and the percent sign is kept as it
        // stands, as it is before anything but upper-case hex digits.
        const int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
        if (text[i] == '%' && low >= 0) {
            out += static_cast<char>(high << 4 | low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return utf16Replacing(out);
}

std::string lineOf(const SwapStep& step) {
    switch (step.kind) {
    case SwapStep::Kind::added: return "add " + escaped(step.path) + "\n";
    case SwapStep::Kind::folder: return "folder " + escaped(step.path) + "\n";
    case SwapStep::Kind::replaced:
        return "replace " + escaped(step.path) + "\t" + escaped(step.backup) + "\n";
    }
    return {};
}

// A name the swap can have written: relative, within the installation.
// Nothing else in a journal is acted on (a journal is a file of the user's
// folder, and anything may have written it).
bool insideInstallation(const std::wstring& name) {
    // The colon rules out drive names such as "C:x" as well as names of alternate data streams.
    if (name.empty() || name.find(L':') != std::wstring::npos) return false;
    const Path path(name);
    if (path.has_root_name() || path.has_root_directory()) return false;
    for (const Path& element : path.elements())
        if (element.native() == L"..") return false;
    return true;
}

bool stepOf(const std::string& line, SwapStep& step) {
    const size_t blank = line.find(' ');
    // The marks "begin" and "done" hold no blank, so they are never taken for steps.
    if (blank == std::string::npos) return false;
    const std::string word = line.substr(0, blank);
    const std::string rest = line.substr(blank + 1);
    if (word == "add" || word == "folder") {
        step = SwapStep{word == "add" ? SwapStep::Kind::added : SwapStep::Kind::folder,
                        unescaped(rest), {}};
        return true;
    }
    // The first tab is the separator: one within a name was written as "%09".
    const size_t tab = rest.find('\t');
    if (word != "replace" || tab == std::string::npos) return false;
    step = SwapStep{SwapStep::Kind::replaced, unescaped(rest.substr(0, tab)),
                    unescaped(rest.substr(tab + 1))};
    return true;
}

bool stepInside(const SwapStep& step) {
    // The backup is tested for a replacement alone: the other kinds leave it empty, and an empty
    // name is refused.
    return insideInstallation(step.path) &&
           (step.kind != SwapStep::Kind::replaced || insideInstallation(step.backup));
}

void append(SwapJournal& journal, const std::string& text) {
    // Returns only once the line is flushed, so a move made after the call has its record on disk
    // first.
    requireWindows(writeAll(journal.file.get(), text.data(), text.size()) &&
                       FlushFileBuffers(journal.file.get()) != FALSE,
                   codeLocal, "cannot write swap journal");
}

std::string contentOf(const Path& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // A file that cannot be opened or is not accepted reads as empty text, which readJournal
    // reports as found but not begun.
    if (!file || !isOwnPlainFile(file.get(), path.c_str())) return {};
    std::string text;
    std::vector<char> buffer(65536);
    DWORD read = 0;
    while (ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) &&
           read > 0)
        text.append(buffer.data(), read);
    return text;
}

}  // namespace

Path journalPath(const Path& installDir) {
    return installDir / L".setup-journal";
}

SwapJournal beginJournal(const Path& installDir, const std::vector<SwapStep>& steps) {
    SwapJournal journal{journalPath(installDir), createNewFile(journalPath(installDir), FILE_SHARE_READ)};
    requireWindows(static_cast<bool>(journal.file), codeLocal, "cannot write swap journal");
    std::string text = std::string(heading) + "\n";
    for (const SwapStep& step : steps) text += lineOf(step);
    // The mark comes last, so a text cut short among the steps reads as a swap that never began.
    text += "begin\n";
    append(journal, text);
    return journal;
}

void journalChange(SwapJournal& journal, const SwapStep& step) {
    append(journal, lineOf(step));
}

void journalDone(SwapJournal& journal) {
    append(journal, "done\n");
}

void endJournal(SwapJournal& journal) {
    // The open handle is marked first and then closed. The removal by name after it serves a
    // journal without a handle, as recoverSwap passes one in.
    if (journal.file) deleteOnClose(journal.file.get());
    journal.file.reset();
    removeFileEntry(journal.path);
}

FoundJournal readJournal(const Path& installDir) {
    FoundJournal found;
    const Path path = journalPath(installDir);
    // Set from the name alone, so that a journal with unusable content is still reported and
    // recoverSwap can remove it.
    found.found = pathExists(path);
    const std::string text = contentOf(path);
    std::unordered_map<std::wstring, size_t> byPath;
    size_t start = 0;
    bool first = true;
    // Only whole lines count: a line a kill cut short was never acted on.
    for (size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        if (first) {
            if (line != heading) return found;
            first = false;
            continue;
        }
        if (line == "begin") found.begun = true;
        else if (line == "done") found.done = true;
        SwapStep step;
        if (!stepOf(line, step)) continue;
        if (!stepInside(step)) {
            // Not a journal of this setup's: nothing of it is acted on.
            found.begun = false;
            found.done = false;
            found.steps.clear();
            return found;
        }
        // Lower case, because the platform's file names ignore case.
        const std::wstring key = lower(step.path);
        const auto known = byPath.find(key);
        // A change takes the planned step's own place, which keeps the order that undoSteps walks
        // backwards. With "add a.dll" before begin and "replace a.dll", tab, "a.dll.old" after it,
        // the one step left is the replacement. A change for a path that was not planned is
        // dropped.
        if (known != byPath.end() && found.begun) {
            found.steps[known->second] = step;
        } else if (!found.begun) {
            byPath[key] = found.steps.size();
            found.steps.push_back(step);
        }
    }
    return found;
}
