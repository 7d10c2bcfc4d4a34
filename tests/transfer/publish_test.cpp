#include "transfer/publish.h"

#include "core/error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

int refuse_einval(const char*, const char*) {
    errno = EINVAL;
    return -1;
}
int refuse_eperm(const char*, const char*) {
    errno = EPERM;
    return -1;
}

// Each branch of publishing, forced by making the forms before it unsupported.
struct Branch {
    const char* name;
    detail::PublishCalls calls;
};

std::vector<Branch> branches() {
    const auto& real = detail::real_publish_calls();
    return {
        {"rename without replacing", real},
        {"hard link", {&refuse_einval, real.link, real.rename}},
        {"placeholder", {&refuse_einval, &refuse_eperm, real.rename}},
    };
}

TEST(PublishFile, EveryBranchPublishesOntoAFreeName) {
    for (const auto& branch : branches()) {
        SCOPED_TRACE(branch.name);
        testing::TempDir dir;
        write(dir / ".ky-1.partial", "new content");
        detail::publish_file_with(branch.calls, (dir / ".ky-1.partial").string(), (dir / "IMG.JPG").string());
        EXPECT_EQ(ky::testing::read_file(dir / "IMG.JPG"), "new content");
        EXPECT_FALSE(fs::exists(dir / ".ky-1.partial"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

TEST(PublishFile, EveryBranchNeverOverwrites) {
    for (const auto& branch : branches()) {
        SCOPED_TRACE(branch.name);
        for (const char* kind : {"file", "empty file", "folder", "dangling link"}) {
            SCOPED_TRACE(kind);
            testing::TempDir dir;
            const fs::path target = dir / "IMG.JPG";
            const std::string existing = std::string(kind) == "empty file" ? "" : "precious";
            if (std::string(kind) == "folder") fs::create_directory(target);
            else if (std::string(kind) == "dangling link") fs::create_symlink(dir / "nowhere", target);
            else write(target, existing);
            write(dir / ".ky-1.partial", "new content");
            try {
                detail::publish_file_with(branch.calls, (dir / ".ky-1.partial").string(), target.string());
                ADD_FAILURE() << "published over an existing entry";
            } catch (const OsError& e) {
                EXPECT_EQ(e.error_number(), EEXIST) << e.what();
            }
            EXPECT_EQ(ky::testing::read_file(dir / ".ky-1.partial"), "new content");
            if (std::string(kind) == "folder") EXPECT_TRUE(fs::is_directory(target));
            else if (std::string(kind) == "dangling link") EXPECT_TRUE(fs::is_symlink(target));
            else EXPECT_EQ(ky::testing::read_file(target), existing);
        }
    }
}

TEST(PublishFile, RealFunctionRefusesAnExistingName) {
    testing::TempDir dir;
    write(dir / "a", "old");
    write(dir / "b", "new");
    EXPECT_THROW(_publish_file((dir / "b").string(), (dir / "a").string()), OsError);
    EXPECT_EQ(ky::testing::read_file(dir / "a"), "old");
    EXPECT_EQ(ky::testing::read_file(dir / "b"), "new");
    _publish_file((dir / "b").string(), (dir / "c").string());
    EXPECT_EQ(ky::testing::read_file(dir / "c"), "new");
    EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(CreateFolders, CreatesMissingParentsAndAcceptsExisting) {
    testing::TempDir dir;
    const fs::path deep = dir / "DCIM" / "100APPLE";
    create_folders(deep.string());
    EXPECT_TRUE(fs::is_directory(deep));
    create_folders(deep.string());
    write(dir / "file", "x");
    EXPECT_THROW(create_folders((dir / "file" / "sub").string()), OsError);
}

}  // namespace
}  // namespace ky::pull_engine
