/*
 * Defines fsync, fdatasync and sqlite3_open_v2 for the whole process and notes what they did. The
 * two sync functions make the system call directly and hand its status to after_sync, which calls
 * the installed listener only when that status is zero. The open function forwards to the next
 * definition in lookup order and keeps handles opened for writing. One mutex guards both the
 * listener and the table of handles.
 */
#include "tests/transfer/sync_call_recorder.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>

namespace ky::testing {
namespace {

// Function-local statics are built on first use, so a sync made during another file's static
// initialisation still finds a working mutex.
std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

SyncListener& listener() {
    static SyncListener installed;
    return installed;
}

std::map<std::string, sqlite3*>& connections() {
    static std::map<std::string, sqlite3*> opened;
    return opened;
}

std::string path_of(int fd) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : target.string();
}

// Tells the listener about a sync the kernel has completed, keeping the caller's errno.
int after_sync(int fd, long status) {
    // A failed call returns before anything touches errno, so the caller sees the kernel's reason.
    if (status != 0) return static_cast<int>(status);
    const int saved = errno;
    SyncListener current;
    {
        std::lock_guard guard(lock());
        current = listener();
    }
    // Called outside the lock, so the listener may itself write files that are synced.
    if (current) current(path_of(fd));
    errno = saved;
    return 0;
}

}  // namespace

ScopedSyncListener::ScopedSyncListener(SyncListener installed) {
    std::lock_guard guard(lock());
    listener() = std::move(installed);
}

ScopedSyncListener::~ScopedSyncListener() {
    std::lock_guard guard(lock());
    listener() = nullptr;
}

sqlite3* writable_connection(const std::string& file_name) {
    std::lock_guard guard(lock());
    const auto found = connections().find(file_name);
    return found == connections().end() ? nullptr : found->second;
}

}  // namespace ky::testing

extern "C" int fsync(int fd) { return ky::testing::after_sync(fd, ::syscall(SYS_fsync, fd)); }

extern "C" int fdatasync(int fd) { return ky::testing::after_sync(fd, ::syscall(SYS_fdatasync, fd)); }

extern "C" int sqlite3_open_v2(const char* file_name, sqlite3** connection, int flags, const char* vfs) {
    using Open = int (*)(const char*, sqlite3**, int, const char*);
    // RTLD_NEXT skips this definition; looking the name up from the start could find this function
    // again and recurse.
    static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "sqlite3_open_v2"));
    if (!real) {
        std::fputs("sync_call_recorder: the real sqlite3_open_v2 was not found\n", stderr);
        std::abort();
    }
    const int status = real(file_name, connection, flags, vfs);
    if (status == SQLITE_OK && (flags & SQLITE_OPEN_READWRITE) && file_name) {
        std::lock_guard guard(ky::testing::lock());
        // Assignment replaces an earlier handle of the same name, and closing a connection does
        // not remove its entry.
        ky::testing::connections()[file_name] = *connection;
    }
    return status;
}
