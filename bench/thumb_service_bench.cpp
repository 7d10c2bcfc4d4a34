/*
 * Times ThumbService against a simulated phone and prints one table row per case.
 * run_service_bench lays out the phone's media as folders of hard links, then measure_case starts
 * this program again for each case; the child goes through run_service_case and prints one line of
 * figures, which the parent parses and adds to the table with the child's peak memory. The two
 * thumbnails of make_phone_thumbnails must already be in work/phone-thumbs, since they are linked
 * and their sizes printed.
 */
#include "bench/thumb_service_bench.h"

#include "bench/measure.h"

#include <vips/vips8>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/heap_tuning.h"
#include "previews/thumb_service.h"
#include "previews/thumbs.h"
#include "previews/vips_runtime.h"
#include "tests/simphone/simphone.h"

namespace ky::bench {

namespace fs = std::filesystem;

namespace {

// Used both to lay out the media and to list it in the child. link_media keeps a folder it finds,
// so after raising this the old folders must be deleted, or file_size throws on the first photo
// they lack.
constexpr int PHOTOS = 100;
// The simulated phone and the service's DeviceTarget must carry the same value, or the service
// would ask for a phone that is not there.
const std::string UDID = "00008030-001A2B3C4D5E6F70";

using Clock = std::chrono::steady_clock;

}  // namespace

// Child mode: serves `media` (with or without its PhotoData) with `delay_ms` added to every
// request and times want(all, size); prints "<made> <items/s> <first ms>".
int run_service_case(const fs::path& media, const fs::path& work, int size, const ServiceBenchOptions& options) {
    // A write to a connection the other side has closed then fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // As the program's own process does first thing.
    if (!keep_freed_blocks_for_reuse()) std::fprintf(stderr, "the allocator kept its own settings\n");
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(UDID, media));
    for (auto service : {simphone::Service::afc, simphone::Service::lockdown, simphone::Service::mux})
        scenario.phones.back().faults.delay_ms[service] = static_cast<std::uint32_t>(options.delay_ms);
    const fs::path run = work / "run";
    // The thumbnail cache lies in here too, so each case starts with an empty one and cannot reuse
    // what the case before it made.
    fs::remove_all(run);
    fs::create_directories(run);
    // Started first because its address is needed for the environment variable, which in turn is
    // set before the service is constructed.
    auto phone = simphone::SimPhone::start({.scenario = scenario,
                                            .socket_path = run / "mux.sock",
                                            .control_path = std::nullopt,
                                            .identity = nullptr});
    ::setenv("USBMUXD_SOCKET_ADDRESS", phone->usbmuxd_socket_address().c_str(), 1);

    std::map<std::int64_t, thumbs::MediaItem> items;
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= PHOTOS; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        const std::string path = std::string("/DCIM/100APPLE/") + name;
        // The id is the photo's number, so 7 stands for /DCIM/100APPLE/IMG_0007.JPG. substr(1)
        // drops the leading slash: joined to an absolute path, `media` would be discarded.
        items.emplace(
            i, thumbs::MediaItem(path, static_cast<std::int64_t>(fs::file_size(media / path.substr(1)))));
        ids.push_back(i);
    }
    // Declared ahead of the service, and so destroyed after it, because its callback refers to
    // them.
    std::mutex lock;
    std::condition_variable changed;
    int ready = 0, made = 0;
    std::optional<Clock::time_point> first;
    thumbs::ThumbPipeline pipeline;
    if (options.readers > 0) pipeline.readers = options.readers;
    if (options.encoders > 0) pipeline.encoders = options.encoders;
    thumbs::ThumbService service(
        run / "cache",
        [&](std::int64_t, int, bool ok, std::uint64_t) {
            // Failed photos count as ready as well; otherwise a single failure would keep the wait
            // below going until its time limit.
            const std::lock_guard guard(lock);
            if (!first) first = Clock::now();
            ++ready;
            made += ok ? 1 : 0;
            changed.notify_all();
        },
        {}, {}, pipeline);
    service.set_library(thumbs::DeviceTarget{UDID, "USB"}, items);
    const auto start = Clock::now();
    service.want(ids, size);
    {
        // The predicate is tested before sleeping, so callbacks that came before this point are
        // not missed. The block ends the lock ahead of stop(), as a late callback still needs it.
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::minutes(10), [&] { return ready == PHOTOS; });
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    // With no callback at all, the whole time stands in for the time to the first.
    const std::chrono::duration<double> to_first = first ? *first - start : took;
    // The phone goes last, so that the worker has its chance to end while the phone still answers.
    service.stop();
    service.worker_ended().wait(60.0);
    phone->stop();
    // The rate counts every reported photo, made or not: 100 reported in 4 s with 98 made and the
    // first after 0.25 s prints "98 25.000 250.000".
    std::printf("%d %.3f %.3f\n", made, ready / took.count(), to_first.count() * 1000);
    return 0;
}

