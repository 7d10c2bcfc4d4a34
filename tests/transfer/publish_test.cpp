/*
 * Checks the last step of a copy, where a finished partial file gets its final name, on real
 * temporary folders. A table of substituted system calls forces publish_file_with down its
 * fallback forms, and both a free and an occupied name are tried against that table. The folder
 * sync test instead goes through _pull_file and the HEIC conversion as an unprivileged user, since
 * permission bits do not hold root back. The checks look at the folder afterwards as well as at
 * the outcome, so a leftover or damaged file shows up.
 */
#include "transfer/publish.h"

#include "core/error.h"
#include "tests/desktop/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "tests/transfer/engine_test_support.h"
#include "tests/support/heic_fixture.h"
#include "transfer/heic_to_jpeg.h"
#include "transfer/pull_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
// closed before the next line runs. A failed open is silent here and only shows in later checks.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Fails like a system call, with -1 and errno, and touches nothing on disk, so the next form
// starts from an unchanged folder.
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

// Each row takes away one more form: the second fails the first call with EINVAL so that the link
// is reached, the third also fails the link with EPERM. The plain rename stays real throughout.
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
        ky::testing::TempDir dir;
        write(dir / ".ky-1.partial", "new content");
        detail::publish_file_with(branch.calls, (dir / ".ky-1.partial").string(), (dir / "IMG.JPG").string());
        EXPECT_EQ(ky::testing::read_file(dir / "IMG.JPG"), "new content");
        EXPECT_FALSE(fs::exists(dir / ".ky-1.partial"));
        // Counting entries catches what the two checks above cannot, such as a helper file left
        // under another name.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

TEST(PublishFile, EveryBranchNeverOverwrites) {
    for (const auto& branch : branches()) {
        SCOPED_TRACE(branch.name);
        // The dangling link is the subtle kind: fs::exists follows links and reports false for it,
        // although the name is taken.
        for (const char* kind : {"file", "empty file", "folder", "dangling link"}) {
            SCOPED_TRACE(kind);
            ky::testing::TempDir dir;
            const fs::path target = dir / "IMG.JPG";
            const std::string existing = std::string(kind) == "empty file" ? "" : "precious";
            if (std::string(kind) == "folder") fs::create_directory(target);
            else if (std::string(kind) == "dangling link") fs::create_symlink(dir / "nowhere", target);
            else write(target, existing);
            write(dir / ".ky-1.partial", "new content");
            try {
                detail::publish_file_with(branch.calls, (dir / ".ky-1.partial").string(), target.string());
                // Reached only when the call returned without throwing. It does not end the test,
                // so the checks below still show what happened to both files.
                ADD_FAILURE() << "published over an existing entry";
            } catch (const OsError& e) {
                EXPECT_EQ(e.error_number(), EEXIST) << e.what();
            }
            // A refused publish must leave the partial file whole, as it is still the only copy of
            // the new content.
            EXPECT_EQ(ky::testing::read_file(dir / ".ky-1.partial"), "new content");
            if (std::string(kind) == "folder") EXPECT_TRUE(fs::is_directory(target));
            else if (std::string(kind) == "dangling link") EXPECT_TRUE(fs::is_symlink(target));
            else EXPECT_EQ(ky::testing::read_file(target), existing);
        }
    }
}

TEST(PublishFile, RealFunctionRefusesAnExistingName) {
    ky::testing::TempDir dir;
    write(dir / "a", "old");
    write(dir / "b", "new");
    EXPECT_THROW(_publish_file((dir / "b").string(), (dir / "a").string()), OsError);
    EXPECT_EQ(ky::testing::read_file(dir / "a"), "old");
    EXPECT_EQ(ky::testing::read_file(dir / "b"), "new");
    // Reuses "b", which works only because the refused call above left it in place.
    _publish_file((dir / "b").string(), (dir / "c").string());
    EXPECT_EQ(ky::testing::read_file(dir / "c"), "new");
    EXPECT_FALSE(fs::exists(dir / "b"));
}

// Once a copy has its final name, a folder that cannot be synced (a write-only "drop box" folder
// refuses to be opened for reading) only costs a warning: the copy counts as published, the attempt
// never retries into its own file, and nothing else is left in the folder.
TEST(ReviewEnginePublish, FolderSyncFailureAfterPublishingKeepsTheCopy) {
    struct Case {
        const char* name;
        const char* source;  // placed in the folder before, "" for none
        const char* published;
        // Gives "published" or a text saying what went wrong, so a failure can be read in the
        // comparison below.
        std::function<std::string(const fs::path& folder)> run;
    };
    const Case cases[] = {
        {"verified copy", "", "IMG_0001.JPG",
         [](const fs::path& folder) {
             testing::ScriptedAfc afc;
             afc.files["/DCIM/100APPLE/IMG_0001.JPG"] = {"photo bytes"};
             const PullResult result =
                 _pull_file(afc, "/DCIM/100APPLE/IMG_0001.JPG", (folder / "IMG_0001.JPG").string(),
                            {.expected_size = 11, .clock = std::make_shared<testing::ManualClock>()});
             return result.ok ? std::string("published") : result.message.value_or("failed");
         }},
        {"JPEG conversion", "IMG_0001.HEIC", "IMG_0001.jpg",
         [](const fs::path& folder) {
             const auto jpeg = _maybe_convert_heic_to_jpeg(folder / "IMG_0001.HEIC");
             return jpeg == folder / "IMG_0001.jpg" ? std::string("published") : std::string("wrong name");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ky::testing::TempDir dir;
        // Mode 0711 lets the unprivileged user pass through the temporary folder to reach the one
        // inside it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const fs::path folder = dir / "dropbox";
        fs::create_directory(folder);
        if (*c.source) {
            const std::string heic = ky::testing::make_heic(dir.path());
            write(folder / c.source, heic);
        }
        // Mode 0333: files can be created and renamed inside, but opening the folder for reading,
        // which the sync needs, is denied.
        fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                                    fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
        // Outcome, exception text and log lines are joined into one string, the only thing handed
        // back from the unprivileged run.
        const std::string outcome = ky::testing::run_unprivileged([&] {
            auto& capture = ky::testing::LogCapture::attached();
            std::string text;
            try {
                text = c.run(folder);
            } catch (const std::exception& e) {
                text = e.what();
            }
            for (const auto& line : capture.lines()) text += "\n" + line;
            return text;
        });
        // Listing the folder below needs read permission again.
        fs::permissions(folder, fs::perms::owner_all);
        // The whole text is compared, so a second warning or any other captured line fails the
        // test too.
        EXPECT_EQ(outcome, "published\nWARNING pull_engine: Published " + (folder / c.published).string() +
                               ", but could not sync its folder: Could not open the folder " + folder.string() +
                               ": Permission denied");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        // The HEIC source must still be there beside the JPEG made from it.
        std::vector<std::string> expected = {c.published};
        if (*c.source) expected.push_back(c.source);
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

TEST(CreateFolders, CreatesMissingParentsAndAcceptsExisting) {
    ky::testing::TempDir dir;
    const fs::path deep = dir / "DCIM" / "100APPLE";
    create_folders(deep.string());
    EXPECT_TRUE(fs::is_directory(deep));
    // A second call on the same path must succeed quietly, while a regular file in the parent's
    // place, as below, must raise an error.
    create_folders(deep.string());
    write(dir / "file", "x");
    EXPECT_THROW(create_folders((dir / "file" / "sub").string()), OsError);
}

}  // namespace
}  // namespace ky::pull_engine
