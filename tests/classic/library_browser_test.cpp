// The classic window's library browser: month rendering, paging, the filters, the choice of files
// by clicks and keys, the check images, the texts and the photo preview, with real Tk on a private
// display; the preview's loader and window are recorded where a test needs to see them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classic/human_size.h"
#include "classic/library_texts.h"
#include "tests/classic/tree_spots.h"
#include "tests/classic/window_fixture.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using ky::testing::pump_until_viewable;
using testing::RowSpots;
using testing::spots;
using tk::Obj;

// Drives the classic window's library through the same handlers that its controls call, then
// compares the tree's rows, the chosen files and the label texts. _fill_preview builds the month
// groups, rows are loaded 250 at a time, and last_scan_items holds the choice, which also covers
// files that have no row yet. Row names such as month-0-file-0 are positions in the current order,
// so they mean other files after a sort or a refill. The preview tests swap the loader and the
// preview window for recorders and post the results themselves, matched to a preview by its token.
constexpr auto LEAP_DAY = std::chrono::year(2024) / 2 / 29;

// The date is marked as taken from the file name, which the details line later shows as
// "Filename". The size matters only to tests that check totals or requests, so it has a default.
MediaItem dated(const std::string& path, std::chrono::year_month_day day, std::int64_t size = 10) {
    return MediaItem(path, size, day, photo_catalog::FILENAME_SOURCE);
}

// The self-check's library: 1601 photos of 29 February 2024, then one undated video.
std::vector<MediaItem> leap_day_library() {
    std::vector<MediaItem> items;
    // The bound is inclusive: 0 to 1600 makes 1601 files, which is six full pages of 250 and a
    // last one of 101.
    for (int i = 0; i <= 1600; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "/DCIM/IMG_%05d.JPG", i);
        items.push_back(dated(path, LEAP_DAY));
    }
    // Without a day the item falls into the "Unknown date" group, which gives every test with this
    // library a second, closed group.
    items.emplace_back("/DCIM/unknown.MOV", 20);
    return items;
}

// What the window asked of its preview loader.
struct LoaderLog {
    // The strings are copies, because the loader receives references that need not outlive the
    // call.
    struct Request {
        int token;
        std::string device_id, connection_type, remote;
        std::int64_t size;
        std::optional<std::string> local_path;
    };
    std::vector<Request> requests;
    std::vector<bool> cancels;  // clear_cache of each cancel
};

// Records each request and never answers it, so a test decides when a result arrives and under
// which token. The log is shared with the fixture and stays readable whatever the window does with
// its loader.
class RecordingLoader final : public PhotoLoading {
  public:
    explicit RecordingLoader(std::shared_ptr<LoaderLog> log) : log_(std::move(log)) {}
    void request(int token, const std::string& device_id, const std::string& connection_type,
                 const std::string& remote, std::int64_t size,
                 const std::optional<std::string>& local_path) override {
        log_->requests.push_back({token, device_id, connection_type, remote, size, local_path});
    }
    void cancel(bool clear_cache) override { log_->cancels.push_back(clear_cache); }
    void stop() override {}

  private:
    std::shared_ptr<LoaderLog> log_;
};

// One preview window the window opened, and what it was given.
struct OpenedPreview {
    PreviewWindowRequest request;
    std::vector<std::pair<DecodedImage, std::optional<std::string>>> results;
    bool destroyed = false;
};

// Stands in for the preview window. It returns the token it was opened with, and writes what
// happens to it into the shared OpenedPreview, so a test can still see `destroyed` and the results
// after the window has let go of this object.
class FakePreview final : public PreviewWindow {
  public:
    explicit FakePreview(std::shared_ptr<OpenedPreview> opened) : opened_(std::move(opened)) {}
    int token() const override { return opened_->request.token; }
    void show_result(DecodedImage image, const std::optional<std::string>& error) override {
        opened_->results.emplace_back(std::move(image), error);
    }
    // Renderings are dropped; the test that needs them uses the program's own preview window.
    void show_render(std::pair<int, int>, DecodedImage, double) override {}
    void destroy() override { opened_->destroyed = true; }

  private:
    std::shared_ptr<OpenedPreview> opened_;
};

