/*
 * Generates a P-256 key, fills in a certificate that is its own issuer, signs it with that key and
 * writes both as PEM files. The OpenSSL handles sit in unique_ptrs, so a step that fails and
 * throws through require still frees them. The order of steps matters: the public key and subject
 * must be set before the extensions and issuer that use them, and the signature comes last.
 */
#include "tests/launcher/test_certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace ky::testing {
namespace {

template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* handle) const { Free(handle); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using FilePtr = std::unique_ptr<FILE, OpenSslFree<std::fclose>>;

// Reports the oldest error in OpenSSL's queue, then empties the queue so that a later failure
// can't show a stale message.
void require(bool ok, const char* call) {
    if (ok) return;
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string(call) + " failed: " + text);
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate. The "hash" identifier is computed from its
    // public key, which must be set by now.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so the extension is freed here, before the check below can
    // throw.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    require(added == 1, "X509_add_ext");
}

FilePtr open_for_writing(const std::filesystem::path& path) {
    FilePtr file(std::fopen(path.c_str(), "w"));
    if (!file) throw std::runtime_error("cannot write " + path.string());
    return file;
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& folder) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EVP_EC_gen");

    X509Ptr cert(X509_new());
    require(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    require(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "ASN1_INTEGER_set");
    // Valid from one hour ago until one day ahead, in seconds.
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "X509_gmtime_adj");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "X509_gmtime_adj");
    require(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                                       -1, -1, 0) == 1,
            "X509_NAME_add_entry_by_txt");
    require(X509_set_issuer_name(cert.get(), name) == 1, "X509_set_issuer_name");
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

    TestCertificate files{folder / "server.crt", folder / "server.key"};
    {
        // The block closes the file, which flushes it before the caller gets the paths.
        FilePtr out = open_for_writing(files.certificate);
        require(PEM_write_X509(out.get(), cert.get()) == 1, "PEM_write_X509");
    }
    {
        FilePtr out = open_for_writing(files.private_key);
        require(PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
                "PEM_write_PrivateKey");
    }
    return files;
}

}  // namespace ky::testing
