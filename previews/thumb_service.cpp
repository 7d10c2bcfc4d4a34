// ThumbService's public side: the library, the queues, the cache paths and the waits. The reader
// is in thumb_reader.cpp, the encoders and the publication in thumb_pipeline.cpp.
#include "previews/thumb_service.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/thread.h"
#include "previews/thumb_cache.h"
#include "previews/thumb_service_state.h"

namespace ky::thumbs {

namespace fs = std::filesystem;

namespace {

// Guards `want` and `ensure`, the two calls that touch the queues. `State::queue` treats every
// size but LARGE as small and `_rounds[size]` would add an entry for an unknown one, so a wrong
// size has to be refused first.
void check_size(int size) {
    if (size != SMALL && size != LARGE) throw std::invalid_argument("thumbnail size must be 360 or 1600");
}

void default_session(const DeviceTarget& device, const SessionWork& work) {
    dcim_scan::SessionOptions options;
    options.device = device;  // no cancel event, no status callback
    dcim_scan::_afc_session(options, [&](const dcim_scan::SessionPair& pair) { work(*pair.afc); });
}

// Encoding is the work the cores share; the device reads run beside it on the reader, and the
// rest of the program (a transfer, the window) keeps a core.
int encoders_for_cores() {
    // `hardware_concurrency` may return 0 when the count is unknown; the clamp then still gives
    // one encoder. 4 cores give 3, and 8 cores give 4.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 1, 4);
}

// The item id is no part of the name, so a library that numbers its items afresh still finds the
// files. A picture whose byte size changed gets a new name, and so a new thumbnail.
fs::path cache_file(const fs::path& cache_dir, const DeviceTarget& device, const MediaItem& item, int size) {
    return cache_dir / (_cache_name(_cache_key(device.first, item.path(), item.size(), size)) + ".jpg");
}

}  // namespace

// Item and device are copied under one lock, so both belong to the same library even if
// `set_library` runs right after. `want` and `ensure` get here with the lock already held, which
// is why the mutex is recursive.
std::optional<fs::path> ThumbService::State::path_for(std::int64_t item_id, int size) const {
    std::optional<MediaItem> item;
    std::optional<DeviceTarget> device;
    {
        const std::lock_guard guard(_lock);
        if (const auto found = _items.find(item_id); found != _items.end()) item = found->second;
        device = _device;
    }
    if (!item || !device) return std::nullopt;
    return cache_file(cache_dir, *device, *item, size);
}

std::optional<fs::path> ThumbService::State::none_path(std::int64_t item_id, int size) const {
    auto path = path_for(item_id, size);
    if (path) path->replace_extension(".none");
    return path;
}

// Asks the disk each time and keeps no record in memory. An id outside the current library gives
// nothing, even if its file is still there.
std::optional<fs::path> ThumbService::State::cached(std::int64_t item_id, int size) const {
    auto path = path_for(item_id, size);
    if (!path || !fs::exists(*path)) return std::nullopt;
    return path;
}

bool ThumbService::State::unavailable(std::int64_t item_id, int size) const {
    const auto path = none_path(item_id, size);
    return path && fs::exists(*path);
}

// The thumbnail file of the job's own item and device, whatever the library is by now.
fs::path ThumbService::State::output_of(const Job& job) const {
    // Dereferences both optionals, so the job must have an item and a device; `_serve` checks both
    // before it calls `_fetch`.
    return cache_file(cache_dir, *job.device, *job.item, job.size);
}

ThumbService::ThumbService(fs::path cache_dir, OnReady on_ready, SessionFactory session_factory,
                           ThumbTiming timing, ThumbPipeline pipeline)
    : state_(std::make_shared<State>()) {
    // Comes before any thread starts, so a failure here leaves nothing running.
    fs::create_directories(cache_dir);
    state_->cache_dir = std::move(cache_dir);
    state_->on_ready = std::move(on_ready);
    state_->session_factory = session_factory ? std::move(session_factory) : SessionFactory(default_session);
    state_->timing = std::move(timing);
    state_->readers = std::max(1, pipeline.readers);
    // With 2 readers and 4 encoders the limit is 2 + 8 + 1 = 11 items.
    state_->encoders = pipeline.encoders > 0 ? pipeline.encoders : encoders_for_cores();
    // One item in each reader's hands, one for each encoder, one more waiting for each, and the
    // one being published.
    state_->items_ahead = static_cast<std::size_t>(state_->readers + 2 * state_->encoders + 1);
    state_->bytes_ahead = pipeline.bytes_ahead;
    // Both counters hold their full value before the first thread starts, since each reader counts
    // itself down when it ends.
    state_->_readers_running = state_->readers;
    state_->_threads_running = state_->readers + state_->encoders;
    for (int reader = 0; reader < state_->readers; ++reader) {
        // Each thread's lambda holds its own copy of the shared pointer, which keeps the state
        // alive after the service is destroyed.
        start_thread(reader == 0 ? "thumbnails" : "thumbnails-" + std::to_string(reader + 1),
                     [state = state_, reader] { state->_run(reader); });
    }
    for (int encoder = 0; encoder < state_->encoders; ++encoder)
        start_thread("thumbnail-encoder", [state = state_] { state->_encode_loop(); });
    _register_heif();
}

ThumbService::~ThumbService() = default;

void ThumbService::set_library(std::optional<DeviceTarget> device, std::map<std::int64_t, MediaItem> items,
                               std::uint64_t library) {
    const std::lock_guard guard(state_->_lock);
    // `_put_back` compares this number with the job's, so a job taken from the old library can't
    // return to the new queues.
    ++state_->_generation;
    state_->_library = library;
    state_->_device = std::move(device);
    state_->_items = std::move(items);
    state_->_wanted_large.clear();
    state_->_wanted_small.clear();
    state_->_photo_file_jobs.clear();
    for (auto& [size, round] : state_->_rounds) ++round;
    // A reader idling in an open session wakes, finds the queues empty and lets the session go.
    state_->_requests.notify_all();
}

void ThumbService::clear() {
    set_library(std::nullopt, {});
}

std::vector<std::int64_t> ThumbService::want(const std::vector<std::int64_t>& ids, int size) {
    check_size(size);
    {
        const std::lock_guard guard(state_->_lock);
        std::deque<RequestKey> fresh;
        for (const auto id : ids) {
            const RequestKey key{id, size};
            // The search in `fresh` drops repeats: ids 7, 3, 7 queue 7 and then 3.
            if (!state_->_items.contains(id) || std::find(fresh.begin(), fresh.end(), key) != fresh.end() ||
                state_->cached(id, size) || state_->unavailable(id, size)) {
                continue;
            }
            fresh.push_back(key);
        }
        state_->queue(size) = std::move(fresh);
        // A job taken from the replaced queue no longer matches this round, so `_put_back` drops
        // it if its session is lost.
        ++state_->_rounds[size];
        state_->_requests.notify_all();
    }
    std::vector<std::int64_t> ready;
    // Looks at the disk again after queueing, so a thumbnail finished in between is reported too.
    // Its queued request does no harm, as `_fetch` skips an item whose file exists.
    for (const auto id : ids) {
        if (state_->cached(id, size)) ready.push_back(id);
    }
    return ready;
}

std::optional<fs::path> ThumbService::ensure(std::int64_t item_id, int size, std::optional<double> timeout) {
    check_size(size);
    if (auto path = state_->cached(item_id, size)) return path;
    const auto& clock = *state_->timing.clock;
    const double deadline = clock.monotonic() + timeout.value_or(state_->timing.ensure_timeout);
    {
        std::unique_lock guard(state_->_lock);
        auto& queue = state_->queue(size);
        const RequestKey key{item_id, size};
        // Removes an earlier request for the same item so that it isn't queued twice. The round
        // stays as it is, because the rest of the queue is still wanted.
        std::erase(queue, key);
        queue.push_front(key);
        state_->_requests.notify_all();
        for (double now = clock.monotonic();
             now < deadline && !state_->cached(item_id, size) && !state_->unavailable(item_id, size);
             now = clock.monotonic()) {
            // The wait gives up one level of the recursive lock, so it must be held only once here
            // or no other thread could get on. With 0.03 s left and a step of 0.1 s it waits 0.03
            // s.
            state_->_changed.wait_for(
                guard, std::chrono::duration<double>(std::min(state_->timing.ensure_step, deadline - now)));
        }
    }
    // One last look catches a thumbnail that arrived just as the time ran out; a marker ends the
    // wait early but gives nothing.
    return state_->cached(item_id, size);
}

std::optional<fs::path> ThumbService::cached(std::int64_t item_id, int size) const {
    return state_->cached(item_id, size);
}

std::optional<fs::path> ThumbService::path_for(std::int64_t item_id, int size) const {
    return state_->path_for(item_id, size);
}

std::optional<fs::path> ThumbService::none_path(std::int64_t item_id, int size) const {
    return state_->none_path(item_id, size);
}

bool ThumbService::unavailable(std::int64_t item_id, int size) const {
    return state_->unavailable(item_id, size);
}

void ThumbService::stop() {
    state_->_stop.set();
    // Notifying under the lock means a reader that has just tested `_stop` is already waiting and
    // can't miss the wake-up. Both conditions are needed: a reader may be waiting for requests or
    // for room in the pipeline.
    const std::lock_guard guard(state_->_lock);
    state_->_requests.notify_all();
    state_->_changed.notify_all();
}

const Event& ThumbService::worker_ended() const {
    return state_->ended;
}

}  // namespace ky::thumbs
