/*
 * Hashes one file through a single OpenSSL digest context: set up, fed block by block, then
 * finalised into raw bytes that are written out as hex. The descriptor, the context and the buffer
 * are owned by locals, so an exception from the read, the hook or OpenSSL releases them all. An
 * empty file skips the update step and gets the digest of no bytes.
 */
#include "transfer/file_sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/error.h"
#include "transfer/file_descriptor.h"

namespace ky::copy_records {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void check_openssl(int status, const char* call) {
    if (status != 1) throw Error(std::string("SHA-256 could not be computed (") + call + " failed).");
}

std::string to_hex(const unsigned char* bytes, unsigned int size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, so each byte gives two digits and keeps its leading zero: 0x0a becomes
        // "0a". SHA-256's 32 bytes therefore give 64 characters.
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace

std::string file_sha256(const std::filesystem::path& path, const CheckCancel& check_cancel) {
    const FileDescriptor file = FileDescriptor::open(path, O_RDONLY);
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) throw Error("SHA-256 could not be computed (EVP_MD_CTX_new failed).");
    check_openssl(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex");

    std::vector<unsigned char> block(HASH_BLOCK_SIZE);
    for (;;) {
        const size_t size = file.read_full(block.data(), block.size());
        if (size == 0) break;
        if (check_cancel) check_cancel();
        check_openssl(EVP_DigestUpdate(context.get(), block.data(), size), "EVP_DigestUpdate");
        if (size < block.size()) break;  // the end of the file: the next read would return nothing
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    check_openssl(EVP_DigestFinal_ex(context.get(), digest, &digest_size), "EVP_DigestFinal_ex");
    return to_hex(digest, digest_size);
}

}  // namespace ky::copy_records
