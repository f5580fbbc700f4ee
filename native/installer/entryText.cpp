/*
 * Converts text between UTF-16 and UTF-8, folds, trims and formats it, reads and clears
 * environment variables, and turns system error numbers into readable text. Each conversion calls
 * the Windows API twice, first to measure and then to fill a string of that size. The strict pair
 * raises through require, while the replacing pair gives an empty string when the API fails. The
 * error description tries several sources in turn and ends in the strict conversion, whose failure
 * it catches. The functions keep no state between calls.
 */
#include "entryText.h"

#include "entryFailure.h"
#include "handles.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cwctype>
#include <iterator>

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // The API counts in int, so the length is bounded before the cast; a larger one would turn
    // negative or be cut.
    require(text.size() <= static_cast<size_t>(INT_MAX), codeIntegrity, "invalid UTF-16");
    const int units = static_cast<int>(text.size());
    // With an explicit length the API neither stops at an embedded NUL nor counts a terminator, so
    // the result is exactly the text.
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units,
                                          nullptr, 0, nullptr, nullptr);
    require(bytes > 0, codeIntegrity, "invalid UTF-16");
    std::string out(static_cast<size_t>(bytes), '\0');
    const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units,
                                            out.data(), bytes, nullptr, nullptr);
    require(written == bytes, codeIntegrity, "invalid UTF-16");
    return out;
}

std::wstring utf16(const std::string& text) {
    if (text.empty()) return {};
    require(text.size() <= static_cast<size_t>(INT_MAX), codeIntegrity, "invalid UTF-8");
    const int bytes = static_cast<int>(text.size());
    // Bytes and units differ: a two-byte "é" gives one unit, a four-byte emoji gives two.
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
    require(units > 0, codeIntegrity, "invalid UTF-8");
    std::wstring out(static_cast<size_t>(units), L'\0');
    const int written =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, out.data(), units);
    require(written == units, codeIntegrity, "invalid UTF-8");
    return out;
}

std::string utf8Replacing(const std::wstring& text) {
    // Over-long text comes back empty here, where utf8 would raise.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
    const int units = static_cast<int>(text.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    // A failed second call returns 0, which shrinks the result to empty instead of leaving a
    // string of NULs.
    out.resize(static_cast<size_t>(std::max(
        0, WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data(), bytes, nullptr, nullptr))));
    return out;
}

std::wstring utf16Replacing(const std::string& text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
    const int bytes = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
    if (units <= 0) return {};
    std::wstring out(static_cast<size_t>(units), L'\0');
    out.resize(static_cast<size_t>(
        std::max(0, MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, out.data(), units))));
    return out;
}

std::wstring decimal(uint64_t value) {
    // The largest uint64_t, 18446744073709551615, has exactly 20 digits.
    wchar_t digits[20];
    size_t count = 0;
    // The body runs before the test, so 0 still yields one digit.
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    // Digits were stored lowest first: 305 lies as 5, 0, 3, and the reversed range reads it back
    // as 305.
    return std::wstring(std::make_reverse_iterator(digits + count),
                        std::make_reverse_iterator(digits));
}

std::wstring lower(std::wstring text) {
    // Folds one UTF-16 unit at a time, so the length stays the same and surrogate pairs are not
    // folded as one character.
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trim(const std::string& text) {
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    // Blank-only text ends here, before npos could enter the length below. For " ab\r\n" first is
    // 1 and last is 2, giving two characters.
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::wstring env(const wchar_t* name) {
    // This size includes the terminating NUL, the later length does not: "abc" gives 4, then 3.
    // Hence a length equal to size already means the value grew.
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    // A variable that changed between the two calls, or a failed read,
    // counts as unset rather than as a half-read value.
    if (length == 0 || length >= size) return {};
    value.resize(length);
    return value;
}

void unsetEnvironment(std::initializer_list<const wchar_t*> names) {
    // A null value deletes the variable; the result is ignored, so a name that is not set does not
    // stop the rest.
    for (const wchar_t* name : names) SetEnvironmentVariableW(name, nullptr);
}

namespace {

std::wstring formatted(DWORD source, HMODULE module, DWORD error) {
    LocalText buffer;
    // With ALLOCATE_BUFFER the API writes a pointer through the buffer argument, hence the cast.
    // IGNORE_INSERTS leaves placeholders such as %1 as text, since no arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module, error, 0,
        reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
    return length > 0 && buffer ? std::wstring(buffer.get(), length) : L"";
}

// The names of the WinHTTP errors a support mail most often shows, for
// where winhttp.dll has no message table (Wine).
const wchar_t* winhttpErrorName(DWORD error) {
    switch (error) {
        case 12002: return L"ERROR_WINHTTP_TIMEOUT";
        case 12007: return L"ERROR_WINHTTP_NAME_NOT_RESOLVED";
        case 12017: return L"ERROR_WINHTTP_OPERATION_CANCELLED";
        case 12029: return L"ERROR_WINHTTP_CANNOT_CONNECT";
        case 12030: return L"ERROR_WINHTTP_CONNECTION_ERROR";
        case 12152: return L"ERROR_WINHTTP_INVALID_SERVER_RESPONSE";
        case 12157: return L"ERROR_WINHTTP_SECURE_CHANNEL_ERROR";
        case 12167: return L"ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT";
        case 12175: return L"ERROR_WINHTTP_SECURE_FAILURE";
        case 12180: return L"ERROR_WINHTTP_AUTODETECTION_FAILED";
        default: return L"";
    }
}

}  // namespace

std::string systemMessage(unsigned long error) {
    std::wstring text = formatted(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error);
    // WinHTTP's own errors live in its module's message table.
    const HMODULE winhttp = error >= 12000 && error < 13000 ? GetModuleHandleW(L"winhttp.dll")
                                                            : nullptr;
    // GetModuleHandleW takes no reference, so the handle is not freed, and it is null when the DLL
    // is not loaded.
    if (text.empty() && winhttp != nullptr)
        text = formatted(FORMAT_MESSAGE_FROM_HMODULE, winhttp, error);
    if (text.empty()) text = winhttpErrorName(error);
    // System messages usually end in a line break. Trimming precedes the empty test, so a message
    // of only blanks also falls back to the number.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(error);
    // A message with a lone surrogate makes utf8 raise; catching that keeps the report of one
    // error from becoming another.
    try {
        return utf8(text);
    } catch (const Failure&) {
        return "error " + std::to_string(error);
    }
}