class ClassicLibrary : public testing::WindowFixture {
  protected:
    // The program's services with the preview loader and window recorded.
    ClassicServices recorded_services() {
        ClassicServices made = services();
        // The callback for finished photos is not kept, since this loader has nothing to report.
        // The log is captured by value, as a shared pointer.
        made.make_photo_loader = [log = loader](PhotoCallback) -> std::unique_ptr<PhotoLoading> {
            return std::make_unique<RecordingLoader>(log);
        };
        // Capturing `this` relies on the window being a local of the test body, so that it is gone
        // before the fixture.
        made.make_preview_window = [this](tk::Interpreter&,
                                          PreviewWindowRequest request) -> std::unique_ptr<PreviewWindow> {
            // The record is stored before the fake is made, so both refer to the same object.
            // Moving the request in also keeps its on_retry and on_close callbacks, which tests
            // call as the preview's buttons would.
            previews.push_back(std::make_shared<OpenedPreview>(OpenedPreview{std::move(request), {}, false}));
            return std::make_unique<FakePreview>(previews.back());
        };
        return made;
    }

    static std::string text(AppWindow& window, const std::string& row) {
        return window.interp().call({window.files_tv, "item", row, "-text"}).text();
    }
    static std::vector<std::string> children(AppWindow& window, const std::string& row) {
        std::vector<std::string> rows;
        for (const Obj& child : window.interp().call({window.files_tv, "children", row}).elements())
            rows.push_back(child.text());
        return rows;
    }
    // Translates the row's Tk image name back to its state: "all", "some" or "none". An image that
    // is not one of the check images comes back under its own name, so a failed comparison shows
    // what the row really had.
    static std::string image_of(AppWindow& window, const std::string& row) {
        const std::string name = window.interp().call({window.files_tv, "item", row, "-image"}).text();
        for (const auto& [state, image] : window._check_images)
            if (image.name() == name) return state;
        return name;
    }

    std::shared_ptr<LoaderLog> loader = std::make_shared<LoaderLog>();
    // Shared pointers keep each record at a fixed address. That matters when a test calls on_retry
    // from a record: the call opens another preview and grows this vector while the callback is
    // still running.
    std::vector<std::shared_ptr<OpenedPreview>> previews;
};

TEST(ClassicLibraryTexts, RowTexts) {
    EXPECT_EQ(month_title(std::pair{2024, 2}), "February 2024");
    EXPECT_EQ(month_title(std::pair{1999, 12}), "December 1999");
    EXPECT_EQ(month_title(std::nullopt), "Unknown date");
    // The second argument is the text for a missing day, so each caller can choose its own
    // wording.
    EXPECT_EQ(iso_date(LEAP_DAY, "Unknown"), "2024-02-29");
    EXPECT_EQ(iso_date(std::chrono::year(2023) / 7 / 1, "Unknown"), "2023-07-01");
    EXPECT_EQ(iso_date(std::nullopt, "Unknown date"), "Unknown date");
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    // The folder text drops the leading /DCIM/ but keeps deeper folders. A file directly in /DCIM
    // has nothing left after that, so it shows /DCIM itself.
    for (const Case& row : {Case{"/DCIM/100APPLE/IMG_0001.HEIC", "100APPLE", "IMG_0001.HEIC"},
                            Case{"/DCIM/100APPLE/Sub/IMG_0002.JPG", "100APPLE/Sub", "IMG_0002.JPG"},
                            Case{"/DCIM/IMG_0003.JPG", "/DCIM", "IMG_0003.JPG"}}) {
        EXPECT_EQ(folder_text(row.path), row.folder) << row.path;
        EXPECT_EQ(file_name(row.path), row.name) << row.path;
    }
    // The argument is the number of files still without a row; the page is the smaller of that and
    // 250. So 1351 offers 250, and 1 offers 1, with the word "files" unchanged.
    EXPECT_EQ(load_more_text(1351), "Load next 250 files (1,351 remaining)");
    EXPECT_EQ(load_more_text(1), "Load next 1 files (1 remaining)");
}

