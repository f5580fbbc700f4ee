// The floor for the setup's extraction: minizip (the same build the setup
// links) reading the archive through its own stdio callbacks and inflating
// every file entry into a file under DIR with a 64 KiB buffer, with nothing
// else around it: no entry policy, no staging, no swap.
#include <windows.h>

#include <minizip/unzip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Asking with length -1 counts the terminating null, so "a.zip" yields 6 and a string of 5; the
// second call's null lands on the string's own terminator. A failed conversion yields an empty
// string.
std::string narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// The length is passed explicitly, so no terminator is counted and size is the exact number of
// UTF-16 units.
std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bareUnzip ARCHIVE DIR\n");
        return 64;
    }
    const auto start = std::chrono::steady_clock::now();
    unzFile archive = unzOpen64(narrow(argv[1]).c_str());
    if (archive == nullptr) return 4;
    const fs::path root(argv[2]);
    std::vector<char> buffer(65536);
    unsigned long long total = 0, files = 0;
    // The advance sits in the loop header so that the continue for folder entries still moves on.
    for (int step = unzGoToFirstFile(archive); step == UNZ_OK; step = unzGoToNextFile(archive)) {
        char name[4096];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            return 4;
        std::string text(name);
        // A trailing slash marks a folder entry. Folders come into being only as parents of files,
        // so empty ones are neither created nor counted.
        if (text.empty() || text.back() == '/') continue;
        const fs::path target = root / wide(text);
        fs::create_directories(target.parent_path());
        // CREATE_NEW refuses an existing file: a second run into the same DIR, or a repeated entry
        // name, ends with 5.
        HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE || unzOpenCurrentFile(archive) != UNZ_OK) return 5;
        for (;;) {
            // A 150000-byte entry arrives as 65536, 65536 and 18928 bytes, then 0 for its end; a
            // negative result is an error.
            const int read = unzReadCurrentFile(archive, buffer.data(),
                                                static_cast<unsigned>(buffer.size()));
            if (read < 0) return 4;
            if (read == 0) break;
            DWORD written = 0;
            if (!WriteFile(out, buffer.data(), static_cast<DWORD>(read), &written, nullptr)) return 5;
            total += static_cast<unsigned>(read);
        }
        CloseHandle(out);
        // minizip reports a CRC mismatch here, once the entry has been read to its end.
        if (unzCloseCurrentFile(archive) != UNZ_OK) return 4;
        ++files;
    }
    unzClose(archive);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu %llu %.3f\n", files, total, seconds);
    return 0;
}
