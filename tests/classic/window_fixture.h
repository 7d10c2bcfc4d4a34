#pragma once
// A classic window on a private Xvfb display of its own, with the window's artwork copied into a
// resource folder of the test, a fixed local clock and a device watch the test reports through;
// and what tests read off any classic window: a widget's option or text, and the rows of the
// issues list. An error box that a test did not ask
// for fails it at once with the box's text: the real box would wait for a person until the test's
// time ran out, saying nothing of what went wrong.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "classic/app_window.h"
#include "core/resource_folder.h"
#include "tests/classic/fake_device_watch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_harness.h"
#include "tests/support/virtual_display.h"

namespace ky::classic::testing {

class WindowFixture : public ::testing::Test {
protected:
    // A display of `screen` pixels (width x height x depth) at `dpi` dots per inch.
    explicit WindowFixture(int dpi = 96, const std::string& screen = "1400x1000x24") : server(screen, dpi) {
        std::filesystem::create_directories(resources / "ui_assets");
        for (const char* name : {"tallowind-mark.png", "kestrelyn.png"})
            std::filesystem::copy_file(resource_folder() / "ui_assets" / name, resources / "ui_assets" / name);
    }

    ClassicServices services() {
        ClassicServices made = production_services();
        made.local_now = [] {
            return std::chrono::local_days(std::chrono::year(2026) / 6 / 15) + std::chrono::hours(9) +
                   std::chrono::minutes(5) + std::chrono::seconds(7);
        };
        made.resource_folder = [this] { return resources.path(); };
        // The machine's own phones stay out of the window; a test reports what the watch sees.
        made.make_device_watch = fake_device_watch(device_watch);
        made.home_folder = [] { return std::filesystem::path("/home/tester"); };
        made.show_error = [](tk::Interpreter&, const std::string& title, const std::string& message) {
            FAIL() << "An error box opened that no person would answer: " << title << ": " << message;
        };
        return made;
    }

    static std::string option(AppWindow& window, const std::string& widget, const char* name) {
        return window.interp().call({widget, "cget", name}).text();
    }

    static std::string text(AppWindow& window, const std::string& widget) {
        return option(window, widget, "-text");
    }

    // The rows of the issues list, each as its values.
    static std::vector<std::vector<std::string>> issue_rows(AppWindow& window) {
        tk::Interpreter& interp = window.interp();
        std::vector<std::vector<std::string>> rows;
        for (const tk::Obj& row : interp.call({window.issues_tv, "children", ""}).elements()) {
            std::vector<std::string> values;
            for (const tk::Obj& value : interp.call({window.issues_tv, "item", row, "-values"}).elements())
                values.push_back(value.text());
            rows.push_back(std::move(values));
        }
        return rows;
    }

    ky::testing::VirtualDisplay server;
    ky::testing::ScopedEnv display{"DISPLAY", server.name().c_str()};
    ky::testing::TempDir resources;
    std::shared_ptr<DeviceWatchCalls> device_watch = std::make_shared<DeviceWatchCalls>();
};

}  // namespace ky::classic::testing