// What the packaged self-check does on a window that is withdrawn and whose loop never ran.
TEST_F(ClassicLibrary, SelfCheckLibraryOnAWithdrawnWindow) {
    AppWindow window(services());
    window.withdraw();
    window._fill_preview(leap_day_library());

    // The newest month comes first and the undated group last. Only the first group is open with
    // its first page loaded; the other holds a single row that stands for its files until it is
    // opened.
    EXPECT_EQ(children(window, ""), (std::vector<std::string>{"month-0", "month-1"}));
    EXPECT_EQ(text(window, "month-0"), "February 2024 · 1,601 files");
    EXPECT_TRUE(window.interp().call({window.files_tv, "item", "month-0", "-open"}).to_bool());
    std::vector<std::string> expected;
    for (int i = 0; i < 250; ++i) expected.push_back("month-0-file-" + std::to_string(i));
    expected.push_back("month-0-more");
    EXPECT_EQ(children(window, "month-0"), expected);
    EXPECT_EQ(text(window, "month-0-more"), "Load next 250 files (1,351 remaining)");
    EXPECT_EQ(text(window, "month-1"), "Unknown date · 1 files");
    EXPECT_FALSE(window.interp().call({window.files_tv, "item", "month-1", "-open"}).to_bool());
    EXPECT_EQ(children(window, "month-1"), std::vector<std::string>{"month-1-more"});
    EXPECT_EQ(text(window, "month-1-more"), "Load files…");
    // Only file rows have a path; the load-more rows are not counted.
    EXPECT_EQ(window._row_paths.size(), 250u);
    // All files are chosen after a fill, 1601 + 1 = 1602, although just 250 of them have a row.
    EXPECT_EQ(window.last_scan_items.size(), 1602u);

    window._clear_file_selection();
    EXPECT_TRUE(window.last_scan_items.empty());
    // Toggling a month works on all its files, not on its rows: 1601 become chosen while the
    // loaded rows stay at 250.
    window._toggle_library_rows({"month-0"});
    EXPECT_EQ(window.last_scan_items.size(), 1601u);
    EXPECT_EQ(window._row_paths.size(), 250u);
    EXPECT_EQ(image_of(window, "month-0"), "all");
    EXPECT_EQ(image_of(window, "month-1"), "none");

    // Setting the variable alone is not relied on to filter; the handler is called after it, as a
    // change in the control would lead to. The undated video has no year, so 2024 leaves 1601
    // visible.
    window.year_var->set("2024");
    window._apply_library_filters();
    EXPECT_EQ(window.last_scan_items.size(), 1601u);
    EXPECT_EQ(window._library.visible.size(), 1601u);
    EXPECT_EQ(window.detail_var->text(),
              "Filters applied to your scanned library. Check the files or months you want to save.");

    window.year_var->set("All years");
    // Widening the filter brings the video back into view but not into the choice, because it was
    // cleared before the filter was set. Ticking it here would add a file the person had left out.
    window._apply_library_filters();
    EXPECT_EQ(window._library.visible.size(), 1602u);
    EXPECT_EQ(window.last_scan_items.size(), 1601u);
    EXPECT_FALSE(window._library.selected.contains("/DCIM/unknown.MOV"));
    EXPECT_EQ(image_of(window, "month-1"), "none");

    // Up to here no event has been processed, so all the checks above hold without a running loop.
    // Now the pending work is carried out once, before the window is destroyed.
    window.update_idletasks();
    window.update();
    window.destroy();
}

TEST_F(ClassicLibrary, GroupsLoadAPageAtATime) {
    AppWindow window(services());
    window._fill_preview(leap_day_library());
    // The fill has already loaded 250 of 1601, so each call lowers the remaining 1351 by 250:
    // 1101, 851, 601, 351, 101. The last text offers 101 because less than a full page is left.
    for (const char* more : {"Load next 250 files (1,101 remaining)", "Load next 250 files (851 remaining)",
                             "Load next 250 files (601 remaining)", "Load next 250 files (351 remaining)",
                             "Load next 101 files (101 remaining)"}) {
        window._load_group("month-0");
        EXPECT_EQ(text(window, "month-0-more"), more);
    }
    // The sixth call loads the final 101 files, and the load-more row goes away with nothing left
    // to offer.
    window._load_group("month-0");
    EXPECT_FALSE(window.interp().call({window.files_tv, "exists", "month-0-more"}).to_bool());
    EXPECT_EQ(children(window, "month-0").size(), 1601u);
    EXPECT_EQ(window._loaded_count.at("month-0"), 1601);
    EXPECT_EQ(window._row_paths.size(), 1601u);

    // The undated group opened twice loads its page once.
    window.interp().call({window.files_tv, "focus", "month-1"});
    // The handler takes the group from the tree's focus, which is why the focus is set first. The
    // first call replaces the placeholder row with the file; the second must find the page loaded
    // and add nothing.
    window._open_library_group();
    window._open_library_group();
    EXPECT_EQ(children(window, "month-1"), std::vector<std::string>{"month-1-file-0"});
    EXPECT_EQ(window._row_paths.at("month-1-file-0"), "/DCIM/unknown.MOV");
    EXPECT_EQ(window._loaded_count.at("month-1"), 1);

    struct Case {
        int items;
        std::optional<std::string> more;
    };
    // The page limit from both sides: 250 files fill one page exactly and need no extra row, while
    // 251 leave one file over.
    for (const Case& row : {Case{250, std::nullopt}, Case{251, "Load next 1 files (1 remaining)"}}) {
        SCOPED_TRACE(row.items);
        std::vector<MediaItem> items;
        for (int i = 0; i < row.items; ++i)
            items.push_back(dated("/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", LEAP_DAY));
        // The same window is filled again, so this also shows that rows and counts of the earlier
        // library do not stay behind.
        window._fill_preview(items);
        // With 251 files there are 251 rows too, but the last one is the load-more row: 250 files
        // + 1.
        EXPECT_EQ(children(window, "month-0").size(), 250u + (row.more ? 1 : 0));
        EXPECT_EQ(window.interp().call({window.files_tv, "exists", "month-0-more"}).to_bool(),
                  row.more.has_value());
        if (row.more) {
            EXPECT_EQ(text(window, "month-0-more"), *row.more);
        }
    }
}

