// The device panel: presence reports, the metric cards, the storage text and bar, and the latest
// saved photo.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/classic/window_fixture.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using testing::WindowFixture;

// Records the stops and counts the storage drawings that reach the canvas.
class PanelWindow : public AppWindow {
public:
    using AppWindow::AppWindow;
    void _on_stop() override {
        ++stops;
        AppWindow::_on_stop();
    }
    void _draw_storage() override {
        ++storage_draws;
        AppWindow::_draw_storage();
    }
    int stops = 0;
    int storage_draws = 0;
};

class ClassicDevicePanel : public WindowFixture {
protected:
    // The ids of the interpreter's pending timers.
    static std::set<std::string> timers(tk::Interpreter& interp) {
        std::set<std::string> ids;
        for (const tk::Obj& id : interp.call({"after", "info"}).elements()) ids.insert(id.text());
        return ids;
    }

    static dcim_scan::DeviceInfo phone(std::string name, std::string connection) {
        dcim_scan::DeviceInfo info;
        info.Name = std::move(name);
        info.ConnectionType = std::move(connection);
        info.UDID = "udid-1";
        return info;
    }
    static void scanned(AppWindow& window, dcim_scan::DeviceInfo info) {
        window.last_device_info = std::move(info);
        window._presence_generation = 4;
        window.last_scan_items = {{"/DCIM/100APPLE/IMG_0001.JPG", 10}};
        window._library = PhotoCatalog({photo_catalog::StatEntry{"/DCIM/100APPLE/IMG_0001.JPG", 10, std::nullopt}});
    }
};

