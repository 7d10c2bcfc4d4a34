// Every picture the real window shows is the photo it stands for: WebKitGTK started by `run` over
// the program's own device watch, scan and thumbnail service, against simulated phones whose
// photos are plain, distinct colours, with the colour sampled where the window painted it. Ids are
// renumbered by every scan and reused by another phone while the web view keeps every picture it
// loaded; a rescan with a new photo and a second phone must still show each item's own colour.
// And the large view shows the whole photo: the stripes at its top and bottom are both in view.
#include <vips/vips8>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tests/previews/picture_fixtures.h"
#include "tests/support/file_time.h"
#include "tests/webdesk/web_view_pixels.h"
#include "tests/webdesk/webkit_flow_fixture.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* FIRST = "00008030-000A11B22C33D44E";
constexpr const char* SECOND = "00008030-000F55E66D77C88B";

const Rgb RED = {220, 30, 30};
const Rgb GREEN = {30, 190, 40};
const Rgb BLUE = {30, 50, 220};
const Rgb YELLOW = {235, 215, 20};
const Rgb MAGENTA = {210, 30, 200};
const Rgb CYAN = {20, 200, 210};
const Rgb GREY = {128, 128, 128};

vips::VImage solid(int w, int h, const Rgb& c) {
    return ky::testing::solid(w, h, {double(c[0]), double(c[1]), double(c[2])});
}

// A grey photo with a stripe of `top` colour along its top and one of `bottom` along its bottom,
// each 6 % of its height.
std::string striped(int w, int h, const Rgb& top, const Rgb& bottom) {
    const int band = h * 6 / 100;
    vips::VImage image =
        solid(w, h, GREY).insert(solid(w, band, top), 0, 0).insert(solid(w, band, bottom), 0, h - band);
    return ky::testing::take_blob(image.jpegsave_buffer(vips::VImage::option()->set("Q", 90)));
}

class WebdeskWebKitPictures : public WebKitFlowFixture {
  protected:
    WebdeskWebKitPictures() {
        write_settings({{"autoscan", false}, {"update_check", false}, {"dest", dest_.path().string()}});
    }

    // A photo of one colour on a phone, dated 2024-`month`-10.
    void photo(const fs::path& media, const std::string& name, const Rgb& colour, int month) {
        const fs::path file = media / "DCIM" / "100APPLE" / name;
        fs::create_directories(file.parent_path());
        ky::testing::write_file(file,
                                ky::testing::jpeg_picture(480, 360, 1, {colour[0], colour[1], colour[2]}));
        ky::testing::set_noon_utc(file, 2024, month, 10);
        colours_[name] = colour;
    }

    void start_phones(std::vector<simphone::PhoneSpec> phones) {
        simphone::Scenario scenario;
        scenario.phones = std::move(phones);
        start_phone(std::move(scenario));
    }

    Neighbours neighbours() override {
        Neighbours real = WebKitFlowFixture::neighbours();
        // Phones are swapped in the middle of a test: the watch looks often.
        real.make_watch = [](WatchCallback callback) { return real_watch(std::move(callback), 0.2); };
        return real;
    }

    // Presses the button of that text in the view that shows it.
    void press(const std::string& view, const std::string& text) {
        ASSERT_TRUE(page_holds("const button = [...document.querySelectorAll('" + view +
                               " button')].find((b) => b.offsetParent && b.textContent.trim() === '" + text +
                               "'); if (button && !button.disabled) button.click(); return Boolean(button && "
                               "!button.disabled);"))
            << text;
    }

    // Waits until `count` cells show a loaded picture; answers each cell's name and box.
    Value loaded_cells(std::size_t count) {
        const std::string wanted = std::to_string(count);
        EXPECT_TRUE(page_holds(
            "const cells = [...document.querySelectorAll('#grid .cell')]; return cells.length === " + wanted +
            " && cells.every((cell) => { const image = cell.querySelector('img'); return "
            "cell.classList.contains('is-ready') && image.complete && image.naturalWidth > 0; });"))
            << page("return document.getElementById('grid').innerHTML.length;").dump();
        // Two frames, so that what loaded is painted.
        return page(
            "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
            "return [...document.querySelectorAll('#grid .cell')].map((cell) => { const box = "
            "cell.getBoundingClientRect(); return {name: cell.getAttribute('aria-label').split(',')[0], id: "
            "Number(cell.dataset.id), x: box.x + box.width / 2, y: box.y + box.height / 2}; });");
    }

