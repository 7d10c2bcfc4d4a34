#pragma once
// ClassicServices: everything outside the classic window that the window calls, handed to its
// constructor, so the window can be built and driven in tests with fakes and in the program with
// the real modules (production_services()). Each service is a function or a small interface; the
// window never reaches another module by any other road.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "media/dcim_scan.h"
#include "platform/tk/interpreter.h"
#include "platform/tk/photo.h"
#include "previews/fitted_image.h"
#include "transfer/transfer_controller.h"

namespace ky::classic {

using pull_engine::transfer_item;
using pull_engine::transfer_summary;

// One transfer run as the window drives it: run() on the coordinator thread; the rest from any
// thread while it runs.
class TransferControl {
public:
    virtual ~TransferControl() = default;
    virtual transfer_summary run() = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual std::vector<transfer_item> failed_items() const = 0;
    // The run's figures now, counting what has been read of the files being copied; a controller
    // that cannot tell answers zeros, and its statistics reports stand alone.
    virtual pull_engine::live_progress figures_now() const { return {}; }
};
using ControllerFactory = std::function<std::unique_ptr<TransferControl>(pull_engine::TransferOptions options)>;

// The CSV receipt of one run: its rows go through writer(), handed to the engine.
class TransferReceipt {
public:
    virtual ~TransferReceipt() = default;
    virtual const std::filesystem::path& path() const = 0;
    virtual pull_engine::ManifestWriter writer() = 0;
    virtual void close() = 0;
    // How many rows the file holds below its header.
    virtual std::int64_t rows() const = 0;
};
// Creates the receipt file at the path; throws the records' PersistenceError.
using ReceiptFactory = std::function<std::shared_ptr<TransferReceipt>(const std::filesystem::path& path)>;

// The watcher of the scanned phone's presence. The callback runs on the watcher's thread with the
// generation current when its probe began and true, false or none (no answer in time).
class PresenceWatcher {
public:
    virtual ~PresenceWatcher() = default;
    virtual long watch(const std::string& serial, const std::string& transport) = 0;
    virtual long clear() = 0;
    virtual void stop() = 0;
};
using PresenceCallback = std::function<void(long generation, std::optional<bool> present)>;
using PresenceWatcherFactory = std::function<std::unique_ptr<PresenceWatcher>(PresenceCallback callback)>;

// What the device watch last said of the phone plugged in (USB first), for the window's device
// line while it has no scanned phone of its own.
struct SeenDevice {
    std::string state;            // "searching", "waiting", "ready", "lost" or "service_stopped"
    bool held = false;            // the phone the window holds, whose presence reports speak for it
    std::string udid;             // empty when no phone is in the record
    std::string name;             // as the phone names itself, "iPhone" when it did not say
    std::string connection_type;  // "USB" or "Network"
    std::string message;          // what the user can do while "waiting" (unlock, tap Trust)
    bool operator==(const SeenDevice&) const = default;
};

// The watch of the phones plugged in, from its making until stop. The callback runs on the
// watch's thread whenever what it sees changes, and may still run once after stop.
class DeviceWatching {
public:
    virtual ~DeviceWatching() = default;
    // The window works with this phone: the watch never connects to it, it only checks it is listed.
    virtual void hold(const std::string& serial, const std::string& transport) = 0;
    // Looks afresh: the next report says what the watch sees now, even when it says what the
    // last one said, and no report from before arrives after this has returned.
    virtual void release() = 0;
    virtual void stop() = 0;
};
using SeenDeviceCallback = std::function<void(const SeenDevice& seen)>;
using DeviceWatchFactory = std::function<std::unique_ptr<DeviceWatching>(SeenDeviceCallback callback)>;

using DecodedImage = std::shared_ptr<const imaging::Image>;

// The loader of the latest saved photo; requests are safe from any thread.
class ThumbnailLoading {
public:
    virtual ~ThumbnailLoading() = default;
    virtual void request(const std::string& path) = 0;
    virtual void stop() = 0;
};
using ThumbnailCallback = std::function<void(const std::string& path, DecodedImage image)>;
using ThumbnailLoaderFactory = std::function<std::unique_ptr<ThumbnailLoading>(ThumbnailCallback callback)>;

// The loader of one large photo preview at a time.
class PhotoLoading {
public:
    virtual ~PhotoLoading() = default;
    virtual void request(int token, const std::string& device_id, const std::string& connection_type,
                         const std::string& remote, std::int64_t size,
                         const std::optional<std::string>& local_path = std::nullopt) = 0;
    virtual void cancel(bool clear_cache = false) = 0;
    virtual void stop() = 0;
};
using PhotoCallback =
    std::function<void(int token, DecodedImage image, const std::optional<std::string>& error)>;
using PhotoLoaderFactory = std::function<std::unique_ptr<PhotoLoading>(PhotoCallback callback)>;

// The preview window of one photo; Tk thread only.
class PreviewWindow {
public:
    virtual ~PreviewWindow() = default;
    virtual int token() const = 0;
    virtual void show_result(DecodedImage image, const std::optional<std::string>& error) = 0;
    virtual void show_render(std::pair<int, int> token, DecodedImage image, double ratio) = 0;
    virtual void destroy() = 0;
};
struct PreviewWindowRequest {
    std::string parent;  // the owning window's Tk path
    int token = 0;
    std::string filename;
    std::function<void(std::pair<int, int> token, DecodedImage image, double ratio)> post_render;
    std::function<void()> on_close;
    std::function<void()> on_retry;
};
using PreviewWindowFactory =
    std::function<std::unique_ptr<PreviewWindow>(tk::Interpreter& interp, PreviewWindowRequest request)>;

// The check for the phone connection support, and its details' status.
struct DriverCheckResult {
    bool detected = false;
    std::map<std::string, std::string> details;  // "status": "detected", "inconclusive" or "not_found"
};

// The classic theme as the window calls it.
struct ThemeCalls {
    std::function<std::vector<tk::Photo>(tk::Interpreter& root)> apply_theme;
    std::function<tk::Photo(tk::Interpreter& root, int kind, std::string_view color)> navigation_icon;
    std::function<void(tk::Interpreter& interp, std::string_view widget, std::function<void()> callback)>
        schedule_redraw;
    std::function<void(tk::Interpreter& interp, std::string_view canvas)> schedule_header;
    std::function<void(tk::Interpreter& interp, std::string_view window)> style_title_bar;
};

struct ClassicServices {
    std::function<dcim_scan::scan_result(const dcim_scan::ScanOptions& options)> scan_media_afc;
    ControllerFactory make_controller;
    ReceiptFactory make_receipt;
    PresenceWatcherFactory make_presence_watcher;
    DeviceWatchFactory make_device_watch;  // none: the device line shows only scanned phones
    ThumbnailLoaderFactory make_thumbnail_loader;
    PhotoLoaderFactory make_photo_loader;
    PreviewWindowFactory make_preview_window;
    std::function<DriverCheckResult()> sanity_check_with_details;
    std::function<bool()> open_apple_devices_download;
    std::function<std::optional<std::filesystem::path>()> get_log_path;

