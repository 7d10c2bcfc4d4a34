#include "webdesk/neighbours.h"

#include "app/diagnostics.h"
#include "watch/device_watch.h"
#include "watch/driver_check.h"
#include "webdesk/py_value.h"

namespace ky::webdesk {
namespace {

// No thumbnail service is built into the program yet: every thumbnail is simply not there.
class NoThumbs : public Thumbs {
  public:
    void set_library(const DeviceTarget&, const Library&) override {}
    void clear() override {}
    std::vector<std::int64_t> want(const Value& ids, int) override {
        // The ids are still checked, so a bad request fails as it will with the real service.
        for (const Value& id : ids) py_value::whole_number(id);
        return {};
    }
    std::optional<std::filesystem::path> cached(std::int64_t, int) override { return std::nullopt; }
    std::optional<std::filesystem::path> ensure(std::int64_t, int, double) override { return std::nullopt; }
    void stop() override {}
};

// The program's device watch. It must live in a shared_ptr: its thread keeps it alive.
class RealWatch : public Watch {
  public:
    explicit RealWatch(WatchCallback callback)
        : watch_(std::make_shared<device_watch::DeviceWatch>(std::move(callback))) {}
    void start() override { watch_->start(); }
    void stop() override { watch_->stop(); }
    void hold(const std::string& serial, const std::string& transport) override {
        watch_->hold(serial, transport);
    }
    void release() override { watch_->release(); }
    void refresh() override { watch_->refresh(); }

  private:
    std::shared_ptr<device_watch::DeviceWatch> watch_;
};

}  // namespace

std::unique_ptr<Thumbs> real_thumbs(const std::string&, ThumbReady) {
    return std::make_unique<NoThumbs>();
}

std::unique_ptr<Watch> real_watch(WatchCallback callback) {
    return std::make_unique<RealWatch>(std::move(callback));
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

bool real_open_apple_devices_download() {
    return driver_check::open_apple_devices_download();
}

}  // namespace ky::webdesk
