// ThumbService's encoders ("thumbnail-encoder") and the publication of finished items: the cache
// file written and on_ready called, one item at a time, in the order the reader took them.
#include "core/safe_callback.h"
#include "previews/thumb_cache.h"
#include "previews/thumb_service_state.h"

namespace ky::thumbs {

// Called by a reader with every item it read (or found nothing to read for).
void ThumbService::State::_hand_on(Fetched fetched) {
    if (fetched.source == Source::none) {
        _finish(Finished{.job = std::move(fetched.job),
                         .output = std::move(fetched.output),
                         .outcome = Outcome::marker,
                         .jpeg = {}});
        return;
    }
    const std::lock_guard guard(_lock);
    _bytes_held += static_cast<std::int64_t>(fetched.bytes.size());
    _to_encode.push_back(std::move(fetched));
    _changed.notify_all();
}

// The body of each encoder: until the readers have ended and nothing is left to encode.
void ThumbService::State::_encode_loop() {
    for (;;) {
        Fetched task;
        {
            std::unique_lock guard(_lock);
            _changed.wait(guard, [this] { return !_to_encode.empty() || _readers_running == 0; });
            if (_to_encode.empty()) break;
            task = std::move(_to_encode.front());
            _to_encode.pop_front();
        }
        const auto held = static_cast<std::int64_t>(task.bytes.size());
        Finished finished = _encode(std::move(task));
        {
            const std::lock_guard guard(_lock);
            _bytes_held -= held;
        }
        _finish(std::move(finished));
    }
    _thread_ended();
}

Finished ThumbService::State::_encode(Fetched fetched) const {
    Finished finished{.job = std::move(fetched.job),
                      .output = std::move(fetched.output),
                      .outcome = Outcome::marker,
                      .jpeg = {}};
    const MediaItem& item = *finished.job.item;
    try {
        finished.jpeg = make_jpeg(fetched.bytes, finished.job.size);
        finished.outcome = Outcome::thumbnail;
    } catch (const std::exception& error) {
        if (fetched.source == Source::phone_thumbnail) {
            // Quietly: the photo file itself is the way to the picture then.
            if (decodable_photo(item)) finished.outcome = Outcome::from_file;
        } else {
            log->info("No preview for {}: {}", item_name(item), error.what());
        }
    }
    return finished;
}

// Files the item under its ticket and publishes every item whose turn has come, unless another
// thread is publishing already (it then publishes this one too).
void ThumbService::State::_finish(Finished finished) {
    {
        const std::lock_guard guard(_lock);
        const std::uint64_t ticket = finished.job.ticket;
        _encoded.emplace(ticket, std::move(finished));
        if (_publishing) return;
        _publishing = true;
    }
    for (;;) {
        Finished head;
        {
            const std::lock_guard guard(_lock);
            const auto found = _encoded.find(_next_published);
            if (found == _encoded.end()) {
                _publishing = false;
                return;
            }
            head = std::move(found->second);
            _encoded.erase(found);
        }
        try {
            _publish(head);
        } catch (const std::exception&) {
            // The item is lost without a callback; a reader raises the error, closes its session
            // and pauses, as after any failure of its own.
            const std::lock_guard guard(_lock);
            if (!_publish_failure) _publish_failure = std::current_exception();
        }
        const std::lock_guard guard(_lock);
        ++_next_published;
        _changed.notify_all();
    }
}

void ThumbService::State::_publish(Finished& finished) {
    const Job& job = finished.job;
    if (finished.outcome == Outcome::nothing) return;
    {
        const std::lock_guard guard(_lock);
        // A result of an earlier library is neither written nor reported.
        if (job.generation != _generation) return;
        if (finished.outcome == Outcome::from_file) {
            Job again = job;
            again.photo_file_only = true;
            _photo_file_jobs.push_back(std::move(again));
            _requests.notify_all();
            return;
        }
    }
    if (finished.outcome == Outcome::thumbnail) {
        _write_thumbnail(finished.output, finished.jpeg);
    } else {
        auto marker = finished.output;
        _write_marker(marker.replace_extension(".none"));
    }
    {
        const std::lock_guard guard(_lock);
        _changed.notify_all();  // ensure sees the file at once
    }
    _safe(on_ready, job.item_id, job.size, finished.outcome == Outcome::thumbnail, job.library);
}

void ThumbService::State::_thread_ended() {
    bool last = false;
    {
        const std::lock_guard guard(_lock);
        last = --_threads_running == 0;
    }
    if (last) ended.set();
}

}  // namespace ky::thumbs
