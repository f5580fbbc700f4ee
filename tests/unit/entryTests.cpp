#include "entry.h"

#include "entryFailure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- arch-contract ---------------------------------------------------------------

TEST(ArchContract, HoldsForTheBuiltInRule) {
    EXPECT_NO_THROW(archContract());
}

// ---- The outermost failure boundary ------------------------------------------------

// A run for the boundary: it lets silent mode take effect (as the entry point
// does once start-up is done) or not, then raises what it is given.
struct Case {
    const char* name;
    bool silentTookEffect;
    std::function<void()> raise;
    int exitCode;
    std::vector<std::string> boxes;
};

TEST(FailureBoundary, ShowsWhatEachFailureOwesTheUser) {
    const Case cases[] = {
        // A start-up failure with /S: silent mode has not taken effect yet.
        {"usage failure at start-up", false,
         [] { throw Failure(codeUsage, "unknown setup option"); }, 64, {s3Error(codeUsage)}},
        {"platform failure before silent mode", false,
         [] { throw Failure(codePlatform, "32-bit Windows is unsupported"); }, 2,
         {s3Error(codePlatform)}},
        // A silent run after the directory check shows nothing.
        {"network failure in a silent run", true,
         [] { throw Failure(codeNetwork, "HTTP request failed"); }, 3, {}},
        {"standard exception in a silent run", true,
         [] { throw std::filesystem::filesystem_error("rename", std::error_code()); }, 5, {}},
        // Anything that is not a Failure gets the generic text and code 5.
        {"standard exception outside silent mode", false,
         [] { throw std::runtime_error("bad allocation"); }, 5, {genericFailureText}},
        {"a Failure's own code outside silent mode", false,
         [] { throw Failure(codeIntegrity, "Ed25519 package signature mismatch"); }, 4,
         {s3Error(codeIntegrity)}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> shown;
        const int code = failureBoundary(
            [&](bool& silentTakesEffect) {
                silentTakesEffect = c.silentTookEffect;
                c.raise();
                return 0;
            },
            [&](const std::string& text) { shown.push_back(text); });
        EXPECT_EQ(code, c.exitCode) << c.name;
        EXPECT_EQ(shown, c.boxes) << c.name;
    }
}

TEST(FailureBoundary, ARunThatEndsGivesItsOwnCodeAndNoBox) {
    std::vector<std::string> shown;
    for (int result : {0, 3, 4, 5}) {
        EXPECT_EQ(failureBoundary([&](bool&) { return result; },
                                  [&](const std::string& text) { shown.push_back(text); }),
                  result);
    }
    EXPECT_TRUE(shown.empty());
}

}  // namespace
