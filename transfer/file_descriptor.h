#pragma once
// An owned file descriptor and the few checked system calls the transfer records make on it.
// Every descriptor is opened close-on-exec: the program starts device worker processes, and
// none of them may inherit a receipt, a hashed file or the destination's lock.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/unique_fd.h"

namespace ky::copy_records {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}

    // open(2) with O_CLOEXEC added to `flags`. Throws OsError (the system's message).
    static FileDescriptor open(const std::filesystem::path& path, int flags, mode_t mode = 0666);

    bool is_open() const noexcept { return static_cast<bool>(fd_); }
    int get() const noexcept { return fd_.get(); }
    int release() noexcept { return fd_.release(); }
    // Closes without reporting: for paths that already report another failure.
    void reset() noexcept { fd_.reset(); }
    // Closes and reports a failure as OsError; the descriptor is released either way.
    void close();

    // Writes all of `data`, retrying short writes. Throws OsError.
    void write_all(std::string_view data) const;
    // Reads until `size` bytes or the end of the file; returns the count. Throws OsError.
    size_t read_full(unsigned char* buffer, size_t size) const;
    // fsync(2). Throws OsError.
    void sync() const;
    // lseek(2); returns the new offset. Throws OsError.
    off_t seek(off_t offset, int whence) const;

  private:
    UniqueFd fd_;
};

}  // namespace ky::copy_records
