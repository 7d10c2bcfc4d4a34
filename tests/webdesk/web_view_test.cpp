// The new interface's real window: WebKitGTK on a private X server, started by `run` as the
// program starts it, over fakes of the phone side, the tray and the update client.
#include <atomic>
#include <cstdlib>
#include <future>

#include "tests/desktop/fake_notifications.h"
#include "tests/webdesk/web_view_fixture.h"
#include "webdesk/title_bar_colours.h"

namespace ky::webdesk::testing {
namespace {

using WebdeskWebView = WebViewFixture;

TEST_F(WebdeskWebView, ThePageCallsTheProgramAndReceivesItsEvents) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        const std::string address = window_->uri();
        EXPECT_TRUE(address.starts_with("http://127.0.0.1:") && address.ends_with("/?token=" + desk_->token))
            << address;

        const Value boot = page(call_from_page("boot"));
        EXPECT_EQ(boot["answer"]["token"], desk_->token) << boot.dump();
        EXPECT_EQ(boot["answer"]["phase"], "idle");

        const Value unknown = page(call_from_page("format_phone"));
        EXPECT_EQ(unknown, Value({{"error", "There is no page method format_phone."}}));
        const Value bad_args = page(call_from_page("scan", "[1, 2]"));
        EXPECT_TRUE(bad_args.contains("error")) << bad_args.dump();

        // An activity line, posted the way the application posts it, shows in the activity list
        // as text.
        desk_->_log("Found 3 photos <b>on</b> the phone");
        ASSERT_TRUE(page_holds("document.querySelector('#open-activity').click(); return true;"));
        EXPECT_TRUE(page_holds("return [...document.querySelectorAll('#log-list li')].some("
                               "(li) => li.textContent === '14:03:07  Found 3 photos <b>on</b> the phone');"));
        EXPECT_EQ(page("return document.querySelectorAll('#log-list b').length;"), 0);

        // The dark theme's background, under the page.
        on_gtk([&] {
            GdkRGBA colour{};
            webkit_web_view_get_background_color(window_->web_view(), &colour);
            EXPECT_EQ(gdk_rgba_to_string(&colour), std::string("rgb(7,11,20)"));
        });
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskWebView, TheWindowStaysOnItsOwnPage) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        const std::string address = window_->uri();
        ASSERT_TRUE(page_holds("window.__marker = 41; return true;"));

