#include "entry.h"

#include "buildConfig.h"
#include "integration.h"
#include "release.h"
#include "window.h"
#include "worker.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <cwctype>

const char* const genericFailureText =
    "Не удалось завершить установку. Закройте лаунчер и попробуйте снова.";
const wchar_t* const messageCaption = L"Tarnwick Launcher";
const char* const setupGeneration = "3";

void require(bool condition, int code, const std::string& message) {
    if (!condition) throw Failure(code, message);
}

std::string s3Error(int code) {
    switch (code) {
    case codeLocal:
        return "Не удалось заменить файлы. Выйдите из Launcher через меню значка в трее и "
               "повторите установку.";
    case codePlatform:
        return "Для Tarnwick Launcher нужна 64-битная Windows 10 или 11.";
    case codeIntegrity:
        return std::string("Загруженный пакет Tarnwick Launcher не прошёл проверку подписи. "
                           "Попробуйте позже или скачайте установщик заново с ") +
               TARNWICK_WEBSITE_HOST + ".";
    default:
        return "Не удалось скачать Tarnwick Launcher. Проверьте подключение к интернету и "
               "попробуйте ещё раз.";
    }
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    require(text.size() <= static_cast<size_t>(INT_MAX), codeIntegrity, "invalid UTF-16");
    const int units = static_cast<int>(text.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units,
                                          nullptr, 0, nullptr, nullptr);
    require(bytes > 0, codeIntegrity, "invalid UTF-16");
    std::string out(static_cast<size_t>(bytes), '\0');
    const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units,
                                            out.data(), bytes, nullptr, nullptr);
    require(written == bytes, codeIntegrity, "invalid UTF-16");
    return out;
}

std::wstring utf16(const std::string& text) {
    if (text.empty()) return {};
    require(text.size() <= static_cast<size_t>(INT_MAX), codeIntegrity, "invalid UTF-8");
    const int bytes = static_cast<int>(text.size());
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
    require(units > 0, codeIntegrity, "invalid UTF-8");
    std::wstring out(static_cast<size_t>(units), L'\0');
    const int written =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, out.data(), units);
    require(written == units, codeIntegrity, "invalid UTF-8");
    return out;
}

std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trim(const std::string& text) {
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::wstring env(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    // A variable that changed between the two calls, or a failed read,
    // counts as unset rather than as a half-read value.
    if (length == 0 || length >= size) return {};
    value.resize(length);
    return value;
}

void archContract() {
    struct Contract {
        const char* name;
        uint16_t nativeMachine;
        uint32_t build;
        std::vector<std::string> expected;
    };
    const Contract contracts[] = {
        {"AMD64 contract", IMAGE_FILE_MACHINE_AMD64, 19045, {"amd64"}},
        {"Windows 10 ARM64 contract", IMAGE_FILE_MACHINE_ARM64, 21999, {"arm64"}},
        {"Windows 11 ARM64 contract", IMAGE_FILE_MACHINE_ARM64, 22000, {"arm64", "amd64"}},
    };
    for (const Contract& contract : contracts) {
        std::vector<std::string> actual;
        try {
            actual = hostArchesFor(contract.nativeMachine, contract.build);
        } catch (const Failure&) {
            // A rule that refuses a supported reference host breaks its
            // contract just as a wrong list does.
        }
        if (actual != contract.expected) throw Failure(codeLocal, contract.name);
    }
}

RawDirectory scanDirectorySwitch(const std::wstring& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == L'"') {
            if (i == 0 || line[i - 1] != L'\\') quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        if (i != 0 && line[i - 1] != L' ' && line[i - 1] != L'\t') continue;
        if (line.size() - i < 3 || lower(line.substr(i, 3)) != L"/d=") continue;
        const std::wstring rest = line.substr(i + 3);
        // A quoted directory is left to the argument splitting, which
        // removes the quotes.
        if (rest.find(L'"') != std::wstring::npos) return {};
        return {true, rest};
    }
    return {};
}

