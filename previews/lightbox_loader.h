#pragma once
// LightboxLoader: the classic window's large preview of one phone photo, made on its worker thread
// "library-light-box". A copy already saved on the PC is decoded when there is one; otherwise the
// single file is copied from the phone over one transfer-engine device session into a private
// temporary folder and decoded there. The three most recently used previews stay in memory. Every
// request cancels the loader's earlier work, and a cancelled or outdated request never reaches the
// owner.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/event.h"
#include "previews/fitted_image.h"

namespace ky::lightbox {

// Largest file, on the phone or on the PC, that is previewed.
inline constexpr std::int64_t MAX_PREVIEW_BYTES = 67108864;
// The box the decoded preview fits in.
inline constexpr imaging::Size PREVIEW_BOUNDS{1600, 1600};

// The owner's opaque value (the classic window counts the previews it opens), handed back unchanged.
using PreviewToken = std::int64_t;

// Called on "library-light-box" without any lock, once for every request neither cancelled nor
// outdated: the picture (the cache's own object, shared) and no error, or no picture and the user
// text. It must not throw (the owner only posts the values to its window).
using PreviewCallback = std::function<void(PreviewToken token, std::shared_ptr<const imaging::Image> image,
                                           std::optional<std::string> error)>;

// The text the owner is given for a failed load with the failure's own text `reason`.
std::string preview_failure_text(const std::string& reason);

// The decode of one request, on the caller's thread: the local copy when it is usable, else the
// phone's file copied into a "kestrelyn-preview-" folder of the temporary directory, which is gone
// again when this returns. Throws pull_engine::TransferCancelled when `cancel` is set at a
// checkpoint or during the copy, and ky::Error (or the decoder's and the file system's own errors)
// with a text for the user otherwise.
std::shared_ptr<const imaging::Image> _load(const std::optional<std::string>& device_id,
                                            const std::string& connection_type, const std::string& remote,
                                            std::int64_t size, const std::optional<std::string>& local_path,
                                            const Event& cancel);

class LightboxLoader {
  public:
    explicit LightboxLoader(PreviewCallback callback);
    // Stops the worker (it ends at its next check); never waits for it.
    ~LightboxLoader();
    LightboxLoader(const LightboxLoader&) = delete;
    LightboxLoader& operator=(const LightboxLoader&) = delete;

    // Queues a preview of the phone photo `remote` of `size` bytes (as scanned), cancelling the
    // running and the waiting request; starts the worker on the first call. Does nothing after stop().
    void request(PreviewToken token, std::optional<std::string> device_id, std::string connection_type,
                 std::string remote, std::int64_t size, std::optional<std::string> local_path = std::nullopt);
    // Cancels the running and the waiting request; `clear_cache` also empties the cache and makes
    // every result of an earlier request outdated.
    void cancel(bool clear_cache = false);
    // Terminal: cancels everything, empties the cache and wakes the worker, which ends. Does not wait.
    void stop();

    // Whether the worker thread was ever started, and waiting up to `seconds` for it to end.
    bool started() const;
    bool wait_ended(double seconds) const;

  private:
    class Worker;
    std::shared_ptr<Worker> worker_;
};

}  // namespace ky::lightbox
