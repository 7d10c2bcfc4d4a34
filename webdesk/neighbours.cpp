#include "webdesk/neighbours.h"

#include <mutex>

#include "app/diagnostics.h"
#include "platform/desktop_notification.h"
#include "previews/thumb_cache.h"
#include "previews/thumb_service.h"
#include "previews/thumbs.h"
#include "watch/device_watch.h"
#include "watch/driver_check.h"
#include "webdesk/py_value.h"

namespace ky::webdesk {
namespace {

// The program's thumbnail service behind the application's slot. The service's worker may still
// finish the item in hand after stop, and its callback reaches into the application object, which
// goes right after stop: a gate makes sure no callback runs once stop has returned.
class ServiceThumbs : public Thumbs {
  public:
    ServiceThumbs(const std::string& cache_dir, ThumbReady on_ready)
        : cache_dir_(cache_dir),
          gate_(std::make_shared<Gate>()),
          service_(cache_dir, gated(gate_, std::move(on_ready))) {}
    // A service dropped without stop would leave its worker waiting for work for good.
    ~ServiceThumbs() override { stop(); }
    void set_library(const DeviceTarget& device, const Library& items, std::uint64_t library) override {
        service_.set_library(device, items, library);
    }
    void clear() override { service_.clear(); }
    std::vector<std::int64_t> want(const Value& ids, int size) override {
        std::vector<std::int64_t> wanted;
        wanted.reserve(ids.size());
        for (const Value& id : ids) wanted.push_back(py_value::whole_number(id));
        return service_.want(wanted, size);
    }
    std::optional<std::filesystem::path> cached_item(const std::string& serial, const MediaItem& item,
                                                     int size) override {
        std::filesystem::path file =
            cache_dir_ /
            (thumbs::_cache_name(thumbs::_cache_key(serial, item.path(), item.size(), size)) + ".jpg");
        std::error_code unseen;
        if (!std::filesystem::is_regular_file(file, unseen)) return std::nullopt;
        return file;
    }
    std::optional<std::filesystem::path> ensure(std::int64_t item_id, int size, double timeout) override {
        return service_.ensure(item_id, size, timeout);
    }
    // Waits for a callback under way, then lets the worker end.
    void stop() override {
        {
            const std::lock_guard guard(gate_->lock);
            gate_->open = false;
        }
        service_.stop();
    }

  private:
    struct Gate {
        std::mutex lock;
        bool open = true;
    };
    static ThumbReady gated(std::shared_ptr<Gate> gate, ThumbReady on_ready) {
        return [gate = std::move(gate), on_ready = std::move(on_ready)](std::int64_t id, int size, bool ok,
                                                                        std::uint64_t library) {
            const std::lock_guard guard(gate->lock);
            if (gate->open) on_ready(id, size, ok, library);
        };
    }

    const std::filesystem::path cache_dir_;
    std::shared_ptr<Gate> gate_;
    thumbs::ThumbService service_;
};

// The program's device watch. It must live in a shared_ptr: its thread keeps it alive. Its thread
// may still publish once after stop, and the callback reaches into the application object, which
// goes right after stop: a gate makes sure no callback runs once stop has returned. The gate is
// re-entrant, since a callback may itself stop the watch.
class RealWatch : public Watch {
  public:
    RealWatch(WatchCallback callback, double interval)
        : gate_(std::make_shared<Gate>()),
          watch_(std::make_shared<device_watch::DeviceWatch>(
              gated(gate_, std::move(callback)), device_watch::DeviceWatchOptions{.interval = interval})) {}
    ~RealWatch() override { stop(); }
    void start() override { watch_->start(); }
    // Waits for a callback under way, then lets the thread end.
    void stop() override {
        {
            const std::lock_guard guard(gate_->lock);
            gate_->open = false;
        }
        watch_->stop();
    }
    void hold(const std::string& serial, const std::string& transport) override {
        watch_->hold(serial, transport);
    }
    void release() override { watch_->release(); }
    void refresh() override { watch_->refresh(); }

  private:
    struct Gate {
        std::recursive_mutex lock;
        bool open = true;
    };
    static WatchCallback gated(std::shared_ptr<Gate> gate, WatchCallback callback) {
        return [gate = std::move(gate), callback = std::move(callback)](const Value& record) {
            const std::lock_guard guard(gate->lock);
            if (gate->open) callback(record);
        };
    }

    std::shared_ptr<Gate> gate_;
    std::shared_ptr<device_watch::DeviceWatch> watch_;
};

}  // namespace

std::unique_ptr<Thumbs> real_thumbs(const std::string& cache_dir, ThumbReady on_ready) {
    return std::make_unique<ServiceThumbs>(cache_dir, std::move(on_ready));
}

std::unique_ptr<Watch> real_watch(WatchCallback callback, double interval) {
    return std::make_unique<RealWatch>(std::move(callback), interval);
}

std::optional<std::filesystem::path> real_log_path() {
    return diagnostics::get_log_path();
}

std::tm real_local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

namespace {

// The notification-area icon of the desktop.
class DesktopTray : public TrayIcon {
  public:
    DesktopTray(const std::filesystem::path& icon, std::vector<desktop::TrayItem> items,
                std::function<void()> default_action)
        : tray_(icon, std::move(items), std::move(default_action)) {}
    void start(std::shared_ptr<platform::UiThread> form) override { tray_.start(std::move(form)); }
    void notify(const std::string& title, const std::string& text) override { tray_.notify(title, text); }
    void stop() override { tray_.stop(); }

  private:
    desktop::Tray tray_;
};

}  // namespace

std::shared_ptr<TrayIcon> real_tray(const std::filesystem::path& icon, std::vector<desktop::TrayItem> items,
                                    std::function<void()> default_action) {
    return std::make_shared<DesktopTray>(icon, std::move(items), std::move(default_action));
}

void real_desktop_notice(const std::string& title, const std::string& text) {
    platform::show_notification({.app_name = "Kestrelyn", .title = title, .text = text});
}

std::vector<std::uint8_t> real_local_preview(const std::filesystem::path& path) {
    return thumbs::local_preview(path, SMALL, thumbs::StoredThumbnail::prefer);
}

bool real_open_apple_devices_download() {
    return driver_check::open_apple_devices_download();
}

}  // namespace ky::webdesk
