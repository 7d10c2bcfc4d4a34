/*
 * Turns a requested path into a picture away from the caller's thread. A request becomes a job in
 * the worker's single slot; work() fills in its image, and deliver() passes path and image to the
 * callback. The public class holds the Worker through a shared_ptr and only forwards to it.
 */
#include "previews/thumbnail_loader.h"

#include <exception>
#include <utility>

#include "previews/single_slot_worker.h"
#include "previews/thumbnails.h"

namespace ky::thumbnails {
namespace {

struct ThumbnailJob {
    std::string path;
    std::shared_ptr<const imaging::Image> image{};
};

}  // namespace

class ThumbnailLoader::Worker final : public imaging::SingleSlotWorker<ThumbnailJob> {
  public:
    Worker(ThumbnailCallback callback, ThumbnailLoad load)
        : SingleSlotWorker("light-box"), callback_(std::move(callback)), load_(std::move(load)) {}

    void request(std::optional<std::string> path) {
        // The same lock guards stop(), so a request that arrives after a stop sees stopped_ and
        // puts nothing in the slot.
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // An empty path is put as nullopt, which clears a waiting job without adding one.
        put_locked(path ? std::optional<ThumbnailJob>(ThumbnailJob{std::move(*path)}) : std::nullopt);
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stop_locked();
    }

  private:
    bool work(ThumbnailJob& job) override {
        // Whatever fails, the window just shows no picture: nothing is logged or passed on.
        try {
            // An empty std::function tests false, so the default `{}` selects load_thumbnail.
            job.image = load_ ? load_(job.path) : load_thumbnail(job.path);
        } catch (const std::exception&) {
            job.image = nullptr;
        }
        // True after a failure as well: the callback then gets the path with a null image.
        return true;
    }

    void deliver(ThumbnailJob& job) override { callback_(job.path, std::move(job.image)); }

    const ThumbnailCallback callback_;
    const ThumbnailLoad load_;
};

ThumbnailLoader::ThumbnailLoader(ThumbnailCallback callback, ThumbnailLoad load)
    : worker_(std::make_shared<Worker>(std::move(callback), std::move(load))) {}

ThumbnailLoader::~ThumbnailLoader() {
    worker_->stop();
}

void ThumbnailLoader::request(std::optional<std::string> path) {
    worker_->request(std::move(path));
}

void ThumbnailLoader::stop() {
    worker_->stop();
}

bool ThumbnailLoader::started() const {
    return worker_->started();
}

bool ThumbnailLoader::wait_ended(double seconds) const {
    return worker_->wait_ended(seconds);
}

}  // namespace ky::thumbnails
