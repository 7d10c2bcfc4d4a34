// The theme's styles, the header ribbon and the navigation icons in real Tk on a private display.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "classic/window_theme.h"
#include "platform/tk/tk_variable.h"
#include "platform/tk/widget_slots.h"
#include "tests/platform/tk_layer_fixture.h"
#include "tests/support/tk_harness.h"

namespace ky::window_theme {
namespace {

namespace fs = std::filesystem;
using ky::testing::pump_until;
using ky::testing::pump_until_viewable;

// Checks in a live Tk interpreter what the theme draws: styles and images are asked for through
// Tcl commands, and single pixels are compared with the palette. The style tests start from the
// clam theme and call apply_theme themselves. The header tests draw on a canvas named .header and
// read the slots that drawing leaves on that widget, either right after a direct call or, when the
// draw was scheduled, after pumping events until the width slot appears. Sizes come from the real
// widget, so a test that needs a given width first waits for Tk to lay it out.
class WindowThemeStyles : public tk::TkLayer {
protected:
    // ttk's built-in clam theme is made current before each test, so the starting point doesn't
    // depend on the platform's default theme.
    WindowThemeStyles() { interp.call({"ttk::style", "theme", "use", "clam"}); }
};

TEST_F(WindowThemeStyles, ThemeReturnsItsImagesAndCannotBeAppliedTwice) {
    std::vector<tk::Photo> images = apply_theme(interp);
    // The count is asserted before any indexing, because the checks below go by position: 0 is the
    // card, 2 the selected navigation entry, and 3 to 22 are four button rows of five images.
    ASSERT_EQ(images.size(), 25u);
    EXPECT_EQ(number({"image", "width", images[0].name()}), 256);
    for (std::size_t i = 1; i < images.size(); ++i) {
        EXPECT_EQ(number({"image", "width", images[i].name()}), 64) << i;
        EXPECT_EQ(number({"image", "height", images[i].name()}), 64) << i;
    }
    // The card is CARD in the middle and BG at its corners; the selected navigation entry is ACCENT.
    EXPECT_EQ(interp.call({images[0].name(), "get", 128, 128}).text(), "20 34 55");
    EXPECT_EQ(interp.call({images[0].name(), "get", 0, 0}).text(), "12 20 35");
    EXPECT_EQ(interp.call({images[2].name(), "get", 32, 32}).text(), "54 152 255");
    // Each button's focused image has an accent ring along its edge, which its hover and pressed
    // images, and its regular one, do not have.
    auto accent_at_edge = [&](const tk::Photo& image) {
        // Column 1 at row 32 is on the left edge, halfway down a 64 pixel image, so the rounded
        // corners have no part in it.
        const std::vector<tk::Obj> rgb = interp.call({image.name(), "get", 1, 32}).elements();
        // The three channel differences are added up, which leaves room for blending. The exact
        // accent 54 152 255 gives 0, while the background 12 20 35 gives 42 + 132 + 220 = 394, far
        // over the limit of 24.
        return std::abs(rgb[0].to_int() - 0x36) + std::abs(rgb[1].to_int() - 0x98) +
                   std::abs(rgb[2].to_int() - 0xff) <
               24;
    };
    // Row 0 starts at image 3 and has its focused image at 7; row 3 starts at 18 and has it at 22.
    // The image at offset 3 of each row is not looked at.
    for (int row = 0; row < 4; ++row) {
        const int regular = 3 + 5 * row;
        for (int image : {regular, regular + 1, regular + 2, regular + 4})
            EXPECT_EQ(accent_at_edge(images[image]), image == regular + 4)
                << "button row " << row << ", image " << image;
    }

    EXPECT_EQ(interp.call({"ttk::style", "lookup", "Title.TLabel", "-background"}).text(), BG);
    // The last argument is a widget state: the lookup gives the colour a disabled button would
    // get, not its normal one.
    EXPECT_EQ(interp.call({"ttk::style", "lookup", "Accent.TButton", "-foreground", "disabled"}).text(), "#71869d");
    EXPECT_EQ(interp.call({"ttk::style", "lookup", "TNotebook.Tab", "-foreground", "selected"}).text(), TEXT);
    EXPECT_EQ(interp.call({"ttk::style", "lookup", "Treeview", "-rowheight"}).text(), "30");
    // Unlike lookup, map reports only what is registered for this style by state. The empty answer
    // means the sidebar button's background has no state colours of its own.
    EXPECT_EQ(interp.call({"ttk::style", "map", "Sidebar.TButton", "-background"}).text(), "");
    // The interpreter already holds the theme, so a second call must raise the Tcl error to the
    // caller. Code that builds a window may apply the theme once per interpreter.
    EXPECT_THROW(apply_theme(interp), tk::TclError);
}

TEST_F(WindowThemeStyles, NavigationIconsAreSmallPhotos) {
    for (int kind : {0, 1, 2}) {
        tk::Photo icon = navigation_icon(interp, kind, "#4b8bd7");
        EXPECT_EQ(number({"image", "width", icon.name()}), 24);
        EXPECT_EQ(number({"image", "height", icon.name()}), 24);
        // A new photo is fully transparent, so an opaque pixel in the middle column near the top
        // shows that something was drawn. The size checks alone would pass for an empty image.
        EXPECT_FALSE(interp.call({icon.name(), "transparency", "get", 12, 3}).to_bool());
    }
}

class WindowThemeHeader : public tk::TkLayer {
protected:
    ky::testing::TempDir temp;
    // Nothing creates this file, so a draw given this path takes the branch without artwork. It is
    // built from temp and must stay declared after it.
    const fs::path missing = temp / "no-artwork.png";

