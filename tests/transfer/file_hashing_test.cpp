// The canonical path and the block-wise SHA-256 of a file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "core/error.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/descriptors.h"
#include "transfer/file_sha256.h"
#include "transfer/resolved_path.h"

namespace fs = std::filesystem;

namespace ky::copy_records {
namespace {

using ky::testing::ScopedCurrentPath;
using ky::testing::TempDir;

// A file of `size` bytes counting 0, 1, ..., 250, 0, ... so that every block differs.
fs::path write_pattern_file(const fs::path& path, size_t size) {
    // Byte i holds i % 251, so byte 250 is 250 and byte 251 starts again at 0.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it.
    // The file is therefore complete before it is hashed, and no writing descriptor is left to
    // disturb the later descriptor checks.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(FileSha256, KnownDigestsAndOneHookCallPerNonEmptyBlock) {
    // Digests of the pattern files, computed by an independent SHA-256 implementation.
    struct Case {
        size_t size;
        int hook_calls;
        const char* digest;
    };
    // The sizes sit around the block limit: exactly one block gives one hook call, so reaching the
    // end of the file adds none, and a single byte more gives a second. The empty file has a
    // digest but no call.
    const Case cases[] = {
        {0, 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {3, 1, "ae4b3280e56e2faf83f414a6e3dabe9d5fbe18976544c05fed121accb85b53fc"},
        {HASH_BLOCK_SIZE, 1, "631b84027d6b9e52b539c4e8373622d23032dfadc64d60af87339c9037e4f769"},
        {HASH_BLOCK_SIZE + 1, 2, "5769f52bc3eef28afa39c6fc68cadb7d0bd69812ae3a3d71452f519ec3c7aa56"},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path file = write_pattern_file(tmp / ("f" + std::to_string(c.size)), c.size);
        int calls = 0;
        bool descriptor_close_on_exec = true;
        EXPECT_EQ(file_sha256(file,
                              [&] {
                                  ++calls;
                                  // Looked up inside the hook, while hashing is still under way.
                                  // The &= keeps one failure through later calls; for the empty
                                  // file the hook never runs and the flag stays true.
                                  for (int fd : ky::testing::descriptors_open_on(file))
                                      descriptor_close_on_exec &= ky::testing::is_close_on_exec(fd);
                              }),
                  c.digest);
        EXPECT_EQ(calls, c.hook_calls);
        EXPECT_TRUE(descriptor_close_on_exec);
        // Without a hook the digest is the same.
        EXPECT_EQ(file_sha256(file), c.digest);
        // Checked after both calls, so a descriptor left open by either of them shows here.
        EXPECT_TRUE(ky::testing::descriptors_open_on(file).empty());
    }
}

TEST(FileSha256, AnErrorOfTheHookReachesTheCallerAndTheFileIsClosed) {
    TempDir tmp;
    // Three non-empty blocks, the last of 10 bytes: an error at the second call leaves one block
    // to go, so a count of 2 shows that hashing stopped there.
    const fs::path file = write_pattern_file(tmp / "big", 2 * HASH_BLOCK_SIZE + 10);
    int calls = 0;
    try {
        file_sha256(file, [&] {
            if (++calls == 2) throw std::domain_error("stopped");
        });
        FAIL() << "no error";
    } catch (const std::domain_error& error) {
        EXPECT_STREQ(error.what(), "stopped");
    }
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(ky::testing::descriptors_open_on(file).empty());
}

TEST(FileSha256, MissingFileOrFolderIsAnOsErrorUnwrapped) {
    TempDir tmp;
    // The two paths can fail at different points: a missing file can't be opened, whereas POSIX
    // systems let a folder be opened for reading and may refuse only the read.
    for (const fs::path& path : {tmp / "missing", tmp.path()}) {
        SCOPED_TRACE(path);
        try {
            file_sha256(path);
            FAIL() << "no error";
        } catch (const OsError& error) {
            EXPECT_NE(error.error_number(), 0);
        }
    }
}

TEST(ResolvedPath, MakesAbsoluteResolvesLinksAndNormalises) {
    TempDir tmp;
    // The temporary folder may itself lie behind a link, as /tmp does on macOS, so the expected
    // paths must start from its canonical form.
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "real" / "inner");
    fs::create_directory_symlink(root / "real", root / "link");
    ScopedCurrentPath cwd(root);

    struct Case {
        fs::path given;
        fs::path expected;
    };
    // Path comparison goes element by element, and a trailing slash counts as an empty last
    // element, so "missing/" passes only if the slash is dropped. In "link/new/deeper/../x", link
    // becomes real, and ".." then cancels "deeper", which doesn't exist, leaving real/new/x.
    const Case cases[] = {
        {"real", root / "real"},
        {"./real//inner/", root / "real" / "inner"},
        {root / "link" / "inner", root / "real" / "inner"},
        // ".." after a link climbs from the link's target, as the system walks it.
        {root / "link" / "inner" / ".." / "inner", root / "real" / "inner"},
        // A destination still to be created resolves below its existing, resolved part.
        {"link/new/deeper/../x", root / "real" / "new" / "x"},
        {"missing/", root / "missing"},
        {root / "real" / "..", root},
        {"/", "/"},
        // Only Windows knows an extended-length prefix; here it is an ordinary name.
        {"\\\\?\\D:\\Pictures", root / "\\\\?\\D:\\Pictures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(resolved_path(c.given), c.expected);
    }
    // Resolving must only compute a path: the cases that named these two folders may not have
    // created them.
    EXPECT_FALSE(fs::exists(root / "real" / "new"));
    EXPECT_FALSE(fs::exists(root / "missing"));
}

}  // namespace
}  // namespace ky::copy_records
