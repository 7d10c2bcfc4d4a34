/*
 * Creates a uniquely named file and ties both its descriptor and its name to one object. The two
 * are given up separately: release_fd() passes on the descriptor, forget() the name, and the
 * destructor cleans up whichever is left.
 */
#include "transfer/staging_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/log.h"

namespace ky::pull_engine {
namespace {

std::string random_part() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // May return fewer bytes than asked or be interrupted by a signal, hence the loop.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    // Eight bytes give 16 digits plus the terminator; each snprintf overwrites the previous
    // terminator, the last writing at offsets 14 to 16.
    char text[17];
    for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

}  // namespace

StagingFile StagingFile::create_in(const std::filesystem::path& folder) {
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path path = folder / (STAGING_PREFIX + random_part() + STAGING_SUFFIX);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) return StagingFile(std::move(path), fd);
        // Only a name collision is retried, with a new random part; the 101st collision throws, as
        // any other error does at once.
        if (errno != EEXIST || attempt >= 100) throw OsError::from_errno("Cannot create a temporary file in " + folder.string());
    }
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), owned_(other.owned_) {
    // The source must be left empty, or its destructor would close the descriptor and delete the
    // file now held here.
    other.fd_ = -1;
    other.owned_ = false;
}

StagingFile::~StagingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (owned_ && ::unlink(path_.c_str()) != 0 && errno != ENOENT)
        logger("pull_engine")->warn("Could not remove temporary file {}: {}", path_.string(), std::strerror(errno));
}

int StagingFile::release_fd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void StagingFile::forget() { owned_ = false; }

bool is_staging_name(const std::string& name) {
    return name.starts_with(STAGING_PREFIX) && name.ends_with(STAGING_SUFFIX);
}

}  // namespace ky::pull_engine