namespace {

// Runs one case as a child process (this program again), so that its peak memory is its own.
void measure_case(const fs::path& media, const fs::path& work, int size, const ServiceBenchOptions& options,
                  const char* label) {
    // Numbers travel as text, and a 0 for readers or encoders still means the default in the
    // child. grid_only stays behind, as it only selects which cases the parent runs.
    const auto usage = measure({.argv = {"/proc/self/exe", "--service-case", media.string(), work.string(),
                                         std::to_string(size), std::to_string(options.delay_ms),
                                         std::to_string(options.readers), std::to_string(options.encoders)},
                                .extra_env = {}},
                               -1);
    if (usage.status != 0) throw std::runtime_error(std::string(label) + " failed: " + usage.errors);
    int made = 0;
    double per_second = 0, first_ms = 0;
    // The figures must come first on the child's standard output, in the order run_service_case
    // prints them; its other messages belong on standard error.
    if (std::sscanf(usage.output.c_str(), "%d %lf %lf", &made, &per_second, &first_ms) != 3)
        throw std::runtime_error(std::string(label) + " printed no figures: " + usage.output);
    // The column widths repeat those of the heading in run_service_bench; change both together.
    std::printf("%-44s %6d %8d %10.1f %12.0f %10.0f\n", label, size, made, per_second, first_ms,
                usage.peak_mib);
    std::fflush(stdout);
}

// Hard links let all the photos share the data of one file, but need `work` and the inputs on the
// same file system. The tree grows under a .partial name and is renamed when complete, so an
// existing root is a finished one.
void link_media(const fs::path& root, const fs::path& photo, const fs::path& small, const fs::path& large,
                bool photodata) {
    if (fs::exists(root)) return;
    const fs::path partial = root.string() + ".partial";
    fs::remove_all(partial);
    for (int i = 1; i <= PHOTOS; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        fs::create_directories(partial / "DCIM/100APPLE");
        fs::create_hard_link(photo, partial / "DCIM/100APPLE" / name);
        if (!photodata) continue;
        // The photo's file name, extension included, is a folder here: .../IMG_0001.JPG/5005.JPG
        // is the small thumbnail and 5003.JPG the large one.
        const fs::path thumbs = partial / "PhotoData/Thumbnails/V2/DCIM/100APPLE" / name;
        fs::create_directories(thumbs);
        fs::create_hard_link(small, thumbs / "5005.JPG");
        fs::create_hard_link(large, thumbs / "5003.JPG");
    }
    fs::rename(partial, root);
}

}  // namespace

void make_phone_thumbnails(const fs::path& folder) {
    imaging::init();
    const auto write = [&](const char* name, int w, int h, int quality) {
        std::vector<vips::VImage> bands;
        for (int b = 0; b < 3; ++b) {
            bands.push_back(
                vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("mean", 120.0)->set("sigma", 40.0))
                    .gaussblur(1.2));
        }
        VipsBlob* blob = vips::VImage::bandjoin(bands)
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                             .jpegsave_buffer(vips::VImage::option()->set("Q", quality));
        std::size_t length = 0;
        const void* data = vips_blob_get(blob, &length);
        std::ofstream(folder / name, std::ios::binary) << std::string(static_cast<const char*>(data), length);
        vips_area_unref(VIPS_AREA(blob));
    };
    fs::create_directories(folder);
    // large.jpg is written last, so finding it means small.jpg was already dealt with.
    if (fs::exists(folder / "large.jpg")) return;
    write("small.jpg", 300, 225, 90);
    write("large.jpg", 800, 600, 90);
}

int run_service_bench(const fs::path& work, const fs::path& inputs, const ServiceBenchOptions& options) {
    const fs::path photo = inputs / "12mp-orientation6.jpg";
    const fs::path small = work / "phone-thumbs/small.jpg", large = work / "phone-thumbs/large.jpg";
    link_media(work / "with-photodata", photo, small, large, true);
    link_media(work / "without-photodata", photo, small, large, false);
    // The strings made by to_string live until the end of this whole statement, so their c_str()
    // pointers hold while printf reads them.
    std::printf(
        "ThumbService over the device layer, simulated phone with %d ms per request, %d photos of 12 MP\n"
        "phone thumbnails: %ju and %ju bytes; %u cores; readers %s, encoders %s; peak memory: summed Pss\n"
        "of the case's process tree (the service, its device workers and the simulated phone serving it)\n\n",
        options.delay_ms, PHOTOS, static_cast<std::uintmax_t>(fs::file_size(small)),
        static_cast<std::uintmax_t>(fs::file_size(large)), std::thread::hardware_concurrency(),
        options.readers > 0 ? std::to_string(options.readers).c_str() : "default",
        options.encoders > 0 ? std::to_string(options.encoders).c_str() : "default");
    std::printf("%-44s %6s %8s %10s %12s %10s\n", "case", "size", "made", "items/s", "first ms", "peak MiB");
    measure_case(work / "with-photodata", work, thumbs::SMALL, options,
                 "want(all, SMALL) from the phone thumbnails");
    if (!options.grid_only) {
        measure_case(work / "without-photodata", work, thumbs::SMALL, options,
                     "want(all, SMALL) from the photo files");
        measure_case(work / "with-photodata", work, thumbs::LARGE, options,
                     "want(all, LARGE) from the photo files");
    }
    // Just the last case's cache and sockets go; the linked media folders stay for the next run.
    fs::remove_all(work / "run");
    return 0;
}

}  // namespace ky::bench
