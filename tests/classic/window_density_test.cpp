// The classic window at the text densities a desktop sets through the X resource "Xft.dpi" (on
// the root window's RESOURCE_MANAGER): the fonts grow while the screen's pixels, and every size
// given in pixels, stay as they are. On a screen of 1600 x 1000 pixels, as a new user meets it
// after a scan: every sidebar action inside the window, a library of eight whole rows or more,
// each name on its one row, and no scroll bar on a page where nothing scrolls. Screenshots go to
// KY_SCREENSHOT_DIR for people to look at.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/classic/scan_fixture.h"
#include "tests/support/x_resources.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using ky::testing::pump_until_viewable;
using testing::ScanFixture;
using tk::Obj;

// `per_month` photos in each of the ten months from March 2025 back to June 2024.
std::vector<MediaItem> ten_months(int per_month) {
    std::vector<MediaItem> items;
    for (int month = 0; month < 10; ++month) {
        const std::chrono::year_month first = std::chrono::year(2025) / 3 - std::chrono::months(month);
        for (int i = 1; i <= per_month; ++i) {
            char path[48];
            std::snprintf(path, sizeof path, "/DCIM/1%02dAPPLE/IMG_%04d.JPG", month, i);
            items.emplace_back(path, 2'000'000 + i, first / 10, photo_catalog::FILENAME_SOURCE);
        }
    }
    return items;
}

class XftDensity : public ScanFixture, public ::testing::WithParamInterface<int> {
  protected:
    XftDensity() : ScanFixture(96, "1600x1000x24") {}

    void scan(AppWindow& window, std::vector<MediaItem> items) {
        const std::size_t count = items.size();
        ScanFixture::scan->arm(testing::returns(testing::scanned_phone(), std::move(items)));
        window._on_scan();
        ASSERT_TRUE(finish_scan(window, *ScanFixture::scan));
        ASSERT_EQ(window.last_scan_items.size(), count);
        window.interp().call({"update"});
    }

    static int number(tk::Interpreter& interp, std::initializer_list<Obj> words) {
        return static_cast<int>(interp.call(words).to_int());
    }

    // The rows the library shows whole: its view spans exactly those, in fractions of all rows.
    static int whole_rows(AppWindow& window) {
        tk::Interpreter& interp = window.interp();
        std::size_t rows = 0;
        for (const Obj& month : interp.call({window.files_tv, "children", ""}).elements()) {
            ++rows;
            if (interp.call({window.files_tv, "item", month, "-open"}).to_bool())
                rows += interp.call({window.files_tv, "children", month}).elements().size();
        }
        const std::vector<Obj> view = interp.call({window.files_tv, "yview"}).elements();
        return static_cast<int>(std::lround((view[1].to_double() - view[0].to_double()) * rows));
    }

    static std::vector<std::string> buttons_under(tk::Interpreter& interp, const std::string& widget) {
        std::vector<std::string> found;
        for (const Obj& child : interp.call({"winfo", "children", widget}).elements()) {
            if (interp.call({"winfo", "class", child}).text() == "TButton") found.push_back(child.text());
            for (std::string& inner : buttons_under(interp, child.text())) found.push_back(std::move(inner));
        }
        return found;
    }

    std::string density = std::to_string(GetParam()) + "dpi";
    ky::testing::ScopedXResources resources_{"Xft.dpi:\t" + std::to_string(GetParam()) + "\n", server.name()};
};

// After a scan of ten months, every action of the sidebar lies whole inside the window and the
// window inside the screen, and the library shows at least eight whole rows.
TEST_P(XftDensity, EverySidebarActionAndEightLibraryRowsAfterAScan) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    scan(window, ten_months(6));

    const int window_top = number(interp, {"winfo", "rooty", "."});
    const int window_bottom = window_top + number(interp, {"winfo", "height", "."});
    EXPECT_LE(window_bottom, number(interp, {"winfo", "screenheight", "."})) << density;
    const std::string sidebar = interp.call({"winfo", "parent", window.storage_box}).text();
    const std::vector<std::string> actions = buttons_under(interp, sidebar);
    ASSERT_EQ(actions.size(), 2u);
    for (const std::string& action : actions) {
        const int top = number(interp, {"winfo", "rooty", action});
        EXPECT_GE(top, window_top) << density;
        EXPECT_LE(top + number(interp, {"winfo", "height", action}), window_bottom)
            << interp.call({action, "cget", "-text"}).text() << " at " << density;
        EXPECT_TRUE(interp.call({"winfo", "viewable", action}).to_bool());
        // Whole: as high as it asks, not squeezed by the texts above it.
        EXPECT_GE(number(interp, {"winfo", "height", action}), number(interp, {"winfo", "reqheight", action}))
            << interp.call({action, "cget", "-text"}).text() << " at " << density;
    }
    EXPECT_GE(whole_rows(window), 8) << "the library is " << number(interp, {"winfo", "height", window.files_tv})
                                     << " pixels high at " << density;
    ky::testing::screenshot(interp, "classic-xft-" + density);
    window.destroy();
}