TEST_F(ClassicLibrary, FiltersGoBackIntoTheControls) {
    AppWindow window(services());
    // The library has no photo from 2023, yet the filter must survive the fill. The year is
    // therefore added to the list in its place, newest first, and the tree is empty because
    // nothing matches.
    window._fill_preview(leap_day_library(), LibraryFilters{2023, std::nullopt, "photos"});
    EXPECT_EQ(window.year_var->text(), "2023");
    EXPECT_EQ(window.month_var->text(), "All months");
    EXPECT_EQ(window.type_var->text(), "Photos");
    std::vector<std::string> years;
    for (const Obj& year : window.interp().call({window.year_combo, "cget", "-values"}).elements())
        years.push_back(year.text());
    EXPECT_EQ(years, (std::vector<std::string>{"All years", "2024", "2023"}));
    EXPECT_TRUE(children(window, "").empty());
    EXPECT_EQ(window._current_filters(), (LibraryFilters{2023, std::nullopt, "photos"}));

    // The month is a number in the filters but two digits in the control, so 3 is shown as "03"
    // and must be read back as 3.
    window._fill_preview(leap_day_library(), LibraryFilters{2024, 3, "videos"});
    EXPECT_EQ(window.month_var->text(), "03");
    EXPECT_EQ(window.type_var->text(), "Videos");
    EXPECT_EQ(window._current_filters(), (LibraryFilters{2024, 3, "videos"}));
}

// Clicks, double clicks, Return and space on the mapped tree, as a person gives them.
TEST_F(ClassicLibrary, ClicksAndKeysOnTheTree) {
    AppWindow window(recorded_services());
    tk::Interpreter& interp = window.interp();
    std::vector<MediaItem> items;
    // 300 files in one month are more than a page, so the group keeps a load-more row for the
    // Return key below. The single January photo adds a second month.
    for (int i = 0; i < 300; ++i)
        items.push_back(dated("/DCIM/100APPLE/IMG_" + std::to_string(1000 + i) + ".JPG", LEAP_DAY));
    items.push_back(dated("/DCIM/100APPLE/IMG_0001.HEIC", std::chrono::year(2024) / 1 / 5));
    window._fill_preview(items);
    // Rows have positions only once the tree is on screen, and the clicks below need real
    // coordinates.
    ASSERT_TRUE(pump_until_viewable(interp, window.files_tv));
    const std::string tree = window.files_tv;
    const std::string first = "month-0-file-0";
    const std::string first_path = window._row_paths.at(first);

    // A click on the check box toggles the row; a click on the name only selects it.
    RowSpots at = spots(window, first);
    // Both spots must lie in the row, as a click at a negative position would test nothing.
    ASSERT_GE(at.image_x, 0);
    ASSERT_GE(at.text_x, 0);
    // Every file starts out chosen, so the first click takes this one out, and its month changes
    // to "some".
    ky::testing::click(interp, tree, at.image_x, at.y);
    EXPECT_FALSE(window._library.selected.contains(first_path));
    EXPECT_EQ(image_of(window, first), "none");
    EXPECT_EQ(image_of(window, "month-0"), "some");
    ky::testing::click(interp, tree, at.text_x, at.y);
    EXPECT_FALSE(window._library.selected.contains(first_path));
    EXPECT_EQ(interp.call({tree, "selection"}).text(), first);

    // A double click on the check box: two toggles, no preview; on the name: the preview.
    ky::testing::double_click(interp, tree, at.image_x, at.y);
    // The file was unticked before. Two toggles tick and untick it again, so a double click
    // counted as one toggle would leave it chosen and fail here.
    EXPECT_FALSE(window._library.selected.contains(first_path));
    EXPECT_TRUE(previews.empty());
    ky::testing::double_click(interp, tree, at.text_x, at.y);
    ASSERT_EQ(previews.size(), 1u);
    // Files of the same day are listed with the highest name first, so the top row is IMG_1299,
    // the last one of that day to be added.
    EXPECT_EQ(previews[0]->request.filename, "IMG_1299.JPG");
    EXPECT_EQ(previews[0]->request.parent, ".");
    ASSERT_EQ(loader->requests.size(), 1u);
    EXPECT_EQ(loader->requests[0].remote, first_path);

    // A double click on a month row leaves it to Tk, which closes and opens it.
    RowSpots month = spots(window, "month-0");
    ky::testing::double_click(interp, tree, month.text_x, month.y);
    EXPECT_FALSE(interp.call({tree, "item", "month-0", "-open"}).to_bool());
    ky::testing::double_click(interp, tree, month.text_x, month.y);
    EXPECT_TRUE(interp.call({tree, "item", "month-0", "-open"}).to_bool());
    EXPECT_EQ(previews.size(), 1u);

    // Return on the load-more row loads the next page.
    interp.call({tree, "focus", "month-0-more"});
    interp.call({tree, "selection", "set", "month-0-more"});
    ky::testing::key(interp, tree, "<Return>");
    // 250 rows were loaded and the month has 300 files, so this page brings the last 50 and the
    // load-more row disappears.
    EXPECT_EQ(window._loaded_count.at("month-0"), 300);
    EXPECT_FALSE(interp.call({tree, "exists", "month-0-more"}).to_bool());

    // Space on three rows, two ticked: all three ticked; again: none.
    const std::vector<std::string> three{"month-0-file-0", "month-0-file-1", "month-0-file-2"};
    interp.call({tree, "selection", "set", Obj::list({three[0], three[1], three[2]})});
    // The focus is on the middle row only, so the result shows that space acts on the whole
    // selection. File 0 is still unticked from the clicks above, which makes the selection mixed.
    interp.call({tree, "focus", three[1]});
    ky::testing::key(interp, tree, "<space>");
    for (const std::string& row : three) EXPECT_EQ(image_of(window, row), "all") << row;
    ky::testing::key(interp, tree, "<space>");
    for (const std::string& row : three) {
        EXPECT_EQ(image_of(window, row), "none") << row;
        EXPECT_FALSE(window._library.selected.contains(window._row_paths.at(row)));
    }
    // 300 leap-day files and one from January make 301, less the three just unticked.
    EXPECT_EQ(window.last_scan_items.size(), 298u);
    ky::testing::screenshot(interp, "classic-library");
}

