// The classic window as a person sees it at the densities screens come in: the keyboard focus on
// every control it reaches, texts whole in their boxes, a library tall enough to read, and the
// palette kept in the states Tk's base theme paints light grey. Real Tk on a private display of
// the density each case names; the focus and colour cases read the pixels on the screen, since
// what they guard is a picture. Crops of each focused control go to KY_SCREENSHOT_DIR.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "classic/header_ribbon.h"
#include "platform/tk/widget_slots.h"
#include "tests/classic/scan_fixture.h"

namespace ky::classic {
namespace {

using ky::testing::grab_box;
using ky::testing::pump_until;
using ky::testing::pump_until_viewable;
using ky::testing::ScreenBox;
using testing::ScanFixture;
using tk::Obj;

struct Rgb {
    int red, green, blue;
};
constexpr Rgb ACCENT_RGB{0x36, 0x98, 0xff};
constexpr Rgb CARD_RGB{0x14, 0x22, 0x37};

bool near(const std::uint8_t* pixel, Rgb colour, int tolerance) {
    return std::abs(pixel[0] - colour.red) + std::abs(pixel[1] - colour.green) + std::abs(pixel[2] - colour.blue) <=
           tolerance;
}

int count_near(const ScreenBox& box, Rgb colour, int tolerance) {
    int count = 0;
    for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x) count += near(box.at(x, y), colour, tolerance) ? 1 : 0;
    return count;
}

// One month of `count` photos, as a scan reports them.
std::vector<MediaItem> one_month(int count) {
    std::vector<MediaItem> items;
    for (int i = 1; i <= count; ++i) {
        char path[40];
        std::snprintf(path, sizeof path, "/DCIM/100APPLE/IMG_%04d.JPG", i);
        items.emplace_back(path, 2'000'000 + i, std::chrono::year(2024) / 5 / 20, photo_catalog::FILENAME_SOURCE);
    }
    return items;
}

// A window on a display of the case's density, scanned with one month of photos.
class WindowLook : public ScanFixture {
  protected:
    explicit WindowLook(int dpi = 96, const std::string& screen = "1400x1000x24") : ScanFixture(dpi, screen) {}

    void scan_one_month(AppWindow& window, int count) {
        scan->arm(testing::returns(testing::scanned_phone(), one_month(count)));
        window._on_scan();
        ASSERT_TRUE(finish_scan(window, *scan));
        ASSERT_EQ(window.last_scan_items.size(), static_cast<std::size_t>(count));
    }

    // Every widget under `widget` that is shown, depth first.
    static void shown_widgets(tk::Interpreter& interp, const std::string& widget, std::vector<std::string>& found) {
        for (const Obj& child : interp.call({"winfo", "children", widget}).elements()) {
            const std::string path = child.text();
            if (!interp.call({"winfo", "viewable", path}).to_bool()) continue;
            found.push_back(path);
            shown_widgets(interp, path, found);
        }
    }
};

class FocusLook : public WindowLook {
  protected:
    FocusLook() : WindowLook(100) {}
};

// Tab, as a keyboard user presses it, moves through every control that takes the focus on each
// page of the notebook, and each control, once it has the focus, shows pixels of the accent colour
// that it did not show before. The controls around the notebook are looked at on the first page.
TEST_F(FocusLook, TabReachesEveryControlAndEachShowsItsFocusInTheAccentColour) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    scan_one_month(window, 5);
    // The pointer rests on the brand artwork, so no control shows its hover look.
    interp.call({"event", "generate", ".", "<Motion>", "-warp", 1, "-x", 5, "-y", 5});

