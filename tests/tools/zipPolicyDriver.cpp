// Runs the setup's own ZIP handling on packages and prints one JSON line per
// package, so that the publisher tool's policy can be compared with the
// setup's (tests/e2e/test_publisherPolicy.py):
//   zipPolicyDriver SCRATCH PACKAGE...
// Each package is opened as the worker opens it, read with ZipArchive,
// checked with validateZip and then extracted entry by entry, as the staging
// pass does it, into a folder of its own under SCRATCH, which is removed
// again afterwards. Every line holds "package", "ok", "code", "detail" and
// "stage" ("open", "validation", "extraction" or "done"), and "paths" (the
// validated relative paths) once validation has passed. A failure that is
// not a Failure (a file-system error) carries "standard": true. Exit code 0
// when every package was examined, 64 on bad arguments.
#include "entryFailure.h"
#include "entryText.h"
#include "owned.h"
#include "workerStaging.h"
#include "workerUnpack.h"
#include "workerZip.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

json examine(const fs::path& package, const fs::path& staging) {
    json result = {{"package", utf8(package.native())}};
    std::string stage = "open";
    try {
        // As the worker opens it: read sharing only, an existing file.
        Handle file(CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        require(static_cast<bool>(file), codeIntegrity, "cannot open ZIP");
        ZipArchive archive(file.get());

        stage = "validation";
        const std::vector<ZipEntry> entries = validateZip(archive);
        // The lengths are measured where the publisher tool measures them:
        // under the longest default install directory.
        checkPathLengths(entries, fs::path(L"C:\\Users\\" + std::wstring(20, L'u') +
                                           L"\\AppData\\Local\\Tarnwick"));
        json paths = json::array();
        for (const ZipEntry& entry : entries) paths.push_back(utf8(entry.path));
        result["paths"] = paths;

        stage = "extraction";
        fs::create_directories(staging);
        extractAll(archive, entries, staging);
        stage = "done";
        result["ok"] = true;
        result["code"] = 0;
        result["detail"] = "";
    } catch (const Failure& failure) {
        result["ok"] = false;
        result["code"] = failure.code;
        result["detail"] = failure.what();
    } catch (const std::exception& error) {
        result["ok"] = false;
        result["code"] = codeLocal;
        result["detail"] = error.what();
        result["standard"] = true;
    }
    result["stage"] = stage;
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return result;
}

void printLine(const json& value) {
    // Invalid UTF-8 cannot occur: every text came through utf8() or is ASCII.
    const std::string line = value.dump() + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        printLine({{"ok", false}, {"code", codeUsage},
                   {"detail", "usage: zipPolicyDriver SCRATCH PACKAGE..."}});
        return codeUsage;
    }
    const fs::path scratch(argv[1]);
    for (int i = 2; i < argc; ++i)
        printLine(examine(fs::path(argv[i]), scratch / std::to_wstring(i - 1)));
    return 0;
}