    // A snapshot in which every point shows one of `palette`: the page marks a picture loaded
    // before WebKit has decoded and painted it, and until then the point shows the page's own
    // colour. Whose colour each point shows is for the caller to judge.
    ViewPixels painted(const std::vector<std::pair<double, double>>& points,
                       const std::vector<Rgb>& palette) {
        ViewPixels pixels;
        soon([&] {
            pixels = view_pixels(window_);
            return std::all_of(points.begin(), points.end(), [&](const auto& point) {
                const Rgb seen = pixels.around(point.first, point.second);
                return std::any_of(palette.begin(), palette.end(),
                                   [&](const Rgb& colour) { return alike(seen, colour); });
            });
        });
        return pixels;
    }

    std::vector<Rgb> photo_colours() const {
        std::vector<Rgb> all;
        for (const auto& [name, colour] : colours_) all.push_back(colour);
        return all;
    }

    // Every cell's painted centre has its own photo's colour.
    void expect_own_colours(const Value& cells, const std::string& when) {
        std::vector<std::pair<double, double>> centres;
        for (const Value& cell : cells)
            centres.emplace_back(cell["x"].get<double>(), cell["y"].get<double>());
        const ViewPixels pixels = painted(centres, photo_colours());
        for (const Value& cell : cells) {
            const std::string name = cell["name"];
            ASSERT_TRUE(colours_.count(name)) << name;
            const Rgb seen = pixels.around(cell["x"].get<double>(), cell["y"].get<double>());
            EXPECT_TRUE(alike(seen, colours_[name]))
                << when << ": the tile of " << name << " (id " << cell["id"] << ") shows " << rgb_text(seen)
                << ", its photo is " << rgb_text(colours_[name]);
        }
    }

    // Opens the large view of the cell with that name and waits for its large picture; answers the
    // figure's box and the picture's natural size.
    Value open_large(const std::string& name) {
        EXPECT_TRUE(
            page_holds("const cell = [...document.querySelectorAll('#grid .cell')].find((c) => "
                       "c.getAttribute('aria-label').startsWith('" +
                       name +
                       ",')); if (!cell) return false; cell.dispatchEvent(new MouseEvent('dblclick', "
                       "{bubbles: true})); return !document.getElementById('lightbox').hidden;"));
        EXPECT_TRUE(page_holds(
            "const image = document.querySelector('#lightbox .large-image'); return "
            "document.getElementById('lightbox-name').textContent === '" +
            name + "' && image.dataset.large === '1' && image.complete && image.naturalWidth > 0;"));
        return page(
            "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
            "const image = document.querySelector('#lightbox .large-image'); const box = "
            "image.closest('figure').getBoundingClientRect(); return {x: box.x, y: box.y, width: box.width, "
            "height: box.height, natural: [image.naturalWidth, image.naturalHeight]};");
    }

    void close_large() {
        ASSERT_TRUE(
            page_holds("const box = document.getElementById('lightbox'); if (!box.hidden) "
                       "box.querySelector('[aria-label=Close]').click(); return box.hidden;"));
    }

    // The colour painted at the centre of the large view of `name`.
    void expect_large_colour(const std::string& name, const std::string& when) {
        const Value figure = open_large(name);
        const double x = figure["x"].get<double>() + figure["width"].get<double>() / 2;
        const double y = figure["y"].get<double>() + figure["height"].get<double>() / 2;
        const Rgb seen = painted({{x, y}}, photo_colours()).around(x, y);
        EXPECT_TRUE(alike(seen, colours_[name]))
            << when << ": the large view of " << name << " shows " << rgb_text(seen) << ", its photo is "
            << rgb_text(colours_[name]);
        close_large();
    }

    ky::testing::TempDir first_media_;
    ky::testing::TempDir second_media_;
    std::map<std::string, Rgb> colours_;
};