    // Gives the id of the canvas item, not the name of its image. The slot is dereferenced
    // unchecked, so a draw must have succeeded on this canvas first.
    std::string image_of(const std::string& canvas) {
        return *tk::slot_value<std::string>(interp, canvas, "_ribbon_item");
    }
    // The ids come in stacking order, so two equal lists mean that no item was added, replaced or
    // restacked between the calls.
    std::vector<std::string> items(const std::string& canvas) {
        std::vector<std::string> found;
        for (const tk::Obj& item : interp.call({canvas, "find", "all"}).elements()) found.push_back(item.text());
        return found;
    }
    // Asks the item which photo it shows now. Comparing this name tells a new picture from a kept
    // one even when the canvas item stays the same.
    std::string shown_image(const std::string& canvas) {
        return interp.call({canvas, "itemcget", image_of(canvas), "-image"}).text();
    }
};

TEST_F(WindowThemeHeader, RibbonFollowsTheWidthAndKeepsItsItems) {
    // The 800 pixels are only a request until a geometry manager places the canvas.
    interp.call({"canvas", ".header", "-width", 800, "-height", 110, "-highlightthickness", 0, "-borderwidth", 0});
    // Not shown yet: the canvas is 1 pixel wide and the ribbon gets the least width.
    _draw_header(interp, ".header", missing);
    // As high as its two lines of text, at 96 dpi.
    const RibbonLayout layout = ribbon_layout(interp);
    EXPECT_EQ(layout.first_line_y, 6);
    // The second line starts one line height of the bold font below the first. With line heights
    // of 30 and 15, for example, it would start at 6 + 30 = 36 and the ribbon would be 36 + 15 + 6
    // = 57 high.
    EXPECT_EQ(layout.second_line_y, 6 + number({"font", "metrics", tk::ui_font(interp, 20, tk::FontWeight::bold),
                                                "-linespace"}));
    EXPECT_EQ(layout.height,
              layout.second_line_y + number({"font", "metrics", tk::ui_font(interp, 10), "-linespace"}) + 6);
    EXPECT_EQ(number({"image", "width", shown_image(".header")}), 500);
    EXPECT_EQ(number({"image", "height", shown_image(".header")}), layout.height);
    // Without the artwork: a BG strip with transparent corners.
    const std::string plain = shown_image(".header");
    EXPECT_EQ(interp.call({plain, "get", 250, 30}).text(), "12 20 35");
    EXPECT_TRUE(interp.call({plain, "transparency", "get", 0, 0}).to_bool());
    // The last column of a 500 pixel strip is 499 and the last row is the height less one, so this
    // is the corner opposite to 0, 0.
    EXPECT_TRUE(interp.call({plain, "transparency", "get", 499, layout.height - 1}).to_bool());
    // Twelve pixels along the top edge the strip is opaque again, which keeps the transparency to
    // the corner itself.
    EXPECT_FALSE(interp.call({plain, "transparency", "get", 12, 0}).to_bool());

    interp.call({"pack", ".header"});
    ASSERT_TRUE(pump_until_viewable(interp, ".header"));
    // Being viewable is not enough: the ribbon takes its width from the laid-out canvas, so the
    // draw has to wait for the full 800 pixels.
    ASSERT_TRUE(pump_until(interp, [&] { return number({"winfo", "width", ".header"}) == 800; }));
    _draw_header(interp, ".header", header_artwork_path());
    const std::vector<std::string> first_items = items(".header");
    const std::string first_image = shown_image(".header");
    EXPECT_EQ(number({"image", "width", first_image}), 800);
    // A second draw with the same width and artwork must change nothing, neither the items nor the
    // photo behind them.
    _draw_header(interp, ".header", header_artwork_path());
    EXPECT_EQ(items(".header"), first_items);
    EXPECT_EQ(shown_image(".header"), first_image);

    interp.call({".header", "configure", "-width", 1000});
    ASSERT_TRUE(pump_until(interp, [&] { return number({"winfo", "width", ".header"}) == 1000; }));
    const std::string item = image_of(".header");
    _draw_header(interp, ".header", header_artwork_path());
    // On a resize the item keeps its id and only its photo is exchanged, so the ribbon keeps its
    // place under the text.
    EXPECT_EQ(image_of(".header"), item);
    EXPECT_NE(shown_image(".header"), first_image);
    EXPECT_EQ(number({"image", "width", shown_image(".header")}), 1000);
    std::vector<std::string> texts;
    for (const std::string& id : items(".header")) {
        // The ribbon's image item has no -text option, and asking for it would be a Tcl error.
        if (interp.call({".header", "type", id}).text() != "text") continue;
        texts.push_back(interp.call({".header", "coords", id}).text() + " " +
                        interp.call({".header", "itemcget", id, "-text"}).text());
    }
    // Canvas coordinates come back as decimals, so a first line at 6 reads "20.0 6.0" before its
    // text. The second line sits one pixel further right than the first.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "20.0 " + std::to_string(layout.first_line_y) + ".0 Your photos. Safely on your PC.",
                         "21.0 " + std::to_string(layout.second_line_y) + ".0 A seamless journey from iPhone to PC."}));
}

