#include "entryFailure.h"

#include "buildConfig.h"
#include "entryText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <utility>

namespace {

const std::string downloadMessage =
    "Не удалось скачать Tarnwick Launcher. Проверьте подключение к интернету и попробуйте ещё раз.";

// ---- Failure and require ---------------------------------------------------

TEST(Failure, RequireThrowsOnlyWhenTheConditionIsFalse) {
    EXPECT_NO_THROW(require(true, codeLocal, "unused"));
    try {
        require(false, codeIntegrity, "package size or SHA256 mismatch");
        FAIL() << "require(false) returned";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code, 4);
        EXPECT_STREQ(failure.what(), "package size or SHA256 mismatch");
    }
}

TEST(Failure, OnlyAFailedWindowsCallCarriesItsError) {
    SetLastError(ERROR_ACCESS_DENIED);
    try {
        require(false, codeNetwork, "release metadata HTTP 500");
        FAIL() << "require(false) returned";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.lastError, 0u);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    try {
        requireWindows(false, codeLocal, "cannot open setup for copy");
        FAIL() << "requireWindows(false) returned";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code, 5);
        EXPECT_EQ(failure.lastError, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_NO_THROW(requireWindows(true, codeLocal, "unused"));
    EXPECT_EQ(Failure(codeNetwork, "HTTP request failed", 12029).lastError, 12029u);
}

TEST(Failure, IsAStandardRuntimeErrorThatSurvivesCopies) {
    // The retry loops keep a copy of the last failure and raise it again.
    Failure last(codeNetwork, "no release API available");
    Failure copy = last;
    last = Failure(codeNetwork, "package HTTP 503");
    try {
        throw copy;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no release API available");
        EXPECT_EQ(dynamic_cast<const Failure&>(error).code, 3);
    }
    Failure moved = std::move(last);
    EXPECT_STREQ(moved.what(), "package HTTP 503");
}

TEST(Failure, CodesHaveTheirContractValues) {
    EXPECT_EQ(codeSuccess, 0);
    EXPECT_EQ(codePlatform, 2);
    EXPECT_EQ(codeNetwork, 3);
    EXPECT_EQ(codeIntegrity, 4);
    EXPECT_EQ(codeLocal, 5);
    EXPECT_EQ(codeUsage, 64);
}

// ---- User messages -----------------------------------------------------------

TEST(UserMessages, CodesWithTextsOfTheirOwn) {
    EXPECT_EQ(s3Error(5),
              "Не удалось заменить файлы. Выйдите из Launcher через меню значка в трее и "
              "повторите установку.");
    EXPECT_EQ(s3Error(2), "Для Tarnwick Launcher нужна 64-битная Windows 10 или 11.");
    EXPECT_EQ(s3Error(4),
              std::string("Загруженный пакет Tarnwick Launcher не прошёл проверку подписи. "
                          "Попробуйте позже или скачайте установщик заново с ") +
                  TARNWICK_WEBSITE_HOST + ".");
}

TEST(UserMessages, EveryOtherCodeGetsTheDownloadMessage) {
    for (int code : {3, 64, 0, 1, 6, -1, 1000})
        EXPECT_EQ(s3Error(code), downloadMessage) << "code " << code;
}

TEST(UserMessages, BoundaryTexts) {
    EXPECT_STREQ(genericFailureText,
                 "Не удалось завершить установку. Закройте лаунчер и попробуйте снова.");
    EXPECT_STREQ(messageCaption, L"Tarnwick Launcher");
}

TEST(UserMessages, AreValidUtf8ForTheWindowFunctions) {
    for (int code : {2, 3, 4, 5}) EXPECT_NO_THROW(utf16(s3Error(code))) << code;
    EXPECT_NO_THROW(utf16(genericFailureText));
}

// ---- Worker user messages ---------------------------------------------------------------

TEST(UserMessages, WorkerErrorTexts) {
    EXPECT_EQ(workerError(5),
              "Не удалось заменить файлы Tarnwick Launcher. Закройте лаунчер и попробуйте ещё раз.");
    EXPECT_NE(workerError(5), s3Error(5));  // the worker's own code-5 text
    EXPECT_EQ(workerError(2), s3Error(2));
    EXPECT_EQ(workerError(4), s3Error(4));
    for (int code : {3, 64, 0, 1, 99})
        EXPECT_EQ(workerError(code),
                  "Не удалось скачать Tarnwick Launcher. Проверьте подключение к интернету и "
                  "попробуйте ещё раз.")
            << code;
}

}  // namespace
