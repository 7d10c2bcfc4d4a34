// The start of the new interface, in this order: libvips, GTK, the single-instance guard, the
// application object, the local server, the bridge, the window with its events, then the GTK main
// loop.
#include "webdesk/start_up.h"

#include <gtk/gtk.h>

#include <exception>
#include <filesystem>
#include <optional>

#include "app/desktop/single_instance.h"
#include "core/log.h"
#include "core/thread.h"
#include "platform/end_signals.h"
#include "platform/gtk_main_loop.h"
#include "platform/web_view_window.h"
#include "previews/vips_runtime.h"
#include "webdesk/bridge.h"
#include "webdesk/local_server.h"
#include "webdesk/web_desk.h"
#include "webdesk/web_view_host.h"

namespace ky::webdesk {

const char* const NO_TEXT_SELECTION =
    "* { -webkit-user-select: none; user-select: none; }\n"
    "input, textarea, [contenteditable]:not([contenteditable=\"false\"]) "
    "{ -webkit-user-select: text; user-select: text; }\n";

const char* window_background(bool dark) {
    return dark ? "#070b14" : "#f3f5fa";
}

namespace {

constexpr const char* MESSAGE_HANDLER = "kestrelyn";

// A page call {method, args} on a thread of its own: a call may block (the folder dialog waits for
// the user on the GTK thread), so the GTK thread never runs one. The answer settles the page's
// promise; a failure rejects it with its text.
void answer_page_call(const std::weak_ptr<WebDesk>& weak, const std::shared_ptr<Bridge>& bridge,
                      const std::string& message, platform::PageReply reply) {
    // The call keeps the application object, which the bridge refers to, until it has answered.
    const std::shared_ptr<WebDesk> desk = weak.lock();
    if (!desk) {
        reply.fail("Kestrelyn is closing.");
        return;
    }
    Value call = Value::parse(message, nullptr, false);
    if (!call.is_object() || !call.contains("method") || !call["method"].is_string()) {
        reply.fail("A page call needs a method name.");
        return;
    }
    const std::string method = call["method"];
    Value args = call.contains("args") ? call["args"] : Value::array();
    auto held = std::make_shared<platform::PageReply>(std::move(reply));
    start_thread("page-call", [desk, bridge, method, args = std::move(args), held] {
        try {
            held->answer(bridge->call(method, args).dump(-1, ' ', false, Value::error_handler_t::replace));
        } catch (const std::exception& error) {
            held->fail(error.what());
        }
    });
}

// The window's shown and loaded events start work that may wait for the GTK thread (the tray
// icon), so each runs on a thread of its own.
std::function<void()> on_own_thread(const char* name, const std::weak_ptr<WebDesk>& weak,
                                    void (WebDesk::*handler)()) {
    return [name, weak, handler] {
        start_thread(name, [weak, handler] {
            if (const auto desk = weak.lock()) ((*desk).*handler)();
        });
    };
}

}  // namespace

int run(bool debug, bool demo, bool background, StartUpSeams seams) {
    // Before any thread of the program starts: the thumbnails' threads start device workers.
    imaging::init_at_start();
    platform::init_gtk("Kestrelyn");
    const auto loop = std::make_shared<platform::GtkMainLoop>();

    desktop::SingleInstance instance(seams.instance_name);
    if (!instance.first() && !demo) {
        instance.show_existing();
        return 0;
    }

    const auto desk = std::make_shared<WebDesk>(demo, background, seams.neighbours());
    const std::unique_ptr<LocalServer> server = make_server(*desk, ServerOptions{.webui = seams.webui});
    const auto bridge = std::make_shared<Bridge>(*desk);
    const bool dark = desk->settings["theme"] == "dark";
    std::filesystem::create_directories(desk->neighbours.app_data / "webview");

    const std::weak_ptr<WebDesk> weak = desk;
    platform::WebViewEvents events{
        .shown = on_own_thread("window-shown", weak, &WebDesk::on_shown),
        .loaded = on_own_thread("page-loaded", weak, &WebDesk::on_ready),
        .closing =
            [weak] {
                const auto held = weak.lock();
                return !held || held->on_closing();
            },
        .message =
            [weak, bridge](const std::string& message, platform::PageReply reply) {
                answer_page_call(weak, bridge, message, std::move(reply));
            },
        .refused =
            [](const std::string& what) { log()->warn("The window refused a {} away from its page.", what); },
        .destroyed =
            [] {
                if (gtk_main_level() > 0) gtk_main_quit();
            },
        // Reloading and telling the person go through the GTK thread, which raises the event.
        .page_ended =
            [weak](const std::string& reason) {
                // Ctrl+C in a terminal reaches the web process too, as one of our process group:
                // that page ended with the program, it did not crash.
                if (platform::end_signal_received()) {
                    log()->info("The window's page ended with the program.");
                    return;
                }
                start_thread("page-ended", [weak, reason] {
                    if (const auto desk = weak.lock()) desk->on_page_ended(reason);
                });
            },
    };
    const std::string port = std::to_string(server->port());
    platform::WebViewOptions options{
        .title = WINDOW_TITLE,
        .width = 1280,
        .height = 820,
        .min_width = 1120,
        .min_height = 720,
        .hidden = background,
        .background = window_background(dark),
        .icon = ROOT() / "ui_assets" / "kestrelyn.png",
        .origin = "http://127.0.0.1:" + port + "/",
        .address = server->page_address(),
        .debug = debug,
        .message_handler = MESSAGE_HANDLER,
        .user_style_sheet = NO_TEXT_SELECTION,
        // A page loaded while the folder chooser is open draws the library behind it at once.
        .reads = {"boot", "library", "want_thumbs"},
    };
    const auto window = platform::WebViewWindow::create(loop, std::move(options), std::move(events));
    const auto host = std::make_shared<WebViewHost>(window);
    std::optional<platform::EndSignals> end_requests;
    try {
        desk->window = host;
        // Asked by the system to end, the program closes as the user's own close does, without
        // the question: a running transfer stops safely before the process ends.
        end_requests.emplace([weak, window](int signal) {
            // Delivered inside the loop of a dialog that is open, if any: that loop must end before
            // the main loop can.
            window->end_dialogs();
            const auto held = weak.lock();
            if (!held) return;
            log()->info("Closing at the system's request ({}).", platform::end_signal_name(signal));
            held->terminate();
        });
        instance.on_show_request([weak] {
            if (const auto held = weak.lock()) held->show_window();
        });
        if (seams.started) seams.started(desk, host);
        window->open();
    } catch (...) {
        window->destroy();
        throw;
    }

    gtk_main();
    // Work still queued for the loop, and every wait for it, fails from here on.
    loop->end();
    server->stop();
    return 0;
}

}  // namespace ky::webdesk