TEST_F(WebdeskWebKitPictures, AfterARescanWithANewPhotoAndForASecondPhoneEveryPictureIsItsOwnPhotos) {
    photo(first_media_.path(), "IMG_0001.JPG", RED, 1);
    photo(first_media_.path(), "IMG_0002.JPG", GREEN, 2);
    photo(second_media_.path(), "IMG_0101.JPG", YELLOW, 1);
    photo(second_media_.path(), "IMG_0102.JPG", MAGENTA, 2);
    photo(second_media_.path(), "IMG_0103.JPG", CYAN, 3);
    start_phones({simphone::make_phone(FIRST, first_media_.path(), {{"DeviceName", "First iPhone"}}),
                  simphone::make_phone(SECOND, second_media_.path(), {{"DeviceName", "Second iPhone"}})});
    phone_->unplug(SECOND);

    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(
            page_holds("return document.getElementById('device-title')?.textContent === 'First iPhone';"));
        press("#device-view", "Scan");
        expect_own_colours(loaded_cells(2), "first scan");
        // Green is the newest: id 0 now, and its large picture is kept by the web view.
        expect_large_colour("IMG_0002.JPG", "first scan");

        // A new photo, newer than both: "Scan again" numbers it 0, green 1, red 2.
        photo(first_media_.path(), "IMG_0003.JPG", BLUE, 3);
        press("#top-actions", "Scan again");
        expect_own_colours(loaded_cells(3), "after Scan again");
        expect_large_colour("IMG_0003.JPG", "after Scan again");
        screenshot("pictures-rescan");

        // Another phone instead of this one: its photos take the ids 0, 1 and 2 again.
        phone_->unplug(FIRST);
        phone_->plug(SECOND);
        ASSERT_TRUE(
            page_holds("return document.getElementById('device-title')?.textContent === 'Second iPhone';"));
        press("#device-view", "Scan");
        expect_own_colours(loaded_cells(3), "second phone");
        expect_large_colour("IMG_0103.JPG", "second phone");
        screenshot("pictures-second-phone");
    });
    EXPECT_EQ(status, 0);
}

// The large view fits the whole photo inside its area with the photo's own shape: a portrait and a
// 4:3 photo both show the stripe along their top and the one along their bottom.
TEST_F(WebdeskWebKitPictures, TheLargeViewShowsTheWholePortraitAndLandscapePhoto) {
    const fs::path folder = first_media_.path() / "DCIM" / "100APPLE";
    fs::create_directories(folder);
    struct Shape {
        std::string name;
        int width;
        int height;
        Rgb top;
        Rgb bottom;
    };
    const std::vector<Shape> shapes = {{"IMG_0201.JPG", 900, 1600, RED, BLUE},
                                       {"IMG_0202.JPG", 1600, 1200, YELLOW, CYAN}};
    for (const Shape& shape : shapes) {
        ky::testing::write_file(folder / shape.name,
                                striped(shape.width, shape.height, shape.top, shape.bottom));
        ky::testing::set_noon_utc(folder / shape.name, 2024, 5, 1);
    }
    start_phones({simphone::make_phone(FIRST, first_media_.path(), {{"DeviceName", "First iPhone"}})});

    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(
            page_holds("return document.getElementById('device-title')?.textContent === 'First iPhone';"));
        press("#device-view", "Scan");
        loaded_cells(2);
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(shape.name);
            const Value figure = open_large(shape.name);
            // Where the whole photo lies when it is fitted inside the figure with its own shape.
            const double box_w = figure["width"], box_h = figure["height"];
            const double nat_w = figure["natural"][0], nat_h = figure["natural"][1];
            EXPECT_NEAR(nat_w / nat_h, double(shape.width) / shape.height, 0.01)
                << "the served picture is whole";
            const double scale = std::min(box_w / nat_w, box_h / nat_h);
            const double shown_h = nat_h * scale;
            const double x = figure["x"].get<double>() + box_w / 2;
            const double top = figure["y"].get<double>() + (box_h - shown_h) / 2;
            const double top_y = top + shown_h * 0.03, middle_y = top + shown_h * 0.5,
                         bottom_y = top + shown_h * 0.97;
            const ViewPixels pixels =
                painted({{x, top_y}, {x, middle_y}, {x, bottom_y}}, {RED, BLUE, YELLOW, CYAN, GREY});
            const Rgb at_top = pixels.around(x, top_y);
            const Rgb middle = pixels.around(x, middle_y);
            const Rgb at_bottom = pixels.around(x, bottom_y);
            EXPECT_TRUE(alike(at_top, shape.top)) << "top stripe: " << rgb_text(at_top);
            EXPECT_TRUE(alike(middle, GREY)) << "middle: " << rgb_text(middle);
            EXPECT_TRUE(alike(at_bottom, shape.bottom)) << "bottom stripe: " << rgb_text(at_bottom);
            screenshot("large-view-" + std::string(shape.width < shape.height ? "portrait" : "landscape"));
            close_large();
        }
    });
    EXPECT_EQ(status, 0);
}

