// Values into and out of Tk: texts that look like Tcl stay texts, numbers and lists keep their
// shape, fonts come from the families we prefer, and message boxes show what they are given.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/tk/fonts.h"
#include "platform/tk/message_box.h"
#include "platform/tk/photo.h"
#include "platform/tk/timers.h"
#include "platform/tk/tk_variable.h"
#include "tests/platform/tk_layer_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/tk_harness.h"

namespace ky::tk {
namespace {

namespace fs = std::filesystem;
using ky::testing::pump_until;
using ky::testing::pump_until_viewable;

// A phone's file name can hold every character Tcl gives a meaning to. Shown as a label, a window
// title, a text variable and a tree cell, it must appear exactly as it is and run nothing.
TEST_F(TkLayer, FileNameWithTclSyntaxIsShownExactlyAndRunsNothing) {
    ky::testing::TempDir temp;
    const fs::path marker = temp / "pwned";
    const std::string name = "IMG_[exec touch " + marker.string() + "]{ $x \"q\" 100%x.JPG";

    interp.call({"wm", "title", ".", name});
    interp.call({"ttk::label", ".label", "-text", name});
    Variable shown = Variable::create(interp, name);
    interp.call({"ttk::label", ".bound", "-textvariable", shown.name()});
    interp.call({"ttk::treeview", ".tree", "-columns", Obj::list({"name", "folder"}), "-show", "headings"});
    const std::string row =
        interp.call({".tree", "insert", "", "end", "-values", Obj::list({name, "100APPLE Sub"})}).text();
    interp.call({"pack", ".label", ".bound", ".tree"});
    ASSERT_TRUE(pump_until_viewable(interp, ".tree"));
    interp.call({"update"});

    EXPECT_EQ(interp.call({"wm", "title", "."}).text(), name);
    EXPECT_EQ(interp.call({".label", "cget", "-text"}).text(), name);
    EXPECT_EQ(shown.text(), name);
    EXPECT_EQ(interp.call({".tree", "set", row, "name"}).text(), name);
    // The folder name with a space stays one column: two values in all, the second whole.
    EXPECT_EQ(interp.call({".tree", "item", row, "-values"}).elements().size(), 2u);
    EXPECT_EQ(interp.call({".tree", "set", row, "folder"}).text(), "100APPLE Sub");
    EXPECT_FALSE(fs::exists(marker)) << "a text was run as a script";
}

TEST_F(TkLayer, NumbersBoolsAndListsKeepTheirValue) {
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max() - 1;
    EXPECT_EQ(interp.call({"expr", Obj(big), "+", Obj(1)}).to_int(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(interp.call({"expr", Obj(std::int64_t{-3}), "*", Obj(2.5)}).to_double(), -7.5);
    EXPECT_EQ(Obj(true).text(), "1");
    EXPECT_EQ(Obj(false).text(), "0");
    EXPECT_THROW(Obj(std::numeric_limits<std::uint64_t>::max()), Error);

    struct Case {
        const char* text;
        bool value;
    };
    for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{"yes", true}, Case{"off", false}, Case{"true", true}})
        EXPECT_EQ(Obj(c.text).to_bool(), c.value) << c.text;
    for (const char* bad : {"maybe", "", "1.5x"}) {
        EXPECT_THROW(Obj(bad).to_bool(), TclError) << bad;
        EXPECT_THROW(Obj(bad).to_int(), TclError) << bad;
        EXPECT_THROW(Obj(bad).to_double(), TclError) << bad;
    }
    EXPECT_THROW(Obj("{unbalanced").elements(), TclError);

    const std::vector<Obj> items{"one word", "[two]", "{three", Obj(4)};
    const Obj list = Obj::list(items);
    EXPECT_EQ(interp.call({"llength", list}).to_int(), 4);
    const std::vector<Obj> back = interp.call({"lrange", list, Obj(0), "end"}).elements();
    ASSERT_EQ(back.size(), 4u);
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].text(), items[i].text());
}

struct FontRow {
    std::string name;
    std::vector<std::string> listed;
    std::string ui;
    std::string mono;
};

const FontRow FONT_ROWS[] = {
    {"all listed", {"DejaVu Sans", "Segoe UI", "Noto Sans", "Consolas", "Noto Sans Mono"}, "Segoe UI", "Consolas"},
    {"only Noto", {"Noto Sans", "Noto Sans Mono", "Liberation Serif"}, "Noto Sans", "Noto Sans Mono"},
    {"only DejaVu", {"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Serif"}, "DejaVu Sans", "DejaVu Sans Mono"},
    {"none of them", {"Liberation Sans", "segoe ui"}, "DejaVu Sans", "DejaVu Sans Mono"},
};

void PrintTo(const FontRow& row, std::ostream* out) { *out << row.name; }

class TkLayerFontChoice : public ::testing::TestWithParam<FontRow> {};

TEST_P(TkLayerFontChoice, FirstListedPreferenceElseTheInstalledOne) {
    EXPECT_EQ(_choose_family(GetParam().listed, UI_FAMILIES), GetParam().ui);
    EXPECT_EQ(_choose_family(GetParam().listed, MONO_FAMILIES), GetParam().mono);
}

