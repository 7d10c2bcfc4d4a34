/*
 * Pins down how a media path reported by the phone turns into a local path: each name is cleaned
 * or refused, the folders are kept or flattened, the extension is split off, and a taken name gets
 * a number. Three of the tests walk tables of inputs and expected strings, with a refusal expected
 * as an Error carrying an exact message. The deduplication test instead works on real entries in a
 * temporary directory, and its steps build on one another in order.
 */
#include "transfer/local_paths.h"

#include "core/error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;

struct ComponentCase {
    std::string input;
    std::optional<std::string> expected;  // none: refused as unsafe
};

// Forbidden and control characters each become one underscore, while UTF-8 bytes and 0x7f stay.
// Trailing dots and spaces go in any mix, leading ones stay, and a name with nothing left is
// refused. Reserved device names gain a leading underscore, matched without regard to case on the
// part before the first dot: "prn.x.y" changes, but "NUL .jpg" does not, as its part is "NUL "
// with a space. The explicit length 5 keeps the embedded zero byte, at which the literal would
// otherwise end.
TEST(SafeComponent, Table) {
    const ComponentCase cases[] = {
        {"IMG_0001.HEIC", "IMG_0001.HEIC"},
        {"a:b?c*.jpg", "a_b_c_.jpg"},
        {"<x>\"y\"|z", "_x__y__z"},
        {"a/b\\c", "a_b_c"},
        {"tab\there", "tab_here"},
        {"line\nbreak", "line_break"},
        {std::string("nul\0x", 5), "nul_x"},
        {"name. . ", "name"},
        {"x.jpg . .", "x.jpg"},
        {".hidden", ".hidden"},
        {" lead", " lead"},
        {"caf\xc3\xa9\x7f.jpg", "caf\xc3\xa9\x7f.jpg"},
        {"...", std::nullopt},
        {" ", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"", std::nullopt},
        {"con", "_con"},
        {"Con.jpg", "_Con.jpg"},
        {"lpt9.mov", "_lpt9.mov"},
        {"nul.", "_nul"},
        {"AUX", "_AUX"},
        {"prn.x.y", "_prn.x.y"},
        {"com1", "_com1"},
        {"CONSOLE.jpg", "CONSOLE.jpg"},
        {"COM0.jpg", "COM0.jpg"},
        {"COM10.jpg", "COM10.jpg"},
        {"AUX_1.jpg", "AUX_1.jpg"},
        {"NUL .jpg", "NUL .jpg"},
        {"LPT", "LPT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        if (c.expected) {
            EXPECT_EQ(_safe_component(c.input), *c.expected);
        } else {
            try {
                _safe_component(c.input);
                // Reached only when no exception came; without it, an accepted unsafe name would
                // pass unnoticed.
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "The phone returned an unsafe filename.");
            }
        }
    }
}

struct LocalPathCase {
    std::string remote;
    bool flatten;
    std::optional<std::string> expected;  // relative to the root; none: refused
    std::string error;
};

