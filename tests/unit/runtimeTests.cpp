// The runtime pieces the setup links in place of the MinGW runtime's and
// libstdc++'s libraries (native/installer/runtime): the narrow printf and
// strtod that nlohmann-json calls, here answered by msvcrt.dll, and the
// copy-on-write string inside the standard exceptions. This program links
// them as the setup does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

TEST(RuntimeFormat, FormatsWhatTheJsonParserAndWriterAsk) {
    char buffer[32];
    // The lexer's name of a control character, the writer's escape.
    EXPECT_EQ(std::snprintf(buffer, sizeof buffer, "<U+%.4X>", 0x1F), 8);
    EXPECT_STREQ(buffer, "<U+001F>");
    EXPECT_EQ(std::snprintf(buffer, sizeof buffer, "\\u%04x", 0xAB), 6);
    EXPECT_STREQ(buffer, "\\u00ab");
}

TEST(RuntimeFormat, KeepsTheC99MeaningOfItsResultWhenTheBufferIsShort) {
    const struct {
        size_t room;
        const char* kept;
    } cases[] = {{4, "<U+"}, {8, "<U+0001"}, {9, "<U+0001>"}};
    for (const auto& c : cases) {
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(std::snprintf(buffer, c.room, "<U+%.4X>", 1), 8) << c.room;
        EXPECT_STREQ(buffer, c.kept) << c.room;
    }
    // Only the length is asked for.
    EXPECT_EQ(std::snprintf(nullptr, 0, "<U+%.4X>", 1), 8);
}

TEST(RuntimeFormat, ReadsTheNumbersOfJsonText) {
    const struct {
        const char* text;
        double value;
        size_t used;
    } cases[] = {
        {"1.5e3", 1500.0, 5},
        {"-0.25,", -0.25, 5},
        {"12345678901234567890.0", 12345678901234567890.0, 22},
        {"1E-2]", 0.01, 4},
        {"0.1", 0.1, 3},
        {"1e400", HUGE_VAL, 5},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(std::strtod(c.text, &end), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
    }
}

TEST(RuntimeFormat, TheJsonParserWorksThroughThem) {
    const auto parsed = nlohmann::json::parse(R"({"size": 139528, "ratio": 0.75, "big": 2.5e10})");
    EXPECT_EQ(parsed["size"].get<uint64_t>(), 139528u);
    EXPECT_EQ(parsed["ratio"].get<double>(), 0.75);
    EXPECT_EQ(parsed["big"].get<double>(), 2.5e10);
    try {
        const auto refused = nlohmann::json::parse(std::string("[\"a\x01\"]"));
        FAIL() << "a control character in a string parsed: " << refused.size();
    } catch (const nlohmann::json::parse_error& error) {
        EXPECT_NE(std::string(error.what()).find("<U+0001>"), std::string::npos) << error.what();
    }
    EXPECT_EQ(nlohmann::json(std::string("\x1f")).dump(), "\"\\u001f\"");
}

TEST(RuntimeExceptions, KeepTheirMessagesThroughCopiesAndAssignments) {
    const std::string longText(300, 'x');
    const std::runtime_error first(longText);
    std::runtime_error copy(first);
    EXPECT_EQ(std::string(copy.what()), longText);
    std::runtime_error other("short");
    other = first;
    EXPECT_EQ(std::string(other.what()), longText);
    const std::runtime_error empty("");
    copy = empty;
    EXPECT_STREQ(copy.what(), "");
    EXPECT_EQ(std::string(first.what()), longText);
    try {
        throw std::length_error(longText + "y");
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), longText + "y");
    }
}

}  // namespace