INSTANTIATE_TEST_SUITE_P(Table, TkLayerFontChoice, ::testing::ValuesIn(FONT_ROWS), ky::testing::CaseName());

// The display claims 96 dots per inch, so a point size gives the pixel size the windows expect.
TEST_F(TkLayer, FontsAreListsInTheChosenFamilyAtNinetySixDpi) {
    // The server keeps the screen's size in whole millimetres, so the figure is 96 give or take a little.
    EXPECT_NEAR(interp.call({"winfo", "fpixels", ".", "1i"}).to_double(), 96.0, 0.5);
    const Obj title = ui_font(interp, 23, FontWeight::bold);
    ASSERT_EQ(title.elements().size(), 3u);
    EXPECT_EQ(title.elements()[0].text(), ui_font_family(interp));
    EXPECT_EQ(interp.call({"font", "actual", title, "-size"}).to_int(), 23);
    EXPECT_EQ(interp.call({"font", "actual", title, "-weight"}).text(), "bold");
    EXPECT_EQ(ui_font(interp, 10).elements().size(), 2u);
    for (const std::string& family : {ui_font_family(interp), mono_font_family(interp)}) {
        bool listed = false;
        for (const Obj& known : interp.call({"font", "families"}).elements()) listed |= known.text() == family;
        EXPECT_TRUE(listed) << family << " is not installed; fonts-dejavu-core is one of our packages";
    }
}

// The boxes are modal; a timer inside their event loop reads what they show and presses a
// button, so the test never waits for a person.
TEST_F(TkLayer, QuestionAndInformationBoxesBelongToTheirWindowAndAnswer) {
    interp.call({"toplevel", ".owner"});
    ASSERT_TRUE(pump_until_viewable(interp, ".owner"));
    const std::string box = ".owner.__tk__messagebox";
    const std::string title = "Set up your [iPhone] connection";
    const std::string message = "Open Apple's setup page now?\n\n$HOME {";
    std::vector<std::string> seen;
    // Presses `button` once the box is up, after noting its title, text and owner.
    std::function<void(const std::string&)> answer_with = [&](const std::string& button) {
        after(interp, 10, [&, button] {
            if (!interp.call({"winfo", "exists", box + "." + button}).to_bool()) return answer_with(button);
            seen = {interp.call({"wm", "title", box}).text(), interp.call({box + ".msg", "cget", "-text"}).text(),
                    interp.call({"wm", "transient", box}).text()};
            interp.call({box + "." + button, "invoke"});
        });
    };
    const std::vector<std::string> expected{title, message, ".owner"};

    answer_with("yes");
    EXPECT_TRUE(ask_yes_no(interp, ".owner", title, message));
    EXPECT_EQ(seen, expected);
    answer_with("no");
    EXPECT_FALSE(ask_yes_no(interp, ".owner", title, message));
    seen.clear();
    answer_with("ok");
    show_info(interp, ".owner", title, message);
    EXPECT_EQ(seen, expected);
}

// With KY_SCREENSHOT_DIR set, a person can look at a small window with a label and a photo.
TEST_F(TkLayer, SmallWindowWithLabelAndPhotoForAScreenshot) {
    constexpr int SIDE = 96;
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < SIDE; ++y)
        for (int x = 0; x < SIDE; ++x) {
            const bool inside = (x - SIDE / 2) * (x - SIDE / 2) + (y - SIDE / 2) * (y - SIDE / 2) < 40 * 40;
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(inside ? 0x36 : 0x14),
                                         static_cast<std::uint8_t>(inside ? 0x98 : 0x22),
                                         static_cast<std::uint8_t>(inside ? 0xff : 0x37)});
        }
    Photo photo = Photo::create(interp);
    photo.put_rgb(SIDE, SIDE, pixels);

    interp.call({"wm", "geometry", ".", "+40+40"});
    interp.call({"wm", "title", ".", "Kestrelyn"});
    interp.call({".", "configure", "-background", "#0c1423", "-padx", 24, "-pady", 24});
    interp.call({"label", ".photo", "-image", photo.name(), "-borderwidth", 0, "-background", "#0c1423"});
    interp.call({"label", ".text", "-text", "Your photos. Safely on your PC.", "-font",
                 ui_font(interp, 20, FontWeight::bold), "-foreground", "#f0f7ff", "-background", "#0c1423"});
    interp.call({"label", ".note", "-text", "IMG_[0001] 100%x.JPG", "-font", mono_font(interp, 10), "-foreground",
                 "#a1b4c9", "-background", "#0c1423"});
    interp.call({"pack", ".photo", ".text", ".note", "-side", "top", "-pady", 6});
    ASSERT_TRUE(pump_until_viewable(interp, ".note"));

    EXPECT_EQ(interp.call({".photo", "cget", "-image"}).text(), photo.name());
    EXPECT_EQ(interp.call({"winfo", "reqwidth", ".photo"}).to_int(), SIDE);
    if (const auto shot = ky::testing::screenshot(interp, "tk-layer")) {
        EXPECT_GT(fs::file_size(*shot), 0u);
    }
}

}  // namespace
}  // namespace ky::tk