// Both slash kinds separate, and empty parts are dropped. The first part must be exactly "DCIM",
// in capitals. A "." or ".." part is refused with the remote path quoted as given, whereas "..."
// gets past that check and fails as a filename, hence the other message.
TEST(ComputeLocalPath, Table) {
    const std::string root = "/dest/root";
    const std::string unsafe = "Unsafe or unexpected media path: ";
    const LocalPathCase cases[] = {
        {"/DCIM/100APPLE/IMG_0001.HEIC", false, "DCIM/100APPLE/IMG_0001.HEIC", ""},
        {"/DCIM/100APPLE/IMG_0001.HEIC", true, "IMG_0001.HEIC", ""},
        {"\\DCIM\\100APPLE\\IMG_0001.HEIC", false, "DCIM/100APPLE/IMG_0001.HEIC", ""},
        {"\\DCIM\\100APPLE\\IMG_0001.HEIC", true, "IMG_0001.HEIC", ""},
        {"//DCIM//100APPLE///IMG_0001.HEIC/", false, "DCIM/100APPLE/IMG_0001.HEIC", ""},
        {"DCIM/100APPLE/a:b.jpg", false, "DCIM/100APPLE/a_b.jpg", ""},
        {"/DCIM", false, "DCIM", ""},
        {"/DCIM", true, "DCIM", ""},
        {"/DCIM/101APPLE/IMG_0001.JPG", true, "IMG_0001.JPG", ""},
        {"/DCIM/100APPLE/con.jpg", false, "DCIM/100APPLE/_con.jpg", ""},
        {"/dcim/100APPLE/x.jpg", false, std::nullopt, unsafe + "/dcim/100APPLE/x.jpg"},
        {"/dcim/x", false, std::nullopt, unsafe + "/dcim/x"},
        {"/Photos/x.jpg", false, std::nullopt, unsafe + "/Photos/x.jpg"},
        {"/", false, std::nullopt, unsafe + "/"},
        {"", true, std::nullopt, unsafe},
        {"/DCIM/..", false, std::nullopt, unsafe + "/DCIM/.."},
        {"/DCIM/../x.jpg", false, std::nullopt, unsafe + "/DCIM/../x.jpg"},
        {"\\DCIM\\.\\x.jpg", true, std::nullopt, unsafe + "\\DCIM\\.\\x.jpg"},
        {"/DCIM/100APPLE/...", false, std::nullopt, "The phone returned an unsafe filename."},
    };
    for (const auto& c : cases) {
        // The same remote path appears in both modes, so the label names the mode too.
        SCOPED_TRACE(c.remote + (c.flatten ? " flat" : " dcim"));
        if (c.expected) {
            EXPECT_EQ(_compute_local_path(root, c.remote, c.flatten), root + "/" + *c.expected);
        } else {
            try {
                _compute_local_path(root, c.remote, c.flatten);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
    // A root that already ends in a slash must not gain a second one.
    EXPECT_EQ(_compute_local_path("/dest/", "/DCIM/a.jpg", true), "/dest/a.jpg");
}

// Only the last dot of the final component counts, and leading dots never start an extension:
// "/d/.a.b" gives "/d/.a" and ".b", "/d/..x" gives none. Stem plus extension always restores the
// path in these rows.
TEST(SplitExtension, Table) {
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"/d/x.jpg", {"/d/x", ".jpg"}},         {"/d/a.tar.gz", {"/d/a.tar", ".gz"}},
        {"/d/.hidden", {"/d/.hidden", ""}},     {"/d/..x", {"/d/..x", ""}},
        {"/d/x", {"/d/x", ""}},                 {"/d.dir/x", {"/d.dir/x", ""}},
        {"/d/x.", {"/d/x", "."}},               {"/d/.a.b", {"/d/.a", ".b"}},
    };
    for (const auto& [path, expected] : cases) {
        const auto parts = split_extension(path);
        EXPECT_EQ(parts.stem, expected.first) << path;
        EXPECT_EQ(parts.extension, expected.second) << path;
    }
}

TEST(DedupePath, TakenNamesOfEveryKind) {
    testing::TempDir dir;
    // The temporary stream closes at the end of the statement, so the file exists before the next
    // check.
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    const std::string free_path = (dir / "free.jpg").string();
    EXPECT_EQ(_dedupe_path(free_path), free_path);

    touch(dir / "x.jpg");
    EXPECT_EQ(_dedupe_path((dir / "x.jpg").string()), (dir / "x (1).jpg").string());
    // With the first candidate taken as well, the count must go on to 2.
    touch(dir / "x (1).jpg");
    EXPECT_EQ(_dedupe_path((dir / "x.jpg").string()), (dir / "x (2).jpg").string());

    touch(dir / "x");
    EXPECT_EQ(_dedupe_path((dir / "x").string()), (dir / "x (1)").string());

    fs::create_directory(dir / "folder.jpg");
    EXPECT_EQ(_dedupe_path((dir / "folder.jpg").string()), (dir / "folder (1).jpg").string());

    // An existence check that follows links reports a dangling one as absent, yet its name is
    // taken.
    fs::create_symlink(dir / "missing-target", dir / "dangling.jpg");
    EXPECT_EQ(_dedupe_path((dir / "dangling.jpg").string()), (dir / "dangling (1).jpg").string());

    // The whole name is the stem here, so the number goes at the end.
    touch(dir / ".hidden");
    EXPECT_EQ(_dedupe_path((dir / ".hidden").string()), (dir / ".hidden (1)").string());
}

}  // namespace
}  // namespace ky::pull_engine
