// thumb_bench: make_jpeg on camera-sized pictures beside Debian's vipsthumbnail (figures only).
//   thumb_bench [--runs N] [--dir DIR]
//   thumb_bench --service [--delay MS] [--dir DIR]: the thumbnail service against the simulated phone
// Each case runs in a child process (this program again) so that its peak memory is its own;
// vipsthumbnail runs once over N copies of the file, which spreads its start-up over them.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/thumb_inputs.h"
#include "bench/thumb_service_bench.h"
#include "core/worker_handover.h"
#include "previews/file_bytes.h"
#include "previews/thumbs.h"

namespace fs = std::filesystem;
using ky::bench::measure;

namespace {

// Every input is measured at both bounds, and each bound goes unchanged to make_jpeg and to
// vipsthumbnail.
constexpr int BOUNDS[] = {360, 1600};

// Child: make_jpeg of the file `runs` times; prints "time_ms..." then "bytes N".
int run_child(const std::string& file, int bound, int runs) {
    // Reading the file and registering HEIF happen before the first clock reading, so the printed
    // times cover make_jpeg alone.
    const auto data = ky::imaging::read_file_start(file);
    ky::thumbs::_register_heif();
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // Overwritten on each pass, so the size reported is that of the last picture.
        bytes = ky::thumbs::make_jpeg(data, bound).size();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::printf("%.3f\n", took.count());
    }
    std::printf("bytes %zu\n", bytes);
    return 0;
}

struct Figures {
    double median_ms = 0, p95_ms = 0, mean_ms = 0, peak_mib = 0;
    std::size_t bytes = 0;
};

// Picks the nearest rank without interpolating. For 15 values, p = 0.95 gives 13.3 + 0.5, cut to
// index 13, the second largest; p = 0.5 gives index 7, the middle one. The list must not be empty.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Starts this program again in its --child mode and parses what run_child printed. /proc/self/exe
// finds the program whatever argv[0] or the working directory is, and -1 means there is no
// simulated phone to spare.
Figures ours(const fs::path& file, int bound, int runs) {
    const auto usage = measure(
        {.argv = {"/proc/self/exe", "--child", file.string(), std::to_string(bound), std::to_string(runs)},
         .extra_env = {}},
        -1);
    if (usage.status != 0) throw std::runtime_error("child failed: " + usage.errors);
    std::vector<double> times;
    Figures figures;
    std::istringstream lines(usage.output);
    // Every line that does not begin with "bytes " must be a number, so run_child may print
    // nothing else on standard output; stod throws on other text.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("bytes ", 0) == 0)
            figures.bytes = std::stoul(line.substr(6));
        else
            times.push_back(std::stod(line));
    }
    figures.median_ms = percentile(times, 0.5);
    figures.p95_ms = percentile(times, 0.95);
    figures.mean_ms = usage.wall_seconds * 1000 / runs;
    figures.peak_mib = usage.peak_mib;
    return figures;
}

// vipsthumbnail over `runs` links to the file, with our bound, quality and strip.
Figures peer(const fs::path& file, int bound, int runs, const fs::path& scratch) {
    // Old results go first: create_hard_link throws on an existing name, and a leftover thumbnail
    // could be taken for a new one.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    std::vector<std::string> argv = {
        "/usr/bin/vipsthumbnail", "-s", std::to_string(bound), "-o",
        "%s-thumb.jpg[Q=" + std::to_string(ky::thumbs::jpeg_quality(bound)) + ",optimize_coding,strip]"};
    for (int i = 0; i < runs; ++i) {
        const auto copy = scratch / ("copy" + std::to_string(i) + file.extension().string());
        // Hard links work only within one file system. main keeps both the inputs and the scratch
        // folder below the same directory.
        fs::create_hard_link(file, copy);
        argv.push_back(copy.string());
    }
    const auto usage = measure({.argv = argv, .extra_env = {}}, -1);
    if (usage.status != 0) throw std::runtime_error("vipsthumbnail failed: " + usage.errors);
    Figures figures;
    figures.mean_ms = usage.wall_seconds * 1000 / runs;
    // One process handles all the copies and yields a single wall time, so there is no spread to
    // report. With 15 copies in 1.5 s, all three figures are 100 ms.
    figures.median_ms = figures.p95_ms = figures.mean_ms;
    figures.peak_mib = usage.peak_mib;
    // All copies are the same picture, so the first thumbnail's size stands for them all.
    figures.bytes = fs::file_size(scratch / "copy0-thumb.jpg");
    return figures;
}

