// Building the window and its view, and the signal handlers that hold the view to its origin and
// turn the toolkit's signals into the window's events.
#include "platform/web_view_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>

#include "core/error.h"
#include "core/log.h"
#include "platform/web_view_state.h"

namespace ky::platform {
namespace {

using State = WebViewWindow::State;
using StateRef = std::shared_ptr<State>;

spdlog::logger& webview_log() {
    static const auto log = logger("webview");
    return *log;
}

// Connects `handler` with a reference to the state that lives as long as the connection.
template <typename Handler>
void connect(gpointer instance, const char* signal, Handler handler, const StateRef& state) {
    g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), new StateRef(state),
        [](gpointer data, GClosure*) { delete static_cast<StateRef*>(data); }, GConnectFlags(0));
}

State& state_of(gpointer data) {
    return **static_cast<StateRef*>(data);
}

bool is_ours(const State& state, const char* uri) {
    return uri && std::string_view(uri).starts_with(state.options.origin);
}

// Runs an event of the window; nothing may unwind through the toolkit, so a failure is logged.
void raise(const char* name, const std::function<void()>& event) {
    if (!event) return;
    try {
        event();
    } catch (const std::exception&) {
        log_exception(webview_log(), spdlog::level::err,
                      std::string("The window's ") + name + " handler failed", std::current_exception());
    }
}

void refused(State& state, const std::string& what) {
    if (!state.events.refused) return;
    raise("refusal", [&] { state.events.refused(what); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    State& state = state_of(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Main frame and frames alike: only our own pages.
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_ours(state, uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
                refused(state, "navigation");
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            refused(state, "new window");
            return TRUE;
        default:
            return FALSE;  // responses: WebKit's own decision
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
    refused(state_of(data), "new window");
    return nullptr;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    return state_of(data).options.debug ? FALSE : TRUE;  // TRUE: no menu
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    State& state = state_of(data);
    if (event == WEBKIT_LOAD_STARTED) state.load_failed = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    // A failed load ends too, with no page of ours: the page stays gone.
    if (!state.load_failed) state.page_gone = false;
    raise("loaded", state.events.loaded);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    state_of(data).load_failed = true;
    return FALSE;  // WebKit's own handling
}

const char* termination_name(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "WEBKIT_WEB_PROCESS_CRASHED";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "WEBKIT_WEB_PROCESS_TERMINATED_BY_API";
    }
    return "an unknown reason";
}

// The view stays, empty of any page, with the last picture on screen.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    State& state = state_of(data);
    if (!state.view) return;  // the window is going
    state.page_gone = true;
    ++state.page_ends;
    if (!state.events.page_ended) return;
    const std::string name = termination_name(reason);
    raise("page ended", [&] { state.events.page_ended(name); });
}

// The view while the window lives, for an answer given later.
PageReply::ViewOf view_of(const StateRef& state) {
    return [weak = std::weak_ptr<State>(state)]() -> WebKitWebView* {
        const StateRef held = weak.lock();
        return held ? held->view : nullptr;
    };
}

// Whether the message {method, args} calls one of the page's reads.
bool is_read(const State& state, JSCValue* message) {
    if (state.options.reads.empty() || !jsc_value_is_object(message)) return false;
    JSCValue* method = jsc_value_object_get_property(message, "method");
    bool read = false;
    if (method && jsc_value_is_string(method)) {
        char* name = jsc_value_to_string(method);
        for (const std::string& candidate : state.options.reads) read = read || (name && candidate == name);
        g_free(name);
    }
    if (method) g_object_unref(method);
    return read;
}

// The message's value is WebKit's, and only read here: nothing of JavaScript outlives the handler.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    State& state = state_of(data);
    if (!state.view || !is_ours(state, webkit_web_view_get_uri(state.view))) {
        webkit_script_message_reply_return_error_message(reply, "This page may not call Kestrelyn.");
        refused(state, "page call");
        return TRUE;
    }
    char* json = jsc_value_to_json(value, 0);
    if (!json) {
        webkit_script_message_reply_return_error_message(reply, "The call could not be read.");
        return TRUE;
    }
    const std::string text(json);
    g_free(json);
    // A read hands its work to a thread of the program at once and changes nothing, so it needs
    // no shelter from the dialog's loop.
    const bool read = is_read(state, value);
    auto answer =
        std::make_shared<PageReply>(state.gate, view_of(*static_cast<StateRef*>(data)), reply, read);
    if (!state.events.message) return TRUE;  // the reply, dropped, rejects the call
    auto handle = [message = state.events.message, text, answer] {
        try {
            message(text, std::move(*answer));
        } catch (const std::exception&) {
            log_exception(webview_log(), spdlog::level::err, "The window's message handler failed",
                          std::current_exception());
        }
    };
    // Handled now, or once the window's open dialog has closed.
    if (read)
        handle();
    else
        state.gate->run_or_hold(std::move(handle));
    return TRUE;
}

void on_map(GtkWidget*, gpointer data) {
    raise("shown", state_of(data).events.shown);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    State& state = state_of(data);
    bool may_close = false;
    try {
        may_close = !state.events.closing || state.events.closing();
    } catch (const std::exception&) {
        log_exception(webview_log(), spdlog::level::err, "The window's closing handler failed",
                      std::current_exception());
    }
    return may_close ? FALSE : TRUE;  // FALSE: GTK destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
    State& state = state_of(data);
    state.window = nullptr;
    state.view = nullptr;
    if (state.notice) gtk_widget_destroy(state.notice);
    // A dialog over a window that is gone would keep the GTK thread in its loop.
    state.gate->end_dialogs();
    raise("destroyed", state.events.destroyed);
}

GdkRGBA parse_colour(const std::string& text) {
    GdkRGBA colour{};
    if (!gdk_rgba_parse(&colour, text.c_str())) throw Error("Not a colour: " + text);
    return colour;
}

// The window's own background, behind the view, in the page's colour.
void paint_window_background(GtkWidget* window, const std::string& colour) {
    GtkCssProvider* provider = gtk_css_provider_new();
    const std::string css = "window { background-color: " + colour + "; }";
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error)) {
        const std::string reason = error ? error->message : "unknown";
        g_clear_error(&error);
        g_object_unref(provider);
        throw Error("The window's colour could not be set: " + reason);
    }
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// A private view: an ephemeral data store, no proxy (the page is on this machine), no file
// access, developer tools only when asked.
WebKitWebView* make_view(const WebViewOptions& options) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!options.user_style_sheet.empty()) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            options.user_style_sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.debug);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    if (!view) throw Error("The web view could not be made.");
    return WEBKIT_WEB_VIEW(view);
}

}  // namespace

