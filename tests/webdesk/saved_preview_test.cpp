// The preview of a saved copy: made once from the file on the PC into the thumbnail folder for the
// last few items a run saved, kept among a bounded few, and otherwise the phone's thumbnail of that
// very item; an address of another library than the run's gets nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/webdesk/desk_fixture.h"

namespace ky::webdesk {
namespace {

namespace fs = std::filesystem;
using testing::DeskFixture;

const std::vector<std::uint8_t> PREVIEW = {0xFF, 0xD8, 0xFF, 0xD9};
const fs::path PHONE_THUMB = "/cache/thumbs/7-360.jpg";
// The library generation of the run in these tests.
constexpr std::uint64_t RUN = 4;

std::string phone_path(std::int64_t id) { return "/DCIM/100APPLE/IMG_" + std::to_string(1000 + id) + ".JPG"; }

class WebdeskSavedPreview : public DeskFixture {
  protected:
    void SetUp() override { fs::create_directories(thumbs_folder()); }

    std::shared_ptr<WebDesk> preview_desk(bool demo = false) {
        Neighbours neighbours = fakes();
        neighbours.local_preview = [this](const fs::path& path) {
            previews_made.add(path.string());
            if (while_making) while_making(path);
            if (failing) throw std::runtime_error("The picture cannot be decoded.");
            return preview_bytes;
        };
        auto desk = std::make_shared<WebDesk>(demo, false, std::move(neighbours));
        thumbs_->ensure_answer = PHONE_THUMB;
        thumbs_->ensure_makes = phone_path(7);
        // A run of the library RUN, still the one shown, over items 0 to 49.
        std::lock_guard lock(desk->_lock);
        for (std::int64_t id = 0; id < 50; ++id) desk->library.emplace(id, MediaItem(phone_path(id), 100 + id));
        desk->library_device = LibraryDevice{"00008030-AB", "USB", "Anna's iPhone"};
        desk->_library_generation = RUN;
        desk->_run_library = RUN;
        return desk;
    }
    // A saved copy of `size` bytes, recorded as the item's first output.
    fs::path save(WebDesk& desk, const std::string& name, std::size_t size = 10, std::int64_t id = 7) {
        const fs::path copy = copies_.path() / name;
        ky::testing::write_file(copy, std::string(size, 'x'));
        desk.saved_files.add(id, copy.string());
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
    std::function<void(const fs::path&)> while_making;  // runs inside every making of a preview
    std::vector<std::uint8_t> preview_bytes = PREVIEW;
};

TEST_F(WebdeskSavedPreview, APhotoIsPreviewedOnceFromItsCopyAndAgainWhenItsSizeChanges) {
    auto desk = preview_desk();
    const fs::path copy = save(*desk, "IMG_0001.HEIC");

    const std::optional<fs::path> first = desk->saved_preview(RUN, 7);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parent_path(), thumbs_folder());
    EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex(R"(saved-[1-9][0-9]*\.jpg)")))
        << *first;
    EXPECT_EQ(ky::testing::read_file(*first), std::string(PREVIEW.begin(), PREVIEW.end()));
    EXPECT_EQ(desk->saved_preview(RUN, 7), first) << "served from the file";
    EXPECT_EQ(previews_made.calls(), std::vector<std::string>{copy.string()});
    EXPECT_EQ(thumbs_files(), std::vector<std::string>{first->filename()});

    ky::testing::write_file(copy, std::string(11, 'x'));
    const std::optional<fs::path> grown = desk->saved_preview(RUN, 7);
    ASSERT_TRUE(grown);
    EXPECT_NE(grown, first);
    EXPECT_EQ(previews_made.calls().size(), 2u);
    EXPECT_TRUE(ensured().empty());
}

struct FallbackRow {
    std::string name;
    std::string file;    // the saved copy's name; "" for an item the transfer did not save
    bool deleted;        // the copy is gone
    bool failing;        // the preview cannot be made
    bool thumbs_folder;  // the thumbnail folder exists
    bool previewed;      // a preview was attempted
};
void PrintTo(const FallbackRow& row, std::ostream* out) { *out << row.name; }

