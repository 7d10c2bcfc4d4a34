// Page calls answered long after they came, in the real window: a folder chosen after the person
// looked for it a while, and a call whose work takes as long without a dialog. WebKit hands the
// window the values of page calls in one JavaScript context of its own and drops that context by
// a timer of its own once it has been idle for 10 s, so only real time can show that an answer
// given after that still reaches the page and leaves WebKit whole.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "tests/tools/kysoak_page.h"
#include "tests/webdesk/web_view_fixture.h"

namespace ky::webdesk::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 10;
// How long the person takes: past WebKit's 10 s of idle time.
constexpr auto DWELL = std::chrono::seconds(12);

class WebdeskSlowPageCall : public WebViewFixture {
  protected:
    // The help link opens only once the test lets it, as an opener that takes its time.
    Neighbours neighbours() override {
        Neighbours made = window_fakes();
        made.window_seams.launch_uri = [opening = opening_, release = release_](const std::string&) {
            ++*opening;
            release->wait();
        };
        return made;
    }

    // The person's dwell, from the call on, touching nothing of JavaScript meanwhile. WebKit shows
    // nothing of its release (the context is its own; the object our code sees dies with the last
    // value made in it), so only the clock can say it is past.
    static void dwell_from(Clock::time_point asked) { std::this_thread::sleep_until(asked + DWELL); }

    GtkWidget* folder_chooser() {
        GtkWidget* chooser = nullptr;
        on_gtk([&] {
            chooser =
                dialog_of([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }, window_->gtk_window());
        });
        return chooser;
    }

    std::shared_ptr<std::atomic<int>> opening_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Event> release_ = std::make_shared<Event>();
    ky::testing::ScopedEnv screens_{"KY_SCREENSHOT_DIR", KY_SCREENS_DIR};
};

// A busy page's values pass through WebKit's context as well: the names of their fields stay in
// it, as many as this body's object has.
std::string busy_page_values(int round) {
    return "return Object.fromEntries(Array.from({length: 400}, (_, n) => ['field' + n + '_" +
           std::to_string(round) + "', n]));";
}

TEST_F(WebdeskSlowPageCall, AFolderChosenAfterWebKitsIdleTimeReachesThePage) {
    ky::testing::TempDir folders;
    write_settings({{"dest", folders.path().string()}});
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(page_holds("return document.body.dataset.ready === 'true';"));
        page(soak::OPEN_SETTINGS);
        for (int round = 1; round <= ROUNDS; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Each round the chooser opens at another folder, which the person then takes.
            const std::filesystem::path folder = folders.path() / ("to-" + std::to_string(round % 3));
            std::filesystem::create_directories(folder);
            desk_->set_setting("dest", folder.string());
            page(busy_page_values(round));
            const auto asked = Clock::now();
            ASSERT_EQ(page(soak::CLICK_CHOOSE_FOLDER), true);
            GtkWidget* chooser = nullptr;
            ASSERT_TRUE(soon([&] { return (chooser = folder_chooser()) != nullptr; }));
            dwell_from(asked);
            // Open, at the folder the chooser showed, as a person clicks it.
            on_gtk([&] {
                gtk_button_clicked(
                    GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
            });
            // The settings show the folder the call answered.
            EXPECT_TRUE(page_holds("return document.getElementById('dest-path').textContent === " +
                                   Value(folder.string()).dump() + ";"))
                << page("return document.getElementById('dest-path').textContent;").dump();
        }
        // The window lives on and still answers.
        EXPECT_EQ(page(call_from_page("boot"))["answer"]["token"], desk_->token);
        screenshot("slow-folder-choice-after");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskSlowPageCall, AnAnswerAfterWebKitsIdleTimeReachesThePage) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(page_holds("return document.body.dataset.ready === 'true';"));
        for (int round = 1; round <= ROUNDS; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            release_->clear();
            page(busy_page_values(round));
            const auto asked = Clock::now();
            auto opened = std::async(std::launch::async,
                                     [this] { return page(call_from_page("open_link", "['help']")); });
            // A failed step still lets the opener go before waiting for the call's end.
            const std::shared_ptr<void> let_go(nullptr, [release = release_](void*) { release->set(); });
            ASSERT_TRUE(soon([&] { return *opening_ == round; }));
            dwell_from(asked);
            release_->set();
            EXPECT_EQ(opened.get(), Value({{"answer", true}}));
        }
        EXPECT_EQ(page(call_from_page("boot"))["answer"]["token"], desk_->token);
    });
    release_->set();
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ky::webdesk::testing
