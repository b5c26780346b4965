// root_certificate add|remove FILE: puts the certificate in FILE (DER, or
// PEM) in this machine's store of trusted roots, or takes it out again, so
// that WinHTTP, and whatever else asks Windows, trusts a test feed's TLS
// certificate. Removing one that is not there succeeds, so that a cleanup
// after a failed start does no harm. Exits 0 when done; says why not on its
// error output otherwise.
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

bool ReadFile(const wchar_t* path, std::vector<BYTE>& contents)
{
    FILE* file = _wfopen(path, L"rb");
    if (!file)
        return false;
    BYTE buffer[4096];
    size_t read;
    while ((read = fread(buffer, 1, sizeof(buffer), file)) > 0)
        contents.insert(contents.end(), buffer, buffer + read);
    bool complete = !ferror(file);
    fclose(file);
    return complete;
}

// PEM is told by its header; anything else is taken as DER as it is.
bool ToDer(std::vector<BYTE>& contents)
{
    if (std::string(contents.begin(), contents.end()).find("-----BEGIN") == std::string::npos)
        return true;
    DWORD size = 0;
    const char* text = reinterpret_cast<const char*>(contents.data());
    DWORD length = static_cast<DWORD>(contents.size());
    if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return false;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        return false;
    der.resize(size);
    contents.swap(der);
    return true;
}

int Fail(const char* what)
{
    fprintf(stderr, "root_certificate: %s failed, error %lu\n", what, GetLastError());
    return 1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    bool add = argc == 3 && wcscmp(argv[1], L"add") == 0;
    if (argc != 3 || (!add && wcscmp(argv[1], L"remove") != 0)) {
        fprintf(stderr, "usage: root_certificate add|remove FILE\n");
        return 2;
    }
    std::vector<BYTE> certificate;
    if (!ReadFile(argv[2], certificate))
        return Fail("reading the certificate");
    if (!ToDer(certificate))
        return Fail("decoding the PEM certificate");

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store)
        return Fail("opening the local machine's ROOT store");
    int result = 0;
    if (add) {
        if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, certificate.data(),
                                              static_cast<DWORD>(certificate.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            result = Fail("adding the certificate");
    } else {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, certificate.data(),
                                                             static_cast<DWORD>(certificate.size()));
        if (!wanted) {
            result = Fail("reading the certificate");
        } else {
            PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                              wanted, nullptr);
            // Deleting frees the context, whatever the outcome.
            if (found && !CertDeleteCertificateFromStore(found))
                result = Fail("removing the certificate");
            CertFreeCertificateContext(wanted);
        }
    }
    // Under Wine, closing the store left a removed certificate in the
    // registry, and so trusted: committing writes the removal out.
    if (result == 0 && !CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr))
        result = Fail("writing the store");
    CertCloseStore(store, 0);
    return result;
}
