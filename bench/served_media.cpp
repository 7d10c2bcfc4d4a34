/*
 * Builds a media tree by writing one pool file and hard linking it under every name of the set.
 * The pool lies in the root, outside DCIM.
 */
#include "bench/served_media.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "core/error.h"

namespace ky::bench {
namespace {

void write_random_file(const std::filesystem::path& path, std::int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw OsError::from_errno("Cannot create " + path.string());
    // Seeding with the size makes the sequence repeatable.
    std::mt19937_64 random(static_cast<std::uint64_t>(size));
    // 131072 words of 8 bytes make 1 MiB per write; the last write is cut to what is left.
    std::vector<std::uint64_t> block(1 << 17);
    std::int64_t left = size;
    while (left > 0) {
        for (auto& word : block) word = random();
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size() * 8)));
        const ssize_t n = ::write(fd, block.data(), want);
        if (n <= 0) {
            ::close(fd);
            throw OsError::from_errno("Cannot write " + path.string());
        }
        left -= n;
    }
    if (::close(fd) != 0) throw OsError::from_errno("Cannot close " + path.string());
}

}  // namespace

std::vector<RemoteFile> build_media(const std::filesystem::path& root, const MediaSet& set) {
    const auto pool = root / ("pool" + set.extension);
    std::filesystem::create_directories(root);
    write_random_file(pool, set.size);
    std::vector<RemoteFile> files;
    for (int i = 0; i < set.files; ++i) {
        char folder[32];
        char name[32];
        // With 1000 per folder, i = 1000 gives 101APPLE/IMG_1001 and i = 9999 gives
        // 109APPLE/IMG_0000. per_folder must not be zero.
        std::snprintf(folder, sizeof folder, "DCIM/%03dAPPLE", 100 + i / set.per_folder);
        std::snprintf(name, sizeof name, "IMG_%04d%s", (i + 1) % 10000, set.extension.c_str());
        std::filesystem::create_directories(root / folder);
        // Throws if the name already exists, so the set needs a root without an earlier copy of
        // it.
        std::filesystem::create_hard_link(pool, root / folder / name);
        files.push_back({"/" + std::string(folder) + "/" + name, set.size});
    }
    return files;
}

}  // namespace ky::bench
