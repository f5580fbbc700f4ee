// The URL policy and the list of release API base URLs; the requests
// themselves are tested end to end against a live service (tests/e2e).
#include "releaseHttp.h"

#include "buildConfig.h"
#include "entryFailure.h"
#include "entryText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using Urls = std::vector<std::wstring>;

TEST(UrlPolicy, HttpsUrlsAreCrackedAsWritten) {
    struct Case {
        const wchar_t* url;
        const wchar_t* host;
        const wchar_t* path;
        uint16_t port;
    };
    const Case cases[] = {
        {L"https://api.example.com", L"api.example.com", L"/", 443},
        {L"https://api.example.com/", L"api.example.com", L"/", 443},
        {L"https://localhost:8443/updates/latest?platform=windows&architecture=amd64",
         L"localhost", L"/updates/latest?platform=windows&architecture=amd64", 8443},
        {L"https://h/p%20q?x=%41#frag", L"h", L"/p%20q?x=%41#frag", 443},  // nothing decoded
        {L"https://127.0.0.1:1/x", L"127.0.0.1", L"/x", 1},
    };
    for (const Case& c : cases) {
        const UrlParts parts = parseUrl(c.url, false);
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_TRUE(parts.secure) << c.url;
    }
}

TEST(UrlPolicy, PlainHttpNeedsQaAndTheExactSwitch) {
    const std::wstring url = L"http://localhost/x";
    const std::pair<std::optional<std::wstring>, bool> refusedInQa[] = {
        {std::nullopt, false}, {L"", false}, {L"true", false}, {L" 1", false}, {L"1 ", false},
        {L"01", false},
    };
    for (const auto& [value, unused] : refusedInQa) {
        ScopedEnv allow(L"TARNWICK_QA_ALLOW_HTTP", value);
        const Failure failure = failureOf([&] { parseUrl(url, true); });
        EXPECT_EQ(failure.code, 4);
        EXPECT_STREQ(failure.what(), "HTTP URL forbidden");
    }
    ScopedEnv allow(L"TARNWICK_QA_ALLOW_HTTP", L"1");
    const UrlParts parts = parseUrl(url, true);
    EXPECT_FALSE(parts.secure);
    EXPECT_EQ(parts.port, 80);
    EXPECT_EQ(parts.path, L"/x");
    // Outside QA mode the switch means nothing.
    const Failure failure = failureOf([&] { parseUrl(url, false); });
    EXPECT_STREQ(failure.what(), "HTTP URL forbidden");
}

TEST(UrlPolicy, RefusedUrls) {
    ScopedEnv allow(L"TARNWICK_QA_ALLOW_HTTP", L"1");
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"ftp://example.com/x", "invalid URL"},
        {L"file:///C:/x", "invalid URL"},
        {L"example.com/x", "invalid URL"},
        {L"", "invalid URL"},
        {L"https://", "invalid URL"},
    };
    for (const auto& [url, message] : cases) {
        for (bool qa : {false, true}) {
            const Failure failure = failureOf([&] { parseUrl(url, qa); });
            EXPECT_EQ(failure.code, 4) << url;
            // An empty host may be refused by the cracker or by the host rule.
            if (std::wstring(url) == L"https://")
                EXPECT_TRUE(std::string(failure.what()) == "invalid URL" ||
                            std::string(failure.what()) == "URL host missing")
                    << failure.what();
            else
                EXPECT_STREQ(failure.what(), message) << url;
        }
    }
}

// ---- The floor of a transfer -----------------------------------------------------------

using namespace std::chrono_literals;

struct Read {
    std::chrono::milliseconds at;
    uint64_t bytes;
};

// Reads of a transfer, each at its moment since the start; whether the
// floor (16 KiB in every 30 s) holds after each.
bool keptUp(const std::vector<Read>& reads) {
    const auto start = std::chrono::steady_clock::time_point();
    TransferFloor floor = transferFloor(start);
    for (const Read& read : reads)
        if (!keepsUp(floor, read.bytes, start + read.at)) return false;
    return true;
}

TEST(TransferFloor, TrickledTransfersEndOnceAWindowHasPassed) {
    std::vector<Read> trickle;
    for (int second = 1; second <= 40; ++second) trickle.push_back({second * 1000ms, 1});
    std::vector<Read> steady;
    for (int second = 1; second <= 120; ++second) steady.push_back({second * 1000ms, 600});
    std::vector<Read> stallThenBurst{{1s, 65536}, {45s, 1}};
    std::vector<Read> slowStart{{29s, 10}, {31s, 16384}};
    const std::pair<std::vector<Read>, bool> cases[] = {
        {{{1s, 1}, {29s, 1}}, true},       // the first window has not passed yet
        {trickle, false},                  // a byte a second
        {steady, true},                    // 18 KiB in every 30 s
        {stallThenBurst, false},           // one byte in the 30 s before 45 s
        {{{31s, 16384}}, true},            // the window up to now holds 16 KiB
        {slowStart, true},
        {{{10s, 20000}, {40s, 20000}, {75s, 100}}, false},
    };
    int number = 0;
    for (const auto& [reads, holds] : cases) EXPECT_EQ(keptUp(reads), holds) << "case " << number++;
}

// ---- The point the wait for headers measures from ----------------------------------------

TEST(HeaderBaseline, AGivenUpCallThatHasNotReturnedHoldsThePointLaterWaitsMeasureFrom) {
    HeaderBaseline baseline;
    EXPECT_EQ(measureFrom(baseline, 100), 100u);  // nothing given up: where the wait starts
    holdWhileGivenUp(baseline, 50);
    // The given-up call keeps taking memory: a later wait that starts
    // higher still measures from 50.
    EXPECT_EQ(measureFrom(baseline, 300), 50u);
    EXPECT_EQ(measureFrom(baseline, 30), 30u);  // memory that went back below it
    holdWhileGivenUp(baseline, 80);             // a second one, measured from higher up
    EXPECT_EQ(measureFrom(baseline, 400), 50u);
    releaseGivenUp(baseline);
    EXPECT_EQ(measureFrom(baseline, 400), 50u);  // one has not returned yet
    releaseGivenUp(baseline);
    EXPECT_EQ(measureFrom(baseline, 400), 400u);
    holdWhileGivenUp(baseline, 200);  // a later one holds its own point, not the old one
    EXPECT_EQ(measureFrom(baseline, 400), 200u);
}

}  // namespace
