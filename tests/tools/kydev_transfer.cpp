/*
 * Copies files from a phone to a folder in two stages. First a device session lists the files with
 * their sizes, either the named paths or a whole folder tree; then a transfer controller receives
 * that list and runs to its end. The controller's log lines and failures are printed through
 * callbacks as they happen, and its summary decides the exit status.
 */
#include "tests/tools/kydev_transfer.h"

#include <cstdio>
#include <memory>

#include "device/phone_bridge.h"
#include "transfer/engine_session.h"
#include "transfer/transfer_controller.h"

namespace {

namespace pb = ky::phone_bridge;
using ky::pull_engine::transfer_item;

// Every regular file below `folder`, depth first, in the phone's order.
void walk(pb::AfcConnection& afc, const std::string& folder, std::vector<transfer_item>& found) {
    for (const auto& name : afc.listdir(folder)) {
        // Entering "." or ".." would make the recursion list the same folders again without end.
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        const auto info = afc.stat(path);
        // Entries that are neither folders nor regular files are passed over. A file whose size is
        // not reported is listed with size 0.
        if (info.ifmt() == "S_IFDIR") walk(afc, path, found);
        else if (info.ifmt() == "S_IFREG") found.emplace_back(path, info.size().value_or(0));
    }
}

// The items to copy: the named files with their sizes, or everything below /DCIM.
std::vector<transfer_item> gather(const KydevTransfer& request) {
    std::vector<transfer_item> items;
    ky::pull_engine::SessionOptions session;
    if (!request.serial.empty()) session.device_id = request.serial;
    session.connection_type = request.connection_type;
    ky::pull_engine::_afc_session(session, [&](pb::AfcConnection& afc) {
        if (request.all) {
            walk(afc, "/DCIM", items);
            return;
        }
        for (const auto& path : request.paths) items.emplace_back(path, afc.stat(path).size().value_or(0));
    });
    return items;
}

}  // namespace

// Exceptions from the listing or the run are not caught here; they reach the caller.
int kydev_transfer(const KydevTransfer& request) {
    const auto items = gather(request);
    std::printf("%zu files to transfer\n", items.size());
    ky::pull_engine::TransferOptions options;
    options.items = items;
    options.dest_root = request.dest;
    options.num_workers = request.workers;
    if (!request.serial.empty()) options.device_id = request.serial;
    options.connection_type = request.connection_type;
    options.log_callback = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    options.failed_callback = [](const std::string& remote, const std::string& reason) {
        std::printf("failed: %s: %s\n", remote.c_str(), reason.c_str());
    };
    ky::pull_engine::TransferController controller(std::move(options));
    // Ctrl-C ends the tool like a killed program: what was saved stays, the next run resumes.
    const auto summary = controller.run();
    std::printf("summary: copied=%lld skipped=%lld failed=%lld total=%lld stopped=%s\n",
                static_cast<long long>(summary.copied), static_cast<long long>(summary.skipped),
                static_cast<long long>(summary.failed), static_cast<long long>(summary.total),
                summary.stopped ? "true" : "false");
    for (const auto& error : summary.errors) std::printf("error: %s\n", error.c_str());
    // Skipped files do not count against the run: copied=3 skipped=7 failed=0 total=10, with no
    // errors and no stop, gives 0.
    return summary.failed == 0 && summary.errors.empty() && !summary.stopped ? 0 : 1;
}
