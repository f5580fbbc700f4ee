// Runs the setup's launcher closing on a directory and prints its outcome
// as one JSON line: the detail of a refusal is not visible from outside a
// silent setup run.
//   closeDriver DIR
// Exit code: 0, or the failure's code.
#include "entryFailure.h"
#include "entryText.h"
#include "integrationClose.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include <chrono>

int wmain(int argc, wchar_t** argv) {
    const auto start = std::chrono::steady_clock::now();
    nlohmann::json result = {{"code", 0}};
    int code = 0;
    try {
        if (argc != 2) throw Failure(codeUsage, "usage: closeDriver DIR");
        gracefulClose(argv[1]);
    } catch (const Failure& failure) {
        code = failure.code;
        result = {{"code", failure.code}, {"message", failure.what()}};
    } catch (const std::exception& error) {
        code = codeLocal;
        result = {{"code", codeLocal}, {"message", error.what()}, {"standard", true}};
    }
    result["seconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string line = result.dump() + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
    return code;
}
