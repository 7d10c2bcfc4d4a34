#pragma once
// AppWindow: the classic window. It owns the Tk interpreter whose root window "." it is, holds
// all of the window's state as fields, and every operation of the window is one of its methods,
// run on the Tk thread. Worker threads never touch a widget: they post window events (_post) and
// activity lines (_append_log), the only two methods other threads may call.
//
// Fields are public under their established names: tests and the packaged self-check read them.

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module_entries.h"
#include "classic/classic_services.h"
#include "classic/controller_slot.h"
#include "classic/tk_widgets.h"
#include "classic/window_events.h"
#include "core/error.h"
#include "core/event.h"
#include "media/photo_catalog.h"
#include "transfer/run_figures.h"
#include "platform/tk/binding.h"
#include "platform/tk/command.h"
#include "platform/tk/interpreter.h"
#include "platform/tk/photo.h"
#include "platform/tk/tk_variable.h"

namespace ky::classic {

using photo_catalog::MediaItem;
using photo_catalog::PhotoCatalog;

// (year, month, kind) of the library filters.
// A size of the window in pixels.
struct WindowSize {
    int width = 0, height = 0;

    // The size the window opens at, and the smallest the user can make it, where its controls fit.
    static const WindowSize DEFAULT, MINIMUM;

    WindowSize at_least(const WindowSize& other) const {
        return {std::max(width, other.width), std::max(height, other.height)};
    }
    // "WIDTHxHEIGHT", as "wm geometry" takes it.
    std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
    bool operator==(const WindowSize&) const = default;
};
inline const WindowSize WindowSize::DEFAULT{1160, 860};
inline const WindowSize WindowSize::MINIMUM{1000, 780};

// The library rows the window opens with room for, and the fewest its tree asks for.
inline constexpr int LIBRARY_ROWS_SHOWN = 8;
inline constexpr int LIBRARY_ROWS_LEAST = 4;

struct LibraryFilters {
    std::optional<int> year;
    std::optional<int> month;
    std::string kind = "all";
    bool operator==(const LibraryFilters&) const = default;
};

// The options of one transfer run, in their order.
struct TransferSettings {
    std::string dest_root;
    int num_workers = 3;
    bool flatten = true;
    bool convert_heic = false;
    bool delete_heic_after_convert = false;
    bool keep_heic_original = true;
    std::optional<std::string> device_id;
    std::string connection_type = "USB";
    bool report = true;
};

// Where a double click on the library tree happened (a key event carries none of this).
struct PointerEvent {
    int button = 0;
    int x = 0;
    int y = 0;
};

// A transfer option that the user must correct; the text says how.
class TransferOptionsError : public Error {
public:
    using Error::Error;
};

// The worker thread of a scan or transfer, as the window remembers it after starting it.
struct JobThread {
    std::string name;
    Event finished;  // set by the thread as its last act, whatever its body did
    bool alive() const { return !finished.is_set(); }
};

class AppWindow : public module_entries::AppWindowHandle {
public:
    // Builds the whole window (not yet shown) with the event pump armed. Throws when Tk cannot
    // start, the brand artwork is missing or undecodable, or any builder fails; then no Tk window
    // is left behind.
    explicit AppWindow(ClassicServices services);
    ~AppWindow() override;
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    // AppWindowHandle
    void mainloop() override;
    void withdraw() override;
    void update_idletasks() override;
    void update() override;
    // Tears the window down in a fixed order: the preview, loaders and presence watcher stopped,
    // the job's cancel event set, every pending Tk timer cancelled, images and Tk variables
    // released, then the root window destroyed. A second call does nothing. The interpreter itself
    // ends with this object. Tk thread.
    void destroy() override;
    // Runs Tk's event loop until the window has been destroyed.
    void run();
    // What the packaged self-check drives (self_check_view.cpp).
    std::pair<int, int> photo_size_of(int width, int height, std::span<const std::uint8_t> rgb) override;
    void fill_preview(const std::vector<module_entries::LibraryItem>& items) override;
    void clear_file_selection() override;
    void toggle_library_rows(const std::vector<std::string>& row_ids) override;
    void set_year(const std::string& text) override;
    void apply_library_filters() override;
    std::size_t last_scan_items_size() const override;
    std::size_t row_paths_size() const override;
    std::size_t library_visible_size() const override;