int usage_text() {
    std::fprintf(stderr,
                 "usage: thumb_bench [--runs N] [--dir DIR]\n"
                 "       thumb_bench --service [--delay MS] [--readers N] [--encoders N] [--grid-only] [--dir DIR]\n"
                 "  --runs N      make_jpeg calls per case and copies for vipsthumbnail (15)\n"
                 "  --dir DIR     where the inputs are made and kept (/var/tmp/kestrelyn-thumb-bench)\n"
                 "  --service     ThumbService against the simulated phone instead\n"
                 "  --delay MS    milliseconds the simulated phone adds to every request (1)\n"
                 "  --readers N   device sessions of the service (its own choice)\n"
                 "  --encoders N  encoder threads of the service (its own choice)\n"
                 "  --grid-only   only want(all, SMALL) from the phone thumbnails\n");
    return 2;
}

}  // namespace

// Serves both as the command the user runs and as the child it starts for each case. The child
// modes are matched by exact argument count and name before the options are read, since the option
// loop would answer them with the usage text.
int main(int argc, char** argv) {
    // The device layer of --service runs its workers as this program again.
    if (auto status = ky::hand_over_worker(argc, argv)) return *status;
    if (argc == 3 && std::string(argv[1]) == "--make-phone-thumbnails") {
        ky::bench::make_phone_thumbnails(argv[2]);
        return 0;
    }
    // The order file, bound, runs must match the argument list built in ours().
    if (argc == 5 && std::string(argv[1]) == "--child")
        return run_child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    // The four numbers after the two strings are the case's own count or choice, then delay,
    // readers and encoders, in that order.
    if (argc == 8 && std::string(argv[1]) == "--service-case") {
        return ky::bench::run_service_case(argv[2], argv[3], std::atoi(argv[4]),
                                           {.delay_ms = std::atoi(argv[5]),
                                            .readers = std::atoi(argv[6]),
                                            .encoders = std::atoi(argv[7]),
                                            .grid_only = false});
    }
    if (argc == 3 && std::string(argv[1]) == "--make-inputs") {
        ky::bench::make_thumb_inputs(argv[2]);
        return 0;
    }
    int runs = 15;
    ky::bench::ServiceBenchOptions service_options;
    bool service = false;
    fs::path dir = "/var/tmp/kestrelyn-thumb-bench";
    // A value option that comes last without its value fails the i + 1 test and falls through to
    // the usage text with status 2. atoi gives 0 for text that is no number, so "--runs abc"
    // becomes 1 run.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (arg == "--service")
            service = true;
        else if (arg == "--delay" && i + 1 < argc)
            service_options.delay_ms = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--readers" && i + 1 < argc)
            service_options.readers = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--encoders" && i + 1 < argc)
            service_options.encoders = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--grid-only")
            service_options.grid_only = true;
        else
            return usage_text();
    }
    try {
        // Both modes need the inputs, so they are made before the choice. The work runs in a child
        // whose failure comes back as a non-zero status with its error text, and nothing is
        // measured after that.
        const auto made = measure(
            {.argv = {"/proc/self/exe", "--make-inputs", (dir / "inputs").string()}, .extra_env = {}}, -1);
        if (made.status != 0) throw std::runtime_error("making the inputs failed: " + made.errors);
        if (service) {
            const auto thumbs = measure({.argv = {"/proc/self/exe", "--make-phone-thumbnails",
                                                  (dir / "service/phone-thumbs").string()},
                                         .extra_env = {}},
                                        -1);
            if (thumbs.status != 0)
                throw std::runtime_error("making the phone thumbnails failed: " + thumbs.errors);
            // The service run replaces the comparison and its result is the exit status.
            return ky::bench::run_service_bench(dir / "service", dir / "inputs", service_options);
        }
        std::printf(
            "make_jpeg (ours, in-process calls) beside vipsthumbnail (one call over %d copies), %d runs\n",
            runs, runs);
        std::printf(
            "ours: median and 95th percentile of one call; vipsthumbnail: wall time / copies (start-up "
            "included)\n\n");
        std::printf("%-42s %5s | %9s %9s %9s %8s | %9s %9s %8s\n", "input", "bound", "median ms", "p95 ms",
                    "bytes", "peak MiB", "mean ms", "bytes", "peak MiB");
        for (const auto& input : ky::bench::thumb_inputs()) {
            const fs::path file = dir / "inputs" / input.name;
            for (int bound : BOUNDS) {
                const Figures a = ours(file, bound, runs);
                // The two run one after the other, so neither competes with the other for the
                // processor.
                const Figures b = peer(file, bound, runs, dir / "peer");
                std::printf("%-42s %5d | %9.1f %9.1f %9zu %8.0f | %9.1f %9zu %8.0f\n", input.what.c_str(),
                            bound, a.median_ms, a.p95_ms, a.bytes, a.peak_mib, b.mean_ms, b.bytes,
                            b.peak_mib);
                std::fflush(stdout);
            }
        }
        // Only the links and thumbnails go; the inputs stay in place. An exception skips this
        // step, and the next call of peer() clears the folder instead.
        fs::remove_all(dir / "peer");
        std::printf(
            "\nours' peak memory includes the whole input file held in memory; inputs are kept in %s\n",
            (dir / "inputs").c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "thumb_bench: %s\n", error.what());
        return 1;
    }
}