// Photos saved while a large video copies: each tile of the "Just saved" strip shows its own
// photo within moments, although the grid never showed those photos and so never asked for their
// thumbnails. The phone is slowed to about 10 MB/s, so the video of 300 MiB keeps the copy going.
TEST_F(WebdeskWebKitPictures, WhileALargeVideoCopiesTheStripShowsEachPhotoJustSaved) {
    const std::vector<std::pair<std::string, Rgb>> six = {{"IMG_0001.JPG", RED},    {"IMG_0002.JPG", GREEN},
                                                         {"IMG_0003.JPG", BLUE},   {"IMG_0004.JPG", YELLOW},
                                                         {"IMG_0005.JPG", MAGENTA}, {"IMG_0006.JPG", CYAN}};
    for (const auto& [name, colour] : six) photo(first_media_.path(), name, colour, 1);
    const fs::path video = first_media_.path() / "DCIM" / "100APPLE" / "IMG_0007.MOV";
    std::ofstream(video).close();
    fs::resize_file(video, std::uintmax_t{300} << 20);  // sparse: the phone reads zeros
    ky::testing::set_noon_utc(video, 2024, 1, 10);
    // Newer photos fill the grid's first screens, above the six and the video.
    for (int n = 1; n <= 60; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_1%03d.JPG", n);
        photo(first_media_.path(), name, GREY, 6);
    }
    start_phones({simphone::make_phone(FIRST, first_media_.path(), {{"DeviceName", "First iPhone"}})});

    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(
            page_holds("return document.getElementById('device-title')?.textContent === 'First iPhone';"));
        press("#device-view", "Scan");
        ASSERT_TRUE(page_holds("return document.getElementById('choice-count')?.textContent.startsWith('67 ');"))
            << page("return document.getElementById('choice-count')?.textContent;").dump();
        // The video first, so one worker reads it while the others save the photos.
        Value ids = Value::array();
        std::map<std::string, std::int64_t> id_of;
        const Value library = page(call_from_page("library"));
        for (const Value& row : library["answer"]["items"]) id_of[row[1].get<std::string>()] = row[0];
        ASSERT_EQ(id_of.size(), 67u) << library.dump().substr(0, 400);
        ids.push_back(id_of.at("IMG_0007.MOV"));
        for (const auto& [name, colour] : six) ids.push_back(id_of.at(name));
        phone_->set_fault(FIRST, {{"delay_ms", {{"afc", 100}}}});
        ASSERT_EQ(start_transfer_from_page(ids)["answer"].dump(), R"({"ok":true})");

        const std::string tiles = "[...document.querySelectorAll('#saved-strip .saved-pic')]";
        ASSERT_TRUE(page_holds("return " + tiles + ".length === 6;"));
        const auto six_saved = std::chrono::steady_clock::now();
        ASSERT_TRUE(page_holds("return document.body.dataset.screen === 'transfer' && " + tiles +
                               ".every((tile) => tile.classList.contains('is-loaded'));"))
            << page("return " + tiles + ".map((tile) => tile.className);").dump();
        const double loaded_after =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - six_saved).count();
        // The copy screen counts what has been read of the video, and its clock runs.
        EXPECT_TRUE(page_holds(
            "const read = /\u00b7 ([\\d.]+) MB of/.exec(document.getElementById('copy-line').textContent);"
            "return Boolean(read) && Number(read[1]) >= 1;"))
            << page("return document.getElementById('copy-line').textContent;").dump();
        // What a person sees 2 s after the sixth photo was saved.
        soon([&] { return std::chrono::steady_clock::now() - six_saved >= std::chrono::seconds(2); });
        const Value boxes = page(
            "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
            "return " + tiles + ".map((tile) => { const box = tile.getBoundingClientRect(); "
            "return {name: tile.title, x: box.x + box.width / 2, y: box.y + box.height / 2}; });");
        expect_own_colours(boxes, "the strip while the video copies");
        screenshot("copy-strip-during-video");
        std::printf("the six tiles showed their photos %.2f s after the sixth was in the strip; %s\n",
                    loaded_after,
                    page("return document.getElementById('copy-line').textContent;").dump().c_str());

        press("#transfer-view", "Stop");
        ASSERT_TRUE(page_holds("return document.body.dataset.screen === 'done';"));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ky::webdesk::testing
