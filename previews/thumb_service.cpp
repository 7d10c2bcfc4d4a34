#include "previews/thumb_service.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "core/log.h"
#include "core/safe_callback.h"
#include "core/thread.h"
#include "device/device_faults.h"
#include "previews/thumb_cache.h"
#include "previews/thumbs.h"

namespace ky::thumbs {

namespace fs = std::filesystem;

namespace {

// Extensions (of the lower-cased phone path) whose own file may be decoded; ".raw" is not one.
constexpr std::array<std::string_view, 6> _PHOTO_EXT = {".jpg", ".jpeg", ".heic", ".heif", ".png", ".dng"};

using RequestKey = std::pair<std::int64_t, int>;

struct Job {
    std::int64_t item_id = 0;
    int size = SMALL;
    std::optional<MediaItem> item;
    std::optional<DeviceTarget> device;
    std::uint64_t generation = 0;
};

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

void check_size(int size) {
    if (size != SMALL && size != LARGE) throw std::invalid_argument("thumbnail size must be 360 or 1600");
}

void default_session(const DeviceTarget& device, const SessionWork& work) {
    dcim_scan::SessionOptions options;
    options.device = device;  // no cancel event, no status callback
    dcim_scan::_afc_session(options, [&](const dcim_scan::SessionPair& pair) { work(*pair.afc); });
}

}  // namespace

struct ThumbService::State {
    fs::path cache_dir;
    OnReady on_ready;
    SessionFactory session_factory;
    ThumbTiming timing;
    std::shared_ptr<spdlog::logger> log = ky::logger(LOGGER);

    mutable std::recursive_mutex _lock;
    mutable std::condition_variable_any _changed;
    std::map<std::int64_t, MediaItem> _items;
    std::optional<DeviceTarget> _device;
    std::deque<RequestKey> _wanted_large;
    std::deque<RequestKey> _wanted_small;
    std::uint64_t _generation = 0;
    Event _stop;
    Event ended;

    std::deque<RequestKey>& queue(int size) { return size == LARGE ? _wanted_large : _wanted_small; }

    std::optional<fs::path> path_for(std::int64_t item_id, int size) const {
        std::optional<MediaItem> item;
        std::optional<DeviceTarget> device;
        {
            const std::lock_guard guard(_lock);
            if (const auto found = _items.find(item_id); found != _items.end()) item = found->second;
            device = _device;
        }
        if (!item || !device) return std::nullopt;
        return cache_dir /
               (_cache_name(_cache_key(device->first, item->path(), item->size(), size)) + ".jpg");
    }

    std::optional<fs::path> none_path(std::int64_t item_id, int size) const {
        auto path = path_for(item_id, size);
        if (path) path->replace_extension(".none");
        return path;
    }

    std::optional<fs::path> cached(std::int64_t item_id, int size) const {
        auto path = path_for(item_id, size);
        if (!path || !fs::exists(*path)) return std::nullopt;
        return path;
    }

    bool unavailable(std::int64_t item_id, int size) const {
        const auto path = none_path(item_id, size);
        return path && fs::exists(*path);
    }

    std::optional<Job> _next() {
        std::unique_lock guard(_lock);
        if (!_stop.is_set() && _wanted_large.empty() && _wanted_small.empty()) {
            _changed.wait_for(guard, std::chrono::duration<double>(timing.idle_close));
            if (_wanted_large.empty() && _wanted_small.empty()) return std::nullopt;
        }
        if (_stop.is_set()) return std::nullopt;
        auto& from = _wanted_large.empty() ? _wanted_small : _wanted_large;
        const RequestKey key = from.front();
        from.pop_front();
        Job job{.item_id = key.first,
                .size = key.second,
                .item = {},
                .device = _device,
                .generation = _generation};
        if (const auto found = _items.find(key.first); found != _items.end()) job.item = found->second;
        return job;
    }

    void _run() {
        while (!_stop.is_set()) {
            auto first = _next();
            if (!first) continue;
            try {
                _serve(*first);
            } catch (const std::exception&) {
                log_exception(*log, spdlog::level::err,
                              "Thumbnail reader stopped; it will reopen on the next request",
                              std::current_exception());
                timing.clock->sleep(timing.failure_pause);
            }
        }
        ended.set();
    }