    // Tk's modal boxes with an OK button, owned by the window; Tk thread.
    std::function<void(tk::Interpreter& interp, const std::string& title, const std::string& message)> show_error;
    std::function<void(tk::Interpreter& interp, const std::string& title, const std::string& message)> show_info;
    // Tk's folder chooser, owned by the window, where the folder need not exist yet: the chosen
    // folder, or none when the user cancelled.
    std::function<std::optional<std::string>(tk::Interpreter& interp, const std::string& title)> choose_folder;

    // The desktop's default application for an existing local path; throws platform::LaunchRefused
    // (GIO's reason) when the desktop will not open it.
    std::function<void(const std::filesystem::path& path)> open_path;
    // The default web browser for an address; whether one started.
    std::function<bool(const std::string& address)> open_address;

    // The monotonic clock of a transfer's figures and of their ticks.
    std::shared_ptr<const EventClock> clock = real_clock();
    // The local wall-clock time now.
    std::function<std::chrono::local_seconds()> local_now;
    // Eight random lower-case hexadecimal digits.
    std::function<std::string()> random_hex8;
    // The folder of the program's own files (ui_assets).
    std::function<std::filesystem::path()> resource_folder;
    // The user's home folder, for the default destination.
    std::function<std::filesystem::path()> home_folder;
    // Starts a named detached thread.
    std::function<void(std::string name, std::function<void()> body)> start_thread;

    ThemeCalls theme;
};

// The real modules.
ClassicServices production_services();

}  // namespace ky::classic
