/*
 * Wraps the POSIX file calls so that failures arrive as OsError carrying errno's message. Opening,
 * reading and writing retry when a signal interrupts them; sync and seek report the first error.
 * Reads and writes loop over partial transfers.
 */
#include "transfer/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"

namespace ky::copy_records {
namespace {

// The system's own message is the text the user sentences embed.
[[noreturn]] void throw_errno() { throw OsError::from_errno(); }

}  // namespace

FileDescriptor FileDescriptor::open(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs this process executes.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno();
    return FileDescriptor(fd);
}

void FileDescriptor::close() {
    // close(2) releases the descriptor even when it reports an error; never retry it.
    if (!fd_) return;
    // EINTR counts as closed; other errors reach the caller.
    if (::close(release()) != 0 && errno != EINTR) throw_errno();
}

void FileDescriptor::write_all(std::string_view data) const {
    // If the system takes 6 of 10 bytes, the next round sends the last 4. A throw leaves earlier
    // bytes in the file, hence CsvManifest::_cut_back.
    while (!data.empty()) {
        const ssize_t written = ::write(fd_.get(), data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
}

size_t FileDescriptor::read_full(unsigned char* buffer, size_t size) const {
    size_t total = 0;
    while (total < size) {
        const ssize_t got = ::read(fd_.get(), buffer + total, size - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        // End of file: 3 bytes left for a size of 8 return 3, without an error.
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return total;
}

void FileDescriptor::sync() const {
    if (::fsync(fd_.get()) != 0) throw_errno();
}

off_t FileDescriptor::seek(off_t offset, int whence) const {
    const off_t position = ::lseek(fd_.get(), offset, whence);
    if (position < 0) throw_errno();
    return position;
}

}  // namespace ky::copy_records
