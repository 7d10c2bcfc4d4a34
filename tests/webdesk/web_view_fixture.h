#pragma once
// The new interface's real window in a test: `run` on the test's main thread, as the program runs
// it, over the fakes of the window fixture, and the test's steps on a thread of their own that
// reach the window the way a person and the page do (scripts in the page, the window manager's
// close request, the toolkit's own dialogs). The window is destroyed after the steps whatever
// happened, so `run` always returns. Run under run_in_session.sh --display.

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/thread.h"
#include "platform/web_view_window.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/support/x_close.h"
#include "tests/webdesk/window_fakes.h"
#include "tests/webdesk/x_window.h"
#include "webdesk/start_up.h"
#include "webdesk/web_view_host.h"

namespace ky::webdesk::testing {

struct Flags {
    bool debug = false;
    bool demo = false;
    bool background = false;
};

// Waits (at most `limit` of real time) until `holds` answers true.
template <typename Condition>
bool eventually_within(std::chrono::seconds limit, Condition holds) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits until `holds` answers true; the limit only guards against a hang.
template <typename Condition>
bool soon(Condition holds) {
    return eventually_within(ky::testing::HANG_GUARD, holds);
}

// A function body for `page`: the page's call of `method` through the window's message handler,
// answered as {answer: ...}, or {error: text} with the text it was rejected with (a string or an
// Error's message alike).
inline std::string call_from_page(const std::string& method, const std::string& args = "[]") {
    return "try { return {answer: await window.webkit.messageHandlers.kestrelyn.postMessage({method: '" +
           method + "', args: " + args +
           "})}; } catch (error) { return {error: String(error && error.message || error)}; }";
}

// The first visible top-level window of this kind other than ours, or null. GTK thread.
template <typename Kind>
GtkWidget* dialog_of(Kind is_kind, GtkWidget* ours) {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* entry = toplevels; entry && !found; entry = entry->next) {
        GtkWidget* window = GTK_WIDGET(entry->data);
        if (window != ours && gtk_widget_get_visible(window) && is_kind(window)) found = window;
    }
    g_list_free(toplevels);
    return found;
}

class WebViewFixture : public WindowFixture {
  protected:
    WebViewFixture() {
        // The single-instance guard's private runtime folder, one per test.
        ::chmod(runtime_.path().c_str(), 0700);
    }

    // Writes settings.json before the start: {"theme": "light"}, ...
    void write_settings(const Value& settings) {
        std::ofstream(data_.path() / "settings.json") << settings.dump();
    }

    // The application's neighbours: the fakes of the window fixture unless a suite says otherwise.
    virtual Neighbours neighbours() { return window_fakes(); }

    // Runs the interface with `flags` until its window is gone; `steps` run on a thread of their
    // own once the window exists (before it opens). Answers what `run` answered.
    int run_window(Flags flags, std::function<void()> steps, StartUpSeams seams = {}) {
        seams.neighbours = [this] { return neighbours(); };
        seams.started = [this, steps = std::move(steps)](const std::shared_ptr<WebDesk>& desk,
                                                         const std::shared_ptr<WebViewHost>& host) {
            desk_ = desk;
            window_ = host->window();
            desks_.push_back(desk);
            watch_gtk_signals();
            steps_ = start_joinable_thread("test-steps", [this, steps] {
                try {
                    steps();
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "the steps failed: " << describe_exception(std::current_exception());
                }
                try {
                    window_->destroy();
                } catch (const std::exception&) {
                    // The loop has already ended: the window is gone.
                }
            });
        };
        const int status = run(flags.debug, flags.demo, flags.background, std::move(seams));
        if (steps_.joinable()) steps_.join();
        return status;
    }

