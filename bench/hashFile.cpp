// Hashes one file with the setup's own sha256 and prints the digest and the
// byte count, like sha256sum, so the two can be timed side by side.
#include "entryFailure.h"
#include "packageHash.h"

#include <cstdio>
#include <filesystem>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hashFile FILE\n");
        return 64;
    }
    try {
        uint64_t bytes = 0;
        // A bare wchar_t* would pick the HANDLE overload.
        const Digest digest = sha256(std::filesystem::path(argv[1]), bytes);
        std::printf("%s %llu\n", hex(digest.data(), digest.size()).c_str(),
                    static_cast<unsigned long long>(bytes));
        return 0;
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return failure.code;
    }
}
