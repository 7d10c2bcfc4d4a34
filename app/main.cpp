// The start-up sequence: worker hand-over, command line, migration, log, then the chosen interface
// inside one guard, with the new interface falling back to the classic window.

#include "app/main.h"

#include <gnu/libc-version.h>

#include <iostream>
#include <memory>
#include <optional>

#include "app/command_line.h"
#include "app/data_paths.h"
#include "app/diagnostics.h"
#include "app/fatal_signal_log.h"
#include "app/loadable_module.h"
#include "app/module_entries.h"
#include "app/self_check.h"
#include "app/startup_error.h"
#include "core/error.h"
#include "core/heap_tuning.h"
#include "core/log.h"
#include "core/standard_streams.h"
#include "core/worker_handover.h"

namespace ky {
namespace entry {
namespace {

using module_entries::AppWindowHandle;

spdlog::logger& main_log() { return *logger("main"); }

// The C library is the runtime every part of this program runs on.
std::string runtime_text() { return std::string("glibc ") + gnu_get_libc_version(); }

// A device worker process (started by the device layer as this program with the worker's own
// arguments) runs its routine and ends here; the command line is never parsed in it.
void hand_over_device_worker(const std::vector<std::string>& argv) {
    // `argv` holds only the arguments after the program name, so "Kestrelyn" fills the place of
    // argv[0]. Two arguments give a count of 3 and four pointers, the last one null and not
    // counted.
    std::vector<std::string> texts{"Kestrelyn"};
    texts.insert(texts.end(), argv.begin(), argv.end());
    // The pointers lead into the strings of `texts`, which must not grow or change from here until
    // the hand-over returns.
    std::vector<char*> raw;
    for (std::string& text : texts) raw.push_back(text.data());
    raw.push_back(nullptr);
    // No status means this is not a worker process, and the normal start goes on.
    if (const std::optional<int> status = hand_over_worker(static_cast<int>(texts.size()), raw.data()))
        throw ExitRequest{*status};
}

}  // namespace

// An empty result tells main to open the classic window; a number is the exit status. Failures to
// load and failures to run are caught apart only so that the log tells them apart.
std::optional<int> _run_new_window(const Options& options) {
    module_entries::WebdeskRun run = nullptr;
    try {
        // `webdesk` goes out of scope before `run` is called. The pointer stays valid because the
        // module is opened with RTLD_NODELETE, so closing the handle does not unmap its code.
        LoadedModule webdesk = LoadedModule::open(module_entries::WEBDESK_MODULE, module_entries::WEBDESK_BUILD_FOLDER);
        run = webdesk.entry<module_entries::WebdeskRun>(module_entries::WEBDESK_RUN);
    } catch (const std::exception&) {
        log_exception(main_log(), spdlog::level::err, "The new interface is unavailable; opening the original window.",
                      std::current_exception());
        return std::nullopt;
    }
    try {
        const module_entries::WebdeskRunOptions run_options{
            .debug = options.debug_ui, .demo = options.demo, .background = options.background};
        int status = 0;
        // `status` counts only when the call returns true; false leads to the classic window
        // without an error in the log.
        if (run(&run_options, &status)) return status;
        return std::nullopt;
    } catch (const std::exception&) {
        log_exception(main_log(), spdlog::level::err, "The new interface could not start; opening the original window.",
                      std::current_exception());
        return std::nullopt;
    }
}

std::unique_ptr<AppWindowHandle> _create_app() {
    // The handle is released on return while the window lives on; its virtual functions,
    // destructor included, remain mapped because the module is never unloaded.
    LoadedModule gui = LoadedModule::open(module_entries::GUI_MODULE, module_entries::GUI_BUILD_FOLDER);
    const auto create = gui.entry<module_entries::GuiCreateApp>(module_entries::GUI_CREATE_APP);
    std::unique_ptr<AppWindowHandle> app(create());
    if (!app) throw Error("The classic window could not be created.");
    return app;
}

}  // namespace entry

int main(const std::vector<std::string>& argv) {
    using namespace entry;
    // Before anything opens a descriptor, in the program and in its device workers alike.
    guard_standard_streams();
    hand_over_device_worker(argv);
    // The log does not exist yet, so this result and `migrated` are kept in variables and reported
    // once it does.
    const bool heap_tuned = keep_freed_blocks_for_reuse();
    const Options options = parse_command_line(argv, std::cout, std::cerr);

    // Must come before the log is set up, since it moves the old logs and the log file should be
    // opened in the final place.
    const bool migrated = data_paths::migrate_app_data();
    diagnostics::setup_logging();
    diagnostics::install_exception_hooks();
    // Follows the log set-up because a handler that cannot be installed is reported through the
    // logger.
    diagnostics::install_fatal_signal_log();
    main_log().info("Kestrelyn starting ({}).", runtime_text());
    if (!heap_tuned) main_log().warn("The memory allocator kept its own settings; copies will be slower.");
    if (migrated) main_log().info("Moved the logs and settings from the old Vellumcopier folder.");

    try {
        // The smoke test never tries the new interface: after the runtime check it goes on to
        // build the classic window below, with or without --classic.
        if (options.smoke_test) {
            const std::optional<std::string> heif = _check_runtime();
            main_log().info("Runtime imports verified; HEIF codec: {}", heif ? *heif : std::string("None"));
        } else if (!options.classic) {
            // A result ends main here, so the closing log line is written only after a classic run
            // or a smoke test.
            if (const std::optional<int> result = _run_new_window(options)) return *result;
        }
        std::unique_ptr<AppWindowHandle> app = _create_app();
        if (options.smoke_test) {
            // Hidden first, so the checks work on a window that is not on screen.
            app->withdraw();
            _check_thumbnail_runtime(*app);
            _check_library_runtime(*app);
            _check_lightbox_runtime();
            app->update_idletasks();
            app->update();
            app->destroy();
            main_log().info("Packaged runtime smoke test passed.");
        } else {
            app->mainloop();
        }
    } catch (const std::exception&) {
        const std::exception_ptr error = std::current_exception();
        log_exception(main_log(), spdlog::level::err, "Application startup or event loop failed.", error);
        // A smoke test reports failure by the log and status 1 alone, without the error display.
        if (!options.smoke_test) _show_startup_error(error);
        return 1;
    }
    main_log().info("Kestrelyn closed.");
    return 0;
}

}  // namespace ky