        EXPECT_EQ(page("return window.open('" + address + "') === null;"), true);
        EXPECT_EQ(page("location.href = 'https://example.invalid/'; return true;"), true);
        EXPECT_TRUE(soon([] {
            return contains(log_lines(),
                            "WARNING webdesk: The window refused a navigation away from its page.");
        }));
        EXPECT_TRUE(
            contains(log_lines(), "WARNING webdesk: The window refused a new window away from its page."));
        EXPECT_EQ(window_->uri(), address);
        EXPECT_EQ(page("return window.__marker;"), 41);  // the same document, never left
        on_gtk([&] {
            int windows = 0;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* entry = toplevels; entry; entry = entry->next)
                if (gtk_widget_get_visible(GTK_WIDGET(entry->data))) ++windows;
            g_list_free(toplevels);
            EXPECT_EQ(windows, 1);
        });
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskWebView, ShownAndLoadedStartTheBackgroundWorkOnce) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(soon([&] { return maps_ >= 1 && loads_ >= 1; }));
        ASSERT_TRUE(soon([] { return threads_named("window-shown") + threads_named("page-loaded") == 0; }));
        ASSERT_TRUE(page_started());
        EXPECT_EQ(count(calls_->calls(), "start"), 1);  // the device watch
        EXPECT_EQ(threads_named("ui-events"), 1);
        EXPECT_EQ(tray_calls_->calls().size(), 2u) << "one tray made and started";
        EXPECT_TRUE(desk_->visible);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskWebView, AHiddenStartIsNeverMappedAndStillGetsReady) {
    const int status = run_window({.background = true}, [&] {
        ASSERT_TRUE(soon([&] { return contains(calls_->calls(), "start"); }));  // on_ready ran
        ASSERT_TRUE(page_started());
        EXPECT_FALSE(window_->mapped());
        EXPECT_FALSE(desk_->visible);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(maps_, 0);
}

// A desktop without a notification area: the session bus has no StatusNotifierWatcher, so the
// program's own tray icon cannot be shown. What reaches the user instead is the real notification
// of the session (or, without a notification service, one line of the log), and the settings.
class WebdeskWebViewWithoutTray : public WebViewFixture {
  protected:
    Neighbours neighbours() override {
        Neighbours real = window_fakes();
        real.window_seams.make_tray = real_tray;
        real.window_seams.desktop_notice = real_desktop_notice;
        return real;
    }
    // Opens the settings in the page and waits until it says `text` under the tray switch (the
    // page may hear of the missing tray a moment after it started).
    bool tray_hint_says(const std::string& text) {
        return page_holds("if (document.getElementById('settings')?.hidden !== false) "
                          "document.getElementById('open-settings').click(); "
                          "const hint = document.getElementById('setting-tray-hint'); "
                          "hint?.scrollIntoView({block: 'center'}); return hint?.textContent === " +
                          Value(text).dump() + ";");
    }

    static constexpr const char* RUNNING = "It backs up your iPhone automatically. Start Kestrelyn again to open its window.";
    static constexpr const char* NO_TRAY = "This desktop shows no tray icons, so closing the window quits Kestrelyn.";
};

TEST_F(WebdeskWebViewWithoutTray, ABackgroundStartSaysItRunsAndHowToOpenIt) {
    ky::testing::FakeNotifications notifications;
    write_settings({{"auto_backup", {{"00008030-001A", "Anna's iPhone"}}}});
    const int status = run_window({.background = true}, [&] {
        ASSERT_TRUE(soon([&] { return !notifications.shown().empty(); }));
        ASSERT_TRUE(page_started());
        EXPECT_TRUE(tray_hint_says(NO_TRAY));
        desk_->show_window();
        ASSERT_TRUE(soon([&] { return window_->mapped(); }));
        screenshot("webkit-settings-without-tray");
        // Closing the window quits: there is no icon to keep the program reachable.
        ask_window_manager_to_close();
        EXPECT_TRUE(soon([&] { return destroys_ > 0; }));
    });
    EXPECT_EQ(status, 0);
    const std::vector<ky::testing::Shown> shown = notifications.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app_name, "Kestrelyn");
    EXPECT_EQ(shown[0].title, "Kestrelyn is running");
    EXPECT_EQ(shown[0].text, RUNNING);
    EXPECT_EQ(desk_->tray, nullptr);
}

TEST_F(WebdeskWebViewWithoutTray, WithoutANotificationServiceOneLogLineSaysIt) {
    const int status = run_window({.background = true}, [&] {
        ASSERT_TRUE(soon([&] { return desk_->no_tray.load(); }));
        ASSERT_TRUE(page_started());
        EXPECT_TRUE(tray_hint_says(NO_TRAY));
    });
    EXPECT_EQ(status, 0);
    std::vector<std::string> said;
    for (const std::string& line : log_lines())
        if (line.find("Start Kestrelyn again") != std::string::npos) said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(log_lines());
    EXPECT_TRUE(said[0].starts_with(std::string("WARNING webdesk: Kestrelyn is running. ") + RUNNING)) << said[0];
}

TEST_F(WebdeskWebView, TheLightThemeGivesTheLightBackground) {
    write_settings({{"theme", "light"}});
    const int status = run_window({}, [&] {
        on_gtk([&] {
            GdkRGBA colour{};
            webkit_web_view_get_background_color(window_->web_view(), &colour);
            EXPECT_EQ(gdk_rgba_to_string(&colour), std::string("rgb(243,245,250)"));  // #f3f5fa
        });
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskWebView, AMissingPageFailsTheStartBeforeAnyWindow) {
    ky::testing::TempDir empty;
    StartUpSeams seams;
    seams.webui = empty.path();
    seams.neighbours = [this] { return window_fakes(); };
    EXPECT_THROW(run(false, false, false, seams), Error);
    GList* toplevels = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(toplevels), 0u);
    g_list_free(toplevels);
}

TEST_F(WebdeskWebView, WithoutADisplayTheStartFails) {
    ky::testing::ScopedEnv no_x("DISPLAY", nullptr);
    ky::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_THROW(run(), Error);
}

TEST_F(WebdeskWebView, ClosingWithTheTraySettingOffEndsTheLoop) {
    write_settings({{"tray", false}, {"auto_backup", {{"0000-AB", true}}}});
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(soon([&] { return contains(calls_->calls(), "start"); }));
        ask_window_manager_to_close();
        EXPECT_TRUE(soon([&] { return destroys_ > 0; }));
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(desk_->_closing);
    EXPECT_TRUE(contains(calls_->calls(), "stop"));  // the watch and the thumbnails stopped
}

TEST_F(WebdeskWebView, QuitFromThePageClosesTheWindow) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        // A call made before the page's boot was answered may still carry the page's first token;
        // a person reaches Quit on a page that shows the phone.
        ASSERT_TRUE(page_holds("return document.body.dataset.ready === 'true';"));
        // Quit in the activity panel, as a person finds it.
        try {
            page("document.querySelector('#open-activity').click(); "
                 "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Quit Kestrelyn')"
                 ".click(); return true;");
        } catch (const Error&) {
            // The window may be gone before the script's answer.
        }
        EXPECT_TRUE(soon([&] { return destroys_ > 0; }));
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(desk_->quitting);
    EXPECT_TRUE(desk_->_closing);
}

TEST_F(WebdeskWebView, ASecondStartShowsTheFirstWindowAndEnds) {
    ky::testing::TempDir home;
    const int status = run_window({.background = true}, [&] {
        ASSERT_TRUE(soon([&] { return contains(calls_->calls(), "start"); }));
        ASSERT_FALSE(window_->mapped());
        const ky::testing::ProgramResult second =
            ky::testing::run_program({KESTRELYN_PROGRAM,
                                      {},
                                      {{"HOME", home.path().string()},
                                       {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                       {"XDG_DATA_HOME", (home.path() / "data").string()},
                                       {"XDG_STATE_HOME", (home.path() / "state").string()}}});
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_TRUE(soon([&] { return window_->mapped(); }));
        EXPECT_TRUE(desk_->visible);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskWebView, TheDialogsAnswerWhatTheUserChose) {
    ky::testing::TempDir folder;
    // The destination is a folder not made yet, so the chooser opens at the nearest one that is;
    // accepting it must replace the destination. The test leaves the chooser where it opened: GTK's
    // path bar asserts when its folder is changed again while it still looks up the first one's
    // icons, which no person is quick enough to do.
    write_settings({{"dest", (folder / "not yet").string()}});
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());

        // The close question, answered No.
        auto asked = ask("Stop the transfer?", "Stop now?");
        GtkWidget* const question = question_over_the_window();
        ASSERT_NE(question, nullptr);
        on_gtk([&] {
            EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(question)), "Stop the transfer?");
            gchar* text = nullptr;
            g_object_get(question, "text", &text, nullptr);
            EXPECT_STREQ(text, "Stop now?");
            g_free(text);
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(question)), GTK_WINDOW(window_->gtk_window()));
            gtk_button_clicked(
                GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_NO)));
        });
        EXPECT_FALSE(asked.get());

        // The page's folder choice: the chooser opens in folder mode at the nearest existing folder,
        // the user accepts it, and the page's call answers the destination record of that folder.
        auto chosen =
            std::async(std::launch::async, [this] { return page(call_from_page("choose_folder")); });
        GtkWidget* chooser = nullptr;
        ASSERT_TRUE(soon([&] {
            on_gtk([&] {
                chooser = dialog_of([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); },
                                    window_->gtk_window());
            });
            return chooser != nullptr;
        }));
        on_gtk([&] {
            EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        });
        ASSERT_TRUE(soon([&] {
            bool there = false;
            on_gtk([&] {
                gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                there = current && folder.path() == current;
                g_free(current);
            });
            return there;
        }));
        on_gtk([&] {
            gtk_button_clicked(
                GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
        });
        const Value answer = chosen.get();
        EXPECT_EQ(answer["answer"]["path"], folder.path().string()) << answer.dump();
        EXPECT_EQ(desk_->settings["dest"], folder.path().string());
    });
    EXPECT_EQ(status, 0);
}