// A phone name with a line break shows on its one row, its control characters written out as
// the Activity log writes them; so does a folder's.
TEST_P(XftDensity, ANameWithALineBreakKeepsToItsRow) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    std::vector<MediaItem> items = ten_months(2);
    items.emplace_back("/DCIM/100APPLE/IMG_0067\nholiday\t1.JPG", 3'000'000, std::chrono::year(2025) / 3 / 12,
                       photo_catalog::FILENAME_SOURCE);
    items.emplace_back("/DCIM/100\rAPPLE/IMG_0068.JPG", 3'000'000, std::chrono::year(2025) / 3 / 11,
                       photo_catalog::FILENAME_SOURCE);
    scan(window, std::move(items));

    std::vector<std::string> names, folders;
    for (const Obj& row : interp.call({window.files_tv, "children", "month-0"}).elements()) {
        names.push_back(interp.call({window.files_tv, "item", row, "-text"}).text());
        folders.push_back(interp.call({window.files_tv, "item", row, "-values"}).elements().at(1).text());
    }
    EXPECT_THAT(names, ::testing::Contains("IMG_0067\\nholiday\\t1.JPG"));
    EXPECT_THAT(folders, ::testing::Contains("100\\rAPPLE"));
    for (const std::string& name : names) EXPECT_EQ(name.find_first_of("\n\r\t"), std::string::npos) << name;
    for (const std::string& folder : folders) EXPECT_EQ(folder.find_first_of("\n\r\t"), std::string::npos);
    ky::testing::screenshot(interp, "classic-xft-line-break-" + density);
    window.destroy();
}

// The Options page shows its scroll bar only while its options are taller than the page: at
// every density after the window has opened, when the page is first shown, and again once the
// page is made too short for them.
TEST_P(XftDensity, TheOptionsScrollBarShowsOnlyWhenTheOptionsScroll) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    scan(window, ten_months(6));
    interp.call({window.tabs, "select", window.options_tab});
    ASSERT_TRUE(pump_until_viewable(interp, window.options_tab));
    interp.call({"update"});

    std::string canvas, scroll_bar;
    for (const Obj& child : interp.call({"winfo", "children", window.options_tab}).elements()) {
        const std::string kind = interp.call({"winfo", "class", child}).text();
        if (kind == "Canvas") canvas = child.text();
        if (kind == "TScrollbar") scroll_bar = child.text();
    }
    ASSERT_FALSE(canvas.empty());
    ASSERT_FALSE(scroll_bar.empty());
    const auto scrolls = [&] {
        const std::vector<Obj> view = interp.call({canvas, "yview"}).elements();
        return view[0].to_double() > 0.0 || view[1].to_double() < 1.0;
    };
    const auto shown = [&] { return interp.call({"winfo", "ismapped", scroll_bar}).to_bool(); };
    ky::testing::screenshot(interp, "classic-xft-options-" + density);
    EXPECT_FALSE(scrolls()) << "the options do not fit at " << density;
    EXPECT_FALSE(shown()) << "a scroll bar with nothing to scroll at " << density << ": "
                          << interp.call({scroll_bar, "get"}).text();

    // Made shorter than its options, the page scrolls, and shows its scroll bar for that.
    const int options_height = static_cast<int>(interp.call({canvas, "bbox", "all"}).elements().at(3).to_int());
    const int shorter =
        number(interp, {"winfo", "height", "."}) - number(interp, {"winfo", "height", canvas}) + options_height / 2;
    interp.call({"wm", "minsize", ".", 1, 1});
    interp.call({"wm", "geometry", ".",
                 std::to_string(number(interp, {"winfo", "width", "."})) + "x" + std::to_string(shorter)});
    ASSERT_TRUE(pump_until(interp, [&] { return scrolls() && shown(); })) << density;
    window.destroy();
}

INSTANTIATE_TEST_SUITE_P(Densities, XftDensity, ::testing::Values(96, 120, 144),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "dpi"; });

}  // namespace
}  // namespace ky::classic
