// `kydev watch`: the device watch as the new interface runs it, its records on standard output.
#include "tests/tools/kydev_watch.h"

#include <getopt.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "watch/device_watch.h"

namespace kydev {
namespace {

namespace watch = ky::device_watch;

int usage() {
    std::fprintf(stderr, "usage: kydev watch [--passes N] [--interval SECONDS]\n");
    return 2;
}

// Accepts the text only if the whole of it is a number: "1.5" passes, "1.5s" and an empty text do
// not. The value is overwritten even when the answer is false.
bool parse_number(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

// Refuses 0 and negative counts, so a limit given by the user cannot be mistaken for the 0 that
// means no limit.
bool parse_count(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 1;
}

}  // namespace

int run_watch(int argc, char** argv) {
    long passes = 0;  // 0: no limit
    double interval = 1.5;
    static const option options[] = {{"passes", required_argument, nullptr, 'p'},
                                     {"interval", required_argument, nullptr, 'i'},
                                     {nullptr, 0, nullptr, 0}};
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (c == 'p' && parse_count(optarg, passes)) continue;
        if (c == 'i' && parse_number(optarg, interval) && interval >= 0) continue;
        return usage();
    }
    if (optind != argc) return usage();

    // The watch ends its loop after the pass in which it was stopped, so the last pass stops it.
    std::shared_ptr<watch::DeviceWatch> device_watch;
    std::atomic<long> started{0};
    // The pointer exists before the watch is built because list_fn captures it by reference; it
    // must be assigned by the time a pass calls stop through it.
    device_watch = std::make_shared<watch::DeviceWatch>(
        [](const watch::Record& record) {
            // Invalid UTF-8 in a record is replaced, as dump would otherwise throw on it.
            const std::string line =
                record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        },
        watch::DeviceWatchOptions{.list_fn =
                                      [&] {
                                          // With passes at 3 the counter goes 1, 2, 3, and the
                                          // third listing asks for the stop before it returns its
                                          // devices. With no limit nothing is counted.
                                          if (passes > 0 && ++started >= passes) device_watch->stop();
                                          return watch::_list_devices();
                                      },
                                  .interval = interval});
    device_watch->_run();
    return 0;
}

}  // namespace kydev