TEST_F(ClassicLibrary, CheckImagesAreDrawnAsTheTableSays) {
    AppWindow window(services());
    const std::string frame = "96 120 137", box = "20 34 55", accent = "54 152 255", white = "255 255 255";
    struct Case {
        const char* state;
        int x, y;
        std::string colour;  // empty: transparent
    };
    // The points sit on both sides of each edge. The outermost ring is transparent, the frame runs
    // from 1 to 14 and the inside from 2 to 13. For "some" the bar has corners 4,7 and 11,9, with
    // box colour just beyond it at 4,6, 12,8 and 5,10. For "all" the points follow the white tick
    // and the accent colour beside it.
    const Case cases[] = {
        {"none", 0, 0, ""},      {"none", 15, 8, ""},     {"none", 1, 1, frame}, {"none", 14, 14, frame},
        {"none", 2, 2, box},     {"none", 13, 13, box},   {"some", 0, 15, ""},   {"some", 1, 8, frame},
        {"some", 4, 7, accent},  {"some", 11, 9, accent}, {"some", 4, 6, box},   {"some", 12, 8, box},
        {"some", 5, 10, box},    {"all", 0, 0, ""},       {"all", 1, 1, frame},  {"all", 2, 2, accent},
        {"all", 13, 13, accent}, {"all", 4, 7, white},    {"all", 7, 10, white}, {"all", 10, 5, white},
        {"all", 11, 6, white},   {"all", 12, 5, accent},  {"all", 4, 9, accent},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.state) + " " + std::to_string(row.x) + "," + std::to_string(row.y));
        const std::string image = window._check_images.at(row.state).name();
        EXPECT_EQ(window.interp().call({image, "cget", "-width"}).to_int(), 16);
        // Transparency is asked for separately, because a photo image's `get` returns a colour
        // even for a transparent pixel.
        const bool transparent = window.interp().call({image, "transparency", "get", row.x, row.y}).to_bool();
        EXPECT_EQ(transparent, row.colour.empty());
        if (!row.colour.empty()) {
            EXPECT_EQ(window.interp().call({image, "get", row.x, row.y}).text(), row.colour);
        }
    }
}