    // The value of an async function body run in the page (awaited), as JSON.
    Value page(const std::string& body) {
        auto result = std::make_shared<std::string>();
        window_->loop()->invoke_async([window = window_, body, result](platform::GtkMainLoop::Done done) {
            WebKitWebView* view = window->web_view();
            if (!view) throw Error("The window is gone.");
            struct Call {
                platform::GtkMainLoop::Done done;
                std::shared_ptr<std::string> result;
            };
            webkit_web_view_call_async_javascript_function(
                view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* outcome, gpointer data) {
                    std::unique_ptr<Call> call(static_cast<Call*>(data));
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), outcome, &error);
                    if (!value) {
                        const std::string reason = error ? error->message : "unknown";
                        g_clear_error(&error);
                        call->done(std::make_exception_ptr(Error("The page's script failed: " + reason)));
                        return;
                    }
                    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                    *call->result = json ? json : "null";
                    g_free(json);
                    g_object_unref(value);
                    call->done(nullptr);
                },
                new Call{std::move(done), result});
        });
        return Value::parse(*result);
    }

    // Waits until the page's function body answers true.
    bool page_holds(const std::string& body) {
        return soon([&] {
            try {
                return page(body) == true;
            } catch (const std::exception&) {
                return false;  // the page is still loading
            }
        });
    }

    // Waits until the page has started (its KY object and its first snapshot).
    bool page_started() {
        return page_holds(
            "return document.readyState === 'complete' && !!document.querySelector('#phase-label');");
    }

    // On the GTK thread: anything the test needs of the toolkit.
    template <typename Work>
    void on_gtk(Work work) {
        window_->loop()->invoke(work);
    }

    // Whether a visible dialog of this kind is left; none once the GTK loop has ended.
    template <typename Kind>
    bool dialog_left(Kind is_kind) {
        bool left = false;
        try {
            on_gtk([&] { left = dialog_of(is_kind, window_->gtk_window()) != nullptr; });
        } catch (const Error&) {
            // The loop has ended: nothing of GTK runs any more.
        }
        return left;
    }

    // The X window of our GTK window (realised).
    unsigned long xid() {
        unsigned long id = 0;
        on_gtk([&] { id = x_window_of(window_->gtk_window()); });
        return id;
    }

    // A picture of the window for people to look at, only when KY_SCREENSHOT_DIR is set.
    std::optional<std::filesystem::path> screenshot(const std::string& name) {
        const char* folder = std::getenv("KY_SCREENSHOT_DIR");
        if (!folder || !*folder) return std::nullopt;
        // Two frames, so that what the page last changed is painted.
        page(
            "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return "
            "true;");
        std::filesystem::create_directories(folder);
        const std::filesystem::path shot = std::filesystem::path(folder) / (name + ".png");
        const ky::testing::ProgramResult taken =
            ky::testing::run_program({"import", {"-window", std::to_string(xid()), shot.string()}, {}});
        if (taken.status != 0) throw Error("import could not take a screenshot: " + taken.err);
        return shot;
    }

    // The program's yes/no question over the window, asked on a thread of its own; the answer
    // comes once a click has closed it, or once `still_asked` answers false.
    std::future<bool> ask(
        const std::string& title, const std::string& message,
        std::function<bool()> still_asked = [] { return true; }) {
        const std::shared_ptr<WindowHost> host = desk_->window.load();
        return std::async(std::launch::async, [host, title, message, still_asked = std::move(still_asked)] {
            return host->confirm(title, message, still_asked);
        });
    }

    // Waits for a yes/no question over the window; null when none came.
    GtkWidget* question_over_the_window() {
        GtkWidget* question = nullptr;
        soon([&] {
            on_gtk([&] {
                question = dialog_of([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }, window_->gtk_window());
            });
            return question != nullptr;
        });
        return question;
    }

    // Waits for the yes/no question over the window, checks its text and answers it as a person
    // does, with a click on Yes or No.
    void answer_question(const std::string& text, bool yes) {
        GtkWidget* const question = question_over_the_window();
        ASSERT_NE(question, nullptr);
        on_gtk([&] {
            gchar* shown = nullptr;
            g_object_get(question, "text", &shown, nullptr);
            EXPECT_EQ(std::string(shown ? shown : ""), text);
            g_free(shown);
            gtk_button_clicked(GTK_BUTTON(
                gtk_dialog_get_widget_for_response(GTK_DIALOG(question), yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO)));
        });
    }

    // The window manager's close request, as a click on the title bar's close button sends it.
    void ask_window_manager_to_close() {
        const unsigned long window = xid();
        ASSERT_NE(window, 0u);
        ky::testing::ask_window_manager_to_close(window);
    }

    // Counts of the window's "map" signals, finished loads and "destroy", seen after the host's
    // own handlers.
    std::atomic<int> maps_{0};
    std::atomic<int> loads_{0};
    std::atomic<int> destroys_{0};

    std::shared_ptr<WebDesk> desk_;
    std::shared_ptr<platform::WebViewWindow> window_;
    ky::testing::TempDir runtime_;
    ky::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};

  private:
    void watch_gtk_signals() {
        g_signal_connect_after(
            window_->gtk_window(), "map",
            G_CALLBACK(+[](GtkWidget*, gpointer data) { ++*static_cast<std::atomic<int>*>(data); }), &maps_);
        g_signal_connect_after(window_->gtk_window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                   ++*static_cast<std::atomic<int>*>(data);
                               }),
                               &destroys_);
        g_signal_connect_after(window_->web_view(), "load-changed",
                               G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                   if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<std::atomic<int>*>(data);
                               }),
                               &loads_);
    }

    std::jthread steps_;
};

}  // namespace ky::webdesk::testing