    const std::set<std::string> focusable_classes = {"TButton", "TEntry", "TCombobox", "TCheckbutton", "TNotebook",
                                                     "Treeview"};
    std::set<std::string> looked_at;
    std::set<std::string> classes_seen;
    const std::vector<Obj> pages = interp.call({window.tabs, "tabs"}).elements();
    for (std::size_t page = 0; page < pages.size(); ++page) {
        interp.call({window.tabs, "select", pages[page]});
        ASSERT_TRUE(pump_until_viewable(interp, pages[page].text()));
        interp.call({"update"});  // the page's own widgets shown too
        interp.call({"focus", "-force", "."});
        ASSERT_TRUE(pump_until(interp, [&] { return interp.call({"focus"}).text() == "."; }));

        std::vector<std::string> visited;
        std::string current = ".";
        for (;;) {
            const std::string next = interp.call({"tk_focusNext", current}).text();
            if (std::find(visited.begin(), visited.end(), next) != visited.end()) break;
            ASSERT_LT(visited.size(), 40u) << "the focus runs on without coming round";
            const bool new_here = looked_at.insert(next).second;
            const std::string kind = interp.call({"winfo", "class", next}).text();
            const std::string name =
                "focus-page" + std::to_string(page) + "-" + std::to_string(visited.size()) + "-" + kind;
            ScreenBox before;
            if (new_here) {
                before = grab_box(interp, next);
                ky::testing::keep_box(interp, before, name + "-before");
            }
            interp.call({"event", "generate", current, "<Tab>"});
            ASSERT_TRUE(pump_until(interp, [&] { return interp.call({"focus"}).text() == next; })) << next;
            if (new_here) {
                const ScreenBox after = grab_box(interp, next);
                ky::testing::keep_box(interp, after, name + "-after");
                EXPECT_NE(after, before) << name << ": focusing it changed nothing on the screen";
                const int accent_before = count_near(before, ACCENT_RGB, 60);
                const int accent_after = count_near(after, ACCENT_RGB, 60);
                EXPECT_GE(accent_after - accent_before, 40) << name << ": no focus ring in the accent colour ("
                                                            << accent_before << " -> " << accent_after << ")";
                classes_seen.insert(kind);
            }
            visited.push_back(next);
            current = next;
        }

        // Nothing the user could reach was skipped: every shown, enabled control of those kinds.
        std::vector<std::string> shown;
        shown_widgets(interp, ".", shown);
        std::set<std::string> expected;
        for (const std::string& widget : shown)
            if (focusable_classes.count(interp.call({"winfo", "class", widget}).text()) &&
                interp.call({widget, "instate", "!disabled"}).to_bool())
                expected.insert(widget);
        EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()), expected) << "page " << page;
    }
    EXPECT_EQ(classes_seen, focusable_classes);
    window.destroy();
}

// The sizes of the cases below: the densities of common screens, on a screen large enough for the
// window to open at the size it asks for.
class DensityLook : public WindowLook, public ::testing::WithParamInterface<int> {
  protected:
    DensityLook() : WindowLook(GetParam(), "2000x1400x24") {}

    // The text a label or button shows, from its variable when it has one.
    static std::string shown_text(tk::Interpreter& interp, const std::string& widget) {
        const std::string variable = interp.call({widget, "cget", "-textvariable"}).text();
        if (!variable.empty()) return interp.call({"set", variable}).text();
        return interp.call({widget, "cget", "-text"}).text();
    }

    static Obj font_of(tk::Interpreter& interp, const std::string& widget) {
        std::string font;
        try {
            font = interp.call({widget, "cget", "-font"}).text();
        } catch (const tk::TclError&) {  // a themed button takes its font from its style
        }
        if (!font.empty()) return Obj(font);
        std::string style = interp.call({widget, "cget", "-style"}).text();
        if (style.empty()) style = interp.call({"winfo", "class", widget}).text();
        for (const std::string& name : {style, std::string(".")}) {
            font = interp.call({"ttk::style", "lookup", name, "-font"}).text();
            if (!font.empty()) return Obj(font);
        }
        return Obj("TkDefaultFont");
    }
};

