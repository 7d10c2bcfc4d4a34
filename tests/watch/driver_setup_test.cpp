// The setup offer in a real Tk window on a private display: the boxes are answered by a timer
// inside their own event loop, as a person would press a button.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/tk/timers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_harness.h"
#include "tests/support/virtual_display.h"
#include "watch/driver_setup.h"

namespace ky::driver_check {
namespace {

// Compared whole against the box's text, so a changed word, space or line break in the offer fails
// both the No and the Yes test.
const std::string QUESTION =
    "Apple device support wasn't detected on this PC.\n\n"
    "Install the usbmuxd package to set up the USB connection. Your package manager will handle installation and "
    "any administrator prompts.\n\n"
    "Open Apple's official setup page now?\n\n"
    "If usbmuxd is already installed, choose No and try scanning; some installations cannot be detected here.";

class DriverCheckSetupOffer : public ::testing::Test {
protected:
    void SetUp() override {
        interp.call({"toplevel", ".owner"});
        ASSERT_TRUE(testing::pump_until_viewable(interp, ".owner"));
    }

    // Presses `buttons` in the boxes that come up, one after the other, noting title and text.
    void answer(std::vector<std::string> buttons) {
        // An empty list ends the chain, with no further timer set.
        if (buttons.empty()) return;
        // Call this before the offer: the box holds the caller in its own event loop, where only a
        // timer can still run. The list is captured by value because this call has returned by the
        // time the timer fires.
        tk::after(interp, 10, [this, buttons] {
            const std::string box = ".owner.__tk__messagebox";
            // Looks for the button, not just the box, since successive boxes share one path: after
            // "yes", the next press waits for a box that has "ok". Until then the same list is
            // tried again every 10 ms, without a limit.
            if (!interp.call({"winfo", "exists", box + "." + buttons.front()}).to_bool()) return answer(buttons);
            // Read before the press, which ends the box.
            boxes.push_back(interp.call({"wm", "title", box}).text() + "|" +
                            interp.call({box + ".msg", "cget", "-text"}).text());
            interp.call({box + "." + buttons.front(), "invoke"});
            answer({buttons.begin() + 1, buttons.end()});
        });
    }

    // Records each address it is handed; with `works` false it reports failure, which leads the
    // offer to its second box.
    UriOpener opener(bool works) {
        return [this, works](const std::string& uri) {
            opened.push_back(uri);
            return works;
        };
    }

    testing::VirtualDisplay server;
    // Members are built in this order: DISPLAY must name the running server before the interpreter
    // below connects to it. Destruction runs in reverse, so Tk goes before its display.
    testing::ScopedEnv display{"DISPLAY", server.name().c_str()};
    testing::ScopedEnv no_apple{"VCOPIER_SIMULATE_NO_APPLE", nullptr};
    testing::ScopedEnv apple{"VCOPIER_SIMULATE_APPLE", nullptr};
    tk::Interpreter interp = tk::Interpreter::create_with_tk();
    testing::TempDir root;  // nothing installed
    std::vector<std::string> boxes;
    std::vector<std::string> opened;
};

TEST_F(DriverCheckSetupOffer, DetectedSupportShowsNoBox) {
    std::filesystem::create_directories(root.path() / "usr/sbin/");
    // An empty file is enough to count as detected.
    std::ofstream(root.path() / "usr/sbin/usbmuxd");
    offer_driver_setup(interp, ".owner", {.root = root.path()}, opener(true));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(opened.empty());
}

TEST_F(DriverCheckSetupOffer, NoLeavesTheGuideClosed) {
    answer({"no"});
    offer_driver_setup(interp, ".owner", {.root = root.path()}, opener(true));
    EXPECT_EQ(boxes, std::vector<std::string>{"Set up your iPhone connection|" + QUESTION});
    EXPECT_TRUE(opened.empty());
}

TEST_F(DriverCheckSetupOffer, YesOpensTheGuideOrShowsItsAddress) {
    answer({"yes"});
    offer_driver_setup(interp, ".owner", {.root = root.path()}, opener(true));
    EXPECT_EQ(opened, std::vector<std::string>{APPLE_DEVICES_HELP_URL()});
    EXPECT_EQ(boxes.size(), 1u);

    // `boxes` is emptied so that the comparison below sees only the second offer's two boxes.
    boxes.clear();
    answer({"yes", "ok"});
    offer_driver_setup(interp, ".owner", {.root = root.path()}, opener(false));
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         "Set up your iPhone connection|" + QUESTION,
                         "Apple device setup|Open this address in your browser:\n\n" + APPLE_DEVICES_HELP_URL()}));
}

}  // namespace
}  // namespace ky::driver_check
