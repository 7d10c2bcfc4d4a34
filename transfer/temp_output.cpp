#include "transfer/temp_output.h"

#include "core/error.h"
#include "core/unique_fd.h"
#include "transfer/local_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ky::pull_engine {
namespace {

std::string random_part() {
    unsigned char bytes[12];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("Could not make a temporary file name");
        }
        filled += static_cast<size_t>(got);
    }
    static const char* const alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    for (unsigned char b : bytes) text.push_back(alphabet[b % 36]);
    return text;
}

}  // namespace

TempOutput::TempOutput(const std::string& folder) {
    for (int tries = 0;; ++tries) {
        std::string candidate = join_path(folder, ".ky-" + random_part() + ".partial");
        UniqueFd file(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file) {
            if (errno != EEXIST || tries >= 100) throw OsError::from_errno("Could not create a temporary file in " + folder);
            continue;
        }
        // The lock tells the clean-up of stale temporary files, of this transfer or another one
        // writing to the same folder, that the file is in use. A clean-up that took it first, in
        // the moment before, may have removed the name meanwhile: then another name is made.
        if (::flock(file.get(), LOCK_EX) != 0) throw OsError::from_errno("Could not lock " + candidate);
        struct stat opened {}, named {};
        if (::fstat(file.get(), &opened) != 0) throw OsError::from_errno("Could not lock " + candidate);
        if (::lstat(candidate.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
            if (tries >= 100) throw OsError(EEXIST, "Could not create a temporary file in " + folder);
            continue;
        }
        // A second descriptor of the same open file keeps the lock once the written one is
        // closed (a conversion closes its output before verifying it), until publishing is done.
        UniqueFd lock(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
        if (!lock) throw OsError::from_errno("Could not lock " + candidate);
        path_ = std::move(candidate);
        fd_ = file.release();
        lock_fd_ = lock.release();
        return;
    }
}

TempOutput::~TempOutput() {
    close();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void TempOutput::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd_, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("Could not write " + path_);
        }
        data.remove_prefix(static_cast<size_t>(written));
        unsent_ += static_cast<std::uint64_t>(written);
    }
    if (unsent_ >= WRITEBACK_STEP) start_writeback();
}

void TempOutput::start_writeback() noexcept {
    // Only a hint: the disk starts on these bytes while the next ones arrive from the phone,
    // so the sync before publishing waits for the tail instead of the whole file. The sync
    // reports any write error itself, so the hint's own failure (a file system without it) is
    // of no further interest.
    (void)::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(unsent_), SYNC_FILE_RANGE_WRITE);
    written_ += unsent_;
    unsent_ = 0;
}

void TempOutput::sync_and_close() {
    if (::fsync(fd_) != 0) throw OsError::from_errno("Could not sync " + path_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw OsError::from_errno("Could not close " + path_);
}

void TempOutput::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace ky::pull_engine
