#pragma once
// Owning pointers for the OpenSSL handles the simulated phone uses, and the one place where an
// OpenSSL failure becomes an exception.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace ky::simphone {

template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* handle) const { Free(handle); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;

// Throws ky::Error "<what> failed: <OpenSSL's error queue>" and clears the queue.
[[noreturn]] void throw_openssl_error(const std::string& what);

// The OpenSSL error queue as text (emptied).
std::string openssl_errors();

}  // namespace ky::simphone
