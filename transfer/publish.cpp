#include "transfer/publish.h"

#include "core/error.h"
#include "core/log.h"
#include "transfer/local_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ky::pull_engine {
namespace detail {
namespace {

int real_renameat2_noreplace(const char* from, const char* to) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}
int real_link(const char* from, const char* to) { return ::link(from, to); }
int real_rename(const char* from, const char* to) { return ::rename(from, to); }

// Errors with which a file system says it does not offer an operation at all.
bool unsupported(int error_number) {
    return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP ||
           error_number == EPERM || error_number == ENOTTY;
}

OsError publish_error(int error_number, const std::string& staging, const std::string& destination) {
    errno = error_number;
    return OsError::from_errno("Could not publish " + staging + " as " + destination);
}

// From the moment the copy has its final name, a failing step is no longer a failed copy: the file
// is complete (its data were synced before publishing), and reporting it as failed would have the
// caller retry into its own file and never record it. A folder that cannot be synced (a write-only
// "drop box" folder cannot be opened for reading, a failing drive says EIO) leaves the new entry to
// the file system's own write-back.
void warn_after_publishing(const std::string& destination, const std::string& failure) {
    logger("pull_engine")->warn("Published {}, but {}", destination, failure);
}

// The last resort for file systems without an atomic no-replace rename and without hard links:
// claim the name with an exclusive create, then rename the staging file over our own placeholder.
void publish_through_placeholder(const PublishCalls& calls, const std::string& staging,
                                 const std::string& destination) {
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw publish_error(errno, staging, destination);
    struct stat claimed {};
    const bool stat_ok = ::fstat(fd, &claimed) == 0;
    const int stat_errno = errno;
    ::close(fd);
    auto drop_placeholder = [&] {
        struct stat now {};
        if (::lstat(destination.c_str(), &now) == 0 && now.st_dev == claimed.st_dev && now.st_ino == claimed.st_ino)
            ::unlink(destination.c_str());
    };
    if (!stat_ok) {
        ::unlink(destination.c_str());
        throw publish_error(stat_errno, staging, destination);
    }
    // Rename only over the empty file we made: should anything have replaced it meanwhile, give up.
    struct stat now {};
    if (::lstat(destination.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_size != 0 ||
        now.st_dev != claimed.st_dev || now.st_ino != claimed.st_ino) {
        throw publish_error(EEXIST, staging, destination);
    }
    if (calls.rename(staging.c_str(), destination.c_str()) != 0) {
        const int saved = errno;
        drop_placeholder();
        throw publish_error(saved, staging, destination);
    }
}

}  // namespace

const PublishCalls& real_publish_calls() {
    static const PublishCalls calls{&real_renameat2_noreplace, &real_link, &real_rename};
    return calls;
}

void publish_file_with(const PublishCalls& calls, const std::string& staging, const std::string& destination) {
    if (calls.renameat2_noreplace(staging.c_str(), destination.c_str()) != 0) {
        const int rename_errno = errno;
        if (!unsupported(rename_errno)) throw publish_error(rename_errno, staging, destination);
        if (calls.link(staging.c_str(), destination.c_str()) == 0) {
            if (::unlink(staging.c_str()) != 0) {
                // The copy is complete under its final name; the extra name only takes an entry
                // until the clean-up of stale temporary files of a later transfer removes it.
                const int saved = errno;
                warn_after_publishing(destination,
                                      "could not remove the temporary name " + staging + ": " + std::strerror(saved));
            }
        } else {
            const int link_errno = errno;
            if (!unsupported(link_errno)) throw publish_error(link_errno, staging, destination);
            publish_through_placeholder(calls, staging, destination);
        }
    }
    try {
        sync_folder(parent_folder(destination));
    } catch (const OsError& error) {
        warn_after_publishing(destination, std::string("could not sync its folder: ") + error.what());
    }
}

}  // namespace detail

void _publish_file(const std::string& staging, const std::string& destination) {
    detail::publish_file_with(detail::real_publish_calls(), staging, destination);
}

void sync_folder(const std::string& folder) {
    const std::string path = folder.empty() ? "." : folder;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw OsError::from_errno("Could not open the folder " + path);
    const int status = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    // A file system that cannot sync a folder says so with EINVAL; there is nothing more to do.
    if (status != 0 && saved != EINVAL && saved != EROFS) {
        errno = saved;
        throw OsError::from_errno("Could not sync the folder " + path);
    }
}

void create_folders(const std::string& folder) {
    if (folder.empty()) return;
    // Walk up to the first existing ancestor, then create downwards, syncing each parent.
    std::vector<std::string> missing;
    std::string current = folder;
    while (!current.empty() && current != "/") {
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                errno = ENOTDIR;
                throw OsError::from_errno("Could not create the folder " + folder);
            }
            break;
        }
        missing.push_back(current);
        const std::string up = parent_folder(current);
        if (up == current) break;
        current = up;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            if (errno == EEXIST) {
                struct stat info {};
                if (::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
                errno = EEXIST;
            }
            throw OsError::from_errno("Could not create the folder " + *it);
        }
        sync_folder(parent_folder(*it));
    }
}

}  // namespace ky::pull_engine
