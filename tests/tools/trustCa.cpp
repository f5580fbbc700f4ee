// trustCa CA-FILE: puts a certificate authority into the current user's
// trusted root store, so that WinHTTP in this Wine prefix accepts servers
// whose certificates it issued. The end-to-end tests run it once per prefix
// for their throwaway test CA. The file may be DER or PEM.
//
// Under Wine the store is the prefix's registry and nothing asks for
// confirmation; on Windows the same call would show a security prompt.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

int fail(const char* what) {
    std::fprintf(stderr, "trustCa: %s (error 0x%08lx)\n", what, GetLastError());
    return 1;
}

bool readFile(const wchar_t* path, std::vector<BYTE>& bytes) {
    std::unique_ptr<std::FILE, FileCloser> file(_wfopen(path, L"rb"));
    if (!file) return false;
    BYTE buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    return !std::ferror(file.get());
}

// A PEM file becomes its DER bytes; anything else is taken as DER already.
bool toDer(std::vector<BYTE>& bytes) {
    static const char pemStart[] = "-----BEGIN";
    if (bytes.size() < sizeof pemStart - 1 ||
        std::string(bytes.begin(), bytes.begin() + sizeof pemStart - 1) != pemStart)
        return true;
    DWORD size = 0;
    const auto text = reinterpret_cast<const char*>(bytes.data());
    const DWORD length = static_cast<DWORD>(bytes.size());
    if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return false;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        return false;
    der.resize(size);
    bytes.swap(der);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trustCa CA-FILE (DER or PEM)\n");
        return 64;
    }
    std::vector<BYTE> certificate;
    if (!readFile(argv[1], certificate)) return fail("cannot read the certificate file");
    if (!toDer(certificate)) return fail("the PEM file holds no readable certificate");

    Store root(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT"));
    if (!root) return fail("cannot open the current user's ROOT store");
    if (!CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING, certificate.data(),
                                          static_cast<DWORD>(certificate.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        return fail("cannot add the certificate to the ROOT store (is it an X.509 certificate?)");
    return 0;
}
