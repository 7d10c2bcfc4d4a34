/*
 * Runs one transfer or one scan with the program's own classes and prints a single line of figures
 * on standard output. A transfer fills in the options, hands them to the controller, blocks in
 * run(), then closes the receipt and reports. The callbacks write into locals of run_ours, which
 * are declared before the controller and so outlive it.
 */
#include "bench/ours.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/heap_tuning.h"
#include "media/media_scan.h"
#include "transfer/copy_records.h"
#include "transfer/transfer_controller.h"

namespace ky::bench {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int run_ours(const std::string& udid, const std::vector<RemoteFile>& files, const std::string& dest, int workers) {
    // As the program does at start-up.
    if (!keep_freed_blocks_for_reuse()) std::fprintf(stderr, "the allocator kept its own settings\n");
    // The receipt's path lies inside dest, so the folder comes first.
    std::filesystem::create_directories(dest);
    // The receipt, as an interface makes it when the report setting is on.
    auto receipt = std::make_shared<copy_records::CsvManifest>(std::filesystem::path(dest) / ("transfer_receipt_" + std::to_string(::getpid()) + ".csv"));

    pull_engine::TransferOptions options;
    for (const auto& file : files) options.items.emplace_back(file.path, file.size);
    options.dest_root = dest;
    options.num_workers = workers;
    options.device_id = udid;
    options.connection_type = "USB";
    // The lambda holds the receipt by shared pointer, so it lives as long as any copy of the
    // writer. The error is passed on as a view into the caller's string, good only during the
    // call.
    options.manifest_writer = [receipt](const std::string& remote, const std::string& local, std::int64_t size, bool ok,
                                        int worker, const std::optional<std::string>& error) {
        (*receipt)(remote, local, size, ok, worker, error ? std::optional<std::string_view>(*error) : std::nullopt);
    };
    // Callbacks as cheap as an interface's, which only queue an event each.
    std::atomic<long long> events{0};
    options.progress_callback = [&events](double) { ++events; };
    options.stats_callback = [&events](std::int64_t, std::int64_t, double, std::int64_t, std::int64_t, double) {
        ++events;
    };
    options.worker_callback = [&events](int, const pull_engine::worker_status&) { ++events; };
    options.success_callback = [&events](const pull_engine::saved_file_result&) { ++events; };
    std::mutex lines_lock;
    std::vector<std::string> failures;
    // The lock allows calls from several threads. The loop that prints the failures takes no lock,
    // so it counts on the callbacks having ended when run() returns.
    options.failed_callback = [&](const std::string& remote, const std::string& reason) {
        std::lock_guard lock(lines_lock);
        failures.push_back(remote + ": " + reason);
    };
    const auto start = Clock::now();
    // Stays at -1 when the awaited log line never comes, which prints as recovery_s=-1.00.
    std::atomic<double> recovery_seconds{-1};
    options.log_callback = [&](const std::string& line) {
        // rfind with position 0 matches only at the start of the line. The text must equal the
        // controller's wording, or the time is never set.
        if (line.rfind("Recovery check: ", 0) == 0) recovery_seconds = since(start);
    };

    pull_engine::TransferController controller(std::move(options));
    const auto summary = controller.run();
    // Taken before the receipt is closed, so closing it is not counted; building the controller
    // is.
    const double run_seconds = since(start);
    receipt->close();
    for (const auto& failure : failures) std::fprintf(stderr, "failed: %s\n", failure.c_str());
    for (const auto& error : summary.errors) std::fprintf(stderr, "error: %s\n", error.c_str());
    std::printf("copied=%lld skipped=%lld failed=%lld recovery_s=%.2f run_s=%.2f events=%lld\n",
                static_cast<long long>(summary.copied), static_cast<long long>(summary.skipped),
                static_cast<long long>(summary.failed), recovery_seconds.load(), run_seconds, events.load());
    // A stopped run gives 1 even with no failed file; skipped files do not count against it.
    return summary.failed == 0 && summary.errors.empty() && !summary.stopped ? 0 : 1;
}

int run_scan(const std::string& udid) {
    dcim_scan::ScanOptions options;
    options.device = dcim_scan::DeviceTarget{udid, "USB"};
    const auto result = dcim_scan::scan_media_afc(options);
    std::printf("files=%lld\n", static_cast<long long>(result.scan_counts.total));
    return 0;
}

}  // namespace ky::bench