const std::vector<FallbackRow> FALLBACKS = {
    {"a video in upper case", "IMG_0003.MOV", false, false, true, false},
    {"another video ending", "clip.hevc", false, false, true, false},
    {"a copy deleted after the transfer", "IMG_0001.JPG", true, false, true, false},
    {"a copy that cannot be previewed", "IMG_0001.JPG", false, true, true, true},
    {"no thumbnail folder to write to", "IMG_0001.JPG", false, false, false, true},
};

class WebdeskSavedPreviewFallback : public WebdeskSavedPreview, public ::testing::WithParamInterface<FallbackRow> {};

TEST_P(WebdeskSavedPreviewFallback, ThePhoneThumbnailOfThatItemServesAndNothingIsLeftBehind) {
    const FallbackRow& row = GetParam();
    auto desk = preview_desk();
    const fs::path copy = save(*desk, row.file);
    if (row.deleted) fs::remove(copy);
    failing = row.failing;
    if (!row.thumbs_folder) fs::remove_all(thumbs_folder());

    EXPECT_EQ(desk->saved_preview(RUN, 7), PHONE_THUMB);
    EXPECT_EQ(ensured(), std::vector<std::string>{"ensure 7 360 5.0"});
    EXPECT_EQ(calls_->calls().back(), "cached_item 00008030-AB " + phone_path(7) + " 360")
        << "looked up by what the item is, not by its id";
    EXPECT_EQ(previews_made.calls().size(), row.previewed ? 1u : 0u);
    EXPECT_TRUE(thumbs_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskSavedPreviewFallback, ::testing::ValuesIn(FALLBACKS),
                         ky::testing::CaseName());

// Which picture an address gets: previews only for the run's last few saved items, and nothing
// that could be another item's.
struct AddressRow {
    std::string name;
    std::uint64_t asked;       // the library generation in the address
    std::uint64_t shown;       // the library generation shown now (the run's is RUN)
    int saved_after;           // items saved after item 7
    bool phone_thumb_cached;   // the phone thumbnail of item 7 is there already
    std::optional<fs::path> answer;  // "preview" when a preview file answers
    bool previewed;
    bool ensured;
};
void PrintTo(const AddressRow& row, std::ostream* out) { *out << row.name; }

const fs::path MADE = "preview";
const std::vector<AddressRow> ADDRESSES = {
    {"the run's library, among the last few", RUN, RUN, 11, false, MADE, true, false},
    {"another library than the run's", RUN - 1, RUN, 0, true, std::nullopt, false, false},
    {"the run's library after a rescan", RUN, RUN + 1, 0, true, MADE, true, false},
    {"saved long ago, its phone thumbnail there", RUN, RUN, 12, true, PHONE_THUMB, false, false},
    {"saved long ago, no phone thumbnail: none is made", RUN, RUN, 12, false, std::nullopt, false, false},
};

class WebdeskSavedPreviewAddress : public WebdeskSavedPreview, public ::testing::WithParamInterface<AddressRow> {};

TEST_P(WebdeskSavedPreviewAddress, GetsItsOwnItemsPictureOrNone) {
    const AddressRow& row = GetParam();
    auto desk = preview_desk();
    save(*desk, "IMG_0007.JPG");
    for (int n = 0; n < row.saved_after; ++n) save(*desk, "later" + std::to_string(n) + ".JPG", 10, 20 + n);
    if (row.phone_thumb_cached) thumbs_->make(phone_path(7), PHONE_THUMB);
    {
        std::lock_guard lock(desk->_lock);
        desk->_library_generation = row.shown;
    }

    const std::optional<fs::path> answer = desk->saved_preview(row.asked, 7);
    if (row.answer == MADE) {
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->parent_path(), thumbs_folder());
    } else {
        EXPECT_EQ(answer, row.answer);
    }
    EXPECT_EQ(previews_made.calls().size(), row.previewed ? 1u : 0u);
    EXPECT_EQ(ensured().size(), row.ensured ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskSavedPreviewAddress, ::testing::ValuesIn(ADDRESSES),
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
    const std::optional<fs::path> cut = desk->saved_preview(RUN, 7);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);

    EXPECT_EQ(cut, PHONE_THUMB);
    EXPECT_TRUE(thumbs_files().empty());
    const std::optional<fs::path> whole = desk->saved_preview(RUN, 7);
    ASSERT_TRUE(whole);
    EXPECT_EQ(ky::testing::read_file(*whole).size(), preview_bytes.size());
    EXPECT_EQ(previews_made.calls().size(), 2u);
}