TEST_F(ClassicLibrary, CountsCaptionsDetailsAndDateOrder) {
    AppWindow window(services());
    // An empty library leaves the selection text blank instead of showing a zero count, while the
    // caption still gives both zeros.
    window._fill_preview({});
    EXPECT_EQ(option(window, window.selection_label, "-text"), "");
    EXPECT_EQ(option(window, window.preview_caption, "-text"),
              "0 matching / 0 scanned · Check files or whole months.");

    std::vector<MediaItem> items;
    std::int64_t bytes = 0;
    for (int i = 0; i < 1234; ++i) {
        // Every size differs, 1000 to 2233, so a wrong set of files would change the sum. The
        // total is 1,994,761 bytes, which human_size shows as 1.9 MB.
        items.push_back(dated("/DCIM/101APPLE/IMG_" + std::to_string(i) + ".JPG",
                              std::chrono::year(2023) / 7 / 1, 1000 + i));
        bytes += 1000 + i;
    }
    items.push_back(dated("/DCIM/100APPLE/IMG_0001.HEIC", LEAP_DAY, 5000));
    items.emplace_back("/DCIM/100APPLE/Sub/clip.MOV", 7000);
    window._fill_preview(items);
    window._toggle_library_rows({"month-0"});  // February 2024 leaves the choice
    window._toggle_library_rows({"month-2"});  // and so does the undated clip
    EXPECT_EQ(option(window, window.selection_label, "-text"),
              "1,234 selected · " + utils::human_size(bytes));
    // The caption counts what the filters let through, so the two files taken out of the choice
    // are still in its 1,236.
    EXPECT_EQ(option(window, window.preview_caption, "-text"),
              "1,236 matching / 1,236 scanned · Check files or whole months.");

    // Moves the focus to the row, runs the handler directly and returns the line it leaves, which
    // may be the old text if the row has no details.
    auto details_of = [&](const std::string& row) {
        window.interp().call({window.files_tv, "focus", row});
        window._library_details();
        return option(window, window.file_details, "-text");
    };
    EXPECT_EQ(details_of("month-0-file-0"),
              "/DCIM/100APPLE/IMG_0001.HEIC · 2024-02-29 · Filename. Capture date may differ. Double-click "
              "to preview.");
    // The undated group is closed and holds only its placeholder, so the file row does not exist
    // until the group is loaded.
    window._load_group("month-2");
    EXPECT_EQ(
        details_of("month-2-file-0"),
        "/DCIM/100APPLE/Sub/clip.MOV · Unknown date · Unknown date. Capture date may differ. Double-click to "
        "preview.");
    // The line already holds the undated clip's text, so the comparison is valid whichever of the
    // two calls runs first.
    EXPECT_EQ(details_of("month-1"), details_of("month-2-file-0"));  // a month row leaves the line alone
    std::vector<std::string> values;
    for (const Obj& value :
         window.interp().call({window.files_tv, "item", "month-2-file-0", "-values"}).elements())
        values.push_back(value.text());
    // The values are date, folder and size. The date column uses the shorter "Unknown", where the
    // details line says "Unknown date".
    EXPECT_EQ(values, (std::vector<std::string>{"Unknown", "100APPLE/Sub", utils::human_size(7000)}));

    auto heading = [&] { return window.interp().call({window.files_tv, "heading", "date", "-text"}).text(); };
    // Sorting rebuilds the groups and numbers them anew: month-0 is now July 2023. Undated files
    // stay last in both directions, since they have no date to sort by.
    window._sort_dates();
    EXPECT_EQ(heading(), "DATE ↑");
    EXPECT_EQ(text(window, "month-0"), "July 2023 · 1,234 files");
    EXPECT_EQ(text(window, "month-2"), "Unknown date · 1 files");
    window._sort_dates();
    EXPECT_EQ(heading(), "DATE ↓");
    EXPECT_EQ(text(window, "month-0"), "February 2024 · 1 files");
    // The choice belongs to the files and not to the rows, so two rebuilds leave the count and
    // size as they were.
    EXPECT_EQ(option(window, window.selection_label, "-text"),
              "1,234 selected · " + utils::human_size(bytes));
}

class ClassicLibraryPreview : public ClassicLibrary {
  protected:
    // Two photos of one day and an undated video. In the tree IMG_0002 comes before IMG_0001, so
    // month-0-file-0 is the JPG.
    static std::vector<MediaItem> photos() {
        return {dated("/DCIM/100APPLE/IMG_0001.HEIC", LEAP_DAY, 4321),
                dated("/DCIM/100APPLE/IMG_0002.JPG", LEAP_DAY, 99),
                MediaItem("/DCIM/100APPLE/IMG_0003.MOV", 5000)};
    }
};

