// The release metadata query: which base URLs to ask, how to read their
// answer, and which artifact of the release to install.
#include "releaseQuery.h"

#include "buildConfig.h"
#include "entryFailure.h"
#include "entryLog.h"
#include "entryText.h"
#include "packageSignature.h"
#include "releaseVersion.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace {

// 4 MiB, handed to readBody as the limit for one metadata answer.
constexpr uint32_t metadataLimit = 4194304;
// 2 GiB, itself still accepted: examine takes sizes from 1 up to and including this value.
constexpr int64_t maxPackageSize = 2147483648ll;
// Also a marker: getArtifact recognises this failure by comparing its text with this constant, so
// attempt has to throw it unaltered.
const char* const olderThanInstalled = "release older than installed version";

void offer(std::vector<std::wstring>& list, std::wstring candidate, bool qa) {
    while (!candidate.empty() && candidate.back() == L'/') candidate.pop_back();
    if (candidate.empty()) return;
    try {
        // Called only for its exception; the parsed parts are dropped.
        parseUrl(candidate, qa);
    } catch (...) {
        return;  // a candidate that breaks the URL policy is not offered
    }
    for (const std::wstring& taken : list)
        if (taken == candidate) return;
    list.push_back(std::move(candidate));
}

// Decides whether one element is a usable payload for arch. It writes to chosen only after the
// last check, so an element that is refused, or that throws halfway, leaves chosen as it was. The
// signature is only copied here; checkSignatures deals with it once an element is chosen.
bool examine(const nlohmann::json& item, const std::string& arch, const std::string& version,
             Artifact& chosen) {
    // Any type error while an element is examined skips it (the caller
    // catches), as does anything that is not an object.
    if (!item.is_object()) return false;
    if (lowerAscii(trim(memberText(item, "kind"))) != "payload") return false;
    const std::string platform = lowerAscii(trim(memberText(item, "platform")));
    // An empty platform is taken as Windows.
    if (!platform.empty() && platform != "windows") return false;
    if (artifactArch(item) != arch) return false;

    Artifact artifact;
    artifact.version = version;
    artifact.arch = arch;
    artifact.url = memberText(item, "url");
    artifact.sha256 = memberText(item, "sha256");
    artifact.signature = memberText(item, "signature");
    const auto size = item.find("size");
    // A size written as a fraction or as text is refused, even 5.0.
    if (size == item.end() || !size->is_number_integer()) return false;
    // The JSON library stores a parsed number without a minus sign as unsigned and a negative one
    // as signed. Each is read in its own type: -5 read as unsigned would turn into a huge positive
    // number instead of failing the lower bound.
    if (size->is_number_unsigned()) {
        const uint64_t value = size->get<uint64_t>();
        if (value < 1 || value > static_cast<uint64_t>(maxPackageSize)) return false;
        artifact.size = value;
    } else {
        const int64_t value = size->get<int64_t>();
        if (value < 1 || value > maxPackageSize) return false;
        artifact.size = static_cast<uint64_t>(value);
    }
    if (artifact.url.empty()) return false;
    // A SHA-256 digest is 32 bytes, that is 64 hex digits.
    if (unhex(artifact.sha256).size() != 32) return false;
    chosen = std::move(artifact);
    return true;
}

// The chosen element's signatures, "signature" first: any of them may be
// the one that a key of this setup made.
std::string checkSignatures(Artifact& chosen, const nlohmann::json& item, bool qa) {
    // Runs outside the loop that skips faulty elements, so a malformed list on the chosen element
    // ends the whole attempt instead of moving on to the next element.
    chosen.signatures = signatureList(item);
    std::vector<std::string> texts{chosen.signature};
    texts.insert(texts.end(), chosen.signatures.begin(), chosen.signatures.end());
    return verifyAnySignature(chosen.version, chosen.sha256, chosen.size, texts, qa);
}