// The thumbnail folder holds the previews of this run only, and never more than the cap: a start
// removes those of earlier runs (and what an interrupted write left), the phone's thumbnails stay.
TEST_F(WebdeskSavedPreview, TheFolderHoldsAtMostTheCapAndAStartRemovesEarlierOnes) {
    const std::vector<std::string> kept = {"0123456789abcdef0123456789abcdef01234567.jpg",
                                           "0123456789abcdef0123456789abcdef01234567.none", "notes.txt"};
    for (const std::string& name : kept) ky::testing::write_file(thumbs_folder() / name, "x");
    for (const char* name : {"saved-1234.jpg", "saved-99.jpg", ".saved-77.jpg.Ab12Cd"})
        ky::testing::write_file(thumbs_folder() / name, "old");

    preview_desk(/*demo=*/true);
    EXPECT_EQ(thumbs_files().size(), kept.size() + 3) << "a demo leaves the program's previews alone";
    auto desk = preview_desk();
    EXPECT_EQ(thumbs_files(), kept);

    std::size_t most = 0;
    std::optional<fs::path> last;
    for (std::int64_t id = 0; id < 45; ++id) {
        save(*desk, "IMG_" + std::to_string(id) + ".JPG", 10, id);
        last = desk->saved_preview(RUN, id);
        ASSERT_TRUE(last) << id;
        most = std::max(most, thumbs_files().size() - kept.size());
    }
    EXPECT_EQ(most, SAVED_PREVIEW_CAP);
    EXPECT_TRUE(fs::exists(*last));
    EXPECT_EQ(previews_made.calls().size(), 45u);
}

// Whether the thread `tid` of this process sleeps in a futex wait, as on a lock it waits for.
bool waits_on_a_lock(pid_t tid) {
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where.find("futex") != std::string::npos;
}

// Previews are made one at a time while files keep being saved. A request that waits for its turn
// while twelve more items are saved asks for an item whose tile has left the strip: no preview is
// made for it, and the phone's thumbnail of the item answers.
TEST_F(WebdeskSavedPreview, AnItemThatLeftTheLastFewWhileWaitingItsTurnGetsNoPreviewMade) {
    auto desk = preview_desk();
    thumbs_->make(phone_path(7), PHONE_THUMB);
    save(*desk, "IMG_0007.JPG");
    const fs::path eight = save(*desk, "IMG_0008.JPG", 10, 8);
    Event making_eight;
    Event let_go;
    while_making = [&](const fs::path& path) {
        if (path != eight) return;
        making_eight.set();
        let_go.wait(10.0);
    };
    std::optional<fs::path> answer_eight;
    std::thread first([&] { answer_eight = desk->saved_preview(RUN, 8); });
    const bool eight_under_way = making_eight.wait(10.0);
    std::atomic<pid_t> second_tid{0};
    std::optional<fs::path> answer_seven;
    std::thread second([&] {
        second_tid = ::gettid();
        answer_seven = desk->saved_preview(RUN, 7);
    });
    // Item 7 was among the last few when it was asked for; it waits for the preview of item 8.
    const bool seven_waits =
        ky::testing::eventually([&] { return second_tid != 0 && waits_on_a_lock(second_tid); });
    for (int n = 0; n < 12; ++n) save(*desk, "later" + std::to_string(n) + ".JPG", 10, 20 + n);
    let_go.set();
    first.join();
    second.join();

    ASSERT_TRUE(eight_under_way);
    ASSERT_TRUE(seven_waits);
    EXPECT_TRUE(answer_eight) << "made before its item left the last few";
    EXPECT_EQ(answer_seven, PHONE_THUMB);
    EXPECT_EQ(previews_made.calls(), std::vector<std::string>{eight.string()});
}

}  // namespace
}  // namespace ky::webdesk
