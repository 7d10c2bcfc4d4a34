// The classic window's "Needs attention" list under a large run's failures, on a private Xvfb:
// the time to add N rows to the list, and the time from the end of a run that fails every queued
// item (as a run refused for space does) to its outcome shown in the window.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classic/app_window.h"
#include "tests/support/virtual_display.h"

namespace {

using namespace ky::classic;
using Clock = std::chrono::steady_clock;

constexpr const char* refused_for_space =
    "There is not enough free space in the destination for this transfer. Free some space or choose "
    "another folder.";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ClassicServices bench_services() {
    ClassicServices services = production_services();
    // The machine's own phones stay out of the window: nothing watches for them.
    services.make_device_watch = {};
    return services;
}

// A window shown on the display, as a person has it in front of them.
void show(AppWindow& window) {
    ky::tk::Interpreter& interp = window.interp();
    interp.call({"wm", "deiconify", "."});
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
    while (!interp.call({"winfo", "viewable", "."}).to_bool() && Clock::now() < limit)
        if (!interp.process_one_event(ky::tk::EventWait::dont_wait))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string phone_path(int i) {
    return "/DCIM/" + std::to_string(100 + i / 1000) + "APPLE/IMG_" + std::to_string(i) + ".JPG";
}

// Adds `count` rows through the window's own operation; prints the whole time and the time per
// row of the first and of the last thousand.
void add_rows(int count) {
    AppWindow window(bench_services());
    show(window);
    window.interp().call({window.tabs, "select", window.issues_tab});
    const int block = std::min(count, 1000);
    double first_block = 0;
    double last_block = 0;
    Clock::time_point block_start = Clock::now();
    const Clock::time_point start = block_start;
    for (int i = 0; i < count; ++i) {
        if (i == count - block) block_start = Clock::now();
        window._add_issue_row("IMG_" + std::to_string(i) + ".JPG", refused_for_space);
        if (i == block - 1) first_block = seconds_since(block_start);
    }
    last_block = seconds_since(block_start);
    const double added = seconds_since(start);
    window.interp().call({"update", "idletasks"});
    const double drawn = seconds_since(start);
    std::printf("add %6d rows: %8.3f s (%8.3f s drawn)  first %d: %6.2f us/row  last %d: %6.2f us/row\n",
                count, added, drawn, block, first_block / block * 1e6, block, last_block / block * 1e6);
    window.destroy();
}

// A copying window; one thread posts what the engine's end posts: a failure report for every item
// still queued, in one burst, then the run's end with the saved ones among the failed. Prints the
// time from the first report to the outcome shown and drawn.
void outcome(int items, int saved) {
    AppWindow window(bench_services());
    show(window);
    ky::tk::Interpreter& interp = window.interp();
    window._state = "copying";
    interp.call({window.status_label, "configure", "-text", "Saving your memories…"});

    std::vector<transfer_item> failed;
    std::set<std::string> on_pc;
    for (int i = 0; i < items; ++i) {
        failed.emplace_back(phone_path(i), 1'000'000 + i);
        if (i < saved) on_pc.insert(phone_path(i));
    }
    transfer_summary summary;
    summary.failed = items;
    summary.total = items;
    summary.errors = {refused_for_space};

    const Clock::time_point start = Clock::now();
    std::thread engine([&] {
        for (const transfer_item& item : failed)
            window._post(window_events::Failed{item.first, refused_for_space});
        window._post(window_events::TransferDone{.summary = summary,
                                                 .error = std::nullopt,
                                                 .failed = failed,
                                                 .manifest_path = std::nullopt,
                                                 .cancelled = false,
                                                 .failed_on_pc = on_pc});
    });
    const Clock::time_point limit = start + std::chrono::minutes(5);
    while (window._state == "copying" && Clock::now() < limit)
        if (!interp.process_one_event(ky::tk::EventWait::dont_wait))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double ended = seconds_since(start);
    interp.call({"update", "idletasks"});
    const double drawn = seconds_since(start);
    engine.join();
    const auto rows = interp.call({window.issues_tv, "children", ""}).elements().size();
    std::printf("outcome of %d failed items, %d of them on the PC: %.3f s (%.3f s drawn); \"%s\", %zu rows\n",
                items, saved, ended, drawn,
                interp.call({window.status_label, "cget", "-text"}).text().c_str(), rows);
    window.destroy();
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    ky::testing::VirtualDisplay display;
    ::setenv("DISPLAY", display.name().c_str(), 1);
    for (const int count : {1'000, 5'000, 20'000}) add_rows(count);
    outcome(20'050, 20'000);
    return 0;
}
