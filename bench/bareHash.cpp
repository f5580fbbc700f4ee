// The floor for one of the setup's hash passes: a bare BCrypt SHA-256 loop
// over the file in 64 KiB reads, printing the digest, the byte count and
// the seconds from the first call to the digest.
#include <windows.h>
#include <bcrypt.h>

#include <chrono>
#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bareHash FILE\n");
        return 64;
    }
    const auto start = std::chrono::steady_clock::now();
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) < 0)
        return 4;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
    std::vector<unsigned char> buffer(65536);
    unsigned long long total = 0;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return 4;
        if (read == 0) break;
        if (BCryptHashData(hash, buffer.data(), read, 0) < 0) return 4;
        total += read;
    }
    unsigned char digest[32];
    if (BCryptFinishHash(hash, digest, sizeof digest, 0) < 0) return 4;
    CloseHandle(file);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (unsigned char byte : digest) std::printf("%02x", byte);
    std::printf(" %llu %.3f\n", total, seconds);
    return 0;
}