TEST_F(ClassicLibraryPreview, RequestsCarryTheScannedPhoneAndTheSavedCopy) {
    AppWindow window(recorded_services());
    window._fill_preview(photos());
    dcim_scan::DeviceInfo info;
    // Only UniqueDeviceID is filled in, so the request must fall back to it; the second preview
    // below also sets UDID, which then takes precedence. With no connection type set, the request
    // says USB.
    info.UniqueDeviceID = "unique-1";
    window.last_device_info = info;
    // Saved copies are looked up by the path on the phone. The request carries the local file
    // along, and the next photo, which has no entry, carries none.
    window._saved_previews["/DCIM/100APPLE/IMG_0001.HEIC"] = "/home/tester/Pictures/Kestrelyn/IMG_0001.HEIC";
    window._open_lightbox("/DCIM/100APPLE/IMG_0001.HEIC");
    ASSERT_EQ(loader->requests.size(), 1u);
    const LoaderLog::Request& first = loader->requests[0];
    EXPECT_EQ(first.token, window._photo_token);
    EXPECT_EQ(first.device_id, "unique-1");
    EXPECT_EQ(first.connection_type, "USB");
    EXPECT_EQ(first.size, 4321);
    EXPECT_EQ(first.local_path, "/home/tester/Pictures/Kestrelyn/IMG_0001.HEIC");
    EXPECT_EQ(previews.at(0)->request.filename, "IMG_0001.HEIC");

    // A second preview closes the first; a late result of the first finds no window.
    info.UDID = "udid-2";
    info.ConnectionType = "Network";
    window.last_device_info = info;
    const int first_token = window._photo_token;
    window._open_lightbox("/DCIM/100APPLE/IMG_0003.MOV");
    EXPECT_TRUE(previews[0]->destroyed);
    EXPECT_EQ(loader->cancels, (std::vector<bool>{false, false}));  // each opening closes what was open
    ASSERT_EQ(loader->requests.size(), 2u);
    // Each opening takes a higher token, which is what tells a late result from a current one.
    EXPECT_GT(loader->requests[1].token, first_token);
    EXPECT_EQ(loader->requests[1].device_id, "udid-2");
    EXPECT_EQ(loader->requests[1].connection_type, "Network");
    EXPECT_EQ(loader->requests[1].local_path, std::nullopt);

    const std::string video_text =
        "Could not preview this photo: Previews support JPEG, PNG and HEIC photos. Save "
        "videos and other formats to view them on your PC.. You can retry after checking "
        "the connection, or save the original.";
    // The late result is posted under the closed preview's token and must be dropped. Posted
    // results reach a preview only while the loop runs, hence the wait that follows.
    window._post(window_events::Lightbox{first_token, nullptr, "late"});
    window._post(window_events::Lightbox{loader->requests[1].token, nullptr, video_text});
    ASSERT_TRUE(pump_until(window.interp(), [&] { return !previews[1]->results.empty(); }));
    EXPECT_TRUE(previews[0]->results.empty());
    ASSERT_EQ(previews[1]->results.size(), 1u);
    // The error text reaches the preview word for word.
    EXPECT_EQ(previews[1]->results[0].second, video_text);

    // Retry opens a fresh window for the same photo; its Close closes it with the cache kept.
    previews[1]->request.on_retry();
    ASSERT_EQ(previews.size(), 3u);
    EXPECT_TRUE(previews[1]->destroyed);
    EXPECT_EQ(previews[2]->request.filename, "IMG_0003.MOV");
    previews[2]->request.on_close();
    EXPECT_TRUE(previews[2]->destroyed);
    EXPECT_EQ(window._photo_dialog, nullptr);
    // Four cancels: one for each of the three openings, the first included although nothing was
    // open, and one for the close. Each is false, so photos already loaded stay in the cache.
    EXPECT_EQ(loader->cancels, (std::vector<bool>{false, false, false, false}));
}

TEST_F(ClassicLibraryPreview, BusyOrUnavailableLoadsNothing) {
    AppWindow window(recorded_services());
    window._fill_preview(photos());
    // The state is set by hand, which gives a busy window without a real job. The refusal appears
    // in the details line and no preview opens.
    window._state = "copying";
    window._open_lightbox("/DCIM/100APPLE/IMG_0002.JPG");
    EXPECT_EQ(option(window, window.file_details, "-text"),
              "Finish or stop the current scan or transfer before opening a photo preview.");
    EXPECT_TRUE(previews.empty());

    window._state = "idle";
    window._device_unavailable = true;
    // A saved copy exists, yet with the device unavailable even that is not loaded.
    window._saved_previews["/DCIM/100APPLE/IMG_0002.JPG"] = "/home/tester/IMG_0002.JPG";
    window._open_lightbox("/DCIM/100APPLE/IMG_0002.JPG");
    ASSERT_EQ(previews.size(), 1u);
    // Here a preview does open, and it gets its message at once from the window itself, with no
    // loader request and no turn of the event loop.
    ASSERT_EQ(previews[0]->results.size(), 1u);
    EXPECT_EQ(previews[0]->results[0].first, nullptr);
    EXPECT_EQ(previews[0]->results[0].second, "Reconnect your device and scan again to preview this photo.");
    EXPECT_TRUE(loader->requests.empty());

    window._open_lightbox("/DCIM/100APPLE/IMG_9999.JPG");  // not in this scan
    // An unknown path is ignored before anything is opened, so the earlier preview remains the
    // only one.
    EXPECT_EQ(previews.size(), 1u);
}

