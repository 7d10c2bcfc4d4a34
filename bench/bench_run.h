#pragma once
// The whole benchmark in one run: serves the scenarios from the simulated phone (a child process)
// and measures the raw reader, the peer (ifuse plus rsync), our TransferController, the scan and
// the recovery check side by side, printing one table row per case as it completes.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ky::bench {

struct BenchOptions {
    std::filesystem::path self;            // this program, run again for the measured cases
    std::filesystem::path simphone;        // the simulated phone's program
    std::filesystem::path work_parent = "/var/tmp";  // on a disk, not a RAM file system
    double scale = 1.0;                    // multiplies every file count (for a quick look)
    std::vector<int> delays{0, 1};         // added milliseconds per phone request
    std::set<std::string> parts{"a", "b", "scan", "recovery"};
    std::vector<int> workers{1, 3, 8};
    bool keep = false;                     // leave the work folder for inspection
};

int run_bench(const BenchOptions& options);

}  // namespace ky::bench
