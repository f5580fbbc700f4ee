// Runs one operation of the setup's network side against a live service
// and prints its outcome as one JSON line, so that the end-to-end tests can
// drive the real client from outside:
//   parse URL ALLOWHTTP
//   endpoints QA
//   get URL OFFSET QA [LIMIT]          (with LIMIT, the body is read too)
//   artifact QA REQUESTED ARCH...
//   download QA URL VERSION ARCH SHA256 SIZE
//   once QA URL SIZE PARTIAL           (one download attempt into PARTIAL)
//   beside QA URL OTHER                (URL's answer read in part, then OTHER
//                                       asked while it is open, then the rest)
//   tempdir
// QA and ALLOWHTTP are 0 or 1. Exit code: 0, or the failure's code.
#include "entryFailure.h"
#include "entryText.h"
#include "packageDownload.h"
#include "releaseHttp.h"
#include "releaseQuery.h"
#include "releaseVersion.h"

#include <nlohmann/json.hpp>

#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using nlohmann::json;

std::string arg(wchar_t** argv, int i) {
    return utf8(argv[i]);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

json run(int argc, wchar_t** argv) {
    const std::string command = argc > 1 ? arg(argv, 1) : "";
    if (command == "parse" && argc == 4) {
        const UrlParts parts = parseUrl(argv[2], arg(argv, 3) == "1");
        return {{"host", utf8(parts.host)}, {"path", utf8(parts.path)}, {"port", parts.port},
                {"secure", parts.secure}};
    }
    if (command == "endpoints" && argc == 3) {
        json list = json::array();
        for (const std::wstring& url : apiEndpoints(arg(argv, 2) == "1")) list.push_back(utf8(url));
        return {{"endpoints", list}};
    }

    if (command == "tempdir" && argc == 2) {
        wchar_t buffer[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
        return {{"path", utf8(std::wstring(buffer, length))}};
    }

    // QA is the fourth word of "get" and the second of the others.
    const int qaAt = command == "get" ? 4 : 2;
    const bool qa = argc > qaAt && arg(argv, qaAt) == "1";
    InternetHandle session = openSession();
    const HTTP http{session.get(), qa};

    if (command == "get" && (argc == 5 || argc == 6)) {
        HTTP::Response response = http.get(argv[2], std::stoull(arg(argv, 3)));
        json result = {{"status", response.status}};
        if (argc == 6) {
            const std::string body =
                readBody(response.request.get(), static_cast<uint32_t>(std::stoul(arg(argv, 5))));
            result["bodyLength"] = body.size();
        }
        return result;
    }
    if (command == "artifact" && argc >= 5) {
        std::vector<std::string> arches;
        for (int i = 4; i < argc; ++i) arches.push_back(arg(argv, i));
        const Artifact artifact = getArtifact(http, qa, arches, arg(argv, 3));
        return {{"version", artifact.version}, {"arch", artifact.arch}, {"url", artifact.url},
                {"sha256", artifact.sha256},   {"signature", artifact.signature},
                {"size", artifact.size}};
    }
    if (command == "download" && argc == 8) {
        Artifact artifact;
        artifact.url = arg(argv, 3);
        artifact.version = arg(argv, 4);
        artifact.arch = arg(argv, 5);
        artifact.sha256 = arg(argv, 6);
        artifact.size = std::stoull(arg(argv, 7));
        const Path path = downloadVerified(http, artifact, nullptr, nullptr).path;
        return {{"path", utf8(path.native())}};
    }
    if (command == "once" && argc == 6) {
        Artifact artifact;
        artifact.url = arg(argv, 3);
        artifact.size = std::stoull(arg(argv, 4));
        const Path partial(argv[5]);
        json result;
        try {
            downloadOnce(http, artifact, partial, nullptr, nullptr);
            result["code"] = 0;
        } catch (const Failure& failure) {
            result = {{"code", failure.code}, {"message", failure.what()}};
        }
        // What is left on disk matters as much as the outcome.
        const std::filesystem::path kept(partial.native());
        result["partialSize"] = std::filesystem::exists(kept)
                                    ? static_cast<int64_t>(std::filesystem::file_size(kept))
                                    : -1;
        return result;
    }
    if (command == "beside" && argc == 5) {
        // Two requests at once: the first one's connection must outlive
        // whatever happens to the second's.
        HTTP::Response first = http.get(argv[3], 0);
        std::string start(65536, '\0');
        DWORD read = 0;
        while (read == 0)
            requireWindows(readArrived(first.request.get(), start.data(), 65536, read),
                           codeNetwork, "HTTP read failed");
        json other;
        try {
            other = {{"status", http.get(argv[4], 0).status}};
        } catch (const Failure& failure) {
            other = {{"code", failure.code}, {"message", failure.what()},
                     {"error", failure.lastError}};
        }
        json result = {{"status", first.status}, {"other", other}};
        try {
            result["bodyLength"] = read + readBody(first.request.get(), 1u << 30).size();
        } catch (const Failure& failure) {
            result.update({{"code", failure.code}, {"message", failure.what()}});
        }
        return result;
    }
    throw Failure(codeUsage, "usage: transportDriver parse|endpoints|get|artifact|download ...");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const auto start = std::chrono::steady_clock::now();
    json result;
    int code = 0;
    try {
        result = run(argc, argv);
        if (!result.contains("code")) result["code"] = 0;
        code = result["code"].get<int>();
    } catch (const Failure& failure) {
        code = failure.code;
        result = {{"code", failure.code}, {"message", failure.what()}};
    } catch (const std::exception& error) {
        code = codeLocal;
        result = {{"code", codeLocal}, {"message", error.what()}, {"standard", true}};
    }
    result["seconds"] = secondsSince(start);
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        result["peakMiB"] = static_cast<double>(counters.PeakWorkingSetSize) / (1 << 20);
    const std::string line = result.dump() + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
    return code;
}
