// A person's click on "Copy N items" in the real window, as soon as the button is drawn: the
// library has just appeared, its tiles are still filling and the program's news keeps coming. The
// click comes from the X server as a mouse's does (press, a tenth of a second held, release), on
// each of twenty starts with the same home, and every one starts the copy.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/previews/picture_fixtures.h"
#include "tests/support/file_time.h"
#include "tests/webdesk/webkit_flow_fixture.h"
#include "tests/webdesk/x_pointer.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* PHONE = "00008030-00C0FFEE0000C11C";
constexpr int PHOTOS = 36;
constexpr int STARTS = 20;
// How long a person holds the button down.
constexpr auto HOLD = 100ms;

// The middle of the copy button once it is shown with its whole label, else null.
const char* const COPY_BUTTON_MIDDLE =
    "const button = document.querySelector('#top-actions .button.primary');"
    "if (!button || !button.checkVisibility() || button.disabled ||"
    "    !button.textContent.startsWith('Copy 36 items')) return null;"
    "const box = button.getBoundingClientRect();"
    "return {x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2)};";

// From the page's start: where each press and release landed, and the clicks, for a failure to say.
const char* const RECORD_THE_MOUSE =
    "window.__mouse = []; const name = (node) => node.nodeName + (node.className && node.className.baseVal === "
    "undefined ? '.' + String(node.className).split(' ').join('.') : '');"
    "for (const kind of ['mousedown', 'mouseup', 'click']) document.addEventListener(kind, (event) => "
    "window.__mouse.push(kind + ' ' + name(event.target) + (event.target.isConnected ? '' : ' (gone)')), true);"
    "return true;";

class WebdeskWebKitCopyClick : public WebKitFlowFixture {
  protected:
    WebdeskWebKitCopyClick() {
        const fs::path media = phone_dir_.path() / "media";
        for (int i = 0; i < PHOTOS; ++i) {
            const fs::path file = media / "DCIM" / "100APPLE" / ("IMG_" + std::to_string(1000 + i) + ".JPG");
            fs::create_directories(file.parent_path());
            ky::testing::write_file(file, ky::testing::jpeg_picture(160, 120, 1, {40 + i * 5, 120, 200 - i * 4}));
            ky::testing::set_noon_utc(file, 2024, 1 + i % 12, 10);
        }
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(PHONE, media, {{"DeviceName", "Click iPhone"}}));
        start_phone(std::move(scenario));
        // The phone is scanned as the window opens, as it is for most people.
        write_settings({{"autoscan", true}, {"update_check", false}, {"dest", dest_.path().string()}});
    }

    // The point of the screen under the page's point (x, y).
    std::pair<int, int> on_screen(int x, int y) {
        int left = 0;
        int top = 0;
        on_gtk([&] {
            GtkWidget* view = GTK_WIDGET(window_->web_view());
            gdk_window_get_origin(gtk_widget_get_window(view), &left, &top);
            if (!gtk_widget_get_has_window(view)) {
                GtkAllocation box{};
                gtk_widget_get_allocation(view, &box);
                left += box.x;
                top += box.y;
            }
        });
        return {left + x, top + y};
    }

    std::string phase() {
        std::lock_guard lock(desk_->_lock);
        return desk_->phase;
    }
};

TEST_F(WebdeskWebKitCopyClick, APersonsClickOnCopyAsSoonAsItIsDrawnStartsTheCopy) {
    std::vector<std::string> lost;
    for (int start = 1; start <= STARTS; ++start) {
        StartUpSeams seams;
        // This process still holds the names of the starts before.
        seams.instance_name = "Kestrelyn.copy-click." + std::to_string(start);
        const int status = run_window(
            {},
            [&] {
                ASSERT_TRUE(page_holds(std::string("if (!document.querySelector('#phase-label')) return false; ") +
                                       RECORD_THE_MOUSE));
                Value middle;
                ASSERT_TRUE(soon([&] {
                    middle = page(COPY_BUTTON_MIDDLE);
                    return middle.is_object();
                })) << "no copy button on start " << start;
                const auto [x, y] = on_screen(middle["x"].get<int>(), middle["y"].get<int>());
                press_and_release(x, y, HOLD);
                if (!eventually_within(std::chrono::seconds(30), [&] { return phase() != "library"; })) {
                    screenshot("copy-click-lost-" + std::to_string(start));
                    lost.push_back("start " + std::to_string(start) + ": " +
                                   page("return JSON.stringify({mouse: window.__mouse, refusal: [...document."
                                        "querySelectorAll('#top-actions .refusal:not([hidden])')].map((n) => "
                                        "n.textContent)});")
                                       .get<std::string>());
                    return;
                }
                ASSERT_TRUE(page_holds("return document.getElementById('done-title')?.textContent.length > 0;"))
                    << "start " << start;
                if (start == 1) screenshot("copy-click-first-done");
            },
            seams);
        EXPECT_EQ(status, 0);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(lost, std::vector<std::string>{});
}

}  // namespace
}  // namespace ky::webdesk::testing