// A damaged artwork file fails inside the timer, reaches the error hook, and leaves nothing half
// done, so the next size change tries again.
TEST_F(WindowThemeHeader, DamagedArtworkReachesTheHookAndIsTriedAgain) {
    const fs::path damaged = temp / "damaged.png";
    {
        std::ofstream out(damaged, std::ios::binary);
        // The bytes begin with the PNG signature but no valid chunk follows, so the file exists
        // and looks like a PNG, yet can't be decoded.
        out << "\x89PNG\r\n\x1a\n not really a picture";
    }
    std::vector<std::string> reported;
    // The draw runs from the event loop, where no caller could catch its exception. The hook gets
    // it as a pointer and has to rethrow it to read the message.
    interp.set_error_hook([&](const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reported.push_back(e.what());
        }
    });
    interp.call({"canvas", ".header"});
    fs::path artwork = damaged;
    auto request = [&] {
        // The path is captured by reference and read when the timer fires, so assigning artwork
        // later changes what the next request draws.
        schedule_redraw(interp, ".header", [&] { _draw_header(interp, ".header", artwork); }, 100, RIBBON_MARK);
    };
    request();
    ASSERT_TRUE(pump_until(interp, [&] { return !reported.empty(); }));
    EXPECT_EQ(reported.size(), 1u);
    // A slot left behind would describe a ribbon that was never finished, and a later draw could
    // take it for the current state.
    for (const char* slot : {"_ribbon_pending", "_ribbon_source", "_ribbon_width", "_ribbon_item"})
        EXPECT_EQ(tk::find_slot(interp, ".header", slot), nullptr) << slot;

    // The same request now leads to the plain strip, which needs no file to decode, so the retry
    // can succeed.
    artwork = missing;
    request();
    ASSERT_TRUE(pump_until(interp, [&] { return tk::find_slot(interp, ".header", "_ribbon_width") != nullptr; }));
    EXPECT_EQ(reported.size(), 1u);
}

