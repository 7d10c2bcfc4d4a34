/*
 * Runs the start-up checks of the packaged program and throws an Error at the first result that is
 * not as expected. The components, the window and the preview loader come in as parameters, and
 * the checks only call them and compare the results. The library check feeds a generated sample to
 * the window, while the lightbox check waits for an answer that arrives on the loader's thread.
 */
#include "app/self_check.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/event.h"

namespace ky::entry {
namespace {

namespace fs = std::filesystem;
using module_entries::AppWindowHandle;
using module_entries::LibraryItem;
using module_entries::PreviewAnswer;

constexpr std::array<const char*, 4> PAGE_FILES{"index.html", "app.js", "app.css", "icons.svg"};

// More than six pages of 250 rows, so a selection limited to the loaded rows would show up as a
// wrong count.
constexpr int SAMPLE_PHOTOS = 1601;
constexpr std::size_t FIRST_PAGE_ROWS = 250;

double seconds(std::chrono::milliseconds limit) {
    return std::chrono::duration<double>(limit).count();
}

// The preview loader's answers, written on its thread and read here once it has answered or the
// time is up.
struct Answers {
    // Set after the record is stored, so a waiter that sees it finds at least one record.
    Event finished;
    // Guards records.
    std::mutex mutex;
    std::vector<PreviewAnswer> records;
};

}  // namespace

// A version of none is passed on and is not a failure. Errors thrown by the component loaders go
// straight to the caller, so the first broken one ends the check.
std::optional<std::string> _check_runtime(const RuntimeComponents& components) {
    const phone_bridge::RuntimeEntries bridge = components.phone_bridge();
    if (bridge.NATIVE && bridge.NATIVE()) {
        // Starts the device-listing worker and asks usbmuxd once; no phone is connected.
        if (!bridge.list_devices) throw Error("The device protocol runtime is unavailable.");
        bridge.list_devices();
    }
    const std::optional<std::string> heif = components.heif_codec();
    components.tray_library();
    components.web_view_host();
    const fs::path webui = components.webdesk_page_folder();
    for (const char* name : PAGE_FILES) {
        // With the error code a path that cannot be examined counts as missing and gets the
        // message below, not a filesystem exception.
        std::error_code failed;
        if (!fs::is_regular_file(webui / name, failed))
            throw Error(std::string("The interface file ") + name + " is missing.");
    }
    // Looked at last, so a missing library or page file is reported before an incomplete bridge.
    if (!bridge.create_using_usbmux || !bridge.AfcService)
        throw Error("The device protocol runtime is unavailable.");
    return heif;
}

void _check_thumbnail_runtime(AppWindowHandle& app) {
    // A black picture of 2 by 2 pixels with 3 bytes each, 12 bytes in all; it must come back at
    // the same size.
    const std::vector<std::uint8_t> rgb(2 * 2 * 3, 0);
    const auto [width, height] = app.photo_size_of(2, 2, rgb);
    if (width != 2 || height != 2) throw Error("The photo preview runtime failed its startup check.");
}

std::vector<LibraryItem> _library_sample() {
    using namespace std::chrono;
    std::vector<LibraryItem> items;
    items.reserve(SAMPLE_PHOTOS + 1);
    for (int i = 0; i < SAMPLE_PHOTOS; ++i)
        items.push_back({fmt::format("/DCIM/IMG_{:05d}.JPG", i), 10, year(2024) / February / 29, "Filename"});
    // No date, so it belongs to no month or year: the checks expect 1601 items, not 1602.
    items.push_back({"/DCIM/unknown.MOV", 20, std::nullopt, "Unknown date"});
    return items;
}

void _check_library_runtime(AppWindowHandle& app) {
    app.fill_preview(_library_sample());
    // Starts from an empty selection, so the count below comes from the month alone.
    app.clear_file_selection();
    app.toggle_library_rows({"month-0"});
    // Choosing the month chooses all of its items, though only its first page of rows is loaded.
    if (app.last_scan_items_size() != SAMPLE_PHOTOS || app.row_paths_size() != FIRST_PAGE_ROWS)
        throw Error("The packaged library selection check failed.");
    app.set_year("2024");
    app.apply_library_filters();
    // The year hides the undated video and keeps every chosen photo.
    if (app.last_scan_items_size() != SAMPLE_PHOTOS || app.library_visible_size() != SAMPLE_PHOTOS)
        throw Error("The packaged date filter check failed.");
}

void _check_lightbox_runtime(const LightboxCheck& check) {
    // Shared with the callback, so an answer after this function has returned still finds its
    // mutex and list alive.
    auto answers = std::make_shared<Answers>();
    std::unique_ptr<module_entries::PreviewLoaderHandle> loader =
        check.make_loader([answers](const PreviewAnswer& answer) {
            {
                std::lock_guard lock(answers->mutex);
                answers->records.push_back(answer);
            }
            answers->finished.set();
        });
    if (!loader) throw Error("The photo preview loader could not be created.");
    // Stopped on every way out; its thread is given a bounded time to end, and a late answer is dropped.
    struct StopLoader {
        module_entries::PreviewLoaderHandle& loader;
        std::chrono::milliseconds limit;
        // Declared after the loader and so destroyed before it: the loader is still valid here,
        // also when file_size below throws. The stop comes first, since the wait is for the thread
        // to end.
        ~StopLoader() {
            loader.stop();
            if (loader.has_thread()) loader.wait_ended(seconds(limit));
        }
    } stop_loader{*loader, check.thread_limit};

    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(check.sample));
    loader->request(1, std::nullopt, "USB", "/DCIM/preview-smoke.heic", size, check.sample.string());
    const bool answered = answers->finished.wait(seconds(check.answer_limit));
    // Stays empty on a timeout, which then fails the check just as an error or a wrong size does.
    std::optional<PreviewAnswer> first;
    if (answered) {
        std::lock_guard lock(answers->mutex);
        if (!answers->records.empty()) first = answers->records.front();
    }
    if (!first || first->error || first->image_size != std::pair(16, 12))
        throw Error("The packaged HEIC photo preview check failed.");
}

}  // namespace ky::entry