void init_gtk(const std::string& program_name) {
    g_set_prgname(program_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) throw Error("There is no display to open the window on.");
}

std::shared_ptr<WebViewWindow> WebViewWindow::create(std::shared_ptr<GtkMainLoop> loop,
                                                     WebViewOptions options, WebViewEvents events) {
    if (!loop->on_ui_thread()) throw Error("The window must be made on the GTK thread.");
    auto state = std::make_shared<State>();
    state->loop = loop;
    state->gate = std::make_shared<DialogGate>(loop);
    state->options = std::move(options);
    state->events = std::move(events);
    const WebViewOptions& opts = state->options;
    const GdkRGBA background = parse_colour(opts.background);

    WebKitWebView* view = make_view(opts);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), opts.width, opts.height);
    GdkGeometry limits{};
    limits.min_width = opts.min_width;
    limits.min_height = opts.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    paint_window_background(window, opts.background);
    webkit_web_view_set_background_color(view, &background);
    if (!opts.icon.empty()) {
        GError* error = nullptr;
        if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), opts.icon.c_str(), &error)) {
            // The window works without its icon; say why it has none.
            webview_log().warn("The window's icon could not be loaded: {}",
                               error ? error->message : "unknown");
            g_clear_error(&error);
        }
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    state->window = window;
    state->view = view;

    connect(view, "decide-policy", on_decide_policy, state);
    connect(view, "create", on_create, state);
    connect(view, "context-menu", on_context_menu, state);
    connect(view, "load-changed", on_load_changed, state);
    connect(view, "load-failed", on_load_failed, state);
    connect(view, "web-process-terminated", on_web_process_terminated, state);
    connect(window, "map", on_map, state);
    connect(window, "delete-event", on_delete, state);
    connect(window, "destroy", on_destroy, state);
    if (!opts.message_handler.empty()) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
        const std::string signal = "script-message-with-reply-received::" + opts.message_handler;
        connect(content, signal.c_str(), on_message, state);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                content, opts.message_handler.c_str(), nullptr)) {
            gtk_widget_destroy(window);
            throw Error("The page's message handler could not be registered.");
        }
    }

    gtk_widget_show(GTK_WIDGET(view));
    return std::shared_ptr<WebViewWindow>(new WebViewWindow(std::move(loop), std::move(state)));
}

void WebViewWindow::open() {
    State& state = *state_;
    if (!state.window) return;
    // A hidden window is never mapped; WebKit loads and runs its page all the same, so a hidden
    // start still gets its loaded event.
    if (!state.options.hidden) gtk_widget_show(state.window);
    webkit_web_view_load_uri(state.view, state.options.address.c_str());
}

WebViewWindow::WebViewWindow(std::shared_ptr<GtkMainLoop> loop, std::shared_ptr<State> state)
    : loop_(std::move(loop)), state_(std::move(state)) {}

// The window stays until it is closed or destroyed: GTK owns it, and its signals keep the state.
WebViewWindow::~WebViewWindow() = default;

GtkWidget* WebViewWindow::gtk_window() const {
    return state_->window;
}
WebKitWebView* WebViewWindow::web_view() const {
    return state_->view;
}

}  // namespace ky::platform
