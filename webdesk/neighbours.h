#pragma once
// What the application object of the new interface needs from the rest of the program, as one
// struct of slots. Every slot is real by default; tests fill them with fakes. Each interface here
// is the least the new interface calls.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/data_paths.h"
#include "app/desktop/launch_at_login.h"
#include "core/clock.h"
#include "media/afc_session.h"
#include "media/dcim_scan.h"
#include "media/media_item.h"
#include "platform/page_gone.h"
#include "platform/ui_thread.h"
#include "transfer/transfer_controller.h"
#include "transfer/transfer_types.h"
#include "webdesk/window_seams.h"

namespace ky::webdesk {

using Value = nlohmann::ordered_json;
using photo_catalog::MediaItem;
using DeviceTarget = dcim_scan::DeviceTarget;

// The device watch's states that the new interface acts on.
inline constexpr const char* READY = "ready";
inline constexpr const char* LOST = "lost";
// A phone listed but not ready to read yet (locked, not trusted yet).
inline constexpr const char* WAITING = "waiting";

// The library of a scan: item id to item.
using Library = std::map<std::int64_t, MediaItem>;

// Thumbnail sizes: the longest side of grid thumbnails and of the large view.
inline constexpr int SMALL = 360;
inline constexpr int LARGE = 1600;

// The thumbnail service of the library shown on the page. Every method may be called from any
// thread.
class Thumbs {
  public:
    virtual ~Thumbs() = default;
    // Starts a new library: the phone and its items; drops every queued request. `library` is the
    // library's generation, which the callback hands back with each of its items.
    virtual void set_library(const DeviceTarget& device, const Library& items, std::uint64_t library) = 0;
    // No phone and no items; cached files stay.
    virtual void clear() = 0;
    // Queues the ids without a cached thumbnail of `size` (replacing that size's queue) and
    // answers the ids whose thumbnail is cached now. Throws the conversion error for an id
    // without a whole-number form.
    virtual std::vector<std::int64_t> want(const Value& ids, int size) = 0;
    // The cached thumbnail of `item` of the phone `serial`, found by what the picture is (phone,
    // path, size), whichever library the service holds now; none when there is none. Never waits.
    virtual std::optional<std::filesystem::path> cached_item(const std::string& serial, const MediaItem& item,
                                                             int size) = 0;
    // The cached thumbnail, made first (at most `timeout` seconds) when it is not there yet.
    virtual std::optional<std::filesystem::path> ensure(std::int64_t item_id, int size, double timeout) = 0;
    // Ends the service's worker without waiting for it.
    virtual void stop() = 0;
};
// Called on the service's thread after each finished item: (item id, size, ok, the generation of
// the library it was made for, which may be over by then).
using ThumbReady = std::function<void(std::int64_t item_id, int size, bool ok, std::uint64_t library)>;

// The device watch: publishes the phone's state record ({"state", "busy", "device", ...}, keys in
// the watch's order) to its callback on its own thread "device-watch", only when it changed.
class Watch {
  public:
    virtual ~Watch() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Holds the phone: not probed, only checked to stay listed, published ready and busy.
    virtual void hold(const std::string& serial, const std::string& transport) = 0;
    virtual void release() = 0;
    // Forgets the cached device records and looks again at once.
    virtual void refresh() = 0;
};
using WatchCallback = std::function<void(const Value& record)>;

// The web view window as the page event pump uses it.
class WindowHost {
  public:
    virtual ~WindowHost() = default;
    // Runs a script in the page and returns once it has run; throws when it could not:
    // platform::PageGone when the page is gone (see page_gone), so the script reached no page.
    virtual void run_script(const std::string& script) = 0;
    // Whether the page is gone: the web process it lived in ended and no new page has loaded
    // since. Any thread; never waits.
    virtual bool page_gone() = 0;
    // Loads the page again, unless a load is under way; returns at once.
    virtual void reload_page() = 0;
    // A plain message over the window with a Close button; returns at once, not waiting for the
    // person to close it.
    virtual void tell(const std::string& title, const std::string& message) = 0;
    // The folder chooser opened at `initial`, on the window's own thread; returns once it closed:
    // the chosen folders, none when cancelled.
    virtual std::vector<std::string> folder_dialog(const std::string& initial) = 0;
    // The title bar's colours: dark, or light.
    virtual void style_title_bar(bool dark) = 0;

