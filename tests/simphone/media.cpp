/*
 * Turns phone paths into local ones and reads entries of the served folder from the Linux file
 * system. A phone path first goes through local_path, whose result is what media_info, list_folder
 * and open_inside work on; canonical_phone_path uses the same splitting, so both agree on what the
 * parts of a path are. The functions share no state, and a failed system call comes back as an
 * empty result rather than an exception.
 */
#include "tests/simphone/media.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace ky::simphone {
namespace {

// Splits at slashes and drops empty and "." parts: "//DCIM/./100APPLE/" gives "DCIM" and
// "100APPLE". A ".." part is kept, so callers must deal with it.
std::vector<std::string> parts_of(const std::string& phone_path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= phone_path.size()) {
        size_t end = phone_path.find('/', start);
        if (end == std::string::npos) end = phone_path.size();
        std::string part = phone_path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

const char* ifmt_name(mode_t mode) {
    if (S_ISREG(mode)) return "S_IFREG";
    if (S_ISDIR(mode)) return "S_IFDIR";
    if (S_ISLNK(mode)) return "S_IFLNK";
    if (S_ISBLK(mode)) return "S_IFBLK";
    if (S_ISCHR(mode)) return "S_IFCHR";
    if (S_ISFIFO(mode)) return "S_IFIFO";
    return "S_IFSOCK";
}

Nanoseconds nanoseconds(const statx_timestamp& stamp) {
    // The cast comes before the multiplication so that the product is computed in 128 bits.
    return static_cast<Nanoseconds>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
}

}  // namespace

std::string decimal_text(Nanoseconds value) {
    const bool negative = value < 0;
    // Digits of the magnitude, taken one by one from the negative side so that the lowest value
    // has a magnitude too.
    std::string digits;
    do {
        // The remainder takes the sign of the value: -120 yields 0, -2 and -1, which are negated
        // and put in front one by one to give "120". The loop body runs once even for 0, giving
        // "0".
        const auto digit = static_cast<int>(value % 10);
        digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
        value /= 10;
    } while (value != 0);
    return negative ? "-" + digits : digits;
}

std::optional<std::filesystem::path> local_path(const std::filesystem::path& root, const std::string& phone_path) {
    std::filesystem::path local = root;
    for (const std::string& part : parts_of(phone_path)) {
        // Refused wherever it stands, even in "/DCIM/../Books", which would stay below the root.
        if (part == "..") return std::nullopt;
        // A part holds no slash, so it cannot be an absolute path, which would replace the root
        // here.
        local /= part;
    }
    return local;
}

std::string canonical_phone_path(const std::string& phone_path) {
    std::string result;
    for (const std::string& part : parts_of(phone_path)) result += "/" + part;
    return result.empty() ? "/" : result;
}

std::optional<MediaInfo> media_info(const std::filesystem::path& local) {
    struct statx info {};
    if (::statx(AT_FDCWD, local.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return std::nullopt;
    MediaInfo result;
    result.ifmt = ifmt_name(info.stx_mode);
    result.size = info.stx_size;
    result.nlink = info.stx_nlink;
    result.mtime_ns = nanoseconds(info.stx_mtime);
    // Not every file system records a birth time; the mask tells whether it was filled in, and the
    // modification time is used otherwise.
    result.birthtime_ns = (info.stx_mask & STATX_BTIME) ? nanoseconds(info.stx_btime) : result.mtime_ns;
    if (S_ISLNK(info.stx_mode)) {
        char target[PATH_MAX];
        const ssize_t length = ::readlink(local.c_str(), target, sizeof(target));
        // readlink adds no terminating zero, so the length must be passed on.
        if (length > 0) result.link_target.assign(target, static_cast<size_t>(length));
    }
    return result;
}

std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& local) {
    const int fd = ::open(local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(fd), &::closedir);
    // On success closedir also closes fd; after a failed fdopendir it is still ours to close.
    if (!folder) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // readdir gives names in no defined order; sorting makes listings repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

Fd open_inside(const std::filesystem::path& root, const std::filesystem::path& local) {
    // O_NONBLOCK: a FIFO in the folder must not hold the connection's thread in open().
    Fd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd && errno == ELOOP) {
        // A link: follow it only when it resolves to somewhere inside the served folder.
        std::unique_ptr<char, void (*)(void*)> resolved(::realpath(local.c_str(), nullptr), &std::free);
        if (!resolved) return Fd();
        const std::string target = resolved.get();
        // The slash keeps "/srv/media2/x" from matching root "/srv/media". Since realpath's result
        // is compared as text, root must itself be absolute, resolved and without a trailing
        // slash, or links inside it are refused too.
        const std::string prefix = root.string() + "/";
        if (target.compare(0, prefix.size(), prefix) != 0) return Fd();
        fd = Fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    }
    return fd;
}

}  // namespace ky::simphone
