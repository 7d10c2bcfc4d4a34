/*
 * Builds names for cached thumbnails and writes the files. A key joins the fields that identify a
 * picture, and its SHA-1 in hex serves as a name of fixed length. Both writers share the helpers
 * that create and close a file, which turn a failed call into an OsError with the path.
 */
#include "previews/thumb_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/error.h"
#include "core/unique_fd.h"

namespace ky::thumbs {

namespace {

UniqueFd create_truncated(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw OsError::from_errno(path.string());
    return fd;
}

// release() takes the descriptor away from its owner, so it is not closed twice. The result
// matters because a delayed write error may be reported only here.
void close_checked(UniqueFd fd, const std::filesystem::path& path) {
    if (::close(fd.release()) != 0) throw OsError::from_errno(path.string());
}

}  // namespace

std::string _cache_key(const std::string& serial, const std::string& path, std::int64_t size,
                       int thumb_size) {
    return serial + "|" + path + "|" + std::to_string(size) + "|" + std::to_string(thumb_size) + "|v1";
}

std::string _cache_name(const std::string& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        throw Error("SHA-1 of a thumbnail key failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name;
    // High half first: the byte 0xA7 becomes "a7".
    for (unsigned int i = 0; i < length; ++i) {
        name += HEX[digest[i] >> 4];
        name += HEX[digest[i] & 0x0F];
    }
    return name;
}

void _write_thumbnail(const std::filesystem::path& path, std::span<const std::uint8_t> jpeg) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    UniqueFd fd = create_truncated(temporary);
    for (std::size_t written = 0; written < jpeg.size();) {
        // write() may take fewer bytes than offered, so the loop goes on from what was accepted.
        const ssize_t n = ::write(fd.get(), jpeg.data() + written, jpeg.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno(temporary.string());
        }
        written += static_cast<std::size_t>(n);
    }
    close_checked(std::move(fd), temporary);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) throw OsError::from_errno(path.string());
}

void _write_marker(const std::filesystem::path& path) {
    // No temporary file is needed: an empty marker cannot be seen half written.
    close_checked(create_truncated(path), path);
}

}  // namespace ky::thumbs
