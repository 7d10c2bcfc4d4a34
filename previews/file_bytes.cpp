/*
 * Reads the start of a file in steps of at most 1 MiB, until the limit is reached or a read
 * returns nothing. The size from fstat only sets the first reservation; the reads decide how much
 * comes back.
 */
#include "previews/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.h"
#include "core/unique_fd.h"

namespace ky::imaging {

std::vector<std::uint8_t> read_file_start(const std::filesystem::path& path, std::size_t limit) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw OsError::from_errno(path.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw OsError::from_errno(path.string());
    // open() with O_RDONLY succeeds on a directory, so a directory has to be refused separately.
    if (S_ISDIR(info.st_mode)) throw OsError(EISDIR, path.string() + ": Is a directory");
    // The size is only a hint (the file may grow or shrink while it is read).
    std::vector<std::uint8_t> data;
    data.reserve(std::min<std::size_t>(limit, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0))));
    constexpr std::size_t STEP = 1 << 20;
    while (data.size() < limit) {
        const std::size_t used = data.size();
        const std::size_t want = std::min(limit - used, STEP);
        data.resize(used + want);
        const ssize_t got = ::read(fd.get(), data.data() + used, want);
        if (got < 0) {
            if (errno == EINTR) {
                // Drops the bytes added for the interrupted read, so the next turn resumes at the
                // same offset.
                data.resize(used);
                continue;
            }
            throw OsError::from_errno(path.string());
        }
        data.resize(used + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    return data;
}

}  // namespace ky::imaging
