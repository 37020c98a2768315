// add_root_certificate.exe FILE: adds the certificate in FILE (DER or PEM) to the current
// user's store of trusted root authorities (CurrentUser\Root), as an operator adds a
// private authority with certutil -user -addstore Root. The black-box tests run it under
// wine in a sandbox's own prefix before the programs that are to trust the authority.
// Exit status 0 when the store holds the certificate, 1 (with the reason on standard
// error) otherwise.
#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "add_root_certificate: %s (error %lu)\n", what, ::GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: add_root_certificate FILE\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.empty()) return fail("cannot read the file");
    std::vector<BYTE> der(data.size());
    DWORD der_size = static_cast<DWORD>(der.size());
    // PEM is turned into DER; DER passes unchanged.
    if (!::CryptStringToBinaryA(data.data(), static_cast<DWORD>(data.size()), CRYPT_STRING_ANY,
                                der.data(), &der_size, nullptr, nullptr))
        return fail("the file holds no certificate");
    HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store == nullptr) return fail("cannot open CurrentUser\\Root");
    BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), der_size,
                                                    CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    int status = added ? 0 : fail("cannot add the certificate");
    ::CertCloseStore(store, 0);
    return status;
}