// The first index element of the kind and the chosen architecture that
// could be used; anything wrong with one skips it, as with payloads.
IndexArtifact offeredIndex(const nlohmann::json& artifacts, const Artifact& chosen,
                           const char* kind) {
    // 64 MiB, or 67108864 bytes.
    constexpr uint64_t maxIndexSize = 64u << 20;
    for (const nlohmann::json& item : artifacts) {
        try {
            if (!item.is_object() || lowerAscii(trim(memberText(item, "kind"))) != kind) continue;
            const std::string platform = lowerAscii(trim(memberText(item, "platform")));
            if ((!platform.empty() && platform != "windows") || artifactArch(item) != chosen.arch)
                continue;
            const auto size = item.find("size");
            // Negative and fractional sizes drop out here; zero is caught by the range check
            // below.
            if (size == item.end() || !size->is_number_unsigned()) continue;
            IndexArtifact index{memberText(item, "url"), memberText(item, "sha256"),
                                memberText(item, "signature"), size->get<uint64_t>(),
                                signatureList(item)};
            if (index.url.empty() || unhex(index.sha256).size() != 32 || index.size < 1 ||
                index.size > maxIndexSize)
                continue;
            return index;
        } catch (const std::exception&) {
        }
    }
    // An empty url tells that no element fitted. The release is still used then, as attempt does
    // not require an index.
    return IndexArtifact{};
}

// Needs chosen.arch, so it can run only after a payload has been chosen.
void offerIndex(const nlohmann::json& artifacts, Artifact& chosen) {
    chosen.index = offeredIndex(artifacts, chosen, "index");
    chosen.index2 = offeredIndex(artifacts, chosen, "index2");
}

// Asks one base URL and returns its artifact, or throws for getArtifact to decide whether another
// URL is tried. arches must hold at least one entry, in order of preference. Only the first goes
// into the query; the others are matched against the answer's elements.
Artifact attempt(const HTTP& http, const std::wstring& base, bool qa,
                 const std::vector<std::string>& arches, const std::string& requested,
                 const std::string& installed) {
    std::wstring address =
        base + L"/updates/latest?platform=windows&architecture=" + utf16(arches.front());
    if (!requested.empty()) address += L"&version=" + utf16(requested);

    std::string body;
    {
        // The block ends the response, and the request it holds, before the parsing starts.
        HTTP::Response response = http.get(address, 0);
        if (response.status < 200 || response.status > 299)
            throw Failure(codeNetwork, "release metadata HTTP " + std::to_string(response.status));
        const uint64_t started = tick();
        body = readBody(response.request.get(), metadataLimit);
        logEvent("metadata: " + std::to_string(body.size()) + " bytes in " +
                 std::to_string(millisecondsSince(started)) + " ms");
    }

    nlohmann::json metadata;
    try {
        metadata = nlohmann::json::parse(body, nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
        throw Failure(codeNetwork, "invalid release metadata JSON");
    }
    require(metadata.is_object(), codeNetwork, "no ready release");
    const auto status = metadata.find("status");
    const auto version = metadata.find("version");
    const auto artifacts = metadata.find("artifacts");
    // The order matters: each member is checked for presence, then for type, before its value is
    // read.
    require(status != metadata.end() && status->is_boolean() && status->get<bool>() &&
                version != metadata.end() && version->is_string() &&
                artifacts != metadata.end() && artifacts->is_array(),
            codeNetwork, "no ready release");

    const std::string releaseVersion = normalizeVersion(version->get<std::string>());
    require(validVersion(releaseVersion), codeNetwork, "invalid release version");
    require(satisfiesRequest(releaseVersion, requested), codeNetwork,
            "requested version unavailable");
    // A release service that was taken over, or a stale mirror (a cache
    // right after a release), may serve an older release that was once
    // signed with the right key: no release there, and the next base URL
    // may have the current one.
    require(installed.empty() || compareVersions(releaseVersion, installed) >= 0, codeNetwork,
            olderThanInstalled);

    Artifact chosen;
    // Points into metadata, which therefore has to stay alive and unchanged until checkSignatures
    // has read the element.
    const nlohmann::json* chosenItem = nullptr;
    // Architectures form the outer loop, so preference beats position: with arches "arm64", "x64"
    // and an answer listing x64 first, the arm64 payload is still chosen.
    for (const std::string& arch : arches) {
        for (const nlohmann::json& item : *artifacts) {
            try {
                if (examine(item, arch, releaseVersion, chosen)) chosenItem = &item;
            } catch (const std::exception&) {
            }
            if (chosenItem) break;
        }
        if (chosenItem) break;
    }
    require(chosenItem != nullptr, codeNetwork, "no Windows launcher payload for this architecture");
    offerIndex(*artifacts, chosen);

    const std::string key = checkSignatures(chosen, *chosenItem, qa);
    // examine only made sure that the URL is not empty; here it must also pass the URL policy, or
    // the attempt fails.
    parseUrl(utf16(chosen.url), qa);
    logEvent("release " + chosen.version + " chosen: " + chosen.arch + ", " +
             std::to_string(chosen.size) + " bytes, sha256 " + chosen.sha256 + ", " + chosen.url +
             "; signature checked with key " + key);
    return chosen;
}

}  // namespace

