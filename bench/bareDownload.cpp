// The floor for the setup's download: a bare WinHTTP GET that reads the
// body into a file with nothing else around it (no hashing, no progress,
// no retries), timed from the request to the last byte. The setup's fixed
// costs before the first package byte are weighed against its first two
// stretches, printed apart: the session and request handles, then the
// connection with its TLS handshake and the request sent, then the wait
// for the answer's headers.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bareDownload URL FILE\n");
        return 64;
    }
    const auto start = std::chrono::steady_clock::now();
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(argv[1], 0, 0, &parts)) return 4;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    HINTERNET session = WinHttpOpen(L"bareDownload", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connect = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
    HINTERNET request = WinHttpOpenRequest(
        connect, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    const auto opened = std::chrono::steady_clock::now();
    if (!request || !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0))
        return 3;
    const auto sent = std::chrono::steady_clock::now();
    if (!WinHttpReceiveResponse(request, nullptr)) return 3;
    const auto answered = std::chrono::steady_clock::now();
    HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<char> buffer(65536);
    unsigned long long total = 0;
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) return 3;
        if (read == 0) break;
        DWORD written = 0;
        WriteFile(file, buffer.data(), read, &written, nullptr);
        total += read;
    }
    CloseHandle(file);
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
    const auto end = std::chrono::steady_clock::now();
    const auto seconds = [](auto from, auto to) {
        return std::chrono::duration<double>(to - from).count();
    };
    std::printf("%llu %.4f %.4f %.4f %.4f\n", total, seconds(start, end), seconds(start, opened),
                seconds(opened, sent), seconds(sent, answered));
    return 0;
}