// While a scan or transfer runs, the choice and the order stay as they are.
TEST_F(ClassicLibraryPreview, BusyWindowKeepsTheChoiceAndTheOrder) {
    AppWindow window(services());
    window._fill_preview(photos());
    window._toggle_library_rows({"month-0-file-0"});
    // A copy of the two files left after the toggle, taken while the window is idle, to compare
    // with after the busy calls.
    const auto chosen = window.last_scan_items;
    window._state = "scanning";
    // Each call would show if it went through: the toggle and "select all" would bring back the
    // third file, the sort would turn the arrow, the year 2023 would empty the view, and clearing
    // would empty the choice.
    window._toggle_library_rows({"month-0"});
    window._select_all_files();
    window._sort_dates();
    window.year_var->set("2023");
    window._apply_library_filters();
    window._clear_file_selection();
    EXPECT_EQ(window.last_scan_items, chosen);
    EXPECT_TRUE(window._newest_first);
    EXPECT_EQ(window._library.visible.size(), 3u);
    EXPECT_EQ(window.interp().call({window.files_tv, "heading", "date", "-text"}).text(), "DATE ↓");
}

// The program's own preview window, opened by a double click and fed through the event channel.
TEST_F(ClassicLibraryPreview, TheProgramsPreviewWindowShowsTheLoadedPhoto) {
    ClassicServices made = recorded_services();
    // Only the preview window is the program's own; the loader stays recorded, so no phone is
    // needed and the test supplies the picture.
    made.make_preview_window = production_services().make_preview_window;
    AppWindow window(std::move(made));
    tk::Interpreter& interp = window.interp();
    window._fill_preview(photos());
    ASSERT_TRUE(pump_until_viewable(interp, window.files_tv));
    const RowSpots at = spots(window, "month-0-file-0");
    ky::testing::double_click(interp, window.files_tv, at.text_x, at.y);
    ASSERT_EQ(loader->requests.size(), 1u);
    std::string preview;
    // The preview's widget path is not known in advance, so it is found as the root's child of
    // class Toplevel.
    for (const Obj& child : interp.call({"winfo", "children", "."}).elements())
        if (interp.call({"winfo", "class", child}).text() == "Toplevel") preview = child.text();
    ASSERT_FALSE(preview.empty());
    EXPECT_EQ(interp.call({"wm", "title", preview}).text(), "IMG_0002.JPG · Kestrelyn preview");
    ASSERT_TRUE(pump_until_viewable(interp, preview));

    auto picture = std::make_shared<imaging::Image>();
    picture->width = 400;
    picture->height = 300;
    // Three bytes for each pixel, 400 * 300 * 3 = 360,000, all 200: an even light grey.
    picture->rgb.assign(400 * 300 * 3, 200);
    // The picture must carry the token of the recorded request, or the window would drop it as a
    // late result.
    window._post(window_events::Lightbox{loader->requests[0].token, picture, std::nullopt});
    // The rendering goes through the channel as well; its status names the scale.
    auto shown = [&] {
        for (const Obj& child : interp.call({"winfo", "children", preview}).elements())
            if (interp.call({"winfo", "class", child}).text() == "TLabel" &&
                interp.call({child, "cget", "-text"}).text().starts_with("100% of preview size"))
                return true;
        return false;
    };
    // The wait covers two steps through the loop: the posted picture and then its rendering. Only
    // the start of the status is compared, which says that the picture is shown at its own size.
    ASSERT_TRUE(pump_until(interp, shown));
    ky::testing::screenshot(interp, "classic-library-preview");

    ky::testing::key(interp, preview, "<Escape>");
    // The key handler closes the preview before it returns, so no further wait is needed.
    EXPECT_FALSE(interp.call({"winfo", "exists", preview}).to_bool());
    EXPECT_EQ(window._photo_dialog, nullptr);
    // One cancel for the opening and one for Escape, which keeps the cache just as the Close
    // button does.
    EXPECT_EQ(loader->cancels, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace ky::classic