    // The interpreter of this window, for the tests and the self-check.
    tk::Interpreter& interp() { return interp_; }
    const ClassicServices& services() const { return services_; }

    // --- Window state and event channel ---
    bool _busy() const;
    // Safe from any thread.
    void _post(WindowEvent event);
    void _append_log(const std::string& text, const std::string& tag = "info");
    virtual void _refresh_controls();
    // One tick: re-arms itself in 50 ms, then hands the newest values and at most 150 queued
    // events to _handle_event.
    virtual void _pump_events();
    virtual void _handle_event(const WindowEvent& event);

    // --- Device panel ---
    virtual void _presence_probe_changed(long generation, std::optional<bool> present);
    // What the device watch sees plugged in: shown in the device line while the window has no
    // scanned phone and nothing runs.
    virtual void _device_seen(const SeenDevice& seen);
    virtual void _set_metrics(const std::map<std::string, std::int64_t>& totals, std::int64_t size);
    void _update_device_storage(const dcim_scan::DeviceInfo& info);
    // Closes an open photo preview; with clear_cache its loader's cache is emptied too.
    virtual void _close_lightbox(bool clear_cache);

    // --- Scan flow ---
    // Drops the previous scan's results; nothing while busy.
    void _invalidate_scan();
    // Drops the scanned library, the choice, every row of the tree and the details of a file of it.
    void _forget_library();

    // --- Transfer ---
    // The options of the "Options" tab and the scanned phone as one run's settings; throws
    // TransferOptionsError with the sentence for the user, or TclError from a variable.
    TransferSettings _settings_snapshot();
    // Starts a run of `items` with `settings` on the thread "transfer-coordinator".
    void _start_transfer(std::vector<transfer_item> items, TransferSettings settings);
    // A copy the engine saved; safe from any thread.
    void _saved_photo(const std::string& device_id, const pull_engine::saved_file_result& result);

    // --- Builders ---
    void _build_styles();
    std::string _card(const std::string& parent);
    void _build_ui();
    std::string _tree(const std::string& parent, const std::vector<std::tuple<std::string, std::string, int>>& columns);
    void _build_options();

    // --- Operations bound here, filled by the window's later work ---
    // The window manager's close request: stops the running job, then destroys the window, at once
    // or, while a transfer's coordinator is still finishing its stop, at the first 100 ms re-check
    // after it has ended. Later requests are ignored.
    virtual void _on_close();
    virtual void _finish_close();
    // Closes at the system's request once no dialog of Tk's runs its loop over the window;
    // `tries`: how many more times a dialog that stays open is answered before the close goes on.
    void close_when_no_dialog(int tries);
    virtual void _scan_finished(const window_events::ScanDone& done);
    virtual void _transfer_finished(const window_events::TransferDone& done);
    virtual void _on_scan();
    virtual void _on_browse();
    virtual void _on_transfer();
    virtual void _on_pause();
    virtual void _on_stop();
    virtual void _on_retry_failed();
    // Opens an existing file or folder with the desktop's default application; a missing or empty
    // path, or a refusal of the desktop, is reported in a box.
    void _open_path(const std::optional<std::filesystem::path>& path);
    virtual void _open_destination();
    virtual void _open_manifest();
    virtual void _show_help();
    virtual void _open_log();
    virtual void _show_library_help();
    virtual void _show_issue_details();
    // Adds a row to the "Needs attention" list; the pair stays here by row for its details.
    // Answers the row's id. One call into Tk, however many rows the list holds.
    std::string _add_issue_row(const std::string& name, const std::string& error);
    // Empties the "Needs attention" list, and with it the rows kept for their details and for the
    // running transfer's failures: a new run or scan starts from an empty list.
    void _clear_issue_rows();
    virtual void _apply_library_filters();
    virtual void _open_library_group();
    virtual void _select_all_files();
    virtual void _clear_file_selection();
    virtual void _library_click(int x, int y);
    // Return "stop" when the key or click is handled, so Tk's class bindings do not run.
    virtual tk::Flow _library_space();
    virtual tk::Flow _library_enter(std::optional<PointerEvent> event = std::nullopt);
    virtual void _library_details();
    virtual void _sort_dates();
    virtual LibraryFilters _current_filters();
    virtual void _fill_preview(const std::vector<MediaItem>& items,
                               std::optional<LibraryFilters> filters = std::nullopt);
    // --- Library browser ---
    virtual void _render_library();
    // One page of file rows of a month row; nothing for any other row.
    virtual void _load_group(const std::string& iid);
    virtual void _toggle_library_rows(const std::vector<std::string>& rows);
    virtual void _selection_changed();
    virtual void _open_lightbox(const std::string& path);
    virtual void _draw_storage();
    virtual void _render_thumbnail();
    // Every error a Tk callback of the window throws: logged with its trace, and unless the window
    // is closing shown in the Activity log and in one "Something went wrong" box at a time.
    virtual void report_callback_exception(const std::exception_ptr& error);
    std::map<std::string, tk::Photo> _make_check_images();

