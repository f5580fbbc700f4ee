#include "entryFailure.h"

#include "buildConfig.h"

#include <windows.h>

const char* const genericFailureText =
    "Не удалось завершить установку. Закройте лаунчер и попробуйте снова.";
const wchar_t* const messageCaption = L"Tarnwick Launcher";

Failure::Failure(int failureCode, const std::string& message, unsigned long windowsError)
    : std::runtime_error(message), code(failureCode), lastError(windowsError) {}

void require(bool condition, int code, const std::string& message) {
    if (!condition) throw Failure(code, message);
}

void requireWindows(bool succeeded, int code, const std::string& message) {
    if (succeeded) return;
    const DWORD error = GetLastError();
    throw Failure(code, message, error);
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

std::string workerError(int code) {
    switch (code) {
    case codePlatform:
    case codeIntegrity:
        return s3Error(code);
    case codeLocal:
        return "Не удалось заменить файлы Tarnwick Launcher. Закройте лаунчер и попробуйте ещё раз.";
    default:
        return s3Error(codeNetwork);
    }
}