TEST_F(ClassicDevicePanel, PresenceReportsShowTheConnectionAndALossDropsTheScan) {
    PanelWindow window(services());
    const std::string ready = text(window, window.device_label);
    window._presence_probe_changed(0, true);  // no scan yet
    scanned(window, phone("Family iPhone 15 Pro", "Network"));
    window._presence_probe_changed(3, false);  // another generation
    EXPECT_EQ(text(window, window.device_label), ready);
    EXPECT_FALSE(window._device_unavailable);

    window._presence_probe_changed(4, std::nullopt);
    EXPECT_EQ(text(window, window.device_label), "●  Checking connection…");
    EXPECT_EQ(option(window, window.device_label, "-foreground"), "#976014");
    EXPECT_TRUE(window._device_unavailable);
    EXPECT_EQ(window._library.items().size(), 1u);
    EXPECT_EQ(option(window, window.transfer_btn, "-state"), "disabled");

    window._presence_probe_changed(4, true);
    EXPECT_EQ(text(window, window.device_label), "●  Family iPhone 15 P · Wi-Fi · Connected");
    EXPECT_EQ(option(window, window.device_label, "-foreground"), "#4ade80");
    EXPECT_EQ(option(window, window.transfer_btn, "-state"), "normal");

    // Names are cut by code points, not by Tcl's characters; no connection type counts as USB.
    window.last_device_info = phone("😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "");
    window._presence_probe_changed(4, true);
    EXPECT_EQ(text(window, window.device_label), "●  😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀 · USB · Connected");

    // Lost while idle.
    window._presence_probe_changed(4, false);
    EXPECT_FALSE(window.last_device_info);
    EXPECT_TRUE(window._library.items().empty());
    EXPECT_TRUE(window.last_scan_items.empty());
    EXPECT_EQ(window._state, "idle");
    EXPECT_EQ(window.stops, 0);
    EXPECT_EQ(text(window, window.status_label), "Your device was disconnected.");
    EXPECT_EQ(text(window, window.device_label), "●  Device disconnected");
    EXPECT_EQ(window.storage_var->text(), "Connect your device\nto see its storage");
    EXPECT_EQ(window.device_detail_var->text(), "Device disconnected");
    EXPECT_EQ(text(window, window.metric_values[2]), "0 B");
    const auto queued = [&] {
        std::vector<std::string> lines;
        while (std::optional<WindowEvent> event = window._events->take_queued())
            if (const auto* log = std::get_if<window_events::Log>(&*event)) lines.push_back(log->message);
        return lines;
    }();
    EXPECT_EQ(queued.back(), "The scanned device connection was lost. Reconnect and scan again; saved files are kept.");

    // Lost while copying: the job is stopped and the status card left to the stop.
    scanned(window, phone("iPhone", "USB"));
    window._presence_generation = 4;
    window._state = "copying";
    window._presence_probe_changed(4, false);
    EXPECT_EQ(window.stops, 1);
    EXPECT_EQ(window._state, "stopping");
    EXPECT_TRUE(window._library.items().empty());
    EXPECT_EQ(text(window, window.status_label), "Stopping safely…");
    window.destroy();
}

// What the device watch sees fills the device line while no scanned phone owns it: nothing yet,
// a locked phone, a phone ready to scan, none; reports about a held phone, and every report while
// a scanned phone is watched, change nothing. After that phone is lost the watch is released, and
// a phone plugged back is shown as connected.
TEST_F(ClassicDevicePanel, TheDeviceWatchFillsTheLineWhileNoScannedPhoneOwnsIt) {
    PanelWindow window(services());
    tk::Interpreter& interp = window.interp();
    EXPECT_EQ(text(window, window.device_label), "●  Checking connection…");
    const auto report = [&](SeenDevice seen) {
        device_watch->report(seen);
        ASSERT_TRUE(pump_until(interp, [&] { return window._seen_device == seen; }));
    };
    const SeenDevice locked{"waiting", false, "udid-1", "iPhone", "USB", "Unlock your iPhone to continue."};
    const SeenDevice ready{"ready", false, "udid-1", "Anna's iPhone", "Network", ""};
    struct Case {
        SeenDevice seen;
        std::string line, colour;
    };
    const std::vector<Case> cases{
        {{"searching", false, "", "", "", ""}, "●  Ready to connect", "#3698ff"},
        {locked, "●  Unlock your iPhone to continue.", "#976014"},
        {ready, "●  Anna's iPhone · Wi-Fi · Connected", "#4ade80"},
        {{"ready", true, "udid-2", "Other", "USB", ""}, "●  Anna's iPhone · Wi-Fi · Connected", "#4ade80"},
        {{"service_stopped", false, "", "", "", "Apple's device service isn't running."},
         "●  Ready to connect",
         "#3698ff"},
        // A listing that failed names no phone: whether one is there is not known yet.
        {{"waiting", false, "", "", "", "The connection to your iPhone dropped."},
         "●  Checking connection…",
         "#976014"},
        {ready, "●  Anna's iPhone · Wi-Fi · Connected", "#4ade80"},
        {{"waiting", false, "", "", "", "The connection to your iPhone dropped."},
         "●  Checking connection…",
         "#976014"},
        {{"searching", false, "", "", "", ""}, "●  Ready to connect", "#3698ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seen.state);
        report(c.seen);
        EXPECT_EQ(text(window, window.device_label), c.line);
        EXPECT_EQ(option(window, window.device_label, "-foreground"), c.colour);
    }

    scanned(window, phone("Test iPhone", "USB"));
    window._presence_probe_changed(4, true);
    report({"searching", false, "", "", "", ""});
    EXPECT_EQ(text(window, window.device_label), "●  Test iPhone · USB · Connected");
    window._presence_probe_changed(4, false);
    EXPECT_EQ(device_watch->releases, 1);
    EXPECT_FALSE(window._seen_device) << "what the watch said before the loss is forgotten";
    report({"searching", false, "", "", "", ""});
    EXPECT_EQ(text(window, window.device_label), "●  Device disconnected");
    report(ready);
    EXPECT_EQ(text(window, window.device_label), "●  Anna's iPhone · Wi-Fi · Connected");
    EXPECT_EQ(window.storage_var->text(), "Storage available after scan");
    EXPECT_EQ(window.device_detail_var->text(), "");
    window.destroy();
    EXPECT_TRUE(device_watch->stopped);
}

TEST_F(ClassicDevicePanel, StorageTextAndBar) {
    PanelWindow window(services());
    tk::Interpreter& interp = window.interp();
    interp.call({"wm", "geometry", ".", "1160x860"});
    ASSERT_TRUE(ky::testing::pump_until_viewable(interp, "."));
    // The bar 170 pixels wide, whatever room the sidebar gives it.
    interp.call({"pack", "forget", window.storage_canvas});
    interp.call({"place", window.storage_canvas, "-x", 0, "-y", 0, "-width", 170, "-height", 8});
    // Mapped too: until its X window exists, Tk drops the events a test generates for it.
    ASSERT_TRUE(pump_until(interp, [&] {
        return interp.call({"winfo", "width", window.storage_canvas}).to_int() == 170 &&
               interp.call({"winfo", "ismapped", window.storage_canvas}).to_bool();
    }));

    dcim_scan::DeviceInfo info = phone("iPhone", "USB");
    info.StorageTotalBytes = 128'000'000'000;
    info.StorageUsedBytes = 50'000'000'000;
    info.StorageFreeBytes = 78'000'000'000;
    info.iOS = "";
    window._update_device_storage(info);
    EXPECT_EQ(window.storage_var->text(), "50.0 of 128.0 GB used\n78.0 GB free");
    EXPECT_EQ(window._storage_fraction, 0.390625);
    EXPECT_EQ(window.device_detail_var->text(), "iOS —");
    ASSERT_EQ(window._storage_items.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> segments{{"0.0 0.0 42.0 8.0", "normal"},
                                                                    {"42.0 0.0 66.0 8.0", "normal"},
                                                                    {"85.0 0.0 85.0 8.0", "hidden"},
                                                                    {"127.0 0.0 127.0 8.0", "hidden"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(interp.call({window.storage_canvas, "coords", window._storage_items[i]}).text(), segments[i].first);
        EXPECT_EQ(interp.call({window.storage_canvas, "itemcget", window._storage_items[i], "-state"}).text(),
                  segments[i].second);
    }
    // The same width and fraction again: nothing is drawn.
    interp.call({window.storage_canvas, "coords", window._storage_items[0], 1, 1, 1, 1});
    window._draw_storage();
    EXPECT_EQ(interp.call({window.storage_canvas, "coords", window._storage_items[0]}).text(), "1.0 1.0 1.0 1.0");

    // Twenty resizes draw once, after the last: each cancels the redraw the one before armed, so
    // a single timer is left and nothing is drawn until it runs. (No timer runs while the events
    // are generated, so the timers added are the resizes' own.)
    window.storage_draws = 0;
    const std::set<std::string> timers_before = timers(interp);
    for (int i = 0; i < 20; ++i) interp.call({"event", "generate", window.storage_canvas, "<Configure>"});
    EXPECT_EQ(window.storage_draws, 0);
    std::vector<std::string> added;
    std::ranges::set_difference(timers(interp), timers_before, std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
    ASSERT_TRUE(pump_until(interp, [&] { return !timers(interp).contains(added[0]); }));
    EXPECT_EQ(window.storage_draws, 1);

    info.StorageTotalBytes = 0;
    info.BatteryPercent = 80;
    info.iOS = "17.5";
    window._update_device_storage(info);
    EXPECT_EQ(window.storage_var->text(), "Storage not reported\nby this device");
    EXPECT_EQ(window.device_detail_var->text(), "iOS 17.5  ·  80% battery");
    window.destroy();
}

TEST_F(ClassicDevicePanel, ThumbnailFitsItsLabelAndIsDrawnOnce) {
    AppWindow window(services());
    tk::Interpreter& interp = window.interp();
    auto image = std::make_shared<imaging::Image>();
    image->width = 400;
    image->height = 200;
    image->rgb.assign(400 * 200 * 3, 128);
    window._handle_event(window_events::Thumbnail{"/home/tester/Pictures/IMG_0001.JPG", image});
    ASSERT_TRUE(window._thumbnail_image);
    EXPECT_EQ(text(window, window.thumbnail_label), "");
    EXPECT_EQ(text(window, window.thumbnail_name), "IMG_0001.JPG");
    // The label is not shown yet (1 x 1): the smallest target, 24 x 24.
    EXPECT_EQ(interp.call({"image", "width", window._thumbnail_image->name()}).to_int(), 24);
    EXPECT_EQ(interp.call({"image", "height", window._thumbnail_image->name()}).to_int(), 12);
    const std::string drawn = window._thumbnail_image->name();
    window._render_thumbnail();
    EXPECT_EQ(window._thumbnail_image->name(), drawn);
    window.destroy();
}

}  // namespace
}  // namespace ky::classic
