#include "entryLog.h"

#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "ownFile.h"
#include "workerFiles.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint64_t logLimit = 1 << 20;
constexpr size_t textCap = 16 * 1024;
// No line is longer: the text's cap with its cut note, the time and the
// process.
constexpr size_t lineBound = textCap + 128;
// A process that keeps a lock longer than this does not stop the others
// from logging; they only do not rotate meanwhile, or append unguarded.
constexpr DWORD lockWait = 2000;
constexpr int ownNames = 8;
constexpr int otherFolders = 99;
const wchar_t* const rotationLockName = L"Local\\TarnwickSetupLogRotation";
const wchar_t* const appendLockName = L"Local\\TarnwickSetupLogAppend";

// The window's two threads write to one log.
std::mutex logMutex;
Path logFile;
Handle logHandle;
Handle rotationLock;
Handle appendLock;

std::string digits(unsigned value, int width) {
    std::string text = std::to_string(value);
    return std::string(width > static_cast<int>(text.size()) ? width - text.size() : 0, '0') + text;
}

std::string timestamp() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return digits(now.wYear, 4) + "-" + digits(now.wMonth, 2) + "-" + digits(now.wDay, 2) + "T" +
           digits(now.wHour, 2) + ":" + digits(now.wMinute, 2) + ":" + digits(now.wSecond, 2) +
           "." + digits(now.wMilliseconds, 3) + "Z";
}

// ---- What a line says -------------------------------------------------------------------

const char* const hexDigits = "0123456789abcdef";

std::string byteEscape(unsigned char c) {
    return {'\\', 'x', hexDigits[c >> 4], hexDigits[c & 15]};
}

std::string codeEscape(uint32_t code) {
    return {'\\', 'u', hexDigits[(code >> 12) & 15], hexDigits[(code >> 8) & 15],
            hexDigits[(code >> 4) & 15], hexDigits[code & 15]};
}

bool continuation(const std::string& text, size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `at` and its code point;
// 0 for a byte that starts none.
size_t sequenceAt(const std::string& text, size_t at, uint32_t& code) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                  : lead >= 0xF0 && lead <= 0xF4   ? 4
                                                                   : 0;
    for (size_t i = 1; i < length; ++i)
        if (!continuation(text, at + i)) return 0;
    if (length == 3 && ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0))) return 0;
    if (length == 4 && ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90))) return 0;
    static const unsigned char leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    code = lead & leadMask[length];
    for (size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
    return length;
}

