// The theme's parts that live in Tk, with real Tk on a private display.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "classic/redraw.h"
#include "classic/title_bar.h"
#include "platform/tk/timers.h"
#include "platform/tk/widget_slots.h"
#include "tests/platform/tk_layer_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/tk_harness.h"

namespace ky::window_theme {
namespace {

using ky::testing::pump_until;
using ky::testing::pump_until_viewable;

class WindowTheme : public tk::TkLayer {};

std::string theme_variant(const std::string& display, const std::string& title) {
    const ky::testing::ProgramResult shown = ky::testing::run_program(
        {"xprop", {"-name", title, "_GTK_THEME_VARIANT"}, {{"DISPLAY", display}}});
    return shown.out;
}

TEST_F(WindowTheme, TitleBarAsksForADarkFrameOnceMapped) {
    interp.call({"wm", "title", ".", "Theme probe"});
    style_title_bar(interp, ".");  // not mapped yet: nothing to set, and no error
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    EXPECT_EQ(theme_variant(server.name(), "Theme probe").find("dark"), std::string::npos);
    style_title_bar(interp, ".");
    EXPECT_EQ(theme_variant(server.name(), "Theme probe"), "_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\"\n");

    interp.call({"toplevel", ".preview"});
    interp.call({"wm", "title", ".preview", "Preview probe"});
    ASSERT_TRUE(pump_until_viewable(interp, ".preview"));
    style_title_bar(interp, ".preview");
    EXPECT_EQ(theme_variant(server.name(), "Preview probe"), "_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\"\n");
    interp.call({"destroy", ".preview"});
    EXPECT_THROW(style_title_bar(interp, ".preview"), tk::TclError);
}

// Two requests 50 ms apart run the callback once, no sooner than 100 ms after the second, with
// the mark already empty; another mark on the same widget is independent.
TEST_F(WindowTheme, RedrawRequestsCoalesce) {
    using Clock = std::chrono::steady_clock;
    interp.call({"canvas", ".header"});
    std::vector<std::string> runs;
    Clock::time_point second_request;
    Clock::time_point ran_at;
    auto redraw = [&] {
        runs.push_back(tk::find_slot(interp, ".header", REDRAW_MARK) ? "marked" : "clear");
        ran_at = Clock::now();
    };
    schedule_redraw(interp, ".header", redraw);
    ASSERT_NE(tk::slot_value<std::string>(interp, ".header", REDRAW_MARK), nullptr);
    bool second_sent = false;
    tk::after(interp, 50, [&] {
        second_request = Clock::now();
        schedule_redraw(interp, ".header", redraw);
        second_sent = true;
    });
    bool other_ran = false;
    schedule_redraw(interp, ".header", [&] { other_ran = true; }, 10, "_ribbon_pending");
    ASSERT_TRUE(pump_until(interp, [&] { return !runs.empty(); }));
    EXPECT_TRUE(second_sent);
    EXPECT_TRUE(other_ran);
    EXPECT_GE(ran_at - second_request, std::chrono::milliseconds(100));
    // Anything more would have come by the time a later timer fires.
    bool later = false;
    tk::after(interp, 150, [&] { later = true; });
    ASSERT_TRUE(pump_until(interp, [&] { return later; }));
    EXPECT_EQ(runs, std::vector<std::string>{"clear"});
    EXPECT_EQ(interp.call({"after", "info"}).text(), "");
}

}  // namespace
}  // namespace ky::window_theme