// No label, button or check box on any page shows less than its whole text: each line of it (as
// far as it wraps) is no wider than the widget's box, and the box is as wide as the widget asks.
TEST_P(DensityLook, NoTextIsWiderThanItsBox) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    scan_one_month(window, 20);
    // The header ribbon draws its lines once the window's size has settled, on a timer of its own.
    ASSERT_TRUE(pump_until(interp, [&] {
        std::vector<std::string> shown;
        shown_widgets(interp, ".", shown);
        return std::any_of(shown.begin(), shown.end(), [&](const std::string& widget) {
            return tk::slot_value<std::shared_ptr<tk::Photo>>(interp, widget, window_theme::RIBBON_IMAGE_SLOT) !=
                   nullptr;
        });
    }));
    int checked = 0;
    int canvas_lines = 0;
    for (const Obj& page : interp.call({window.tabs, "tabs"}).elements()) {
        interp.call({window.tabs, "select", page});
        ASSERT_TRUE(pump_until_viewable(interp, page.text()));
        interp.call({"update"});
        std::vector<std::string> shown;
        shown_widgets(interp, ".", shown);
        for (const std::string& widget : shown) {
            const std::string kind = interp.call({"winfo", "class", widget}).text();
            if (kind == "Canvas") {
                // The header's lines of text: inside the canvas, each under the one before.
                long bottom = 0;
                for (const Obj& item : interp.call({widget, "find", "all"}).elements()) {
                    if (interp.call({widget, "type", item}).text() != "text") continue;
                    const std::vector<Obj> box = interp.call({widget, "bbox", item}).elements();
                    EXPECT_GE(box[1].to_int(), bottom) << "overlapping lines at " << GetParam() << " dpi";
                    EXPECT_LE(box[3].to_int(), interp.call({"winfo", "height", widget}).to_int())
                        << interp.call({widget, "itemcget", item, "-text"}).text() << " at " << GetParam() << " dpi";
                    EXPECT_LE(box[2].to_int(), interp.call({"winfo", "width", widget}).to_int());
                    bottom = box[3].to_int();
                    ++canvas_lines;
                }
            }
            if (kind != "Label" && kind != "TLabel" && kind != "TButton" && kind != "TCheckbutton") continue;
            const std::string text = shown_text(interp, widget);
            if (text.empty()) continue;
            const int width = static_cast<int>(interp.call({"winfo", "width", widget}).to_int());
            const std::string wrap = kind == "TButton" || kind == "TCheckbutton"
                                         ? std::string()
                                         : interp.call({widget, "cget", "-wraplength"}).text();
            const int wraplength =
                wrap.empty() ? 0 : static_cast<int>(interp.call({"winfo", "pixels", widget, wrap}).to_int());
            // Tk's own measure of what the widget needs: its text as wrapped, its image and margins.
            EXPECT_GE(width, interp.call({"winfo", "reqwidth", widget}).to_int())
                << kind << " \"" << text << "\" at " << GetParam() << " dpi is narrower than it asks";
            // A text that does not wrap: each of its lines, measured in its font.
            for (std::size_t start = 0; wraplength == 0 && start <= text.size();) {
                const std::size_t end = std::min(text.find('\n', start), text.size());
                const std::string part = text.substr(start, end - start);
                const long line = interp.call({"font", "measure", font_of(interp, widget), part}).to_int();
                EXPECT_LE(line, width) << kind << " \"" << text << "\" at " << GetParam() << " dpi";
                start = end + 1;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 50);
    EXPECT_EQ(canvas_lines, 2 * 4) << "the header's two lines, once on each page";
    ky::testing::screenshot(interp, "classic-window-" + std::to_string(GetParam()) + "dpi");
    window.destroy();
}

INSTANTIATE_TEST_SUITE_P(Densities, DensityLook, ::testing::Values(96, 100, 120, 144),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "dpi"; });

class LibraryRows : public WindowLook, public ::testing::WithParamInterface<int> {
  protected:
    LibraryRows() : WindowLook(GetParam()) {}
};

// At the size the window opens at, a scanned month shows at least eight of its rows, and the
// latest-saved column has room for its placeholder.
TEST_P(LibraryRows, AScannedMonthShowsEightRowsAtTheDefaultSize) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    scan_one_month(window, 20);
    interp.call({"update"});
    EXPECT_EQ(interp.call({"winfo", "width", "."}).to_int(), 1160);
    EXPECT_EQ(interp.call({"winfo", "height", "."}).to_int(), 860);

    const long height = interp.call({"winfo", "height", window.files_tv}).to_int();
    std::vector<Obj> rows = interp.call({window.files_tv, "children", ""}).elements();
    for (const Obj& month : interp.call({window.files_tv, "children", "month-0"}).elements()) rows.push_back(month);
    ASSERT_EQ(rows.size(), 21u);  // the month and its 20 files
    // The list draws only whole rows (a row's box may reach past its last one, under the frame);
    // its view, in fractions of all the rows, spans exactly the rows it shows.
    const std::vector<Obj> view = interp.call({window.files_tv, "yview"}).elements();
    const int whole_rows = static_cast<int>(std::lround((view[1].to_double() - view[0].to_double()) * rows.size()));
    EXPECT_GE(whole_rows, 8) << "the library is " << height << " pixels high at " << GetParam() << " dpi";
    EXPECT_GE(interp.call({"winfo", "height", window.thumbnail_label}).to_int(),
              interp.call({"winfo", "reqheight", window.thumbnail_label}).to_int());
    ky::testing::screenshot(interp, "classic-library-" + std::to_string(GetParam()) + "dpi");
    window.destroy();
}