// A page call made while one of the window's dialogs is open waits until it has closed: nothing
// of the page is handled from inside the dialog's own loop.
TEST_F(WebdeskWebView, APageCallWaitsUntilTheOpenQuestionHasClosed) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        // The page's own first calls answered.
        ASSERT_TRUE(page_holds("return document.body.dataset.ready === 'true';"));
        auto asked = ask("Stop the transfer?", "Stop now?");
        GtkWidget* const question = question_over_the_window();
        ASSERT_NE(question, nullptr);
        const auto workers = [&] {
            std::lock_guard lock(desk_->_lock);
            return desk_->settings["workers"];
        };
        // A setting's change: held before the program sees it, not only its answer. Whatever
        // fails here, the question is closed below, so that the steps end.
        const std::size_t before = window_->calls_held();
        page("window.__answer = null; window.webkit.messageHandlers.kestrelyn.postMessage("
             "{method: 'set_setting', args: ['workers', 5]}).then((answer) => { window.__answer = answer; }); "
             "return true;");
        EXPECT_TRUE(soon([&] { return window_->calls_held() > before; }));
        EXPECT_EQ(page("return window.__answer;"), nullptr);
        EXPECT_NE(workers(), 5);

        on_gtk([&] {
            gtk_button_clicked(
                GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_NO)));
        });
        EXPECT_FALSE(asked.get());
        EXPECT_TRUE(page_holds("return window.__answer !== null;"));
        EXPECT_EQ(workers(), 5);
        EXPECT_EQ(window_->calls_held(), 0u);
    });
    EXPECT_EQ(status, 0);
}

