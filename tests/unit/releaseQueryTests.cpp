// The list of release API base URLs and the reading of an artifact's
// signature list; the query itself is tested end to end against a live
// service (tests/e2e).
#include "releaseQuery.h"

#include "buildConfig.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Urls = std::vector<std::wstring>;

// The overrides are optionals so that one test can replace them several times through set().
class Endpoints : public ::testing::Test {
protected:
    std::optional<ScopedEnv> quarrix, setupApi, allowHttp;

    void set(std::optional<std::wstring> quarrixUrl, std::optional<std::wstring> setupUrl,
             std::optional<std::wstring> allow = std::nullopt) {
        // All three earlier overrides end before the first new one begins, so successive calls
        // within a test do not nest.
        quarrix.reset();
        setupApi.reset();
        allowHttp.reset();
        quarrix.emplace(L"QUARRIX_URL", quarrixUrl);
        setupApi.emplace(L"TARNWICK_SETUP_API", setupUrl);
        allowHttp.emplace(L"TARNWICK_QA_ALLOW_HTTP", allow);
    }

    const std::wstring primary = TARNWICK_API_PRIMARY;
    const std::wstring fallback = TARNWICK_API_FALLBACK;
};

// QUARRIX_URL plays no part here, and the built-in URLs stay in the list behind an accepted
// override. Trailing slashes go before the URL is judged: "///" shrinks to nothing and is dropped,
// and the primary URL with a slash added counts as a duplicate.
TEST_F(Endpoints, OutsideQaModeTheOverrideComesFirst) {
    set(L"https://quarrix.test", L"https://override.test/api///");
    EXPECT_EQ(apiEndpoints(false), (Urls{L"https://override.test/api", primary, fallback}));
    set(std::nullopt, L"http://plain.test");
    EXPECT_EQ(apiEndpoints(false), (Urls{primary, fallback}));
    set(std::nullopt, L"///");
    EXPECT_EQ(apiEndpoints(false), (Urls{primary, fallback}));
    set(std::nullopt, primary + L"/");
    EXPECT_EQ(apiEndpoints(false), (Urls{primary, fallback}));  // no duplicate
}

// QUARRIX_URL comes before TARNWICK_SETUP_API, and two values that differ just by a trailing slash
// become one entry. The built-in URLs return only when neither override is accepted, as with plain
// http while the switch is not set.
TEST_F(Endpoints, InQaModeAnAcceptedOverrideReplacesTheBuiltInUrls) {
    set(L"https://same.test", L"https://same.test/");
    EXPECT_EQ(apiEndpoints(true), (Urls{L"https://same.test"}));
    set(L"https://quarrix.test", L"https://setup.test");
    EXPECT_EQ(apiEndpoints(true), (Urls{L"https://quarrix.test", L"https://setup.test"}));
    set(std::nullopt, std::nullopt);
    EXPECT_EQ(apiEndpoints(true), (Urls{primary, fallback}));
    set(L"not a url", L"ftp://x");
    EXPECT_EQ(apiEndpoints(true), (Urls{primary, fallback}));
    set(L"http://localhost:8080", std::nullopt);
    EXPECT_EQ(apiEndpoints(true), (Urls{primary, fallback}));
    set(L"http://localhost:8080", std::nullopt, L"1");
    EXPECT_EQ(apiEndpoints(true), (Urls{L"http://localhost:8080"}));
}

using Texts = std::vector<std::string>;

// A missing "signatures" key means an empty list. The texts are not judged here: "" and "not a
// signature" come through unchanged, so a caller must expect entries that are no signatures.
TEST(SignatureList, AnArrayOfUpToEightStringsIsReadInOrder) {
    const Texts eight{"a", "b", "c", "d", "e", "f", "g", "h"};
    const std::pair<nlohmann::json, Texts> cases[] = {
        {nlohmann::json::object(), {}},
        {{{"signature", "x"}}, {}},
        {{{"signatures", nlohmann::json::array()}}, {}},
        {{{"signatures", {"one"}}}, {"one"}},
        {{{"signatures", {"", "not a signature", "b"}}}, {"", "not a signature", "b"}},
        {{{"signatures", eight}}, eight},
    };
    for (const auto& [item, texts] : cases) EXPECT_EQ(signatureList(item), texts) << item.dump();
}

// Nine is one above the limit. An explicit null is an error, unlike a missing key, and one wrong
// element spoils the whole list even when a good "a" comes before it.
TEST(SignatureList, AnythingElseIsAMalformedListOfCodeFour) {
    Texts nine(9, "a");
    // In these braces a list made up of pairs that start with a string becomes an object, so
    // {{"key", "value"}} is an object, while {"a", 1} is an array.
    const nlohmann::json cases[] = {
        {{"signatures", nine}},
        {{"signatures", "one text"}},
        {{"signatures", nullptr}},
        {{"signatures", 7}},
        {{"signatures", {{"key", "value"}}}},
        {{"signatures", nlohmann::json::object()}},
        {{"signatures", {"a", 1}}},
        {{"signatures", {"a", nullptr}}},
        {{"signatures", {"a", {"nested"}}}},
        {{"signatures", {true}}},
    };
    for (const nlohmann::json& item : cases)
        EXPECT_TRUE(failsWith([&] { signatureList(item); }, 4, "malformed Ed25519 signature list"))
            << item.dump();
}

}  // namespace
