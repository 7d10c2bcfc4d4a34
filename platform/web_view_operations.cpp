// The window's operations: each is carried to the GTK thread and waited for.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/error.h"
#include "platform/gtk_dialogs.h"
#include "platform/web_view_state.h"
#include "platform/web_view_window.h"

namespace ky::platform {

bool close_window(WebViewWindow::State& state) {
    if (!state.window) return true;
    if (state.events.closing && !state.events.closing()) return false;
    // The closing event may have destroyed the window itself.
    if (state.window) gtk_widget_destroy(state.window);
    return true;
}

void WebViewWindow::show() {
    loop_->invoke([state = state_] {
        if (state->window) gtk_widget_show(state->window);
    });
}

void WebViewWindow::present() {
    loop_->invoke([state = state_] {
        if (!state->window) return;
        gtk_window_deiconify(GTK_WINDOW(state->window));
        gtk_window_present(GTK_WINDOW(state->window));
    });
}

void WebViewWindow::hide() {
    loop_->invoke([state = state_] {
        if (state->window) gtk_widget_hide(state->window);
    });
}

bool WebViewWindow::close() {
    bool gone = false;
    loop_->invoke([&, state = state_] { gone = close_window(*state); });
    return gone;
}

void WebViewWindow::destroy() {
    loop_->invoke([state = state_] {
        if (state->window) gtk_widget_destroy(state->window);
    });
}

namespace {

// The JSON text of a script's value; undefined and values without a JSON form count as null.
std::string json_of(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return "null";
    char* json = jsc_value_to_json(value, 0);
    if (!json) return "null";
    std::string text(json);
    g_free(json);
    return text;
}

constexpr const char* PAGE_GONE = "The page is gone: its web process has ended.";

struct Evaluation {
    GtkMainLoop::Done done;
    std::shared_ptr<std::string> result;  // shared: the caller may have given up waiting
    std::shared_ptr<WebViewWindow::State> state;
    std::uint64_t page_ends;  // the state's count when the script was sent
};

void evaluated(GObject* view, GAsyncResult* outcome, gpointer data) {
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), outcome, &error);
    if (!value) {
        const std::string reason = error ? error->message : "unknown";
        g_clear_error(&error);
        // WebKit fails the scripts of a web process that has ended just before it tells of the
        // end, in the same turn of the loop: the verdict waits for the next turn.
        const std::shared_ptr<GtkMainLoop> loop = evaluation->state->loop;
        loop->post([evaluation = std::shared_ptr<Evaluation>(std::move(evaluation)), reason] {
            if (evaluation->state->page_ends != evaluation->page_ends)
                evaluation->done(std::make_exception_ptr(PageGone(PAGE_GONE)));
            else
                evaluation->done(
                    std::make_exception_ptr(Error("The page could not run the script: " + reason)));
        });
        return;
    }
    *evaluation->result = json_of(value);
    g_object_unref(value);
    evaluation->done(nullptr);
}

}  // namespace

std::string WebViewWindow::evaluate(const std::string& script) {
    // Written by the callback before `done`, read only after a successful wait.
    auto result = std::make_shared<std::string>();
    loop_->invoke_async([state = state_, script, result](GtkMainLoop::Done done) {
        if (!state->view) throw Error("The window is gone.");
        // A script sent now would run in whatever blank page the view holds before the new one.
        if (state->page_gone) throw PageGone(PAGE_GONE);
        webkit_web_view_evaluate_javascript(state->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, evaluated,
                                            new Evaluation{std::move(done), result, state, state->page_ends});
    });
    return *result;
}

bool WebViewWindow::page_gone() const {
    return state_->page_gone;
}

void WebViewWindow::reload() {
    loop_->invoke([state = state_] {
        if (!state->view || webkit_web_view_is_loading(state->view)) return;
        webkit_web_view_load_uri(state->view, state->options.address.c_str());
    });
}

void WebViewWindow::tell(const std::string& title, const std::string& message) {
    loop_->invoke([state = state_, title, message] {
        if (!state->window || state->gate->ended()) return;
        if (state->notice) {
            gtk_window_present(GTK_WINDOW(state->notice));
            return;
        }
        state->notice = show_message(GTK_WINDOW(state->window), title, message);
        // Cleared by GTK as the message goes, whichever way it goes.
        g_object_add_weak_pointer(G_OBJECT(state->notice), reinterpret_cast<gpointer*>(&state->notice));
    });
}

bool WebViewWindow::confirm(const std::string& title, const std::string& message,
                            std::function<bool()> still_asked) {
    bool yes = false;
    loop_->invoke([&, state = state_] {
        yes = ask_yes_no(*state->gate, state->window ? GTK_WINDOW(state->window) : nullptr, title, message,
                         still_asked);
    });
    return yes;
}

std::vector<std::string> WebViewWindow::choose_folder(const std::string& title, const std::string& initial) {
    std::vector<std::string> chosen;
    loop_->invoke([&, state = state_] {
        chosen = platform::choose_folder(*state->gate, state->window ? GTK_WINDOW(state->window) : nullptr, title,
                                         initial);
    });
    return chosen;
}

std::string WebViewWindow::uri() {
    std::string address;
    loop_->invoke([&, state = state_] {
        if (!state->view) return;
        if (const char* uri = webkit_web_view_get_uri(state->view)) address = uri;
    });
    return address;
}

void WebViewWindow::end_dialogs() {
    loop_->invoke([state = state_] {
        state->gate->end_dialogs();
        if (state->notice) gtk_widget_destroy(state->notice);
    });
}

std::size_t WebViewWindow::calls_held() {
    std::size_t held = 0;
    loop_->invoke([&, state = state_] { held = state->gate->held(); });
    return held;
}

bool WebViewWindow::exists() {
    bool exists = false;
    loop_->invoke([&, state = state_] { exists = state->window != nullptr; });
    return exists;
}

bool WebViewWindow::mapped() {
    bool mapped = false;
    loop_->invoke([&, state = state_] { mapped = state->window && gtk_widget_get_mapped(state->window); });
    return mapped;
}

}  // namespace ky::platform
