#pragma once
// ThumbService: the web interface's thumbnails of the phone's library, read by a reader thread
// ("thumbnails", and "thumbnails-2" for a backlog) through its own device session, encoded on a
// few "thumbnail-encoder" threads while the next items are read, and kept in a disk cache named by what identifies each
// picture (serial, phone path, size), so rescans and restarts find them again. Requests are
// per-size queues that the page replaces with what it shows; LARGE is always served before SMALL,
// and `ensure` puts one item first; items are published (cache file, on_ready) in the order they
// were taken. A request lost because the phone went away goes back to its queue and is made once
// a session opens again, as long as the page still wants it. Every public method may be called
// from any thread. The threads co-own the state and outlive the object until `stop` lets them end.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/event.h"
#include "device/bridge_types.h"
#include "media/afc_session.h"
#include "media/media_item.h"
#include "previews/thumbs.h"

namespace ky::thumbs {

using DeviceTarget = dcim_scan::DeviceTarget;
using MediaItem = photo_catalog::MediaItem;

// Told on the worker thread about every cache file it has just written: (item id, size, ok,
// library), ok false for a marker, `library` the caller's number of the library the item was taken
// from (see set_library). The item may be reported after a later set_library: its id then names
// another item, which the caller tells by `library`. Guarded: what it throws is ignored.
using OnReady = std::function<void(std::int64_t item_id, int size, bool ok, std::uint64_t library)>;
// Opens the scoped session for a target, runs `work` with its AFC service and closes the session
// (also when `work` throws; the error passes on).
using SessionWork = std::function<void(phone_bridge::AfcConnection& service)>;
using SessionFactory = std::function<void(const DeviceTarget& device, const SessionWork& work)>;

inline constexpr const char* _PHOTODATA = "/PhotoData/Thumbnails/V2";
inline constexpr std::int64_t PHONE_THUMBNAIL_LIMIT = 921600;

struct ThumbTiming {
    double idle_close = 20.0;  // longest wait for work before the session is let go
    double ensure_step = 0.1;  // ensure looks for the file at least this often
    double ensure_timeout = 5.0;
    double failure_pause = 1.0;  // after the reader's session failed
    std::shared_ptr<const Clock> clock = real_clock();
};

// How the items are read and encoded, and how far the readers may run ahead of the cache. Each
// reader holds one device session; a reader beyond the first opens its own only for a backlog of
// requests, so a single picture never costs two sessions. Memory stays bounded whatever the
// queues hold: at most `bytes_ahead` read bytes wait for or are in an encoder, plus the one file
// in each reader's hands.
struct ThumbPipeline {
    int readers = 2;                           // device sessions at most at a time
    int encoders = 0;                          // 0: sized to the cores (at most 4)
    std::int64_t bytes_ahead = _MAX_ORIGINAL;  // read bytes waiting for or in an encoder
};

class ThumbService {
  public:
    // Creates `cache_dir` (and its parents; a failure throws), starts the threads and makes HEIF
    // decodable. No factory: dcim_scan's _afc_session with the device alone.
    ThumbService(std::filesystem::path cache_dir, OnReady on_ready, SessionFactory session_factory = {},
                 ThumbTiming timing = {}, ThumbPipeline pipeline = {});
    ~ThumbService();
    ThumbService(const ThumbService&) = delete;
    ThumbService& operator=(const ThumbService&) = delete;

    // A new library (copied): both queues emptied, results of the old one dropped. `library` is
    // the caller's number for it, handed back with each of its items to on_ready.
    void set_library(std::optional<DeviceTarget> device, std::map<std::int64_t, MediaItem> items,
                     std::uint64_t library = 0);
    void clear();
    // Replaces the queue of `size` with the ids that have neither a thumbnail nor a marker (each
    // once, in order); returns the ids given, in order and with repeats, whose thumbnail is cached.
    std::vector<std::int64_t> want(const std::vector<std::int64_t>& ids, int size = 360);
    // The cached thumbnail's path, after putting the item first and waiting up to `timeout`
    // seconds (default: the timing's) for a thumbnail or a marker; nothing when there is none.
    std::optional<std::filesystem::path> ensure(std::int64_t item_id, int size = 360,
                                                std::optional<double> timeout = std::nullopt);
    std::optional<std::filesystem::path> cached(std::int64_t item_id, int size = 360) const;
    std::optional<std::filesystem::path> path_for(std::int64_t item_id, int size = 360) const;
    std::optional<std::filesystem::path> none_path(std::int64_t item_id, int size) const;
    bool unavailable(std::int64_t item_id, int size = 360) const;
    // Lets the threads end: the reader after the item in hand (its session closed), the encoders
    // once every item already read is published. Does not wait.
    void stop();

    // Set when the reader and every encoder have ended (for tests and for an orderly exit).
    const Event& worker_ended() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace ky::thumbs