// A question whose subject ends while nobody answers it (the copy it asks about ends) goes, and
// answers no; nothing is left over the window.
TEST_F(WebdeskWebView, AQuestionThatNoLongerAppliesGoes) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        std::atomic<bool> applies{true};
        auto asked = ask("Stop the transfer?", "Stop now?", [&] { return applies.load(); });
        ASSERT_NE(question_over_the_window(), nullptr);
        applies = false;
        ASSERT_EQ(asked.wait_for(ky::testing::HANG_GUARD), std::future_status::ready)
            << "the question stayed";
        EXPECT_FALSE(asked.get());
        GtkWidget* left = nullptr;
        on_gtk([&] {
            left = dialog_of([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }, window_->gtk_window());
        });
        EXPECT_EQ(left, nullptr);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskWebView, TheThemeReachesOnlyTheVisibleWindowsTitledKestrelyn) {
    const int status = run_window({}, [&] {
        ASSERT_TRUE(soon([&] { return maps_ >= 1; }));
        const unsigned long ours = xid();
        EXPECT_TRUE(soon([&] { return theme_variant(ours) == "dark"; }));  // coloured when shown

        // Beside ours: another visible "Kestrelyn", a visible "Kestrelyn Photos" and a hidden "Kestrelyn".
        std::vector<GtkWidget*> others;
        std::vector<unsigned long> ids;
        on_gtk([&] {
            for (const auto& [title, shown] :
                 {std::pair{"Kestrelyn", true}, std::pair{"Kestrelyn Photos", true},
                  std::pair{"Kestrelyn", false}}) {
                GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
                gtk_window_set_title(GTK_WINDOW(window), title);
                if (shown)
                    gtk_widget_show(window);
                else
                    gtk_widget_realize(window);
                others.push_back(window);
                ids.push_back(x_window_of(window));
            }
        });
        const unsigned long twin = ids[0], longer = ids[1], hidden = ids[2];

        desk_->set_setting("theme", "light");
        EXPECT_TRUE(soon([&] { return theme_variant(ours).empty() && theme_variant(twin).empty(); }));
        desk_->set_setting("theme", "dark");
        EXPECT_TRUE(soon([&] { return theme_variant(ours) == "dark" && theme_variant(twin) == "dark"; }));
        EXPECT_EQ(theme_variant(longer), "");
        EXPECT_EQ(theme_variant(hidden), "");
        on_gtk([&] {
            for (GtkWidget* window : others) gtk_widget_destroy(window);
        });
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskWebView, TheDemoShowsItsPictures) {
    const int status = run_window({.demo = true}, [&] {
        EXPECT_TRUE(page_holds(
            "const images = [...document.querySelectorAll('#grid .cell.is-ready img')]; "
            "return images.length >= 24 && images.every((i) => i.complete && i.naturalWidth > 0);"));
        on_gtk([&] {
            int width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(window_->gtk_window()), &width, &height);
            EXPECT_EQ(width, 1280);
            EXPECT_EQ(height, 820);
        });
        screenshot("webkit-demo");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ky::webdesk::testing
