// The classic window's services in the program: the real modules.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <ctime>
#include <random>

#include "app/diagnostics.h"
#include "classic/classic_services.h"
#include "classic/preview_services.h"
#include "classic/window_theme.h"
#include "core/resource_folder.h"
#include "core/thread.h"
#include "platform/shell_open.h"
#include "platform/tk/message_box.h"
#include "previews/thumbnail_loader.h"
#include "transfer/csv_manifest.h"
#include "watch/device_watch.h"
#include "watch/driver_check.h"
#include "watch/presence_probe.h"

namespace ky::classic {
namespace {

// Forwards each call to one TransferController built from the options. run returns only with the
// summary, so a caller that must stay responsive, such as the Tk thread, has to run it elsewhere.
class EngineControl final : public TransferControl {
public:
    explicit EngineControl(pull_engine::TransferOptions options) : controller_(std::move(options)) {}
    transfer_summary run() override { return controller_.run(); }
    void stop() override { controller_.stop(); }
    void pause() override { controller_.pause(); }
    void resume() override { controller_.resume(); }
    std::vector<transfer_item> failed_items() const override { return controller_.failed_items(); }
    pull_engine::live_progress figures_now() const override { return controller_.figures_now(); }

private:
    pull_engine::TransferController controller_;
};

// The manifest of one transfer. It must be owned by a shared_ptr, as make_receipt arranges,
// because writer calls shared_from_this, which throws std::bad_weak_ptr otherwise.
class CsvReceipt final : public TransferReceipt, public std::enable_shared_from_this<CsvReceipt> {
public:
    explicit CsvReceipt(const std::filesystem::path& path) : manifest_(path) {}
    const std::filesystem::path& path() const override { return manifest_.path(); }
    pull_engine::ManifestWriter writer() override {
        // The closure holds the receipt itself, so the manifest stays alive for as long as anyone
        // keeps the writer, even after the other owners have let go.
        return [self = shared_from_this()](const std::string& remote, const std::string& local, std::int64_t size,
                                           bool ok, int worker, const std::optional<std::string>& error) {
            std::optional<std::string_view> message;
            // A view, not a copy: it points into error, which the caller keeps alive for the
            // length of this call.
            if (error) message = *error;
            self->manifest_(remote, local, size, ok, worker, message);
        };
    }
    void close() override { manifest_.close(); }
    std::int64_t rows() const override { return manifest_.rows(); }

  private:
    copy_records::CsvManifest manifest_;
};

class PresenceMonitor final : public PresenceWatcher {
public:
    explicit PresenceMonitor(PresenceCallback callback) : monitor_(std::move(callback)) {}
    long watch(const std::string& serial, const std::string& transport) override {
        return monitor_.watch(serial, transport);
    }
    long clear() override { return monitor_.clear(); }
    void stop() override { monitor_.stop(); }

private:
    presence_probe::PresenceProbeMonitor monitor_;
};

// The device watch of the new interface, reduced to what the classic window shows of a phone.
// A release starts a new watch: the held watch publishes only changes, so a phone unplugged and
// plugged back between two of its passes would never be reported again; a new watch reports what
// it sees first. Reports of a replaced watch are dropped under the lock that the replacement takes,
// so none arrives after `release` or `stop` has returned. Called on the Tk thread.
class PhoneWatch final : public DeviceWatching {
public:
    explicit PhoneWatch(SeenDeviceCallback callback)
        : reports_(std::make_shared<Reports>()) {
        // The callback has to be in place before start_watch, since the new watch may report as
        // soon as it starts.
        reports_->callback = std::move(callback);
        start_watch();
    }
    ~PhoneWatch() override { stop(); }
    void hold(const std::string& serial, const std::string& transport) override { watch_->hold(serial, transport); }
    void release() override {
        // Traced from a fresh object: the first watch has generation 1, stop raises current to 2,
        // and start_watch raises it to 3 and gives 3 to the new watch, so a late report carrying 1
        // no longer matches.
        stop();
        start_watch();
    }
    void stop() override {
        {
            // Once the lock is taken, a report in progress has finished and a later one fails the
            // comparison. It is let go before the watch is stopped, so a report waiting for it can
            // get through and be dropped.
            const std::lock_guard lock(reports_->mutex);
            ++reports_->current;
        }
        watch_->stop();
    }

private:
    // Shared by the object and the closures of its watches, so a late report still finds a valid
    // mutex and count after the PhoneWatch is gone.
    struct Reports {
        std::mutex mutex;
        long current = 0;  // the generation of the watch whose reports count
        SeenDeviceCallback callback;
    };

    void start_watch() {
        long generation = 0;
        {
            const std::lock_guard lock(reports_->mutex);
            // Taken before the watch exists, so that its very first report already matches.
            generation = ++reports_->current;
        }
        watch_ = std::make_shared<device_watch::DeviceWatch>(
            [reports = reports_, generation](const device_watch::Record& record) {
                const SeenDevice device = seen(record);
                // The record is converted before the lock is taken. The callback runs under it, so
                // it must be short and must not call release or stop, which lock the same mutex
                // and would deadlock.
                const std::lock_guard lock(reports->mutex);
                if (reports->current == generation) reports->callback(device);
            });
        watch_->start();
    }

    static SeenDevice seen(const device_watch::Record& record) {
        // Without a device entry an empty object stands in, so the udid, name and transport below
        // become empty strings instead of failing.
        const device_watch::Record device = record.value("device", device_watch::Record::object());
        return SeenDevice{.state = record.value("state", ""),
                          .held = record.value("busy", false),
                          .udid = device.value("udid", ""),
                          .name = device.value("name", ""),
                          .connection_type = device.value("transport", ""),
                          .message = record.value("message", "")};
    }

