// A transfer in a process of its own, for the fault suite to kill: runs one TransferController
// over the listed phone files and exits 0 when every file is saved and verified, 1 otherwise.
//   fault_transfer_child DEST LIST UDID WORKERS TIME_SCALE
// LIST holds "phone path<TAB>size" lines; TIME_SCALE shrinks the engine's waits (1 = real time).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/worker_handover.h"
#include "transfer/transfer_controller.h"

namespace {

class ScaledClock final : public ky::pull_engine::EngineClock {
public:
    explicit ScaledClock(double factor) : factor_(factor) {}
    double monotonic() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() / factor_;
    }
    void sleep(double seconds) const override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * factor_));
    }
    bool wait(const ky::Event& event, double seconds) const override { return event.wait(seconds * factor_); }

private:
    double factor_;
};

}  // namespace

int main(int argc, char** argv) {
    if (auto status = ky::hand_over_worker(argc, argv)) return *status;
    if (argc != 6) {
        std::fprintf(stderr, "usage: fault_transfer_child DEST LIST UDID WORKERS TIME_SCALE\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    ky::pull_engine::TransferOptions options;
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);) {
        const auto tab = line.rfind('\t');
        if (tab != std::string::npos) options.items.emplace_back(line.substr(0, tab), std::stoll(line.substr(tab + 1)));
    }
    options.dest_root = argv[1];
    options.device_id = std::string(argv[3]);
    options.num_workers = std::stoi(argv[4]);
    options.clock = std::make_shared<ScaledClock>(std::stod(argv[5]));
    options.failed_callback = [](const std::string& remote, const std::string& reason) {
        std::fprintf(stderr, "failed: %s: %s\n", remote.c_str(), reason.c_str());
    };
    try {
        ky::pull_engine::TransferController controller(std::move(options));
        const auto summary = controller.run();
        for (const auto& error : summary.errors) std::fprintf(stderr, "error: %s\n", error.c_str());
        std::printf("copied=%lld skipped=%lld failed=%lld\n", static_cast<long long>(summary.copied),
                    static_cast<long long>(summary.skipped), static_cast<long long>(summary.failed));
        return summary.failed == 0 && summary.errors.empty() && !summary.stopped ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fault_transfer_child: %s\n", error.what());
        return 1;
    }
}
