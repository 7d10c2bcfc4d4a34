#pragma once
// A running SHA-256 over pieces of data (OpenSSL's EVP digest, one owner for its context).

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace ky::updates {

class Sha256Digest {
public:
    Sha256Digest();  // throws ky::Error when OpenSSL cannot start a digest
    void add(std::string_view data);
    // The digest of everything added, as 64 lower-case hexadecimal digits. Ends the digest.
    std::string hex();

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace ky::updates
