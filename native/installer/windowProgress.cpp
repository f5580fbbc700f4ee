#include "windowProgress.h"

#include "entryText.h"
#include "windowUi.h"

#include <commctrl.h>

#include <mutex>

namespace {

constexpr uint64_t barRange = 30000;
constexpr uint64_t mebibyte = 1024 * 1024;
constexpr wchar_t separator[] = L" \u00B7 ";

// The controls belong to the window's thread: a bounded send, abandoned at
// once when that thread hangs, so the worker never waits on the window long.
void sendBounded(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 2000, &ignored);
}

// The line is built by appending to one text: no temporary texts, which
// the setup would pay for in code at every "+".

// One decimal, with the comma of Russian text.
void addTenths(std::wstring& text, uint64_t value) {
    text += decimal(value / 10);
    text += L',';
    text += static_cast<wchar_t>(L'0' + value % 10);
}

void addMebibytes(std::wstring& text, uint64_t bytes) {
    addTenths(text, (bytes * 10 + mebibyte / 2) / mebibyte);
}

void addRate(std::wstring& text, double bytesPerSecond) {
    if (bytesPerSecond >= static_cast<double>(mebibyte)) {
        addTenths(text, static_cast<uint64_t>(bytesPerSecond * 10 / mebibyte + 0.5));
        text += L" МБ/с";
    } else {
        text += decimal(static_cast<uint64_t>(bytesPerSecond / 1024 + 0.5));
        text += L" КБ/с";
    }
}

// Russian agreement with a number: 1, 21, 101 take the first form; 2 to 4,
// 22 to 24 the second; the rest (11 to 14 among them) the third.
const wchar_t* agreeing(uint64_t count, const wchar_t* one, const wchar_t* few,
                        const wchar_t* many) {
    const uint64_t lastTwo = count % 100;
    const uint64_t last = count % 10;
    if (lastTwo >= 11 && lastTwo <= 14) return many;
    if (last == 1) return one;
    if (last >= 2 && last <= 4) return few;
    return many;
}

void addSeconds(std::wstring& text, uint64_t count) {
    text += decimal(count);
    text += L' ';
    text += agreeing(count, L"секунда", L"секунды", L"секунд");
}

void addMinutes(std::wstring& text, uint64_t count) {
    text += decimal(count);
    text += L' ';
    text += agreeing(count, L"минута", L"минуты", L"минут");
}

// Seconds under a minute, minutes and seconds under ten minutes, whole
// minutes (rounded up) beyond; the verb agrees with the first number.
void addTimeLeft(std::wstring& text, uint64_t left) {
    const uint64_t first = left < 60 ? left : left < 600 ? left / 60 : (left + 59) / 60;
    text += agreeing(first, L"осталась", L"осталось", L"осталось");
    text += L' ';
    if (left < 60) {
        addSeconds(text, left);
        return;
    }
    addMinutes(text, first);
    if (left < 600 && left % 60 != 0) {
        text += L' ';
        addSeconds(text, left % 60);
    }
}

// Whole seconds, rounded up: never "0" while bytes remain.
uint64_t secondsLeft(uint64_t remaining, double rate) {
    const double left = static_cast<double>(remaining) / rate;
    const auto whole = static_cast<uint64_t>(left);
    return whole + (static_cast<double>(whole) < left ? 1 : 0);
}

// The rate over the reports since the given moment: from the latest sample
// taken at or before it to the last one.
double rateSince(const TransferRate& rate, uint64_t since) {
    const TransferRate::Sample& last = rate.samples.back();
    const TransferRate::Sample* from = &rate.samples.front();
    for (const TransferRate::Sample& sample : rate.samples)
        if (sample.milliseconds <= since) from = &sample;
    const uint64_t span = last.milliseconds - from->milliseconds;
    return span == 0 ? 0.0 : static_cast<double>(last.done - from->done) * 1000.0 / span;
}

// The detail line's state for the one download a run shows at a time; the
// worker's thread is the only one that reports, the lock says so.
struct Detail {
    std::mutex lock;
    HWND status = nullptr;
    TransferRate rate;
    std::wstring shown;
};

Detail& detail() {
    static Detail state;
    return state;
}

void showDetail(uint64_t done, uint64_t total, HWND statusWindow) {
    const HWND line = GetDlgItem(GetParent(statusWindow), idProgressDetail);
    if (line == nullptr) return;
    Detail& state = detail();
    const std::lock_guard<std::mutex> held(state.lock);
    if (state.status != statusWindow) {
        state.status = statusWindow;
        state.rate = TransferRate{};
        state.shown.clear();
    }
    addSample(state.rate, GetTickCount64(), done, total);
    std::wstring text =
        progressDetail(done, total, bytesPerSecond(state.rate), steady(state.rate));
    if (text == state.shown) return;
    sendBounded(line, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    state.shown = std::move(text);
}

}  // namespace

void addSample(TransferRate& rate, uint64_t milliseconds, uint64_t done, uint64_t total) {
    const bool backwards = !rate.samples.empty() && (done < rate.samples.back().done ||
                                                     milliseconds < rate.samples.back().milliseconds);
    if (total != rate.total || backwards) {
        rate.samples.clear();
        rate.total = total;
    }
    rate.samples.push_back({milliseconds, done});
    // The oldest sample goes once the next one alone reaches back a window.
    while (rate.samples.size() > 2 && rate.samples[1].milliseconds + rateWindowMs <= milliseconds)
        rate.samples.erase(rate.samples.begin());
}

std::optional<double> bytesPerSecond(const TransferRate& rate) {
    if (rate.samples.size() < 2) return std::nullopt;
    const uint64_t span = rate.samples.back().milliseconds - rate.samples.front().milliseconds;
    if (span < 1000) return std::nullopt;
    return rateSince(rate, rate.samples.front().milliseconds);
}

bool steady(const TransferRate& rate) {
    if (rate.samples.size() < 2) return false;
    const uint64_t last = rate.samples.back().milliseconds;
    if (last - rate.samples.front().milliseconds < rateWindowMs) return false;
    const double whole = rateSince(rate, rate.samples.front().milliseconds);
    const double latest = rateSince(rate, last - rateCheckMs);
    return whole > 0 && latest >= whole * 0.75 && latest <= whole * 1.25;
}

std::wstring progressDetail(uint64_t done, uint64_t total, std::optional<double> rate,
                            bool steady) {
    std::wstring text;
    addMebibytes(text, done);
    text += L" из ";
    addMebibytes(text, total);
    text += L" МБ";
    if (!rate) return text;
    text += separator;
    addRate(text, *rate);
    if (steady && done < total && *rate >= 1.0) {
        text += separator;
        addTimeLeft(text, secondsLeft(total - done, *rate));
    }
    return text;
}

void progress(uint64_t done, uint64_t total, HWND progressWindow, HWND statusWindow) {
    if (progressWindow != nullptr && IsWindow(progressWindow)) {
        sendBounded(progressWindow, PBM_SETRANGE32, 0, static_cast<LPARAM>(barRange));
        const uint64_t position = total == 0 ? 0 : done * barRange / total;
        sendBounded(progressWindow, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }
    if (statusWindow != nullptr && IsWindow(statusWindow)) {
        std::wstring text = L"Загрузка Tarnwick Launcher";
        if (total != 0) text += L": " + decimal(done * 100 / total) + L"%";
        sendBounded(statusWindow, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        if (total > 1) showDetail(done, total, statusWindow);
    }
}
