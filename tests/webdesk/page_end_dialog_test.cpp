// The window's page ends while the window's dialogs are about, in the real window with every GLib
// critical fatal: a page call that the folder chooser holds when its web process is killed is
// answered into nothing once the chooser closes, and the new page's calls are answered; the plain
// message that a page ending again and again leaves goes with the program when it is asked to end.
#include <signal.h>
#include <unistd.h>

#include <future>

#include "tests/webdesk/web_processes.h"
#include "tests/webdesk/webkit_flow_fixture.h"

namespace ky::webdesk::testing {
namespace {

bool is_chooser(GtkWidget* widget) {
    return GTK_IS_FILE_CHOOSER_DIALOG(widget);
}
bool is_message(GtkWidget* widget) {
    return GTK_IS_MESSAGE_DIALOG(widget);
}

class WebdeskPageEndDialogs : public WebViewFixture {
  protected:
    Neighbours neighbours() override {
        Neighbours made = window_fakes();
        made.clock = std::make_shared<NoLongSleeps>();
        return made;
    }

    // Kills the window's one web process; answers whether there was one to kill.
    bool kill_the_page() {
        std::vector<pid_t> live;
        if (!soon([&] { return (live = web_processes()).size() == 1; })) return false;
        loads_before_ = loads_;
        return ::kill(live[0], SIGKILL) == 0;
    }
    // Waits for a new page, loaded since the last kill, that has started.
    bool new_page_started() {
        return soon([&] { return loads_ > loads_before_; }) &&
               page_holds("return document.body.dataset.ready === 'true';");
    }

    int loads_before_ = 0;
};

TEST_F(WebdeskPageEndDialogs, ACallTheChooserHeldWhenThePageEndedIsAnsweredIntoNothing) {
    std::future<Value> chosen;
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(page_holds("return document.body.dataset.ready === 'true';"));
        chosen = std::async(std::launch::async, [this] {
            try {
                return page(call_from_page("choose_folder"));
            } catch (const Error&) {
                return Value("no answer");  // the page went with the call
            }
        });
        ASSERT_TRUE(soon([&] { return dialog_left(is_chooser); }));
        ASSERT_TRUE(kill_the_page());
        ASSERT_EQ(chosen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(chosen.get(), "no answer");
        // The new page loads while the chooser is open.
        ASSERT_TRUE(soon([&] { return loads_ > loads_before_; }));
        on_gtk([&] {
            if (GtkWidget* chooser = dialog_of(is_chooser, nullptr))
                gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        });
        ASSERT_TRUE(new_page_started());
        EXPECT_TRUE(page(call_from_page("library"))["answer"].is_object());
        int warnings = 0;
        for (const std::string& line : log_lines()) {
            if (line.starts_with("WARNING webdesk: The window's page ended")) ++warnings;
            EXPECT_FALSE(line.starts_with("ERROR")) << line;
        }
        EXPECT_EQ(warnings, 1);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskPageEndDialogs, TheMessageOfAPageThatKeepsEndingGoesWithTheProgram) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        for (int end = 1; end < PAGE_ENDS_LIMIT; ++end) {
            ASSERT_TRUE(kill_the_page());
            ASSERT_TRUE(new_page_started()) << "after end " << end;
        }
        ASSERT_TRUE(kill_the_page());
        ASSERT_TRUE(soon([&] { return dialog_left(is_message); }));
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        EXPECT_TRUE(soon([&] { return destroys_ > 0; }));
    });
    EXPECT_EQ(status, 0);
    // The loop has ended; this is its thread.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* entry = toplevels; entry; entry = entry->next)
        EXPECT_FALSE(is_message(GTK_WIDGET(entry->data))) << "a message outlived the program's window";
    g_list_free(toplevels);
}

}  // namespace
}  // namespace ky::webdesk::testing
