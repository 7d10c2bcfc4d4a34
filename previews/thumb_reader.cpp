// ThumbService's reader, the thread "thumbnails": takes the requests in order, keeps one device
// session open while work keeps coming, and reads each item's bytes from the phone for the
// encoders. A request lost because the phone went away goes back to its queue.
#include <algorithm>
#include <array>
#include <string_view>

#include "device/device_faults.h"
#include "previews/thumb_service_state.h"

namespace ky::thumbs {

namespace fs = std::filesystem;

namespace {

// Extensions (of the lower-cased phone path) whose own file may be decoded; ".raw" is not one.
constexpr std::array<std::string_view, 6> _PHOTO_EXT = {".jpg", ".jpeg", ".heic", ".heif", ".png", ".dng"};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string final_component(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A read that failed because the connection itself is gone, not because of the file: the
// session must be reopened, and nothing may be concluded about the picture.
bool session_lost(const std::exception_ptr& error) {
    return device_faults::SESSION_LOST.contains(device_faults::classify(error));
}

// The phone is away, locked or not trusted yet: the request is worth making again once a
// session opens, which is what the next attempt waits for.
bool phone_unavailable(const std::exception_ptr& error) {
    return device_faults::RETRYABLE.contains(device_faults::classify(error));
}

// Waiting requests for which a reader beyond the first opens a session of its own: enough that
// the second session's reads pay for its opening many times over.
constexpr std::size_t BACKLOG_FOR_ANOTHER_SESSION = 8;

}  // namespace

bool decodable_photo(const MediaItem& item) {
    const std::string lowered = lower(item.path());
    return std::any_of(_PHOTO_EXT.begin(), _PHOTO_EXT.end(),
                       [&](std::string_view ext) { return lowered.ends_with(ext); }) &&
           item.size() <= _MAX_ORIGINAL;
}

std::string item_name(const MediaItem& item) {
    return final_component(item.path());
}

void ThumbService::State::_run(int reader) {
    while (!_stop.is_set()) {
        std::optional<Job> in_hand;
        try {
            auto first = _next(reader, false);
            if (!first) continue;
            _serve(reader, *first, in_hand);
        } catch (const std::exception&) {
            const auto error = std::current_exception();
            log_exception(*log, spdlog::level::err, "Thumbnail reader stopped; it will reopen on the next request",
                          error);
            if (in_hand) {
                if (phone_unavailable(error)) _put_back(*in_hand);
                _skip(*in_hand);
            }
            timing.clock->sleep(timing.failure_pause);
        }
    }
    {
        const std::lock_guard guard(_lock);
        --_readers_running;
        _changed.notify_all();
    }
    _thread_ended();
}

std::optional<Job> ThumbService::State::_next(int reader, bool in_session) {
    std::unique_lock guard(_lock);
    // Not more than a few items, and a bounded number of bytes, ahead of the cache.
    while (!_stop.is_set() && (_next_ticket - _next_published >= items_ahead ||
                               (_bytes_held >= bytes_ahead && _next_ticket != _next_published))) {
        _changed.wait(guard);
    }
    if (_publish_failure) std::rethrow_exception(std::exchange(_publish_failure, nullptr));
    const auto waiting = [this] { return _wanted_large.size() + _photo_file_jobs.size() + _wanted_small.size(); };
    if (reader > 0 && !in_session) {
        // Another session pays only for a backlog; until then the first reader does the work.
        _requests.wait(guard, [&] { return _stop.is_set() || waiting() >= BACKLOG_FOR_ANOTHER_SESSION; });
    } else if (!_stop.is_set() && waiting() == 0) {
        _requests.wait_for(guard, std::chrono::duration<double>(timing.idle_close));
        if (waiting() == 0) return std::nullopt;
    }
    if (_stop.is_set()) return std::nullopt;
    Job job;
    if (_wanted_large.empty() && !_photo_file_jobs.empty()) {
        job = std::move(_photo_file_jobs.front());
        _photo_file_jobs.pop_front();
    } else {
        auto& from = _wanted_large.empty() ? _wanted_small : _wanted_large;
        const RequestKey key = from.front();
        from.pop_front();
        job = Job{.item_id = key.first,
                  .size = key.second,
                  .item = {},
                  .device = _device,
                  .generation = _generation,
                  .library = _library,
                  .wanted_round = _rounds[key.second],
                  .photo_file_only = false,
                  .ticket = 0};
        if (const auto found = _items.find(key.first); found != _items.end()) job.item = found->second;
    }
    job.ticket = _next_ticket++;
    return job;
}

void ThumbService::State::_serve(int reader, const Job& first, std::optional<Job>& in_hand) {
    in_hand = first;
    if (!first.device) {
        _skip(first);
        in_hand.reset();
        return;
    }
    const DeviceTarget device = *first.device;
    session_factory(device, [&](phone_bridge::AfcConnection& service) {
        const bool photodata = _has_photodata(service);
        for (std::optional<Job> job = first; job; job = _next(reader, true)) {
            in_hand = job;
            if (job->device != device) {
                // Its own session serves it, once this one is closed.
                _put_back(*job);
                _skip(*job);
                in_hand.reset();
                break;
            }
            if (job->item) {
                _fetch(service, photodata, *job);
            } else {
                _skip(*job);
            }
            in_hand.reset();
        }
    });
}

// A job the reader could not finish goes back to the front of its queue, unless the library
// changed or the page has asked for another set since it was taken (then it is no longer wanted,
// or it is in the new set already). It is taken again with a new ticket.
void ThumbService::State::_put_back(const Job& job) {
    const std::lock_guard guard(_lock);
    if (job.generation != _generation) return;
    if (job.photo_file_only) {
        _photo_file_jobs.push_front(job);
    } else {
        if (_rounds[job.size] != job.wanted_round) return;
        auto& waiting = queue(job.size);
        const RequestKey key{job.item_id, job.size};
        if (std::find(waiting.begin(), waiting.end(), key) == waiting.end()) waiting.push_front(key);
    }
    _requests.notify_all();
}

// Completes the job's ticket with nothing to publish.
void ThumbService::State::_skip(const Job& job) {
    _finish(Finished{.job = job, .output = {}, .outcome = Outcome::nothing, .jpeg = {}});
}

bool ThumbService::State::_has_photodata(phone_bridge::AfcConnection& service) {
    try {
        const auto names = service.listdir(std::string(_PHOTODATA) + "/DCIM");
        return std::any_of(names.begin(), names.end(), [](const auto& n) { return n != "." && n != ".."; });
    } catch (const std::exception&) {
        return false;
    }
}

// Reads what the job's thumbnail is made from and hands it on; an item with nothing to read is
// handed on for its marker. A lost session escapes, with the job still in hand.
void ThumbService::State::_fetch(phone_bridge::AfcConnection& service, bool photodata, const Job& job) {
    Fetched fetched{.job = job, .output = output_of(job), .source = Source::none, .bytes = {}};
    if (fs::exists(fetched.output)) {
        _skip(job);
        return;
    }
    if (photodata && job.size == SMALL && !job.photo_file_only) {
        if (auto bytes = _phone_thumbnail(service, job.item->path())) {
            fetched.source = Source::phone_thumbnail;
            fetched.bytes = std::move(*bytes);
            _hand_on(std::move(fetched));
            return;
        }
    }
    if (decodable_photo(*job.item)) {
        try {
            fetched.bytes = _read(service, job.item->path(), _MAX_ORIGINAL);
            fetched.source = Source::photo_file;
        } catch (const std::exception& error) {
            if (session_lost(std::current_exception())) throw;
            log->info("No preview for {}: {}", item_name(*job.item), error.what());
        }
    }
    _hand_on(std::move(fetched));
}

// The bytes of the largest of the phone's own JPEG thumbnails of the photo (at most 900 KiB), or
// nothing when there is none or it cannot be read.
std::optional<Bytes> ThumbService::State::_phone_thumbnail(phone_bridge::AfcConnection& service,
                                                           const std::string& path) {
    try {
        const std::string folder = std::string(_PHOTODATA) + path;
        std::optional<std::string> best;
        std::int64_t best_size = 0;
        for (const auto& name : service.listdir(folder)) {
            if (!upper(name).ends_with(".JPG")) continue;
            const std::int64_t length = service.stat(folder + "/" + name).size().value_or(0);
            if (length > 0 && length <= PHONE_THUMBNAIL_LIMIT && (!best || length > best_size)) {
                best = name;
                best_size = length;
            }
        }
        if (!best) return std::nullopt;
        return _read(service, folder + "/" + *best, best_size);
    } catch (const std::exception&) {
        if (session_lost(std::current_exception())) throw;
        return std::nullopt;
    }
}

}  // namespace ky::thumbs
