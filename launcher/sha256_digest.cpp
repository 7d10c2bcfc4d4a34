/*
 * Computes one SHA-256 over data that arrives in pieces: the constructor starts the digest, add
 * feeds it, and hex finishes it. After hex the object is spent, since OpenSSL takes no more data
 * once a digest is final.
 */
#include "launcher/sha256_digest.h"

#include "core/error.h"

namespace ky::updates {
namespace {

void check_openssl(int status, const char* call) {
    if (status != 1) throw Error(std::string("SHA-256 could not be computed (") + call + " failed).");
}

}  // namespace

Sha256Digest::Sha256Digest() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw Error("SHA-256 could not be computed (EVP_MD_CTX_new failed).");
    check_openssl(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

void Sha256Digest::add(std::string_view data) {
    check_openssl(EVP_DigestUpdate(context_.get(), data.data(), data.size()), "EVP_DigestUpdate");
}

std::string Sha256Digest::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    check_openssl(EVP_DigestFinal_ex(context_.get(), digest, &size), "EVP_DigestFinal_ex");
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // The high four bits come first, so the byte 0x3a becomes "3a".
        text += DIGITS[digest[i] >> 4];
        text += DIGITS[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace ky::updates