    // The window's own operations, for its lifecycle (window_lifecycle.cpp). Any thread: the host
    // carries each to its UI thread.
    virtual void show() = 0;
    virtual void restore() = 0;
    virtual void hide() = 0;
    // Closes the window for good. The toolkit raises no closing event for this, so the host runs
    // the closing handler first and destroys the window only when it answers true.
    virtual void destroy() = 0;
    // A yes/no question with a title; returns once answered, true for yes. `still_asked` is asked
    // as the question opens and now and then while it is open, on the window's thread: once it
    // answers false the question no longer applies, and it goes (or never opens), answered no.
    virtual bool confirm(const std::string& title, const std::string& message,
                         std::function<bool()> still_asked) = 0;
    // The thread that owns the window's toolkit objects; the tray icon lives there too.
    virtual std::shared_ptr<platform::UiThread> ui_thread() = 0;
};

// The receipt of one transfer: the engine writes its rows, the coordinator closes it.
class Receipt {
  public:
    virtual ~Receipt() = default;
    // The row writer handed to the engine; it keeps the receipt alive.
    virtual pull_engine::ManifestWriter writer() = 0;
    // Syncs and closes the file; a second call does nothing. Throws the user sentence.
    virtual void close() = 0;
    // How many rows the file holds below its header.
    virtual std::int64_t rows() const = 0;
};

// The tray icon's notification, while it exists.
class TrayNotice {
  public:
    virtual ~TrayNotice() = default;
    virtual void notify(const std::string& title, const std::string& text) = 0;
};

// The tray icon as the window's lifecycle drives it (desktop::Tray in the program).
class TrayIcon : public TrayNotice {
  public:
    // Shows the icon on the window's UI thread; returns once it is shown, throws when it cannot be.
    virtual void start(std::shared_ptr<platform::UiThread> form) = 0;
    // Removes the icon; failures are ignored.
    virtual void stop() = 0;
};

// A running transfer as the application object drives it.
class Transfer {
  public:
    virtual ~Transfer() = default;
    // The whole transfer, on the calling thread.
    virtual pull_engine::transfer_summary run() = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual std::vector<pull_engine::transfer_item> failed_items() const = 0;
    // The run's figures now, counting what has been read of the files being copied; a transfer
    // that cannot tell answers zeros, and its statistics reports stand alone.
    virtual pull_engine::live_progress figures_now() const { return {}; }
};

// One whole scan of a phone (dcim_scan::scan_media_afc).
using Scanner = std::function<dcim_scan::scan_result(const dcim_scan::ScanOptions& options)>;

// The thumbnail service (the previews module's ThumbService) and device watch of the program
// itself.
std::unique_ptr<Thumbs> real_thumbs(const std::string& cache_dir, ThumbReady on_ready);
// The program's device watch, listing the phones every `interval` seconds; no callback runs once
// its stop has returned.
std::unique_ptr<Watch> real_watch(WatchCallback callback, double interval = 1.5);
std::optional<std::filesystem::path> real_log_path();
std::tm real_local_time();
// A transfer controller of the engine (not run yet); throws the sentence of a refused option.
std::shared_ptr<Transfer> real_transfer(pull_engine::TransferOptions options);
// The engine's CSV receipt, created at `path`; throws PersistenceError.
std::unique_ptr<Receipt> real_receipt(const std::filesystem::path& path);
// Keeps the computer awake until the handle goes; made and dropped on one thread.
std::shared_ptr<void> real_keep_awake();
// A JPEG of a local picture, at most SMALL pixels on its longest side, upright, made from the
// picture's own stored thumbnail when it has one (a HEIC's), else from the picture; throws when
// the file cannot be read or decoded.
std::vector<std::uint8_t> real_local_preview(const std::filesystem::path& path);

// Every slot holds the program's own service unless a test replaces it.
struct Neighbours {
    // The thumbnail service, its cache folder (made at once) and callback given.
    std::function<std::unique_ptr<Thumbs>(const std::string& cache_dir, ThumbReady on_ready)> make_thumbs =
        real_thumbs;
    // The device watch, not started.
    std::function<std::unique_ptr<Watch>(WatchCallback callback)> make_watch = [](WatchCallback callback) {
        return real_watch(std::move(callback));
    };
    // The scan of a phone's camera roll.
    Scanner scan_media = dcim_scan::scan_media_afc;
    // Whether the program starts at login.
    std::function<bool()> launch_at_login = desktop::launch_at_login;
    // The current log file, or none.
    std::function<std::optional<std::filesystem::path>()> get_log_path = real_log_path;
    // The state folder of a destination as the settings hold it, when it exists.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& dest)> existing_state_dir =
        data_paths::existing_state_dir;
    // The per-user data folder (settings.json, thumbs, webview), read from the environment when
    // the struct is made.
    std::filesystem::path app_data = data_paths::app_data();
    // The monotonic time and every wait.
    std::shared_ptr<const EventClock> clock = real_clock();
    // The local wall-clock time, for activity lines.
    std::function<std::tm()> local_time = real_local_time;
    // A transfer built from its options; the engine's controller.
    std::function<std::shared_ptr<Transfer>(pull_engine::TransferOptions options)> make_transfer = real_transfer;
    // A new receipt file at a path; the engine's CSV receipt.
    std::function<std::unique_ptr<Receipt>(const std::filesystem::path& path)> make_receipt = real_receipt;
    // The keep-awake request of the calling thread, for as long as the handle lives.
    std::function<std::shared_ptr<void>()> keep_awake = real_keep_awake;
    // The small preview of a saved copy on the PC; the thumbnails' local_preview.
    std::function<std::vector<std::uint8_t>(const std::filesystem::path& path)> local_preview = real_local_preview;
    // The tray, the update client, start at login and opening (window_seams.h).
    WindowSeams window_seams;
};

}  // namespace ky::webdesk
