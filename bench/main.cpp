// transfer_bench: how fast transfers run against the simulated phone, beside the least a client of
// libimobiledevice can do and beside ifuse with rsync. Prints figures, never a verdict.

#include <getopt.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "bench/bench_run.h"
#include "bench/child_modes.h"
#include "core/error.h"
#include "core/worker_handover.h"

namespace {

// Goes to standard output with status 0 for --help, and to standard error with status 2 for a
// wrong command line. The defaults named here repeat those in BenchOptions, so change both
// together.
constexpr const char* USAGE = R"(usage: transfer_bench [--scale F] [--delays 0,1] [--parts a,b,scan,recovery] [--workers 1,3,8]
                      [--work-parent DIR] [--keep]

Serves (a) 40 files of 64 MiB, (b) 3,000 files of 300 KiB and (c) 10,000 files of 300 KiB from the
simulated phone and measures, per added delay per request: the raw reader (libimobiledevice, one
connection, 1 MiB reads, no hash, no sync), ifuse + rsync -a, and TransferController with 1, 3 and 8
workers on (a) and (b); the raw walk and scan_media_afc on (c); a first and a second run on (c), the
second one's recovery check beside hashing the copies in one thread.

  --scale F          multiply every file count by F (a quick look: 0.1)
  --delays LIST      milliseconds added per phone request (default 0,1)
  --parts LIST       which parts to run (default a,b,scan,recovery)
  --workers LIST     worker counts for ours (default 1,3,8)
  --work-parent DIR  where the served files and copies go (default /var/tmp; needs ~3 GB)
  --keep             keep the work folder
)";

// Empty parts are dropped, so "1,,3," gives "1" and "3", and an empty text gives an empty list.
// Spaces are kept as part of an item.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any argument is looked at: when this yields a status, the process ends with it
    // and does no benchmark work.
    if (auto status = ky::hand_over_worker(argc, argv)) return *status;
    try {
        // Recognised only as the first argument and with a mode after it, so the vector passed on
        // has at least one element. "--child hash DIR" arrives as {"hash", "DIR"}.
        if (argc >= 3 && std::string(argv[1]) == "--child") {
            return ky::bench::run_child_mode(std::vector<std::string>(argv + 2, argv + argc));
        }
        ky::bench::BenchOptions options;
        options.self = "/proc/self/exe";
        // Resolved to a real path because /proc/self means whichever process looks it up.
        options.self = std::filesystem::read_symlink("/proc/self/exe");
        options.simphone = SIMPHONE_PROGRAM;
        const option long_options[] = {{"scale", required_argument, nullptr, 's'},
                                       {"delays", required_argument, nullptr, 'd'},
                                       {"parts", required_argument, nullptr, 'p'},
                                       {"workers", required_argument, nullptr, 'w'},
                                       {"work-parent", required_argument, nullptr, 'W'},
                                       {"keep", no_argument, nullptr, 'k'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
        for (int option; (option = getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
            switch (option) {
                case 's': options.scale = std::stod(optarg); break;
                case 'd':
                    // Cleared first so that the given list replaces the default instead of
                    // extending it. An item that does not start with a number makes stoi throw,
                    // which ends in status 1 below.
                    options.delays.clear();
                    for (const auto& d : split(optarg)) options.delays.push_back(std::stoi(d));
                    break;
                case 'p': {
                    const auto parts = split(optarg);
                    // Being a set, this drops repeated names and forgets the order they were given
                    // in.
                    options.parts = {parts.begin(), parts.end()};
                    break;
                }
                case 'w':
                    options.workers.clear();
                    for (const auto& w : split(optarg)) options.workers.push_back(std::stoi(w));
                    break;
                case 'W': options.work_parent = optarg; break;
                case 'k': options.keep = true; break;
                case 'h': std::cout << USAGE; return 0;
                default: std::cerr << USAGE; return 2;
            }
        }
        // getopt_long leaves optind at the first argument that is not an option, so stray words
        // are refused here.
        if (optind != argc) {
            std::cerr << USAGE;
            return 2;
        }
        return ky::bench::run_bench(options);
    } catch (const std::exception& error) {
        // Also reached by failures in a child mode, so a measured child reports them on standard
        // error with status 1.
        std::cerr << "transfer_bench: " << ky::describe_exception(std::current_exception()) << std::endl;
        return 1;
    }
}
