// A person's click on "Copy N items" in the real window. The click comes from the X server as a
// mouse's does (press, a tenth of a second held, release) as soon as the button is drawn, while the
// library's tiles are still filling and the program's news keeps coming, on each of twenty starts
// with the same home: every one starts the copy. And a press held while a quiet rescan ends, whose
// news offers Scan again once more, still clicks the button that was pressed.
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
const std::string CHECKING = "Checking your iPhone for new photos. Try again in a moment.";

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

    // Once the page has started, from then on.
    bool record_the_mouse() {
        return page_holds(std::string("if (!document.querySelector('#phase-label')) return false; ") +
                          RECORD_THE_MOUSE);
    }

    // Waits until the copy button is drawn; answers the point of the screen at its middle.
    std::pair<int, int> copy_button_on_screen() {
        Value middle;
        EXPECT_TRUE(soon([&] {
            middle = page(COPY_BUTTON_MIDDLE);
            return middle.is_object();
        })) << "no copy button";
        if (!middle.is_object()) return {-1, -1};
        return on_screen(middle["x"].get<int>(), middle["y"].get<int>());
    }

    // The refusal shown beside the copy button, "" when there is none.
    std::string copy_refusal() {
        return page("const note = document.querySelector('#top-actions .button.primary')?.closest('.action')"
                    "?.querySelector('.refusal'); return note && !note.hidden && note.checkVisibility() ? "
                    "note.textContent : '';");
    }

    bool copy_started() {
        return soon([&] { return phase() != "library"; });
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
                ASSERT_TRUE(record_the_mouse());
                const auto [x, y] = copy_button_on_screen();
                ASSERT_GE(x, 0) << "start " << start;
                press_and_release(x, y, HOLD);
                if (!copy_started()) {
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

// A click during a quiet rescan is refused, and its reason goes from beside the button when the
// rescan ends, its cause gone; a press held while it ends (the top bar offers Scan again once more)
// starts the copy at its release.
TEST_F(WebdeskWebKitCopyClick, APressHeldWhileAQuietRescanEndsStartsTheCopy) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(record_the_mouse());
        const auto [x, y] = copy_button_on_screen();
        ASSERT_GE(x, 0);
        std::uint64_t before = 0;
        {
            std::lock_guard lock(desk_->_lock);
            before = desk_->_library_generation;
        }
        // The rescan waits for the phone's files until the case lets them go.
        phone_->set_fault(PHONE, {{"stall", {{"service", "afc"}, {"after_requests", 0}}}});
        ASSERT_EQ(desk_->scan(/*quiet=*/true), Value({{"ok", true}}));
        ASSERT_TRUE(page_holds("return document.querySelector('.banner-refreshing') !== null && "
                               "document.querySelector('#top-actions .action:first-child .button').disabled;"));
        press_and_release(x, y, HOLD);
        ASSERT_TRUE(soon([&] { return copy_refusal() == CHECKING; })) << copy_refusal();
        screenshot("copy-click-refused-while-refreshing");

        PressedButton held(x, y);
        phone_->set_fault(PHONE, {{"stall", nullptr}});
        // The rescan's end has reached the page: Scan again can be used, and the tiles show the
        // pictures of the library it read, whose ids the copy names.
        std::uint64_t read = before;
        ASSERT_TRUE(soon([&] {
            std::lock_guard lock(desk_->_lock);
            read = desk_->_library_generation;
            return read != before;
        }));
        const std::string generation = std::to_string(read);
        ASSERT_TRUE(page_holds(
            "return !document.querySelector('.banner-refreshing') && "
            "!document.querySelector('#top-actions .action:first-child .button').disabled && "
            "[...document.querySelectorAll('#grid .cell img[src]')].some((image) => "
            "image.getAttribute('src').split('/')[3] === '" + generation + "');"));
        EXPECT_TRUE(soon([&] { return copy_refusal().empty(); }))
            << "the reason outlived the rescan: " << copy_refusal();
        screenshot("copy-click-held-over-the-rescans-end");
        held.release();
        ASSERT_TRUE(copy_started()) << page("return JSON.stringify(window.__mouse || []);").dump();
        ASSERT_TRUE(page_holds("return document.getElementById('done-title')?.textContent.length > 0;"));
    });
    EXPECT_EQ(status, 0);
}

// The copy screen's Pause and the pause screen's Resume take turns in one spot: a person who clicks
// Pause and then clicks the same spot again resumes the copy, at the window's first size and at its
// minimum. The copy waits for the phone's files meanwhile, so it stays on screen; a picture of each
// screen at each size is left for a person to look at.
TEST_F(WebdeskWebKitCopyClick, ASecondClickWherePauseWasResumes) {
    // The box (left, top, width, height) of the button labelled `name` that a person sees and can
    // use, or null.
    const auto box_of = [this](const std::string& name) {
        return page("const button = [...document.querySelectorAll('#transfer-view button')].find((b) => "
                    "b.textContent.trim() === " + Value(name).dump() + " && !b.disabled && "
                    "b.checkVisibility({visibilityProperty: true})); if (!button) return null; "
                    "const box = button.getBoundingClientRect(); "
                    "return [box.left, box.top, box.width, box.height];");
    };
    const int status = run_window({}, [&] {
        const auto [x, y] = copy_button_on_screen();
        ASSERT_GE(x, 0);
        phone_->set_fault(PHONE, {{"stall", {{"service", "afc"}, {"after_requests", 0}}}});
        press_and_release(x, y, HOLD);
        ASSERT_TRUE(copy_started());
        for (const auto& [width, height] : {std::pair{1280, 820}, std::pair{1120, 720}}) {
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            on_gtk([&, width = width, height = height] {
                gtk_window_resize(GTK_WINDOW(window_->gtk_window()), width, height);
            });
            ASSERT_TRUE(page_holds("return window.innerWidth === " + std::to_string(width) +
                                   " && window.innerHeight === " + std::to_string(height) + ";"))
                << size << ": the page is " << page("return [window.innerWidth, window.innerHeight];").dump();
            Value pause;
            ASSERT_TRUE(soon([&] {
                pause = box_of("Pause");
                return pause.is_array();
            })) << size << ": no Pause to click";
            screenshot("copying-" + size);
            const auto [px, py] = on_screen(static_cast<int>(pause[0].get<double>() + pause[2].get<double>() / 2),
                                            static_cast<int>(pause[1].get<double>() + pause[3].get<double>() / 2));
            press_and_release(px, py, HOLD);
            ASSERT_TRUE(soon([&] { return phase() == "paused"; })) << size << ": Pause did not pause";
            Value resume;
            ASSERT_TRUE(soon([&] {
                resume = box_of("Resume");
                return resume.is_array();
            })) << size << ": no Resume";
            EXPECT_EQ(resume, pause) << size << ": Resume's box and Pause's";
            screenshot("paused-" + size);
            press_and_release(px, py, HOLD);
            const bool resumed = soon([&] { return phase() == "copying"; });
            EXPECT_TRUE(resumed) << size << ": a second click where Pause was left the copy paused";
            if (!resumed) desk_->resume();
        }
        phone_->set_fault(PHONE, {{"stall", nullptr}});
        ASSERT_TRUE(page_holds("return document.getElementById('done-title')?.textContent.length > 0;"));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ky::webdesk::testing
