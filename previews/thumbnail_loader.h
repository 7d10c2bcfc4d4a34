#pragma once
// ThumbnailLoader: the classic window's latest saved photo, decoded small on the worker thread
// "light-box". Only the newest waiting path is loaded; a load in progress is never interrupted and
// is still reported.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "previews/fitted_image.h"

namespace ky::thumbnails {

// Called on "light-box" without any lock with the requested path unchanged and its thumbnail, or
// null when it is no previewable photo or could not be decoded. It must not throw (the classic
// window only posts the values to its event queue).
using ThumbnailCallback =
    std::function<void(const std::string& path, std::shared_ptr<const imaging::Image> image)>;

// Decodes one path; throws on failure. Tests replace it to hold a load in progress.
using ThumbnailLoad = std::function<std::shared_ptr<const imaging::Image>(const std::string& path)>;

class ThumbnailLoader {
  public:
    // `load` defaults to load_thumbnail with its default bound (166, 112).
    explicit ThumbnailLoader(ThumbnailCallback callback, ThumbnailLoad load = {});
    // Stops the worker (it ends at its next check); never waits for it.
    ~ThumbnailLoader();
    ThumbnailLoader(const ThumbnailLoader&) = delete;
    ThumbnailLoader& operator=(const ThumbnailLoader&) = delete;

    // Makes `path` the waiting request (nothing only empties the slot) and wakes the worker,
    // starting it on the first call. Any thread. Does nothing after stop().
    void request(std::optional<std::string> path);
    // Terminal: empties the slot and wakes the worker, which ends without reporting a load in
    // progress. Does not wait.
    void stop();

    // Whether the worker thread was ever started, and waiting up to `seconds` for it to end.
    bool started() const;
    bool wait_ended(double seconds) const;

  private:
    class Worker;
    std::shared_ptr<Worker> worker_;
};

}  // namespace ky::thumbnails