INSTANTIATE_TEST_SUITE_P(Densities, LibraryRows, ::testing::Values(96, 100),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "dpi"; });

// The scroll bars with nothing to scroll (Tk disables them) keep to the palette: no pixel lighter
// than the muted text colour, and mostly the card's colour. The folder entry's selection is the
// selected blue while it has the focus and the border colour once the focus has left, never a
// grey of Tk's base theme.
TEST_F(WindowLook, ScrollBarsAndTheEntrysSelectionKeepThePaletteWithNothingToScroll) {
    AppWindow window(services_with_fakes());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    interp.call({"event", "generate", ".", "<Motion>", "-warp", 1, "-x", 5, "-y", 5});
    int scroll_bars = 0;
    for (const Obj& page : interp.call({window.tabs, "tabs"}).elements()) {
        interp.call({window.tabs, "select", page});
        ASSERT_TRUE(pump_until_viewable(interp, page.text()));
        interp.call({"update"});
        std::vector<std::string> shown;
        shown_widgets(interp, page.text(), shown);
        for (const std::string& widget : shown) {
            if (interp.call({"winfo", "class", widget}).text() != "TScrollbar") continue;
            ASSERT_TRUE(interp.call({widget, "instate", "disabled"}).to_bool())
                << widget << " has something to scroll";
            const ScreenBox box = grab_box(interp, widget);
            ky::testing::keep_box(interp, box, "scrollbar-nothing-to-scroll-" + std::to_string(scroll_bars));
            int light = 0;
            for (int y = 0; y < box.height; ++y)
                for (int x = 0; x < box.width; ++x) {
                    const std::uint8_t* pixel = box.at(x, y);
                    light += std::max({pixel[0], pixel[1], pixel[2]}) > 0xc9 ? 1 : 0;
                }
            EXPECT_EQ(light, 0) << widget;
            EXPECT_GT(count_near(box, CARD_RGB, 0), box.width * box.height / 2) << widget;
            ++scroll_bars;
        }
    }
    // The library's, the Activity log's and the issues list's; the options page shows none while
    // its options fit.
    EXPECT_EQ(scroll_bars, 3);

    interp.call({window.tabs, "select", window.files_tab});
    interp.call({"focus", "-force", window.dest_entry});
    ASSERT_TRUE(pump_until(interp, [&] { return interp.call({"focus"}).text() == window.dest_entry; }));
    interp.call({window.dest_entry, "selection", "range", 0, "end"});
    const ScreenBox focused = grab_box(interp, window.dest_entry);
    interp.call({"focus", "-force", window.browse_btn});
    ASSERT_TRUE(pump_until(interp, [&] { return interp.call({"focus"}).text() == window.browse_btn; }));
    const ScreenBox left = grab_box(interp, window.dest_entry);
    ky::testing::keep_box(interp, focused, "entry-selection-focused");
    ky::testing::keep_box(interp, left, "entry-selection-unfocused");
    // The folder's text is some 200 pixels wide and 17 high; its selection shows around the letters.
    constexpr int SELECTION_SHOWN = 1000;
    EXPECT_GT(count_near(focused, {0x16, 0x4e, 0x7b}, 0), SELECTION_SHOWN);
    EXPECT_GT(count_near(left, {0x29, 0x41, 0x5e}, 0), SELECTION_SHOWN);
    EXPECT_EQ(count_near(left, {0x9e, 0x9a, 0x91}, 0), 0) << "Tk's grey selection";
    window.destroy();
}

}  // namespace
}  // namespace ky::classic