// With KY_SCREENSHOT_DIR set, a person can look at the theme: a sample of every styled widget.
TEST_F(WindowThemeStyles, SampleWindowForAScreenshot) {
    // The drop-down list of a ttk combobox is a classic Tk listbox, which ttk styles don't reach.
    // Options are read when a widget is created, so they are set before the combobox exists.
    interp.call({"option", "add", "*TCombobox*Listbox.background", CARD});
    interp.call({"option", "add", "*TCombobox*Listbox.foreground", TEXT});
    const std::vector<tk::Photo> images = apply_theme(interp);
    std::vector<tk::Photo> icons;
    for (const auto& [kind, colour] : {std::pair{0, "#4b8bd7"}, std::pair{1, "#9b79b7"}, std::pair{2, "#54aa88"}})
        icons.push_back(navigation_icon(interp, kind, colour));
    interp.call({"wm", "geometry", ".", "1040x700+0+0"});
    interp.call({".", "configure", "-background", BG});
    // The 1000 pixels and the padding of 20 on both sides add up to the window's 1040. Without a
    // fill option the canvas keeps the width it asks for.
    interp.call({"canvas", ".header", "-width", 1000, "-height", 104, "-highlightthickness", 0, "-background", BG});
    interp.call({"pack", ".header", "-padx", 20, "-pady", 12, "-anchor", "w"});

    interp.call({"ttk::frame", ".side", "-style", "TFrame", "-padding", 8});
    // The style is named before it is configured, which ttk allows: a dotted name falls back to
    // its parent, here TFrame, for what it doesn't set.
    interp.call({".side", "configure", "-style", "Side.TFrame"});
    interp.call({"ttk::style", "configure", "Side.TFrame", "-background", SIDE});
    const char* steps[] = {"Connect", "Choose", "Copy"};
    for (int i = 0; i < 3; ++i) {
        const std::string label = ".side.step" + std::to_string(i);
        interp.call({"ttk::label", label, "-style", "Navigation.TLabel", "-image", icons[i].name(), "-compound",
                     "left", "-text", std::string("  ") + steps[i], "-width", 14});
        interp.call({"pack", label, "-fill", "x", "-pady", 3});
    }
    // A ttk label has state flags like any other ttk widget, so the first step can show the
    // selected look without being a button.
    interp.call({".side.step0", "state", "selected"});
    const char* buttons[][2] = {{"TButton", "Scan"}, {"Accent.TButton", "Start transfer"}, {"Quiet.TButton", "Open folder"}};
    for (int i = 0; i < 3; ++i) {
        const std::string button = ".side.b" + std::to_string(i);
        interp.call({"ttk::button", button, "-style", buttons[i][0], "-text", buttons[i][1]});
        interp.call({"pack", button, "-fill", "x", "-pady", 3});
    }
    interp.call({"ttk::button", ".side.help", "-style", "Sidebar.TButton", "-text", "Help"});
    interp.call({"pack", ".side.help", "-fill", "x", "-pady", 3});
    interp.call({".side.b2", "state", "disabled"});
    interp.call({"pack", ".side", "-side", "left", "-fill", "y", "-padx", 20});

    interp.call({"ttk::frame", ".card", "-style", "Rounded.Card.TFrame", "-padding", 18});
    interp.call({"ttk::label", ".card.title", "-style", "Section.TLabel", "-text", "Library"});
    interp.call({"ttk::label", ".card.count", "-style", "Number.TLabel", "-text", "1,284 photos"});
    // The values are passed as one list object, which keeps "All months" a single entry despite
    // its space.
    interp.call({"ttk::combobox", ".card.month", "-values", tk::Obj::list({"All months", "March 2024"}), "-state",
                 "readonly"});
    interp.call({".card.month", "set", "All months"});
    tk::Variable convert = tk::Variable::create(interp, true);
    interp.call({"ttk::checkbutton", ".card.convert", "-text", "Convert HEIC to JPEG", "-variable", convert.name()});
    interp.call({"ttk::progressbar", ".card.progress", "-value", 60, "-length", 300});
    for (const char* child : {".card.title", ".card.count", ".card.month", ".card.convert", ".card.progress"})
        interp.call({"pack", child, "-anchor", "w", "-pady", 4});
    interp.call({"pack", ".card", "-side", "top", "-fill", "x", "-padx", 8});

    interp.call({"ttk::notebook", ".tabs"});
    interp.call({"ttk::frame", ".tabs.files", "-style", "Card.TFrame"});
    interp.call({"ttk::frame", ".tabs.log", "-style", "Card.TFrame"});
    interp.call({".tabs", "add", ".tabs.files", "-text", "Library"});
    interp.call({".tabs", "add", ".tabs.log", "-text", "Activity"});
    interp.call({"ttk::treeview", ".tabs.files.tree", "-columns", tk::Obj::list({"name", "size"}), "-height", 4});
    interp.call({".tabs.files.tree", "heading", "#0", "-text", "MONTH"});
    interp.call({".tabs.files.tree", "heading", "name", "-text", "FILE"});
    interp.call({".tabs.files.tree", "heading", "size", "-text", "SIZE"});
    // insert returns the new row's id, which the two file rows need as their parent.
    const std::string month = interp.call({".tabs.files.tree", "insert", "", "end", "-text", "March 2024", "-open", 1}).text();
    interp.call({".tabs.files.tree", "insert", month, "end", "-values", tk::Obj::list({"IMG_0001.HEIC", "2.4 MB"})});
    const std::string chosen =
        interp.call({".tabs.files.tree", "insert", month, "end", "-values", tk::Obj::list({"IMG_0002.JPG", "3.1 MB"})})
            .text();
    interp.call({".tabs.files.tree", "selection", "set", chosen});
    interp.call({"pack", ".tabs.files.tree", "-fill", "both", "-expand", 1});
    interp.call({"pack", ".tabs", "-side", "top", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 12});

    ASSERT_TRUE(pump_until_viewable(interp, ".tabs.files.tree"));
    // The title bar can only be styled once the window is mapped, hence the wait just before.
    style_title_bar(interp, ".");
    schedule_header(interp, ".header");
    // The header is drawn from a timer, so its width slot is awaited before being dereferenced
    // below.
    ASSERT_TRUE(pump_until(interp, [&] { return tk::find_slot(interp, ".header", "_ribbon_width") != nullptr; }));
    EXPECT_EQ(*tk::slot_value<int>(interp, ".header", "_ribbon_width"), 1000);
    EXPECT_EQ(interp.call({".side.b2", "instate", "disabled"}).text(), "1");
    // No screenshot is an accepted outcome; the file size is checked only when one was taken.
    if (const auto shot = ky::testing::screenshot(interp, "window-theme")) {
        EXPECT_GT(fs::file_size(*shot), 0u);
    }
}

}  // namespace
}  // namespace ky::window_theme