    // --- Fields set by the constructor, in order ---
    std::vector<transfer_item> last_scan_items;
    PhotoCatalog _library;
    bool _newest_first = true;
    std::map<std::string, std::string> _row_paths;  // loaded file row -> phone path
    std::map<std::string, std::vector<MediaItem>> _group_items;
    std::map<std::string, int> _loaded_count;
    LibraryFilters _scan_filters;
    std::optional<dcim_scan::DeviceInfo> last_device_info;
    std::vector<transfer_item> _failed_items;
    // Photos of the running or last run saved as HEIC without their JPEG, each with its issue row.
    std::int64_t _saved_without_jpeg = 0;
    std::optional<TransferSettings> _retry_settings;
    std::shared_ptr<JobThread> _job_thread;
    std::optional<std::string> _job_kind;
    ControllerSlot _xfer_controller;
    // The running transfer's figures, whose clock Pause and Resume stop and restart.
    std::shared_ptr<pull_engine::RunFigures> _run_figures;
    std::shared_ptr<Event> _cancel_event;
    bool _closing = false;
    bool _end_requested = false;  // the system asked the program to end
    std::string _state = "idle";
    // Shared with the threads that post, so that a late post after the window is gone is harmless.
    std::shared_ptr<EventChannel> _events;
    std::optional<std::filesystem::path> _manifest_path;
    std::vector<std::pair<std::string, std::string>> _inputs;  // (widget, normal state)
    bool _device_unavailable = false;
    long _presence_generation = 0;
    std::unique_ptr<PresenceWatcher> _presence;
    std::unique_ptr<DeviceWatching> _device_watch;
    std::optional<SeenDevice> _seen_device;  // the watch's latest report, none before its first
    std::shared_ptr<ThumbnailLoading> _thumbnail_loader;
    std::optional<tk::Photo> _thumbnail_image;
    DecodedImage _thumbnail_source;
    std::optional<std::string> _thumbnail_key;
    int _photo_token = 0;
    std::unique_ptr<PreviewWindow> _photo_dialog;
    std::map<std::string, std::string> _saved_previews;
    std::unique_ptr<PhotoLoading> _photo_loader;

