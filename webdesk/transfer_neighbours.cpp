// The real transfer neighbours: the engine's controller, its CSV receipt and the keep-awake scope.
#include "app/desktop/keep_awake.h"
#include "transfer/copy_records.h"
#include "webdesk/neighbours.h"

namespace ky::webdesk {
namespace {

// Hands every call on to a controller held by value, so the controller lives exactly as long as
// the last shared_ptr to this object; a thread that copied the pointer can still ask it for
// figures.
class EngineTransfer : public Transfer {
  public:
    explicit EngineTransfer(pull_engine::TransferOptions options) : controller_(std::move(options)) {}

    pull_engine::transfer_summary run() override { return controller_.run(); }
    void stop() override { controller_.stop(); }
    void pause() override { controller_.pause(); }
    void resume() override { controller_.resume(); }
    std::vector<pull_engine::transfer_item> failed_items() const override { return controller_.failed_items(); }
    pull_engine::live_progress figures_now() const override { return controller_.figures_now(); }

  private:
    pull_engine::TransferController controller_;
};

class CsvReceipt : public Receipt {
  public:
    explicit CsvReceipt(const std::filesystem::path& path)
        : manifest_(std::make_shared<copy_records::CsvManifest>(path)) {}

    // The returned function captures its own share of the manifest, not `this`, so it stays
    // callable after the receipt object is gone.
    pull_engine::ManifestWriter writer() override {
        // The error becomes a view of the caller's string, which holds only for the length of the
        // call.
        return [manifest = manifest_](const std::string& remote, const std::string& local, std::int64_t size,
                                      bool ok, int worker, const std::optional<std::string>& error) {
            (*manifest)(remote, local, size, ok, worker,
                        error ? std::optional<std::string_view>(*error) : std::nullopt);
        };
    }
    void close() override { manifest_->close(); }
    std::int64_t rows() const override { return manifest_->rows(); }

  private:
    std::shared_ptr<copy_records::CsvManifest> manifest_;
};

}  // namespace

std::shared_ptr<Transfer> real_transfer(pull_engine::TransferOptions options) {
    return std::make_shared<EngineTransfer>(std::move(options));
}

std::unique_ptr<Receipt> real_receipt(const std::filesystem::path& path) {
    return std::make_unique<CsvReceipt>(path);
}

// The shared_ptr<void> hides the type but remembers how to destroy it, so dropping the last copy
// still runs KeepAwake's destructor.
std::shared_ptr<void> real_keep_awake() {
    return std::make_shared<desktop::KeepAwake>();
}

}  // namespace ky::webdesk