// Line breaks and controls of any common reader, and the marks that make
// a reader show text in another order than it stands.
bool escaped(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

// One character (or one stray byte) of the text as the line shows it.
std::string shown(const std::string& text, size_t at, size_t& length) {
    uint32_t code = 0;
    length = sequenceAt(text, at, code);
    if (length == 0) {
        length = 1;
        return byteEscape(static_cast<unsigned char>(text[at]));
    }
    if (!escaped(code)) return text.substr(at, length);
    return code < 0x80 ? byteEscape(static_cast<unsigned char>(code)) : codeEscape(code);
}

bool isAny(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// Where a URL's authority, a word or a query parameter ends.
size_t endOf(const std::string& text, size_t from, const char* stops) {
    while (from < text.size() && !isAny(text[from], stops)) ++from;
    return from;
}

// The last `c` in [from, to), or npos.
size_t lastOf(const std::string& text, char c, size_t from, size_t to) {
    for (size_t at = to; at > from; --at)
        if (text[at - 1] == c) return at - 1;
    return std::string::npos;
}

const char* const blanks = " \t\r\n";
constexpr size_t none = std::string::npos;

// Every credential that the log masks lies inside one word (the text between
// blanks): a URL's authority, a proxy string, a query or fragment
// parameter. Each rule below masks one word in one pass: the spans it looks
// at do not overlap, and the word is built anew rather than changed in place.

// "scheme://user:password@host" keeps the scheme and the host.
std::string maskUrlUsers(const std::string& word) {
    std::string masked;
    size_t kept = 0;  // the word's bytes before this one are in `masked`
    for (size_t at = word.find("://"); at != none; at = word.find("://", at + 1)) {
        const size_t start = at + 3;
        const size_t sign = lastOf(word, '@', start, endOf(word, start, "/?#"));
        if (sign == none) continue;
        masked.append(word, kept, start - kept).append("***");
        kept = sign;
    }
    return masked.append(word, kept, none);
}

bool hostText(const std::string& text, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (!std::isalnum(static_cast<unsigned char>(text[i])) && !isAny(text[i], ".-:[]_")) return false;
    return true;
}

// Proxy strings carry no scheme: "user:password@host:port", also in lists
// ("http=user:password@host:port;https=..."). A Windows path with an "@"
// has separators before it and stays as it is.
std::string maskProxyUsers(const std::string& word) {
    const char* const separators = " \t\r\n;,()\"'<>";
    std::string masked;
    size_t kept = 0;
    for (size_t start = 0; start < word.size();) {
        const size_t end = endOf(word, start, separators);
        const size_t sign = lastOf(word, '@', start, end);
        if (sign != none && hostText(word, sign + 1, end)) {
            const size_t equals = lastOf(word, '=', start, sign);
            const size_t user = equals == none ? start : equals + 1;
            const std::string name = word.substr(user, sign - user);
            if (!name.empty() && name != "***" && name.find_first_of("/\\") == none) {
                masked.append(word, kept, user - kept).append("***");
                kept = sign;
            }
        }
        start = end + 1;
    }
    return masked.append(word, kept, none);
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Parameters that carry a credential: these names (the last five are the
// tokens of content delivery networks), and every name ending in one of the
// suffixes ("access_token", "X-Amz-Signature", "client_secret", "apikey").
// Names compare whole, so "first" is no "st".
bool credentialName(std::string name) {
    name = lowerAscii(name);
    static const char* const names[] = {"sig", "pwd", "pass", "passwd", "auth", "authorization",
                                        "session", "sessionid", "jwt", "otp",
                                        "__token__", "hdnts", "hdnea", "st", "md5"};
    static const char* const suffixes[] = {"token", "key", "signature", "secret", "password",
                                           "credential", "credentials"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; }) ||
           std::any_of(std::begin(suffixes), std::end(suffixes),
                       [&](const char* s) { return endsWith(name, s); });
}

std::string maskedParameter(const std::string& parameter) {
    const size_t equals = parameter.find('=');
    if (equals == none || !credentialName(parameter.substr(0, equals))) return parameter;
    return parameter.substr(0, equals + 1) + "***";
}

// The parameters of a query and of a fragment ("?a=1&token=x#access_token=y"):
// each "?" or "#" starts a list of them, separated by "&" or ";".
std::string maskParameters(const std::string& word) {
    const size_t first = word.find_first_of("?#");
    if (first == none) return word;
    std::string masked = word.substr(0, first + 1);
    for (size_t start = first + 1; start < word.size();) {
        const size_t end = endOf(word, start, "&;?#");
        masked += maskedParameter(word.substr(start, end - start));
        if (end < word.size()) masked += word[end];
        start = end + 1;
    }
    return masked;
}

std::string maskedWord(const std::string& word) {
    return maskParameters(maskProxyUsers(maskUrlUsers(word)));
}

// Appends the piece's characters as the line shows them while they fit
// under the cap; gives how many of its bytes went in.
size_t appendShown(std::string& line, const std::string& piece) {
    size_t at = 0;
    while (at < piece.size()) {
        size_t length = 0;
        const std::string character = shown(piece, at, length);
        if (line.size() + character.size() > textCap) break;
        line += character;
        at += length;
    }
    return at;
}

// ---- Which file the log is --------------------------------------------------------------

const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Handle openAttributes(const Path& path) {
    return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

enum class Kind { own, hardLink, foreign };

Kind kindOf(HANDLE handle, const Path& path, bool folder) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return Kind::foreign;
    const bool isFolder = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || isFolder != folder ||
        !opensItself(handle, path.c_str()))
        return Kind::foreign;
    return folder || information.nNumberOfLinks == 1 ? Kind::own : Kind::hardLink;
}

Handle createForAppending(const Path& path) {
    return Handle(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, shareAll, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Deletes the hard link at `path` through a handle that is itself found to
// be one, lying at the name: the name may have been swapped since it was
// first looked at, and a deletion by name would take whatever is there now.
// A read-only one stays: its flag belongs to the file elsewhere too.
void deleteHardLink(const Path& path) {
    const Handle link(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, shareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (link && kindOf(link.get(), path, false) == Kind::hardLink) deleteThrough(link.get(), 0);
}

// The log at `path` when it is a plain file of the setup's own, or a new
// one where there is none. A hard link there (to a file elsewhere) is
// replaced, being a name of the log's folder only; a link, a folder, or a
// file that another program holds is left alone and no handle comes back.
// A name that nothing seems to hold but that cannot be created (a dangling
// host link under Wine) gives none either.
Handle openForAppending(const Path& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, shareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND) return Handle();
            Handle created = createForAppending(path);
            if (created) return opensItself(created.get(), path.c_str()) ? std::move(created) : Handle();
            if (GetLastError() != ERROR_FILE_EXISTS) return Handle();
            continue;  // another setup made it meanwhile, or a dangling link holds the name
        }
        const Kind kind = kindOf(file.get(), path, false);
        if (kind == Kind::own) return file;
        if (kind == Kind::foreign) return Handle();
        file.reset();
        deleteHardLink(path);
    }
    return Handle();
}

// This run's own names beside a log it cannot use: "setup-<pid>.log",
// then "setup-<pid>-1.log" and on.
Path ownName(const Path& file, int n) {
    const std::wstring name = file.filename().wstring();
    const size_t dot = name.rfind(L'.');
    const std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
    const std::wstring extension = dot == std::wstring::npos ? L"" : name.substr(dot);
    Path own = file;
    own.replace_filename(stem + L"-" + decimal(GetCurrentProcessId()) +
                         (n == 0 ? L"" : L"-" + decimal(n)) + extension);
    return own;
}

// Opens the log at `file`, or at a name of the run's own beside it; gives
// the name it took (empty for none).
Path openAtOrBeside(const Path& file) {
    logHandle = openForAppending(file);
    for (int n = 0; !logHandle && n < ownNames; ++n) {
        logHandle = openForAppending(ownName(file, n));
        if (logHandle) return ownName(file, n);
    }
    return logHandle ? file : Path();
}

bool ownFolder(const Path& folder) {
    Handle handle = openAttributes(folder);
    return handle && kindOf(handle.get(), folder, true) == Kind::own;
}

Path logFolderUnder(const Path& temporaryDirectory) {
    return ownFolderAt(temporaryDirectory / L"tarnwick-setup", [](const Path&, const std::string&) {});
}

Path temporaryDirectory() {
    const DWORD needed = GetTempPathW(0, nullptr);
    require(needed >= 1 && needed <= 32767, codeLocal, "temp directory unavailable");
    std::wstring buffer(needed, L'\0');
    const DWORD length = GetTempPathW(needed, buffer.data());
    require(length > 0 && length < needed, codeLocal, "temp directory unavailable");
    buffer.resize(length);
    return Path(buffer);
}

// ---- Writing and moving aside -----------------------------------------------------------

uint64_t sizeOf(HANDLE file) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

bool sameFile(HANDLE one, HANDLE other) {
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return GetFileInformationByHandle(one, &a) && GetFileInformationByHandle(other, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Another setup may have moved the log aside since this one opened it;
// its lines then go to the log at the name now.
void followTheName() {
    Handle current = openAttributes(logFile);
    if (current && sameFile(current.get(), logHandle.get())) return;
    logHandle.reset();
    logFile = openAtOrBeside(logFile);
}

// Renames the open file to the name, where nothing may stand.
bool renameThrough(HANDLE file, const Path& name) {
    const std::wstring& text = name.native();
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (text.size() + 1) * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    std::copy(text.begin(), text.end(), rename->FileName);
    return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != FALSE;
}

// The platform replaces no file that is open, and the log moved aside last
// may still be open in a setup that has not logged since (it was moved
// aside under that setup's handle). Such a file of the setup's own goes out
// of the way to a name of this run's own, deleted when its last handle
// closes: the holder's next line follows the log's name and closes it. A
// link or a hard link at the name stays, for the move over it.
bool moveOldLogAside(const Path& old) {
    const Handle file(CreateFileW(old.c_str(), DELETE | FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return file && kindOf(file.get(), old, false) == Kind::own && renameThrough(file.get(), runOwnName(old)) &&
           deleteOnClose(file.get());
}

// At the cap the lines so far become setup.old.log (replacing an older
// one) and the log starts again; where the old name cannot be taken, the
// full log gives way to the new lines, so that the cap holds.
void rotateIfFull(size_t adding) {
    if (!logHandle || sizeOf(logHandle.get()) + adding <= logLimit) return;
    logHandle.reset();
    Path old = logFile;
    old.replace_filename(L"setup.old.log");
    if (!moveIntoPlace(logFile, old) && !(moveOldLogAside(old) && moveIntoPlace(logFile, old)))
        DeleteFileW(logFile.c_str());
    logFile = openAtOrBeside(logFile);
}

// A named lock held for a scope, unless waiting for it took too long.
struct Turn {
    HANDLE lock;
    bool held = false;
    explicit Turn(const Handle& named) : lock(named.get()) {
        const DWORD waited = named ? WaitForSingleObject(lock, lockWait) : WAIT_FAILED;
        held = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~Turn() {
        if (held) ReleaseMutex(lock);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
};

// Wine appends by asking for the file's size and writing there, so the
// appends of two processes can land on the same bytes; each takes its turn
// at a lock that is held for the one write only. (On Windows an append is
// one act of the file system anyway.)
void append(const std::string& line) {
    const Turn turn(appendLock);
    if (logHandle) writeAll(logHandle.get(), line.data(), line.size());
}

// A setup moves the log aside only when its line would pass the cap, so a
// file moved aside is within one line of the cap for good (files only grow).
// While the file this run holds is further from it than a line, no setup
// can have moved it: the line is one append through the handle. Nearer, it
// may be a file that another setup moved aside under this run's handle, and
// that the next rotation deletes: the line takes its turn at the rotation
// lock, goes to the file at the log's name, and moves that one aside first
// when it would pass the cap. (Only more than a line's worth from other
// setups between this run's look at the size and its append could put its
// line into the file just moved aside; there it is kept.)
void writeLine(const std::string& line) {
    if (!logHandle) return;
    if (sizeOf(logHandle.get()) + line.size() + lineBound <= logLimit) return append(line);
    const Turn turn(rotationLock);
    followTheName();
    if (turn.held) rotateIfFull(line.size());
    append(line);
}

// The line of a text that logText has made safe.
std::string lineOf(const std::string& shownText) {
    return timestamp() + " [" + std::to_string(GetCurrentProcessId()) + "] " + shownText + "\n";
}

void openLog(const Path& file, std::string note) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!rotationLock) rotationLock = Handle(CreateMutexW(nullptr, FALSE, rotationLockName));
    if (!appendLock) appendLock = Handle(CreateMutexW(nullptr, FALSE, appendLockName));
    logFile = openAtOrBeside(file);
    if (!logFile.empty() && logFile != file)
        note += (note.empty() ? "" : "; ") + utf8Replacing(file.filename().wstring()) +
                " is not a plain file of the setup's own or is held";
    if (!logFile.empty() && !note.empty())
        writeLine(lineOf(logText("log: " + note + ": this run logs to " + utf8Replacing(logFile.wstring()))));
}

}  // namespace

Path downloadFolder() {
    return temporaryDirectory() / L"tarnwick-setup";
}

Path ownFolderAt(const Path& usual,
                 const std::function<void(const Path&, const std::string&)>& passedOver) {
    for (int n = 0; n <= otherFolders; ++n) {
        const Path folder = n == 0 ? usual : Path(usual.wstring() + L"-" + decimal(n));
        try {
            createDirectories(folder);
        } catch (const std::exception& error) {
            passedOver(folder, error.what());
            continue;
        }
        if (ownFolder(folder)) return folder;
        passedOver(folder, "a link or not a folder of the setup's own");
    }
    return Path();
}

void startLog() {
    try {
        const Path temporary = temporaryDirectory();
        createDirectories(temporary);
        startLogUnder(temporary);
    } catch (const std::exception&) {
        // No log is no failure.
    }
}

void startLogUnder(const Path& temporaryDirectory) {
    const Path folder = logFolderUnder(temporaryDirectory);
    if (folder.empty()) return;
    openLog(folder / L"setup.log", folder.filename() == Path(L"tarnwick-setup")
                                       ? std::string()
                                       : "tarnwick-setup in " + utf8Replacing(temporaryDirectory.wstring()) +
                                             " is not a folder of the setup's own");
}

void startLogAt(const Path& file) {
    openLog(file, std::string());
}

void stopLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    logHandle.reset();
    logFile.clear();
    rotationLock.reset();
    appendLock.reset();
}

// Word by word, so that the cut comes before the masking: the words past
// the cap are never looked at, and as no credential spans a blank, none can
// straddle a cut there; the word the cap falls in is masked whole before
// any of it is shown. The cost is the length of the words up to the cap.
std::string logText(const std::string& event) {
    std::string line;
    for (size_t at = 0; at < event.size();) {
        const size_t wordEnd = endOf(event, at, blanks);
        const size_t end = wordEnd == at ? at + 1 : wordEnd;
        const std::string piece = wordEnd == at ? event.substr(at, 1) : maskedWord(event.substr(at, end - at));
        const size_t shownBytes = appendShown(line, piece);
        if (shownBytes < piece.size())
            return line + "\xE2\x80\xA6[cut " + std::to_string(piece.size() - shownBytes + event.size() - end) +
                   " bytes]";
        at = end;
    }
    return line;
}

void logEvent(const std::string& text) {
    const std::string shownText = logText(text);
    std::lock_guard<std::mutex> lock(logMutex);
    if (logHandle) writeLine(lineOf(shownText));
}

void logFailure(const std::string& where, const std::exception& error) {
    const auto* failure = dynamic_cast<const Failure*>(&error);
    std::string text = where + " failed: code " +
                       std::to_string(failure != nullptr ? failure->code : codeLocal) + ", " +
                       utf8Replacing(utf16Replacing(error.what()));
    if (failure != nullptr && failure->lastError != 0)
        text += "; last Windows error " + std::to_string(failure->lastError) + ": " +
                systemMessage(failure->lastError);
    logEvent(text);
}

void logFreeSpace(const Path& folder, uint64_t available, uint64_t needed) {
    logEvent("free space in " + utf8Replacing(folder.wstring()) + ": " +
             (available == UINT64_MAX ? std::string("unknown") : std::to_string(available) + " bytes") +
             ", " + std::to_string(needed) + " needed");
}

Path logPath() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logFile;
}

uint64_t tick() {
    return GetTickCount64();
}

uint64_t millisecondsSince(uint64_t startTick) {
    return GetTickCount64() - startTick;
}