    // --- Fields of the builders ---
    std::vector<tk::Photo> _theme_images;
    std::optional<tk::Photo> _brand_image;
    std::vector<tk::Photo> _nav_images;
    std::map<std::string, tk::Photo> _check_images;
    double _storage_fraction = 0.0;
    std::optional<std::pair<int, double>> _storage_key;  // (canvas width, fraction) last drawn
    std::vector<std::string> _storage_items;             // the bar's four rectangles, made once
    std::string tabs, files_tab, options_tab, activity_tab, issues_tab;
    std::string files_tv, file_details, library_filters;
    std::string issues_tv, issues_caption, connection_help, connection_help_label;
    std::string log, status_label, percent_label, progress;
    std::vector<std::string> step_labels, metric_values;
    std::string preview_caption, selection_label, thumbnail_label, thumbnail_name, device_label;
    std::string storage_canvas, storage_box, dest_entry;
    std::string browse_btn, scan_btn, transfer_btn, pause_btn, stop_btn, retry_btn, report_btn;
    std::optional<tk::Variable> detail_var, device_detail_var, storage_var, dest_var;
    // The library filters and transfer options.
    std::optional<tk::Variable> type_var, year_var, month_var, workers_var;
    std::optional<tk::Variable> flatten_var, heic_var, manifest_var, delete_heic_var;
    std::string year_combo, delete_heic_check;
    // The (file or step, what happened) pair of each "Needs attention" row, by row id.
    std::map<std::string, std::pair<std::string, std::string>> _issue_rows;
    // The rows of the running transfer's "failed" events, by phone path, until its end.
    std::map<std::string, std::vector<std::string>> _failed_rows;
    // Removes the rows of failed items whose copy turned out to be in the destination, and forgets
    // the rows of the run.
    void _withdraw_failed_rows(const std::set<std::string>& on_pc);

  private:
    // A command of ours for a widget option or binding, kept as long as the window.
    std::string command(std::function<void()> action);
    // Binds `action` to `sequence` on `tag`; it receives the % codes' values.
    void bind(const std::string& tag, std::string_view sequence,
              std::function<tk::Flow(std::span<const tk::Obj>)> action,
              std::initializer_list<std::string_view> codes = {}, tk::BindMode mode = tk::BindMode::replace);
    tk::Obj font(int size, bool bold = false);
    void build_sidebar();
    void build_main_column();
    // The label wraps at the width it is given, once that is more than `least` pixels.
    void wrap_at_width(const std::string& label, int least);
    void build_library_page();
    void build_activity_page();
    void build_issues_page();
    void build_library_tree(const std::string& body);
    void set_window_icon();
    // Where the controls need more room than the default and smallest sizes give (larger fonts
    // on a denser screen), widens or heightens both to what they need, so no text is cut. Run
    // once at idle time, before the window is first shown.
    void fit_to_contents();
    // How high the sidebar must be for all it holds once a scan has filled its storage box.
    int sidebar_height_after_scan();
    void write_log_line(const window_events::Log& line);
    // A failed file's row in the "Needs attention" list, kept by its phone path until the run ends.
    void add_failed_row(const window_events::Failed& failed);
    void show_progress(const window_events::Progress& report);
    void show_transfer_stats(const window_events::Stats& stats);
    void show_scan_stats(const window_events::ScanStats& stats);
    void show_thumbnail(const window_events::Thumbnail& thumbnail);
    void remember_saved_photo(const window_events::SavedPhoto& saved);
    void transfer_started();
    // The scanned phone's name and connection in the device line, as connected.
    void show_device_connected();
    // The phone's name and connection in the device line, in the connected colour.
    void show_connected_line(const std::string& name, const std::string& connection_type);
    // The device watch's latest report in the device line, unless a scanned phone or a job owns it.
    void show_seen_device();
    // The device watch leaves the phone the window works with alone, until the scan fails or
    // stops or the phone is lost.
    void hold_device(const std::string& serial, const std::string& connection_type);
    void release_device();
    // Starts the named worker thread of a job and remembers it in _job_thread. The body must own
    // what it touches (the channel and events by shared_ptr), never the window.
    void start_job(const std::string& name, std::function<void()> body);
    // What _scan_finished shows for each outcome of a scan.
    void show_scan_stopped();
    void show_scan_failed(const std::string& error, const std::optional<std::string>& support_status);
    void show_scan_result(const dcim_scan::scan_result& result);

    void release_header_artwork(const std::string& widget);
    void release_tk_variables();

    ClassicServices services_;
    tk::Interpreter interp_;
    WidgetMaker widgets_{interp_};
    std::vector<tk::Command> commands_;
    // An error box is open: it runs its own event loop, so errors of that loop's callbacks must
    // not open boxes inside it.
    bool error_box_open_ = false;
    // The device line as the device watch's report last set it, so that a later report can tell
    // its own text from what the scan or a lost phone put there.
    std::string seen_line_;
    bool destroyed_ = false;
};

}  // namespace ky::classic