    std::shared_ptr<Reports> reports_;
    std::shared_ptr<device_watch::DeviceWatch> watch_;
};

class Thumbnails final : public ThumbnailLoading {
public:
    explicit Thumbnails(ThumbnailCallback callback) : loader_(std::move(callback)) {}
    void request(const std::string& path) override { loader_.request(path); }
    void stop() override { loader_.stop(); }

private:
    thumbnails::ThumbnailLoader loader_;
};

std::chrono::local_seconds local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the conversion fails, the UTC seconds are used unshifted, so the caller still gets a
    // time.
    if (!::localtime_r(&now, &local)) return std::chrono::local_seconds(std::chrono::seconds(now));
    // tm counts years from 1900 and months from 0: February 2024 arrives as 124 and 1.
    const std::chrono::year_month_day day{std::chrono::year(local.tm_year + 1900),
                                          std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                          std::chrono::day(static_cast<unsigned>(local.tm_mday))};
    // Local midnight plus the wall-clock fields, so no zone offset or daylight saving rule is
    // applied a second time.
    return std::chrono::local_days(day) + std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
           std::chrono::seconds(local.tm_sec);
}

std::string random_hex8() {
    std::random_device source;
    const unsigned value = source();
    // Eight digits and the closing null: a 32-bit unsigned never needs more, and %08x pads 255 to
    // 000000ff.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // An unset or empty HOME falls back to the account's entry. pw_dir is copied into the returned
    // path at once, because a later getpwuid may overwrite its record.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

ClassicServices production_services() {
    ClassicServices services;
    // The scan flow copies this and the support check into its worker and calls them on the scan
    // thread, so neither may touch Tk. They capture nothing, so the copies do not depend on this
    // object.
    services.scan_media_afc = [](const dcim_scan::ScanOptions& options) { return dcim_scan::scan_media_afc(options); };
    services.make_controller = [](pull_engine::TransferOptions options) -> std::unique_ptr<TransferControl> {
        return std::make_unique<EngineControl>(std::move(options));
    };
    services.make_receipt = [](const std::filesystem::path& path) -> std::shared_ptr<TransferReceipt> {
        return std::make_shared<CsvReceipt>(path);
    };
    services.make_presence_watcher = [](PresenceCallback callback) -> std::unique_ptr<PresenceWatcher> {
        return std::make_unique<PresenceMonitor>(std::move(callback));
    };
    services.make_device_watch = [](SeenDeviceCallback callback) -> std::unique_ptr<DeviceWatching> {
        return std::make_unique<PhoneWatch>(std::move(callback));
    };
    services.make_thumbnail_loader = [](ThumbnailCallback callback) -> std::unique_ptr<ThumbnailLoading> {
        return std::make_unique<Thumbnails>(std::move(callback));
    };
    services.make_photo_loader = lightbox_photo_loader();
    services.make_preview_window = lightbox_preview_window();
    services.sanity_check_with_details = [] {
        const auto [detected, details] = driver_check::sanity_check_with_details();
        // Only the status is passed on. The scan flow compares it with "detected", so a missing
        // one, sent as an empty text, leads to the unconfirmed hint.
        return DriverCheckResult{detected, {{"status", details.value("status", "")}}};
    };
    services.open_apple_devices_download = [] { return driver_check::open_apple_devices_download(); };
    services.get_log_path = [] { return diagnostics::get_log_path(); };
    services.show_error = [](tk::Interpreter& interp, const std::string& title, const std::string& message) {
        tk::show_error_box(interp, ".", title, message);
    };
    services.show_info = [](tk::Interpreter& interp, const std::string& title, const std::string& message) {
        tk::show_info(interp, ".", title, message);
    };
    services.choose_folder = [](tk::Interpreter& interp, const std::string& title) -> std::optional<std::string> {
        // With -mustexist 0 the dialog also accepts a folder that does not exist yet, so whoever
        // uses the answer may have to create it. Cancelling gives an empty text, which becomes
        // nullopt.
        std::string chosen =
            interp.call({"tk_chooseDirectory", "-parent", ".", "-title", title, "-mustexist", 0}).text();
        if (chosen.empty()) return std::nullopt;
        return chosen;
    };
    // A file:// address handed to GIO: the path never passes through a shell or a command line.
    services.open_path = [](const std::filesystem::path& path) { platform::launch_uri(platform::file_uri(path)); };
    services.open_address = [](const std::string& address) { return platform::open_uri(address); };
    services.local_now = local_now;
    services.random_hex8 = random_hex8;
    services.resource_folder = [] { return resource_folder(); };
    services.home_folder = home_folder;
    services.start_thread = [](std::string name, std::function<void()> body) {
        start_thread(std::move(name), std::move(body));
    };
    services.theme = ThemeCalls{
        .apply_theme = [](tk::Interpreter& root) { return window_theme::apply_theme(root); },
        .navigation_icon = [](tk::Interpreter& root, int kind,
                              std::string_view color) { return window_theme::navigation_icon(root, kind, color); },
        .schedule_redraw = [](tk::Interpreter& interp, std::string_view widget,
                              std::function<void()> callback) {
            // Delay and slot are left at their defaults, so redraws asked for through here on one
            // widget share one timer: a second request within 100 ms replaces the first, even with
            // another callback.
            window_theme::schedule_redraw(interp, widget, std::move(callback));
        },
        .schedule_header = [](tk::Interpreter& interp,
                              std::string_view canvas) { window_theme::schedule_header(interp, canvas); },
        .style_title_bar = [](tk::Interpreter& interp,
                              std::string_view window) { window_theme::style_title_bar(interp, window); },
    };
    return services;
}

}  // namespace ky::classic
