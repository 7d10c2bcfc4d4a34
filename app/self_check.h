#pragma once
// The self-check of the packaged runtime that --smoke-test runs: each check returns normally or
// throws an ordinary error naming what failed. main logs a failure and returns 1, with no dialog.
//
// main links none of the components checked here, so that a missing one never stops main itself
// from loading: shared libraries are opened with dlopen, our own modules through their C entry
// points, the classic window's checks go through AppWindowHandle and the preview loader through
// the gui module's second entry point. Each check takes its components as a parameter, the real
// ones by default, so tests can put a broken one in their place.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/module_entries.h"
#include "device/phone_bridge_entry.h"

namespace ky::entry {

// What _check_runtime loads, in its order.
struct RuntimeComponents {
    // Loads phone_bridge and hands out its operations.
    std::function<phone_bridge::RuntimeEntries()> phone_bridge;
    // Loads the image library's HEIF plug-in; returns the version text of the libheif it uses, or
    // none when that library does not report one.
    std::function<std::optional<std::string>()> heif_codec;
    // Loads the notification-area icon's library.
    std::function<void()> tray_library;
    // Loads the web view host.
    std::function<void()> web_view_host;
    // Loads webdesk and returns its page folder WEBUI.
    std::function<std::filesystem::path()> webdesk_page_folder;
};
RuntimeComponents runtime_components();

// The preview check's loader, sample and time limits.
struct LightboxCheck {
    // Makes a photo preview loader that answers through the callback (the gui module's).
    std::function<std::unique_ptr<module_entries::PreviewLoaderHandle>(module_entries::PreviewAnswerCallback)>
        make_loader;
    std::filesystem::path sample;  // a HEIC photo 16 pixels wide and 12 high
    std::chrono::milliseconds answer_limit{10000};
    std::chrono::milliseconds thread_limit{2000};
};
// The gui module's loader and ui_assets/preview-smoke.heic of the resource folder.
LightboxCheck lightbox_check();

// Checks the components both interfaces load at run time; returns the HEIF codec's version text.
std::optional<std::string> _check_runtime(const RuntimeComponents& components = runtime_components());
// Checks on the hidden classic window: the image library hands an image to Tk, and the library
// browser selects and filters at a realistic size.
void _check_thumbnail_runtime(module_entries::AppWindowHandle& app);
void _check_library_runtime(module_entries::AppWindowHandle& app);
// A HEIC photo decodes into a preview of its size.
void _check_lightbox_runtime(const LightboxCheck& check = lightbox_check());

// The library check's sample: 1601 photos dated 29 February 2024, then one undated video.
std::vector<module_entries::LibraryItem> _library_sample();

}  // namespace ky::entry
