// The preview of a saved copy: made once from the file on the PC into the thumbnail folder, or the
// phone's thumbnail of the item when the copy is a video, gone, or cannot be previewed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <regex>

#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"
#include "tests/webdesk/desk_fixture.h"

namespace ky::webdesk {
namespace {

namespace fs = std::filesystem;
using testing::DeskFixture;

const std::vector<std::uint8_t> PREVIEW = {0xFF, 0xD8, 0xFF, 0xD9};
const fs::path PHONE_THUMB = "/cache/thumbs/7-360.jpg";

class WebdeskSavedPreview : public DeskFixture {
  protected:
    void SetUp() override { fs::create_directories(thumbs_folder()); }

    std::shared_ptr<WebDesk> preview_desk() {
        Neighbours neighbours = fakes();
        neighbours.local_preview = [this](const fs::path& path) {
            previews_made.add(path.string());
            if (failing) throw std::runtime_error("The picture cannot be decoded.");
            return preview_bytes;
        };
        auto desk = std::make_shared<WebDesk>(false, false, std::move(neighbours));
        thumbs_->ensure_answer = PHONE_THUMB;
        return desk;
    }
    // A saved copy of `size` bytes, recorded as item 7's first output.
    fs::path save(WebDesk& desk, const std::string& name, std::size_t size = 10) {
        const fs::path copy = copies_.path() / name;
        ky::testing::write_file(copy, std::string(size, 'x'));
        desk.saved_files.add(7, copy.string());
        return copy;
    }
    fs::path thumbs_folder() const { return data_.path() / "thumbs"; }
    // The files in the thumbnail folder, by name.
    std::vector<std::string> thumbs_files() const {
        std::vector<std::string> names;
        if (!fs::exists(thumbs_folder())) return names;
        for (const auto& entry : fs::directory_iterator(thumbs_folder())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> ensured() const {
        std::vector<std::string> found;
        for (const std::string& call : calls_->calls())
            if (call.starts_with("ensure ")) found.push_back(call);
        return found;
    }

    ky::testing::TempDir copies_;
    testing::CallLog previews_made;
    std::atomic<bool> failing{false};
    std::vector<std::uint8_t> preview_bytes = PREVIEW;
};

TEST_F(WebdeskSavedPreview, APhotoIsPreviewedOnceFromItsCopyAndAgainWhenItsSizeChanges) {
    auto desk = preview_desk();
    const fs::path copy = save(*desk, "IMG_0001.HEIC");

    const std::optional<fs::path> first = desk->saved_preview(7);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parent_path(), thumbs_folder());
    EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex(R"(saved-[1-9][0-9]*\.jpg)")))
        << *first;
    EXPECT_EQ(ky::testing::read_file(*first), std::string(PREVIEW.begin(), PREVIEW.end()));
    EXPECT_EQ(desk->saved_preview(7), first) << "served from the file";
    EXPECT_EQ(previews_made.calls(), std::vector<std::string>{copy.string()});
    EXPECT_EQ(thumbs_files(), std::vector<std::string>{first->filename()});

    ky::testing::write_file(copy, std::string(11, 'x'));
    const std::optional<fs::path> grown = desk->saved_preview(7);
    ASSERT_TRUE(grown);
    EXPECT_NE(grown, first);
    EXPECT_EQ(previews_made.calls().size(), 2u);
    EXPECT_TRUE(ensured().empty());
}

struct FallbackRow {
    std::string name;
    std::string file;             // the saved copy's name; "" for an item the transfer did not save
    bool deleted;                 // the copy is gone
    bool failing;                 // the preview cannot be made
    bool thumbs_folder;           // the thumbnail folder exists
    bool previewed;               // a preview was attempted
};
void PrintTo(const FallbackRow& row, std::ostream* out) { *out << row.name; }

const std::vector<FallbackRow> FALLBACKS = {
    {"a video in upper case", "IMG_0003.MOV", false, false, true, false},
    {"another video ending", "clip.hevc", false, false, true, false},
    {"an item not saved", "", false, false, true, false},
    {"a copy deleted after the transfer", "IMG_0001.JPG", true, false, true, false},
    {"a copy that cannot be previewed", "IMG_0001.JPG", false, true, true, true},
    {"no thumbnail folder to write to", "IMG_0001.JPG", false, false, false, true},
};

class WebdeskSavedPreviewFallback : public WebdeskSavedPreview, public ::testing::WithParamInterface<FallbackRow> {};

TEST_P(WebdeskSavedPreviewFallback, ThePhoneThumbnailServesAndNothingIsLeftBehind) {
    const FallbackRow& row = GetParam();
    auto desk = preview_desk();
    if (!row.file.empty()) {
        const fs::path copy = save(*desk, row.file);
        if (row.deleted) fs::remove(copy);
    }
    failing = row.failing;
    if (!row.thumbs_folder) fs::remove_all(thumbs_folder());

    EXPECT_EQ(desk->saved_preview(7), PHONE_THUMB);
    EXPECT_EQ(ensured(), std::vector<std::string>{"ensure 7 360 5.0"});
    EXPECT_EQ(previews_made.calls().size(), row.previewed ? 1u : 0u);
    EXPECT_TRUE(thumbs_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskSavedPreviewFallback, ::testing::ValuesIn(FALLBACKS),
                         ky::testing::CaseName());

// A write cut short (here by a file size limit, as a full disk would) leaves no partial preview under
// the name: the phone's thumbnail serves this time, and the next request makes the preview whole.
TEST_F(WebdeskSavedPreview, AWriteCutShortLeavesNoPartialPreview) {
    auto desk = preview_desk();
    save(*desk, "IMG_0001.JPG");
    preview_bytes.assign(64 * 1024, 0x5A);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::optional<fs::path> cut = desk->saved_preview(7);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);

    EXPECT_EQ(cut, PHONE_THUMB);
    EXPECT_TRUE(thumbs_files().empty());
    const std::optional<fs::path> whole = desk->saved_preview(7);
    ASSERT_TRUE(whole);
    EXPECT_EQ(ky::testing::read_file(*whole).size(), preview_bytes.size());
    EXPECT_EQ(previews_made.calls().size(), 2u);
}

}  // namespace
}  // namespace ky::webdesk
