/*
 * Loads enlarged photos on a background worker and hands each picture, or the text of its failure,
 * to a callback under the request's token. A new request cancels the one before it, so only the
 * latest matters. A job is first looked up in a small cache, then loaded from a local copy or the
 * phone, and checked once more before it is delivered. Callers and worker share the pending slot,
 * the cache, the epoch and the active cancel event, all guarded by one mutex.
 */
#include "previews/lightbox_loader.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "core/private_folder.h"
#include "previews/single_slot_worker.h"
#include "previews/thumbnails.h"
#include "transfer/control_point.h"
#include "transfer/engine_constants.h"
#include "transfer/engine_session.h"
#include "transfer/local_paths.h"
#include "transfer/pull_file.h"

namespace ky::lightbox {
namespace {

constexpr const char* NOT_PREVIEWABLE =
    "Previews support JPEG, PNG and HEIC photos. Save videos and other formats to view them on your PC.";
constexpr const char* TOO_LARGE =
    "This photo is too large for a quick preview (64 MB limit). Save it to view it on your PC.";
constexpr const char* NO_DEVICE = "Reconnect your device and scan again to preview this photo.";
constexpr const char* CANNOT_DECODE =
    "This photo format cannot be previewed. You can still save the original.";

// A private folder (mode 0700) in the temporary directory, removed with everything in it when the
// object dies, however the load leaves.
class PreviewFolder {
  public:
    PreviewFolder()
        : path_(make_private_folder("kestrelyn-preview-", "Could not create a temporary folder").string()) {}
    ~PreviewFolder() {
        // A copy of a private photo left behind is worth a line in the log.
        std::error_code failed;
        // The error_code form reports a failure instead of throwing, since an exception leaving a
        // destructor would end the program.
        std::filesystem::remove_all(path_, failed);
        if (failed) logger("lightbox")->warn("Could not remove the preview folder {}: {}", path_, failed.message());
    }
    // A copy would delete the folder while the other object still uses it.
    PreviewFolder(const PreviewFolder&) = delete;
    PreviewFolder& operator=(const PreviewFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A local copy counts when it is a regular file no larger than the preview limit.
bool usable_local_copy(const std::optional<std::string>& local_path) {
    if (!local_path || local_path->empty()) return false;
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts. A copy that has since been
    // deleted fails here, and the load turns to the phone.
    if (::stat(local_path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return info.st_size <= MAX_PREVIEW_BYTES;
}

// Pulls the photo into a temporary folder and decodes it there. The folder is declared first so
// that it outlives both the session and the decode. The session and the pull hold `cancel` by
// pointer, so the event must live until this returns.
std::shared_ptr<const imaging::Image> copy_from_phone(const std::string& device_id,
                                                      const std::string& connection_type,
                                                      const std::string& remote, std::int64_t size,
                                                      const Event& cancel) {
    PreviewFolder folder;
    const std::string target = pull_engine::_compute_local_path(folder.path(), remote, true);
    pull_engine::SessionOptions session;
    session.device_id = device_id;
    session.connection_type = connection_type;
    session.cancel_event = &cancel;
    pull_engine::_afc_session(session, [&](pull_engine::AfcConnection& service) {
        pull_engine::PullOptions pull;
        pull.retries = 1;
        pull.expected_size = size;
        pull.stop_event = &cancel;
        const pull_engine::PullResult copied = pull_engine::_pull_file(service, remote, target, pull);
        // A result that is not ok becomes an exception, with a fixed sentence when it carries no
        // message.
        if (!copied.ok)
            throw Error(copied.message.value_or("The photo could not be copied from the iPhone."));
    });
    // The cancel event is consulted on both sides of the decode, because load_thumbnail is not
    // given it.
    pull_engine::_control_point(&cancel);
    // Decoded whole into memory here, before the folder goes.
    auto image = thumbnails::load_thumbnail(target, PREVIEW_BOUNDS);
    pull_engine::_control_point(&cancel);
    if (!image) throw Error(CANNOT_DECODE);
    return image;
}

using CacheKey = std::tuple<std::int64_t, std::optional<std::string>, std::string, std::string, std::int64_t,
                            std::optional<std::string>>;

// One request on its way through the worker. When delivered it holds either a picture or an error
// text, not both.
struct PreviewJob {
    PreviewToken token;
    std::int64_t epoch;
    std::optional<std::string> device_id;
    std::string connection_type;
    std::string remote;
    std::int64_t size;
    std::optional<std::string> local_path;
    // Shared with active_cancel_, so that a caller can set it while the worker is busy with the
    // job.
    std::shared_ptr<Event> cancel;
    std::shared_ptr<const imaging::Image> image{};
    std::optional<std::string> error{};

    // The epoch is part of the key, so a job from before a cache clear cannot match an entry
    // stored after it.
    CacheKey key() const { return {epoch, device_id, connection_type, remote, size, local_path}; }
};

// The number of previews kept in memory.
constexpr std::size_t CACHE_ENTRIES = 3;

}  // namespace

// Both "Timed out." and "Timed out" give "Could not preview this photo: Timed out. You can retry"
// and so on.
std::string preview_failure_text(const std::string& reason) {
    // Most reasons are sentences of their own: their full stop is the one the join puts back.
    std::string text = reason;
    if (!text.empty() && text.back() == '.') text.pop_back();
    return "Could not preview this photo: " + text +
           ". You can retry after checking the connection, or save the original.";
}

// Refuses a wrong type or size before touching any file or device, then tries the local copy and
// last the phone. A photo with a usable local copy therefore opens with no device connected. The
// result is never null: a failure leaves as an exception.
std::shared_ptr<const imaging::Image> _load(const std::optional<std::string>& device_id,
                                            const std::string& connection_type, const std::string& remote,
                                            std::int64_t size, const std::optional<std::string>& local_path,
                                            const Event& cancel) {
    if (!thumbnails::LIGHTBOX_EXTENSIONS.contains(thumbnails::_extension(remote)))
        throw Error(NOT_PREVIEWABLE);
    if (size < 0 || size > MAX_PREVIEW_BYTES) throw Error(TOO_LARGE);
    pull_engine::_control_point(&cancel);
    // A copy already on the PC spares the phone; one that does not decode fails the request.
    if (usable_local_copy(local_path)) {
        // When load_thumbnail returns null, the load goes on to the phone below; only an exception
        // from it ends the request here.
        if (auto image = thumbnails::load_thumbnail(*local_path, PREVIEW_BOUNDS)) {
            pull_engine::_control_point(&cancel);
            return image;
        }
    }
    if (!device_id || device_id->empty()) throw Error(NO_DEVICE);
    return copy_from_phone(*device_id, connection_type, remote, size, cancel);
}

// The cache, the epoch and the active event are touched only with mutex_ held. The slow part,
// work(), uses nothing but its own job, so it needs no lock and must not start reading those
// members without one.
class LightboxLoader::Worker final : public imaging::SingleSlotWorker<PreviewJob> {
  public:
    explicit Worker(PreviewCallback callback)
        : SingleSlotWorker("library-light-box"), callback_(std::move(callback)) {}

    void request(PreviewToken token, std::optional<std::string> device_id, std::string connection_type,
                 std::string remote, std::int64_t size, std::optional<std::string> local_path) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // If A is loading and B waits when C is requested, the events of A and B are set, B is
        // dropped and C takes the slot.
        _cancel_locked();
        put_locked(PreviewJob{token, epoch_, std::move(device_id), std::move(connection_type),
                              std::move(remote), size, std::move(local_path), std::make_shared<Event>()});
    }

    void cancel(bool clear_cache) {
        std::lock_guard lock(mutex_);
        _cancel_locked();
        if (clear_cache) {
            cache_.clear();
            // A job stamped with epoch 0 is turned away once this is 1, so a load begun before the
            // clear cannot put its picture back into the emptied cache.
            ++epoch_;
        }
    }

    void stop() {
        std::lock_guard lock(mutex_);
        _cancel_locked();
        cache_.clear();
        stop_locked();
    }

  private:
    void _cancel_locked() {
        // This may still be the event of a job already delivered, since only the next job taken
        // replaces it; setting it then changes nothing.
        if (active_cancel_) active_cancel_->set();
        if (pending_) {
            pending_->cancel->set();
            pending_.reset();
        }
    }

    // Publishes the job's event so that later cancels reach it, then looks for the picture. A hit
    // fills job.image, and work() returns at once.
    void taken_locked(PreviewJob& job) override {
        active_cancel_ = job.cancel;
        const CacheKey key = job.key();
        for (auto entry = cache_.begin(); entry != cache_.end(); ++entry) {
            if (entry->first != key) continue;
            job.image = entry->second;
            // Moves the entry to the back without copying it: with A, B, C held, a hit on A gives
            // B, C, A, and the next new picture pushes out B.
            cache_.splice(cache_.end(), cache_, entry);
            break;
        }
    }

    bool work(PreviewJob& job) override {
        if (job.image) return true;
        try {
            job.image =
                _load(job.device_id, job.connection_type, job.remote, job.size, job.local_path, *job.cancel);
        } catch (const pull_engine::TransferCancelled&) {
            // Caught ahead of the general handler, so a cancelled load gets no error text.
            return false;
        } catch (const std::exception& failure) {
            job.error = preview_failure_text(failure.what());
        }
        return true;
    }

    // Looks at the event again, because a cancel can arrive after the load has finished. Only
    // pictures are cached, so asking again after a failure loads afresh.
    bool still_wanted_locked(PreviewJob& job) override {
        if (job.cancel->is_set() || job.epoch != epoch_) return false;
        if (job.image) {
            const CacheKey key = job.key();
            bool cached = false;
            for (const auto& entry : cache_) cached = cached || entry.first == key;
            // A picture that came from the cache is still listed; adding it again would use two of
            // the three places for one photo.
            if (!cached) cache_.emplace_back(key, job.image);
            while (cache_.size() > CACHE_ENTRIES) cache_.pop_front();
        }
        return true;
    }

    void deliver(PreviewJob& job) override {
        callback_(job.token, std::move(job.image), std::move(job.error));
    }

    const PreviewCallback callback_;
    std::shared_ptr<Event> active_cancel_;
    // Least recently used first.
    std::list<std::pair<CacheKey, std::shared_ptr<const imaging::Image>>> cache_;
    std::int64_t epoch_ = 0;
};

LightboxLoader::LightboxLoader(PreviewCallback callback)
    : worker_(std::make_shared<Worker>(std::move(callback))) {}

LightboxLoader::~LightboxLoader() {
    worker_->stop();
}

void LightboxLoader::request(PreviewToken token, std::optional<std::string> device_id,
                             std::string connection_type, std::string remote, std::int64_t size,
                             std::optional<std::string> local_path) {
    worker_->request(token, std::move(device_id), std::move(connection_type), std::move(remote), size,
                     std::move(local_path));
}

void LightboxLoader::cancel(bool clear_cache) {
    worker_->cancel(clear_cache);
}

void LightboxLoader::stop() {
    worker_->stop();
}

bool LightboxLoader::started() const {
    return worker_->started();
}

bool LightboxLoader::wait_ended(double seconds) const {
    return worker_->wait_ended(seconds);
}

}  // namespace ky::lightbox
