/* The narrow printf and strtod that the setup links: Windows' own msvcrt.dll
 * instead of the MinGW runtime's C99 versions.
 *
 * libstdc++ turns on the MinGW runtime's own printf and strtod for every
 * translation unit that includes its headers, and nlohmann-json calls
 * snprintf (for the "<U+XXXX>" of a control character in a parse error) and
 * strtod (for a number with a fraction or an exponent). Those two calls
 * alone link the runtime's printf engine and its gdtoa conversions, some
 * 43 KiB of the setup. Defined here, the two entry points of those
 * families are never taken from the runtime's library, and the calls go to
 * msvcrt.dll, which Windows maps for every program anyway.
 *
 * What changes for a caller: the formats are msvcrt's (no "%zu", "%hh" or
 * "%a"; the setup's own code formats no numbers through printf), and strtod
 * rounds as msvcrt does, which for the decimal numbers of JSON text is the
 * same double but for a last bit in rare cases. The result of
 * __mingw_vsnprintf keeps C99's meaning: the length the whole text needs,
 * with the output always terminated. tests/unit/runtimeTests.cpp holds the
 * calls the setup makes to both. */
#include <stdarg.h>
#include <stddef.h>

__declspec(dllimport) int __cdecl _vsnprintf(char* buffer, size_t count, const char* format,
                                             va_list arguments);
__declspec(dllimport) int __cdecl _vscprintf(const char* format, va_list arguments);
__declspec(dllimport) double __cdecl strtod(const char* text, char** end);

int __cdecl __mingw_vsnprintf(char* buffer, size_t count, const char* format,
                              va_list arguments) {
    va_list measured;
    va_copy(measured, arguments);
    const int needed = _vscprintf(format, measured);
    va_end(measured);
    if (count != 0) {
        const int written = _vsnprintf(buffer, count, format, arguments);
        if (written < 0 || (size_t)written >= count) buffer[count - 1] = '\0';
    }
    return needed;
}

double __cdecl __mingw_strtod(const char* text, char** end) {
    return strtod(text, end);
}