void parseSwitches(const std::vector<std::wstring>& args, const std::wstring& rawCommandLine,
                   Options& options) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring word = lower(args[i]);
        if (word == L"/s") {
            options.silent = true;
        } else if (word == L"/update") {
            options.update = true;
        } else if (word == L"/qa") {
            options.qa = true;
        } else if (word == L"/uninstall") {
            options.uninstallMode = true;
        } else if (word.size() >= 3 && word.compare(0, 3, L"/d=") == 0) {
            const RawDirectory raw = scanDirectorySwitch(rawCommandLine);
            if (raw.found) {
                options.dir = raw.text;
            } else {
                require(i + 1 == args.size(), codeUsage, "directory argument must be last");
                options.dir = args[i].substr(3);
            }
            return;
        } else {
            throw Failure(codeUsage, "unknown setup option");
        }
    }
}

std::filesystem::path checkedInstallDirectory(const std::filesystem::path& dir) {
    require(dir.has_root_name() && dir.has_root_directory() && dir.has_filename() &&
                dir != dir.root_path(),
            codeUsage, "installation directory must be absolute and non-root");
    return std::filesystem::absolute(dir).lexically_normal();
}

std::filesystem::path defaultInstallDirectory() {
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, uninstallKey, L"InstallLocation", RRF_RT_REG_SZ, nullptr,
                     nullptr, &bytes) == ERROR_SUCCESS &&
        bytes > 0) {
        std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD read = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
        if (RegGetValueW(HKEY_CURRENT_USER, uninstallKey, L"InstallLocation", RRF_RT_REG_SZ,
                         nullptr, text.data(), &read) == ERROR_SUCCESS) {
            const std::wstring location(text.data());  // up to the first NUL
            if (!location.empty()) return location;
        }
    }
    return knownFolder(FOLDERID_LocalAppData) / L"Tarnwick";
}

void cleanEnvironment(const Options& options) {
    if (options.qa && env(L"TARNWICK_QA") == L"1") return;
    for (const wchar_t* name : {L"TARNWICK_QA", L"TARNWICK_QA_ALLOW_HTTP",
                                L"TARNWICK_QA_RELEASE_PUBKEY", L"QUARRIX_URL",
                                L"TARNWICK_SETUP_API"})
        SetEnvironmentVariableW(name, nullptr);
}

namespace {

void showMessage(const std::string& text) {
    MessageBoxW(nullptr, utf16(text).c_str(), messageCaption, MB_ICONWARNING);
}

// The raw bytes go straight to the standard output handle: the C runtime's
// text mode would turn the line feed into CR LF.
void writeStandardOutput(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int silentInstall(const Options& options) {
    const int code = install(options, nullptr, nullptr);
    if (code == codeSuccess) {
        startLauncher(options);
        return codeSuccess;
    }
    // The launcher that was closed for the update comes back.
    if (options.update &&
        GetFileAttributesW((options.dir / L"Tarnwick Launcher.exe").c_str()) !=
            INVALID_FILE_ATTRIBUTES) {
        try {
            startLauncher(options);
        } catch (...) {
        }
    }
    return code;
}

int runCommandLine(int argc, wchar_t** argv, bool& silentTakesEffect) {
    if (argc == 2 && std::wstring(argv[1]) == L"arch-contract") {
        archContract();
        return codeSuccess;
    }
    if (argc == 2 && std::wstring(argv[1]) == L"version") {
        writeStandardOutput(std::string(setupGeneration) + "\n");
        return codeSuccess;
    }

    Options options;
    options.dir = defaultInstallDirectory();
    parseSwitches(std::vector<std::wstring>(argv + 1, argv + argc), GetCommandLineW(), options);
    options.dir = checkedInstallDirectory(options.dir);
    rejectReparse(options.dir);
    cleanEnvironment(options);
    silentTakesEffect = options.silent;

    hostArches();
    if (options.uninstallMode) {
        uninstall(options);
        return codeSuccess;
    }
    if (options.silent) return silentInstall(options);
    return runWindow(options);
}

}  // namespace

int setupMain(int argc, wchar_t** argv) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    INITCOMMONCONTROLSEX controls{8, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    // Silent mode takes effect for message boxes only once start-up is done;
    // until then every failure is shown.
    bool silentTakesEffect = false;
    int exitCode = codeSuccess;
    try {
        exitCode = runCommandLine(argc, argv, silentTakesEffect);
    } catch (const Failure& failure) {
        exitCode = failure.code;
        if (!silentTakesEffect) showMessage(s3Error(failure.code));
    } catch (const std::exception&) {
        exitCode = codeLocal;
        if (!silentTakesEffect) showMessage(genericFailureText);
    }
    CoUninitialize();
    return exitCode;
}
