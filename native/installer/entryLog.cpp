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

namespace {

constexpr uint64_t logLimit = 1 << 20;
constexpr size_t textCap = 16 * 1024;
// A process that keeps the rotation lock longer than this does not stop
// the others from logging; they only do not rotate meanwhile.
constexpr DWORD rotationWait = 2000;
constexpr int ownNames = 8;
constexpr int otherFolders = 99;
const wchar_t* const rotationLockName = L"Local\\TarnwickSetupLogRotation";

// The window's two threads write to one log.
std::mutex logMutex;
Path logFile;
Handle logHandle;
Handle rotationLock;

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

std::string escapedAndCut(const std::string& text) {
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t length = 0;
        const std::string piece = shown(text, at, length);
        if (line.size() + piece.size() > textCap) break;
        line += piece;
        at += length;
    }
    if (at < text.size()) line += "\xE2\x80\xA6[cut " + std::to_string(text.size() - at) + " bytes]";
    return line;
}

bool isAny(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// Where a URL's authority, a word or a query parameter ends.
size_t endOf(const std::string& text, size_t from, const char* stops) {
    while (from < text.size() && !isAny(text[from], stops)) ++from;
    return from;
}

const char* const blanks = " \t\r\n";

// "scheme://user:password@host" keeps the scheme and the host.
void maskUrlUsers(std::string& text) {
    for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 1)) {
        const size_t start = at + 3;
        const size_t end = endOf(text, start, "/?# \t\r\n");
        const size_t sign = text.rfind('@', end == 0 ? 0 : end - 1);
        if (sign == std::string::npos || sign < start) continue;
        text.replace(start, sign - start, "***");
    }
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
void maskProxyUsers(std::string& text) {
    const char* const separators = " \t\r\n;,()\"'<>";
    for (size_t start = 0; start < text.size();) {
        const size_t end = endOf(text, start, separators);
        const size_t sign = text.rfind('@', end == 0 ? 0 : end - 1);
        if (sign != std::string::npos && sign >= start && hostText(text, sign + 1, end)) {
            const size_t equals = text.rfind('=', sign);
            const size_t user = equals != std::string::npos && equals >= start ? equals + 1 : start;
            const std::string name = text.substr(user, sign - user);
            if (!name.empty() && name != "***" && name.find_first_of("/\\") == std::string::npos) {
                text.replace(user, sign - user, "***");
                continue;  // the same word again, now masked
            }
        }
        start = end + 1;
    }
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Query parameters that carry a credential: these names, and every name
// ending in one of the suffixes ("access_token", "X-Amz-Signature",
// "client_secret", "apikey").
bool credentialName(std::string name) {
    name = lowerAscii(name);
    static const char* const names[] = {"sig", "pwd", "pass", "passwd", "auth", "authorization",
                                        "session", "sessionid", "jwt", "otp"};
    static const char* const suffixes[] = {"token", "key", "signature", "secret", "password",
                                           "credential", "credentials"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; }) ||
           std::any_of(std::begin(suffixes), std::end(suffixes),
                       [&](const char* s) { return endsWith(name, s); });
}

std::string maskedParameter(const std::string& parameter) {
    const size_t equals = parameter.find('=');
    if (equals == std::string::npos || !credentialName(parameter.substr(0, equals))) return parameter;
    return parameter.substr(0, equals + 1) + "***";
}

std::string maskQueryCredentials(const std::string& text) {
    std::string masked;
    size_t at = 0;
    for (size_t mark = text.find('?'); mark != std::string::npos; mark = text.find('?', at)) {
        masked += text.substr(at, mark + 1 - at);
        const size_t queryEnd = endOf(text, mark + 1, "# \t\r\n");
        for (size_t start = mark + 1; start < queryEnd;) {
            const size_t end = std::min(endOf(text, start, "&;"), queryEnd);
            masked += maskedParameter(text.substr(start, end - start));
            if (end < queryEnd) masked += text[end];
            start = end + 1;
        }
        at = queryEnd;
    }
    return masked + text.substr(std::min(at, text.size()));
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

// At the cap the lines so far become setup.old.log (replacing an older
// one) and the log starts again; where the old name cannot be taken, the
// full log gives way to the new lines, so that the cap holds.
void rotateIfFull(size_t adding) {
    if (!logHandle || sizeOf(logHandle.get()) + adding <= logLimit) return;
    logHandle.reset();
    Path old = logFile;
    old.replace_filename(L"setup.old.log");
    if (!moveIntoPlace(logFile, old)) DeleteFileW(logFile.c_str());
    logFile = openAtOrBeside(logFile);
}

struct RotationTurn {
    bool held = false;
    RotationTurn() {
        const DWORD waited = rotationLock ? WaitForSingleObject(rotationLock.get(), rotationWait) : WAIT_FAILED;
        held = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~RotationTurn() {
        if (held) ReleaseMutex(rotationLock.get());
    }
    RotationTurn(const RotationTurn&) = delete;
    RotationTurn& operator=(const RotationTurn&) = delete;
};

void writeLine(const std::string& line) {
    const RotationTurn turn;
    if (logHandle) followTheName();
    if (turn.held) rotateIfFull(line.size());
    if (logHandle) writeAll(logHandle.get(), line.data(), line.size());
}

std::string lineOf(const std::string& text) {
    return timestamp() + " [" + std::to_string(GetCurrentProcessId()) + "] " + logText(text) + "\n";
}

void openLog(const Path& file, std::string note) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!rotationLock) rotationLock = Handle(CreateMutexW(nullptr, FALSE, rotationLockName));
    logFile = openAtOrBeside(file);
    if (!logFile.empty() && logFile != file)
        note += (note.empty() ? "" : "; ") + utf8Replacing(file.filename().wstring()) +
                " is not a plain file of the setup's own or is held";
    if (!logFile.empty() && !note.empty())
        writeLine(lineOf("log: " + note + ": this run logs to " + utf8Replacing(logFile.wstring())));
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
}

std::string logText(const std::string& event) {
    std::string text = event;
    maskUrlUsers(text);
    maskProxyUsers(text);
    return escapedAndCut(maskQueryCredentials(text));
}

void logEvent(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (logHandle) writeLine(lineOf(text));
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
