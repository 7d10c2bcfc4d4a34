// kyweb: the new interface's local web server without a window, for the page's browser tests.
//
//   kyweb [--demo] [--test-bridge] [--webui PAGES] [--data DIR]
//
// Serves the page folder PAGES (default: the program's own page folder) for the real application
// object, with no window and no phone, and prints "kyweb ready http://127.0.0.1:<port>/?token=<token>"
// once it listens; it serves until it is terminated (SIGTERM or SIGINT) and exits 0. The
// application keeps its data (settings.json, thumbs) in DIR, by default a new temporary folder
// removed at exit, never the user's own.
//
// --test-bridge runs the whole application as the program would, with a headless window: the
// device watch, scans, thumbnails and transfers are the real ones (USBMUXD_SOCKET_ADDRESS names
// the phone's usbmux socket), the window's shown and loaded events are raised at start, and the
// test routes of tests/webdesk/test_bridge carry the page's calls and events over HTTP. The tray,
// opening addresses and start at login are headless too: they are only recorded.
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/log.h"
#include "core/worker_handover.h"
#include "tests/webdesk/test_bridge/headless_window.h"
#include "tests/webdesk/test_bridge/http_transport.h"
#include "webdesk/bridge.h"
#include "webdesk/local_server.h"
#include "webdesk/web_desk.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE = "usage: kyweb [--demo] [--test-bridge] [--webui PAGES] [--data DIR]\n";

struct Options {
    bool demo = false;
    bool test_bridge = false;
    fs::path webui;
    fs::path data;
};

Options parse(int argc, char** argv) {
    static const option LONG[] = {
        {"demo", no_argument, nullptr, 'd'},
        {"test-bridge", no_argument, nullptr, 'b'},
        {"webui", required_argument, nullptr, 'w'},
        {"data", required_argument, nullptr, 'D'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    for (int got; (got = getopt_long(argc, argv, "", LONG, nullptr)) != -1;) {
        if (got == 'd') options.demo = true;
        else if (got == 'b') options.test_bridge = true;
        else if (got == 'w') options.webui = optarg;
        else if (got == 'D') options.data = optarg;
        else std::exit((std::cerr << USAGE, 2));
    }
    if (optind != argc || (options.demo && options.test_bridge)) std::exit((std::cerr << USAGE, 2));
    return options;
}

// A folder made for this run and removed with it.
class OwnTemporaryFolder {
  public:
    OwnTemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "kyweb-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path = pattern;
    }
    ~OwnTemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

int serve(const Options& options) {
    std::unique_ptr<OwnTemporaryFolder> own;
    fs::path data = options.data;
    if (data.empty()) {
        own = std::make_unique<OwnTemporaryFolder>();
        data = own->path;
    }

    // Termination is taken from a wait below, not a handler: every thread started from here
    // on inherits the blocked signals.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    ky::webdesk::Neighbours neighbours;
    neighbours.app_data = data;
    if (!options.test_bridge) {
        auto app = std::make_shared<ky::webdesk::WebDesk>(options.demo, false, std::move(neighbours));
        auto server = ky::webdesk::make_server(*app, {.webui = options.webui});
        std::cout << "kyweb ready " << server->page_address() << std::endl;
        int signal = 0;
        sigwait(&ending, &signal);
        server->stop();
        return 0;
    }

    using ky::webdesk::testing::HeadlessTray;
    using ky::webdesk::testing::HeadlessWindow;
    auto window = std::make_shared<HeadlessWindow>();
    neighbours.window_seams.make_tray = [window](const fs::path&, std::vector<ky::desktop::TrayItem>,
                                                 std::function<void()>) {
        return std::make_shared<HeadlessTray>(window);
    };
    neighbours.window_seams.launch_uri = [window](const std::string& uri) { window->note("open " + uri); };
    neighbours.window_seams.open_apple_devices_download = [window] {
        window->note("open the Apple Devices download");
        return true;
    };
    // Start at login is the user's own: a test run only notes the change.
    neighbours.window_seams.set_launch_at_login = [window](bool enabled) {
        window->note(enabled ? "start at login on" : "start at login off");
        return enabled;
    };
    auto app = std::make_shared<ky::webdesk::WebDesk>(false, false, std::move(neighbours));
    const ky::webdesk::Bridge bridge(*app);
    app->window = window;
    window->set_closing([weak = std::weak_ptr(app)] {
        const auto self = weak.lock();
        return !self || self->on_closing();
    });
    auto server = ky::webdesk::make_server(
        *app, {.webui = options.webui,
               .add_routes = ky::webdesk::testing::test_routes(bridge, window, app->page_token())});
    // As the window would: shown, then loaded.
    app->on_shown();
    app->on_ready();
    std::cout << "kyweb ready " << server->page_address() << std::endl;
    int signal = 0;
    sigwait(&ending, &signal);

    // Closing as the window's owner would, without a question: every background job is told to
    // stop. Those threads are not waited for (the program does not wait for them either), so the
    // process ends here rather than running static destructors under them.
    window->close();
    server->stop();
    window->set_answers({{"confirm", true}});
    app->quit();
    own.reset();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // The device layer runs its workers as this program again.
    if (auto status = ky::hand_over_worker(argc, argv)) return *status;
    const Options options = parse(argc, argv);
    ky::attach_log_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    try {
        return serve(options);
    } catch (const std::exception& error) {
        std::cerr << "kyweb: " << error.what() << "\n";
        return 1;
    }
}
