/*
 * Scans the phone, gives the found items to a thumbnail service and waits until each one is
 * reported as made or as having no preview. Reports come from two sources: the service's callback,
 * and the answers about earlier runs that are collected right after the request. Both go into one
 * map under one mutex, and its size, compared with the number of items, decides when the wait is
 * over and what the exit status is.
 */
#include "tests/tools/kydev_thumbs.h"

#include <getopt.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "device/device_faults.h"
#include "media/dcim_scan.h"
#include "previews/thumb_service.h"
#include "previews/thumbs.h"

namespace kydev {

int run_thumbs(int argc, char** argv) {
    int size = ky::thumbs::SMALL;
    static const option options[] = {{"size", required_argument, nullptr, 'z'}, {nullptr, 0, nullptr, 0}};
    // getopt keeps its position in a global, so it is reset in case the arguments were parsed
    // before; index 0 is the command name.
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (c != 'z') return 2;
        // Text that is not a number becomes 0, which the size check below rejects.
        size = std::atoi(optarg);
    }
    if (argc - optind != 1 || (size != ky::thumbs::SMALL && size != ky::thumbs::LARGE)) {
        std::fprintf(stderr, "usage: kydev thumbs CACHE_DIR [--size 360|1600]\n");
        return 2;
    }
    const std::string cache_dir = argv[optind];
    try {
        namespace scan = ky::dcim_scan;
        scan::ScanOptions scan_options;
        scan_options.include_metadata = true;
        const auto result = scan::scan_media_afc(scan_options);
        const auto& found = std::get<std::vector<ky::photo_catalog::MediaItem>>(result.items);
        std::map<std::int64_t, ky::thumbs::MediaItem> items;
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // An item's id is its position in the scan result, so ids run from 0 to the item count
            // minus one.
            items.emplace(static_cast<std::int64_t>(i), found[i]);
            ids.push_back(static_cast<std::int64_t>(i));
        }

        // Declared before the service so that they outlive it, since its callback refers to them.
        std::mutex lock;
        std::condition_variable changed;
        std::map<std::int64_t, bool> reported;
        ky::thumbs::ThumbService service(cache_dir, [&](std::int64_t id, int made_size, bool ok, std::uint64_t) {
            const std::lock_guard guard(lock);
            std::printf("ready %lld %d %s\n", static_cast<long long>(id), made_size, ok ? "ok" : "none");
            std::fflush(stdout);
            reported[id] = ok;
            changed.notify_all();
        });
        service.set_library(scan::DeviceTarget{result.device_info.UDID, result.device_info.ConnectionType},
                            items);
        const auto cached = service.want(ids, size);
        {
            std::unique_lock guard(lock);
            // Items cached or marked by an earlier run are reported without being made again.
            const auto report_earlier = [&](std::int64_t id, bool ok) {
                // emplace does nothing for an id the callback has already reported, so that item
                // is not printed a second time here.
                if (reported.emplace(id, ok).second)
                    std::printf("ready %lld %d %s\n", static_cast<long long>(id), size, ok ? "ok" : "none");
            };
            for (const auto id : cached) report_earlier(id, true);
            for (const auto id : ids) {
                if (service.unavailable(id, size) && !service.cached(id, size)) report_earlier(id, false);
            }
            // Each item costs at most a phone read and a decode; a stalled phone ends the wait.
            while (reported.size() < ids.size()) {
                // The 60 seconds apply to each new report, not to the whole run: with 40 of 100
                // items reported, the wait ends at the 41st and the next one starts afresh.
                const std::size_t before = reported.size();
                if (!changed.wait_for(guard, std::chrono::seconds(60),
                                      [&] { return reported.size() > before; }))
                    break;
            }
        }
        service.stop();
        int made = 0, without = 0;
        // Cached items count as made too: 5 cached, 3 new and 1 without a preview print "8 made, 1
        // without preview".
        for (const auto& [id, ok] : reported) (ok ? made : without) += 1;
        std::printf("thumbs: %d made, %d without preview\n", made, without);
        service.worker_ended().wait(30.0);
        return reported.size() == ids.size() ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kydev: %s [%s]\n", error.what(), ky::device_faults::classify(error).c_str());
        return 1;
    }
}

}  // namespace kydev