    void _serve(const Job& first) {
        if (!first.device) return;
        const DeviceTarget device = *first.device;
        session_factory(device, [&](phone_bridge::AfcConnection& service) {
            const bool photodata = _has_photodata(service);
            for (std::optional<Job> job = first; job; job = _next()) {
                if (job->device != device) {
                    const std::lock_guard guard(_lock);
                    queue(job->size).emplace_front(job->item_id, job->size);
                    break;
                }
                if (job->item)
                    _make(service, photodata, job->item_id, job->size, *job->item, job->generation);
            }
        });
    }

    static bool _has_photodata(phone_bridge::AfcConnection& service) {
        try {
            const auto names = service.listdir(std::string(_PHOTODATA) + "/DCIM");
            return std::any_of(names.begin(), names.end(),
                               [](const auto& n) { return n != "." && n != ".."; });
        } catch (const std::exception&) {
            return false;
        }
    }

    void _make(phone_bridge::AfcConnection& service, bool photodata, std::int64_t item_id, int size,
               const MediaItem& item, std::uint64_t generation) {
        const auto output = path_for(item_id, size);
        if (!output || fs::exists(*output)) return;
        std::optional<Bytes> data;
        if (photodata && size == SMALL) data = _photos_preview(service, item.path());
        const std::string lowered = lower(item.path());
        const bool photo = std::any_of(_PHOTO_EXT.begin(), _PHOTO_EXT.end(),
                                       [&](std::string_view ext) { return lowered.ends_with(ext); });
        if (!data && photo && item.size() <= _MAX_ORIGINAL) {
            try {
                data = make_jpeg(_read(service, item.path(), _MAX_ORIGINAL), size);
            } catch (const std::exception& error) {
                if (session_lost(std::current_exception())) throw;
                log->info("No preview for {}: {}", final_component(item.path()), error.what());
            }
        }
        {
            const std::lock_guard guard(_lock);
            if (generation != _generation) return;
        }
        if (data) {
            _write_thumbnail(*output, *data);
        } else {
            auto marker = *output;
            _write_marker(marker.replace_extension(".none"));
        }
        {
            const std::lock_guard guard(_lock);
            _changed.notify_all();
        }
        ky::_safe(on_ready, item_id, size, data.has_value());
    }

    // The largest of the phone's own JPEG thumbnails of the photo (at most 900 KiB), fitted again.
    std::optional<Bytes> _photos_preview(phone_bridge::AfcConnection& service, const std::string& path) {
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
            return make_jpeg(_read(service, folder + "/" + *best, best_size), SMALL);
        } catch (const std::exception&) {
            if (session_lost(std::current_exception())) throw;
            return std::nullopt;
        }
    }
};

ThumbService::ThumbService(fs::path cache_dir, OnReady on_ready, SessionFactory session_factory,
                           ThumbTiming timing)
    : state_(std::make_shared<State>()) {
    fs::create_directories(cache_dir);
    state_->cache_dir = std::move(cache_dir);
    state_->on_ready = std::move(on_ready);
    state_->session_factory = session_factory ? std::move(session_factory) : SessionFactory(default_session);
    state_->timing = std::move(timing);
    start_thread("thumbnails", [state = state_] { state->_run(); });
    _register_heif();
}

ThumbService::~ThumbService() = default;

void ThumbService::set_library(std::optional<DeviceTarget> device, std::map<std::int64_t, MediaItem> items) {
    const std::lock_guard guard(state_->_lock);
    ++state_->_generation;
    state_->_device = std::move(device);
    state_->_items = std::move(items);
    state_->_wanted_large.clear();
    state_->_wanted_small.clear();
    state_->_changed.notify_all();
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
            if (!state_->_items.contains(id) || std::find(fresh.begin(), fresh.end(), key) != fresh.end() ||
                state_->cached(id, size) || state_->unavailable(id, size)) {
                continue;
            }
            fresh.push_back(key);
        }
        state_->queue(size) = std::move(fresh);
        state_->_changed.notify_all();
    }
    std::vector<std::int64_t> ready;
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
        std::erase(queue, key);
        queue.push_front(key);
        state_->_changed.notify_all();
        for (double now = clock.monotonic();
             now < deadline && !state_->cached(item_id, size) && !state_->unavailable(item_id, size);
             now = clock.monotonic()) {
            state_->_changed.wait_for(
                guard, std::chrono::duration<double>(std::min(state_->timing.ensure_step, deadline - now)));
        }
    }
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
    const std::lock_guard guard(state_->_lock);
    state_->_changed.notify_all();
}

const Event& ThumbService::worker_ended() const {
    return state_->ended;
}

}  // namespace ky::thumbs
