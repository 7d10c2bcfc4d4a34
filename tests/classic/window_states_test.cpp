// Which controls take input in each window state, and Stop.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/classic/window_fixture.h"

namespace ky::classic {
namespace {

using testing::WindowFixture;

// Borrows the shared window setup under a suite name of its own. The tests write the window's
// underscore fields directly and then call its handlers, so no device or real transfer is needed.
class ClassicStates : public WindowFixture {};

// The facts besides the state that the controls depend on.
struct Facts {
    bool selection, failed, unavailable, receipt;
};

// What the controls show for a state while the window is not closing, by state: inputs and Scan
// on, Transfer/Retry allowed, Pause on, its text, Stop on, Report allowed, the highlighted step
// with an empty library.
struct StateRow {
    const char* state;
    bool inputs, transfer_allowed, pause;
    const char* pause_text;
    bool stop, report_allowed;
    // An index into the window's step_labels, where the first label is 0.
    int step;
};
// Each row holds the answers before closing and the facts narrow them down. Copying and paused
// differ only in the text of the Pause button.
constexpr StateRow rows[] = {
    {"idle", true, true, false, "Pause", false, true, 0},
    {"scanning", false, false, false, "Pause", true, false, 1},
    {"preparing", false, false, false, "Pause", true, false, 2},
    {"copying", false, false, true, "Pause", true, false, 2},
    {"paused", false, false, true, "Resume", true, false, 2},
    {"stopping", false, false, false, "Pause", false, false, 0},
    {"complete", true, true, false, "Pause", false, true, 2},
};

TEST_F(ClassicStates, ControlsFollowTheStateTheFactsAndClosing) {
    AppWindow window(services());
    // Any state other than "disabled" counts as on here. The widgets in _inputs are compared with
    // their exact enabled state instead.
    auto on = [&](const std::string& widget) { return option(window, widget, "-state") != "disabled"; };
    // Collects every highlighted label instead of the first one, so a comparison with a
    // one-element vector also fails when two steps are highlighted or none is.
    auto selected_step = [&] {
        std::vector<int> selected;
        for (std::size_t i = 0; i < window.step_labels.size(); ++i)
            if (window.interp().call({window.step_labels[i], "instate", "selected"}).to_bool())
                selected.push_back(static_cast<int>(i));
        return selected;
    };
    // The keep-only check is also greyed while conversion is off, as the next test shows. With
    // conversion on, its state in this loop depends on the inputs alone.
    window.heic_var->set(true);
    for (const StateRow& row : rows) {
        for (const bool closing : {false, true}) {
            // Sixteen values give every mix of the four facts. For example, 5 is binary 0101, so
            // selection and unavailable are true, and Transfer must be off even when idle.
            for (int bits = 0; bits < 16; ++bits) {
                const Facts facts{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
                SCOPED_TRACE(std::string(row.state) + (closing ? " closing" : "") + " facts " + std::to_string(bits));
                window._state = row.state;
                window._closing = closing;
                // One window serves all combinations, so every fact is written on each pass, the
                // false ones too. Otherwise a value from the pass before would still count.
                window.last_scan_items =
                    facts.selection ? std::vector<transfer_item>{{"/DCIM/a.JPG", 10}} : std::vector<transfer_item>{};
                window._failed_items =
                    facts.failed ? std::vector<transfer_item>{{"/DCIM/b.JPG", 20}} : std::vector<transfer_item>{};
                window._device_unavailable = facts.unavailable;
                window._manifest_path.reset();
                if (facts.receipt) window._manifest_path = "/home/tester/Pictures/report.csv";
                window._refresh_controls();

                // Closing overrides the state: an idle window that is closing shows the same
                // disabled inputs as a copying one.
                const bool inputs = row.inputs && !closing;
                for (const auto& [widget, enabled] : window._inputs)
                    EXPECT_EQ(option(window, widget, "-state"), inputs ? enabled : "disabled") << widget;
                EXPECT_EQ(on(window.delete_heic_check), inputs);
                EXPECT_EQ(on(window.scan_btn), inputs);
                // Transfer needs a selection and Retry needs failed items, each on its own. An
                // unavailable device blocks both but leaves Scan on, so the user can look for the
                // device again.
                EXPECT_EQ(on(window.transfer_btn), inputs && facts.selection && !facts.unavailable);
                EXPECT_EQ(on(window.retry_btn), inputs && facts.failed && !facts.unavailable);
                EXPECT_EQ(on(window.pause_btn), row.pause && !closing);
                EXPECT_EQ(option(window, window.pause_btn, "-text"), row.pause_text);
                EXPECT_EQ(on(window.stop_btn), row.stop && !closing);
                EXPECT_EQ(on(window.report_btn), row.report_allowed && !closing && facts.receipt);
                // The highlighted step must not change with closing or with any of the facts. The
                // library stays empty throughout the loop, which is what the step column assumes.
                EXPECT_EQ(selected_step(), std::vector<int>{row.step});
            }
        }
    }

    // With a scanned library the idle and stopping windows show the Discover step.
    window._closing = false;
    // One photo is enough to move both states whose row says step 0 to step 1. The other facts
    // keep the values of the loop's last pass.
    window._library = PhotoCatalog({photo_catalog::StatEntry{"/DCIM/100APPLE/IMG_0001.JPG", 10, std::nullopt}});
    for (const char* state : {"idle", "stopping"}) {
        window._state = state;
        window._refresh_controls();
        EXPECT_EQ(selected_step(), std::vector<int>{1}) << state;
    }
}

TEST_F(ClassicStates, TurningConversionOffGreysTheKeepOnlyCheckAndKeepsItsTick) {
    AppWindow window(services());
    window.heic_var->set(true);
    window.delete_heic_var->set(true);
    window._refresh_controls();
    EXPECT_EQ(option(window, window.delete_heic_check, "-state"), "normal");
    window.heic_var->set(false);
    window._refresh_controls();
    EXPECT_EQ(option(window, window.delete_heic_check, "-state"), "disabled");
    // Only the widget is greyed. The variable behind it keeps the user's choice, so code that
    // reads it has to look at heic_var as well.
    EXPECT_TRUE(window.delete_heic_var->to_bool());
}

// A controller that does no work and counts the calls to stop(), so the test can tell one call
// from none or two.
class StopCounting : public TransferControl {
public:
    transfer_summary run() override { return {}; }
    void stop() override { ++stops; }
    void pause() override {}
    void resume() override {}
    std::vector<transfer_item> failed_items() const override { return {}; }
    int stops = 0;
};

TEST_F(ClassicStates, StopActsOnlyWhileBusyAndStopsTheRunningJob) {
    AppWindow window(services());
    const std::string status_before = option(window, window.status_label, "-text");
    // Calls the handler directly instead of through the disabled button, so the handler's own
    // check of the state is what keeps the status and the cancel event untouched.
    window._on_stop();
    EXPECT_EQ(window._state, "idle");
    EXPECT_FALSE(window._cancel_event->is_set());
    EXPECT_EQ(option(window, window.status_label, "-text"), status_before);

    auto controller = std::make_shared<StopCounting>();
    // The window finds the running job through this shared slot. The test keeps its own reference,
    // so the count can still be read after the stop.
    window._xfer_controller.store(controller);
    window._state = "copying";
    window._on_stop();
    EXPECT_EQ(window._state, "stopping");
    // Stop takes both routes: it sets the cancel event and also tells the controller, exactly
    // once.
    EXPECT_TRUE(window._cancel_event->is_set());
    EXPECT_EQ(controller->stops, 1);
    EXPECT_EQ(option(window, window.status_label, "-text"), "Stopping safely…");
    EXPECT_EQ(window.detail_var->text(), "Waiting for active device work and recovery records to finish.");
    EXPECT_EQ(option(window, window.stop_btn, "-state"), "disabled");
    EXPECT_EQ(option(window, window.pause_btn, "-state"), "disabled");
    window.destroy();
}

}  // namespace
}  // namespace ky::classic
