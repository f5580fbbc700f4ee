/*
 * Holds the text helpers to exact results: UTF-8 and UTF-16 conversion, system error texts,
 * lower-casing, trimming, decimal output and reading the environment. The strict converters must
 * raise a Failure on invalid input, while the Replacing ones must still return a text. The tests
 * share no state and can run in any order.
 */
#include "entryText.h"

#include "entryFailure.h"
#include "testSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <utility>

namespace {

// ---- utf8 / utf16 ------------------------------------------------------------

TEST(Utf, RoundTripsValidText) {
    // The last pair is built with explicit lengths, because a plain literal would end at its
    // embedded NUL and test only "a".
    const std::pair<std::wstring, std::string> cases[] = {
        {L"", ""},
        {L"plain ascii", "plain ascii"},
        {L"Загрузка", "\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB0"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [wide, narrow] : cases) {
        EXPECT_EQ(utf8(wide), narrow);
        EXPECT_EQ(utf16(narrow), wide);
    }
}

TEST(Utf, RefusesInvalidUtf16) {
    const std::wstring cases[] = {
        std::wstring(1, wchar_t(0xD800)),                       // lone high surrogate
        std::wstring(1, wchar_t(0xDC00)),                       // lone low surrogate
        std::wstring{wchar_t(0xDC00), wchar_t(0xD800)},         // pair in the wrong order
        std::wstring{L'a', wchar_t(0xD83D), L'b'},              // high surrogate inside text
    };
    for (const std::wstring& text : cases) {
        // If the conversion returns, ADD_FAILURE records it without leaving the test, so the
        // remaining cases still run.
        try {
            utf8(text);
            ADD_FAILURE() << "accepted invalid UTF-16 of length " << text.size();
        } catch (const Failure& failure) {
            // 4 is also the exit code that the failure boundary tests expect for codeIntegrity.
            EXPECT_EQ(failure.code, 4);
            EXPECT_STREQ(failure.what(), "invalid UTF-16");
        }
    }
}

TEST(Utf, RefusesInvalidUtf8) {
    const std::string cases[] = {
        "\x80",                  // lone continuation byte
        "\xC3",                  // truncated sequence
        "\xE2\x82",              // truncated three-byte sequence
        "\xC0\xAF",              // overlong "/"
        "\xE0\x80\xAF",          // overlong "/" in three bytes
        "\xED\xA0\x80",          // an encoded surrogate
        "\xF4\x90\x80\x80",      // beyond U+10FFFF
        "\xFF",                  // never valid
        "ok\xFEok",              // invalid byte inside text
    };
    for (const std::string& text : cases) {
        try {
            utf16(text);
            ADD_FAILURE() << "accepted invalid UTF-8 of length " << text.size();
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code, 4);
            EXPECT_STREQ(failure.what(), "invalid UTF-8");
        }
    }
}

TEST(Utf, ReportingTextReplacesWhatIsNotValid) {
    EXPECT_EQ(utf8Replacing(L"Tarnwick \u0417"), "Tarnwick \xD0\x97");
    // The literal is split before "b" because a hex escape takes every hex digit that follows, and
    // b is one. EF BF BD is U+FFFD, the replacement character, in UTF-8.
    EXPECT_EQ(utf8Replacing(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf16Replacing("a\xFF" "b"), std::wstring(L"a\uFFFDb"));
}

// ---- system messages ---------------------------------------------------------

TEST(SystemMessages, NameTheErrorForTheLog) {
    // The real text depends on the language of Windows, so the test only demands something other
    // than the numeric fallback.
    EXPECT_NE(systemMessage(ERROR_ACCESS_DENIED), "error 5");
    // WinHTTP's errors have a text too, from its module or by name.
    LoadLibraryW(L"winhttp.dll");
    EXPECT_NE(systemMessage(12029), "error 12029");
    // A code without a text falls back to its decimal number, here "error 805306367".
    EXPECT_EQ(systemMessage(0x2FFFFFFF), "error " + std::to_string(0x2FFFFFFF));
}

// ---- lower / trim --------------------------------------------------------------

TEST(Text, LowerChangesLettersOnly) {
    EXPECT_EQ(lower(L"C:\\Games\\Tarnwick Launcher.EXE"), L"c:\\games\\tarnwick launcher.exe");
    EXPECT_EQ(lower(L"/D=X 09_-."), L"/d=x 09_-.");
    EXPECT_EQ(lower(L""), L"");
}

TEST(Text, TrimRemovesOnlyTheFourBlanks) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\t 1.2.3 \r\n", "1.2.3"},
        {"a b", "a b"},
        {"\v1.2.3", "\v1.2.3"},        // vertical tab stays
        {"1.2.3\f", "1.2.3\f"},        // form feed stays
        {" \fx\f ", "\fx\f"},
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    // In " \fx\f " only the outer spaces go: trimming stops at the first character that is not one
    // of the four blanks, and a NUL is not one either.
    for (const auto& [input, expected] : cases) EXPECT_EQ(trim(input), expected);
}

TEST(Text, DecimalWritesEveryDigitOfTheNumber) {
    const std::pair<uint64_t, std::wstring> cases[] = {
        {0, L"0"},
        {7, L"7"},
        {10, L"10"},
        {4294967295u, L"4294967295"},
        {4294967296u, L"4294967296"},  // past 32 bits: a range offset of a large package
        {18446744073709551615u, L"18446744073709551615"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(decimal(value), expected);
}

// ---- env -----------------------------------------------------------------------

TEST(Environment, ReadsSetValuesAndTreatsUnsetAsEmpty) {
    const wchar_t* name = L"TARNWICK_UNIT_TEST_VARIABLE";
    {
        // Each setting has its own block, so one ScopedEnv ends before the next sets the same
        // variable.
        ScopedEnv unset(name, std::nullopt);
        EXPECT_EQ(env(name), L"");
    }
    {
        // A variable set to nothing reads the same as an unset one, so a caller of env cannot tell
        // them apart.
        ScopedEnv empty(name, L"");
        EXPECT_EQ(env(name), L"");
    }
    {
        // Blanks around the value are kept; env does not trim.
        ScopedEnv value(name, L" C:\\My Games\\pkg.zip ");
        EXPECT_EQ(env(name), L" C:\\My Games\\pkg.zip ");
    }
    {
        ScopedEnv cyrillic(name, L"Загрузка");
        EXPECT_EQ(env(name), L"Загрузка");
    }
}

TEST(Environment, ReadsValuesUpToTheSystemLimit) {
    const wchar_t* name = L"TARNWICK_UNIT_TEST_LONG";
    // Windows allows 32,767 characters including the terminating null, so this is the longest
    // value possible.
    const std::wstring longValue(32766, L'x');
    ScopedEnv value(name, longValue);
    EXPECT_EQ(env(name), longValue);
}

}  // namespace
