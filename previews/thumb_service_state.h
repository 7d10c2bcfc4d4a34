#pragma once
// Inside ThumbService: the state its callers, its reader and its encoders share, and the steps
// each of them runs. Not for other modules.
//
// An item goes through three hands:
//   1. a reader ("thumbnails") takes the next request from the queues, with a ticket that numbers
//      the items in the order they were taken, and reads its bytes from the phone (a phone
//      thumbnail or the photo file) through its device session;
//   2. an encoder ("thumbnail-encoder", a few, sized to the cores) makes the JPEG from them;
//   3. the item is published: its cache file written and on_ready called, strictly in ticket
//      order, by whichever thread completes the oldest unpublished ticket. Every ticket is
//      completed exactly once, also for an item skipped or lost with its session (then nothing is
//      published for it).
// So the phone is read while earlier items are encoded, and the readers stay at most a few items
// (and a bounded number of bytes) ahead of the cache. Every step but the device reads and the
// publication of one item holds the lock only for bookkeeping.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/event.h"
#include "core/log.h"
#include "previews/thumb_service.h"
#include "previews/thumbs.h"

namespace ky::thumbs {

using RequestKey = std::pair<std::int64_t, int>;

// What the reader takes from the queues, fixed at the moment it is taken.
struct Job {
    std::int64_t item_id = 0;
    int size = SMALL;
    std::optional<MediaItem> item;
    std::optional<DeviceTarget> device;
    std::uint64_t generation = 0;
    std::uint64_t library = 0;       // the caller's number of its library
    std::uint64_t wanted_round = 0;  // of its size's queue when taken (see State::_rounds)
    bool photo_file_only = false;    // the phone's thumbnail was tried and could not be decoded
    std::uint64_t ticket = 0;        // its place in the order of publication
};

// The bytes the reader got for a job and what they are.
enum class Source { none, phone_thumbnail, photo_file };

struct Fetched {
    Job job;
    std::filesystem::path output;  // the job's own thumbnail file
    Source source = Source::none;
    Bytes bytes;
};

// What becomes of one taken item once it is encoded.
enum class Outcome {
    nothing,       // skipped (its thumbnail exists, no item or device) or lost with its session
    thumbnail,     // write `jpeg`, report ok
    marker,        // write the marker, report not ok
    from_file,     // the phone's thumbnail was unusable: a reader reads the photo file next
};

struct Finished {
    Job job;
    std::filesystem::path output;
    Outcome outcome = Outcome::nothing;
    Bytes jpeg;
};

// True for a photo whose own file may be decoded: one of the decodable extensions, and not over
// _MAX_ORIGINAL bytes.
bool decodable_photo(const MediaItem& item);
// The file name of the item, for the log.
std::string item_name(const MediaItem& item);

struct ThumbService::State {
    std::filesystem::path cache_dir;
    OnReady on_ready;
    SessionFactory session_factory;
    ThumbTiming timing;
    int readers = 1;
    int encoders = 1;
    std::size_t items_ahead = 3;         // most taken items not yet published
    std::int64_t bytes_ahead = 0;        // most read bytes waiting for or in an encoder
    std::shared_ptr<spdlog::logger> log = ky::logger(LOGGER);

    mutable std::recursive_mutex _lock;
    // Files written and items moving along the pipeline (ensure, the encoders, the readers' room
    // ahead), and apart from it the requests the readers wait for: a reader with an open session
    // lets it go when it wakes for requests and finds none, so the pipeline's own traffic must
    // not wake it there.
    mutable std::condition_variable_any _changed;
    mutable std::condition_variable_any _requests;
    std::map<std::int64_t, MediaItem> _items;
    std::optional<DeviceTarget> _device;
    std::deque<RequestKey> _wanted_large;
    std::deque<RequestKey> _wanted_small;
    std::uint64_t _generation = 0;
    std::uint64_t _library = 0;  // the caller's number of the current library
    // Counts the replacements of each size's queue (want, and every library change): a request
    // lost with the device goes back only when its queue is still the one it was taken from.
    std::map<int, std::uint64_t> _rounds = {{LARGE, 0}, {SMALL, 0}};
    // Grid items whose phone thumbnail could not be decoded, to be made from the photo file;
    // served before the SMALL queue since they were taken before it.
    std::deque<Job> _photo_file_jobs;
    Event _stop;
    Event ended;

    // The pipeline, under the lock.
    std::deque<Fetched> _to_encode;            // in the order the readers handed them on
    std::map<std::uint64_t, Finished> _encoded;  // by ticket: finished, waiting for their turn
    std::uint64_t _next_ticket = 0;            // given to the next job taken
    std::uint64_t _next_published = 0;         // the ticket whose turn it is
    bool _publishing = false;                  // a thread is publishing; others leave their item to it
    std::int64_t _bytes_held = 0;              // bytes of the items waiting for or in an encoder
    std::exception_ptr _publish_failure;       // a cache file could not be written; a reader raises it
    int _readers_running = 0;
    int _threads_running = 0;

    std::deque<RequestKey>& queue(int size) { return size == LARGE ? _wanted_large : _wanted_small; }

    // Cache paths (thumb_service.cpp).
    std::optional<std::filesystem::path> path_for(std::int64_t item_id, int size) const;
    std::optional<std::filesystem::path> none_path(std::int64_t item_id, int size) const;
    std::optional<std::filesystem::path> cached(std::int64_t item_id, int size) const;
    bool unavailable(std::int64_t item_id, int size) const;
    std::filesystem::path output_of(const Job& job) const;

    // The readers (thumb_reader.cpp). `reader` 0 is the first; the others open a session only
    // for a backlog.
    void _run(int reader);
    std::optional<Job> _next(int reader, bool in_session);
    void _serve(int reader, const Job& first, std::optional<Job>& in_hand);
    void _fetch(phone_bridge::AfcConnection& service, bool photodata, const Job& job);
    static bool _has_photodata(phone_bridge::AfcConnection& service);
    std::optional<Bytes> _phone_thumbnail(phone_bridge::AfcConnection& service, const std::string& path);
    void _put_back(const Job& job);
    void _skip(const Job& job);

    // The encoders and the publication (thumb_pipeline.cpp).
    void _hand_on(Fetched fetched);
    void _encode_loop();
    Finished _encode(Fetched fetched) const;
    void _finish(Finished finished);
    void _publish(Finished& finished);
    void _thread_ended();
};

}  // namespace ky::thumbs