// No "signatures" member gives an empty list, whereas a malformed one is an integrity failure,
// which getArtifact does not retry elsewhere.
std::vector<std::string> signatureList(const nlohmann::json& item) {
    const auto list = item.find("signatures");
    if (list == item.end()) return {};
    require(list->is_array(), codeIntegrity, "malformed Ed25519 signature list");
    std::vector<std::string> texts;
    for (const nlohmann::json& entry : *list) {
        // The count is tested before the append, so exactly maxSignatures entries pass and one
        // more refuses the whole list.
        require(entry.is_string() && texts.size() < maxSignatures, codeIntegrity,
                "malformed Ed25519 signature list");
        texts.push_back(entry.get<std::string>());
    }
    return texts;
}

std::vector<std::wstring> apiEndpoints(bool qa) {
    std::vector<std::wstring> list;
    if (qa) offer(list, env(L"QUARRIX_URL"), qa);
    offer(list, env(L"TARNWICK_SETUP_API"), qa);
    // In a qa run the built-in addresses serve only when neither variable gave a usable URL;
    // otherwise they always follow the variable's.
    if (!qa || list.empty()) {
        offer(list, TARNWICK_API_PRIMARY, qa);
        offer(list, TARNWICK_API_FALLBACK, qa);
    }
    return list;
}

// Tries every base URL in order, in up to two passes, and returns the first artifact that attempt
// accepts. If none does, it throws the failure kept in last.
Artifact getArtifact(const HTTP& http, bool qa, const std::vector<std::string>& arches,
                     const std::string& requested, const std::string& installed) {
    // Stands only when no base URL was usable at all.
    Failure last(codeNetwork, "no release API available");
    // When no base URL offers a release at least as new as the installed
    // one, that is what the run ends with rather than a later URL's fault.
    bool offeredOlder = false;
    int timeout = 8000;
    for (int pass = 1; pass <= 2; ++pass) {
        // Set on the session rather than on a request, so the values of the last pass remain there
        // after the return.
        setTimeouts(http.session, timeout, timeout, timeout, timeout);
        for (const std::wstring& base : apiEndpoints(qa)) {
            try {
                return attempt(http, base, qa, arches, requested, installed);
            } catch (const Failure& failure) {
                logFailure("query pass " + std::to_string(pass) + " at " + utf8Replacing(base),
                           failure);
                // An integrity failure ends the run at once: neither the remaining URLs nor the
                // second pass are tried.
                if (failure.code == codeIntegrity) throw;
                const bool older = std::string(failure.what()) == olderThanInstalled;
                // If the first URL is older than the installed version and the second answers 503,
                // last keeps the "older" failure; in the reverse order, "older" replaces the 503.
                if (older || !offeredOlder) last = failure;
                offeredOlder = offeredOlder || older;
            }
        }
        if (pass == 1) {
            logEvent("pause 2 s before the second pass, with 20000 ms time-outs");
            std::this_thread::sleep_for(std::chrono::seconds(2));
            timeout = 20000;
        }
    }
    throw last;
}
