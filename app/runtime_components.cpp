// The real components of the self-check: system libraries opened with dlopen, our own modules
// through their entry points. Opened libraries stay loaded for the rest of the process.

#include "app/loadable_module.h"
#include "app/self_check.h"
#include "core/error.h"
#include "core/resource_folder.h"

namespace ky::entry {
namespace {

namespace fs = std::filesystem;
using module_entries::PreviewAnswerCallback;
using module_entries::PreviewLoaderHandle;

// The system libraries by the names Debian installs them under.
constexpr const char* IMAGE_LIBRARY = "libvips.so.42";
constexpr const char* HEIF_LIBRARY = "libheif.so.1";
constexpr const char* TRAY_LIBRARY = "libayatana-appindicator3.so.1";
constexpr const char* WEB_VIEW_LIBRARY = "libwebkit2gtk-4.1.so.0";

// Opens a system library for good and checks that it offers `symbol`.
void require_symbol(const char* what, const char* library, const char* symbol) {
    LoadedModule::open_library(library, what).entry<void (*)()>(symbol);
}

phone_bridge::RuntimeEntries load_phone_bridge() {
    const LoadedModule module = LoadedModule::open(phone_bridge::LIBRARY, phone_bridge::BUILD_FOLDER);
    const auto entries_of = module.entry<phone_bridge::RuntimeEntriesFunction>(phone_bridge::RUNTIME_ENTRIES);
    phone_bridge::RuntimeEntries entries;
    entries_of(&entries);
    return entries;
}

// libvips with its format modules, and of those the HEIF loader over libheif; the version is the
// one of the libheif that the plug-in brought in.
std::optional<std::string> load_heif_codec() {
    using VipsInit = int (*)(const char*);
    using VipsTypeFind = unsigned long (*)(const char*, const char*);
    using BlockUntrusted = void (*)(int);
    const LoadedModule vips = LoadedModule::open_library(IMAGE_LIBRARY, "image library");
    const auto init = vips.entry<VipsInit>("vips_init");
    const auto type_find = vips.entry<VipsTypeFind>("vips_type_find");
    const auto block_untrusted = vips.entry<BlockUntrusted>("vips_block_untrusted_set");
    if (init("Kestrelyn") != 0) throw Error("The image library could not start.");
    // The same rule as wherever the program decodes pictures: no loader libvips counts as unsafe.
    block_untrusted(1);
    if (type_find("VipsOperation", "heifload_buffer") == 0)
        throw Error("The image library's HEIF plug-in could not be loaded.");

    // Only a reference to the libheif the plug-in brought in, given back when this ends.
    const std::optional<LoadedModule> heif = LoadedModule::find_loaded_library(HEIF_LIBRARY, "HEIF library");
    if (!heif) return std::nullopt;
    using HeifVersion = const char* (*)();
    const auto version = heif->entry_if_any<HeifVersion>("heif_get_version");
    const char* text = version ? version() : nullptr;
    if (!text) return std::nullopt;
    return std::string(text);
}

fs::path load_webdesk_page_folder() {
    const LoadedModule webdesk =
        LoadedModule::open(module_entries::WEBDESK_MODULE, module_entries::WEBDESK_BUILD_FOLDER);
    return webdesk.entry<module_entries::WebdeskWebui>(module_entries::WEBDESK_WEBUI)();
}

std::unique_ptr<PreviewLoaderHandle> make_preview_loader(PreviewAnswerCallback callback) {
    const LoadedModule gui = LoadedModule::open(module_entries::GUI_MODULE, module_entries::GUI_BUILD_FOLDER);
    const auto create =
        gui.entry<module_entries::GuiCreatePreviewLoader>(module_entries::GUI_CREATE_PREVIEW_LOADER);
    return std::unique_ptr<PreviewLoaderHandle>(create(&callback));
}

}  // namespace

RuntimeComponents runtime_components() {
    return RuntimeComponents{
        .phone_bridge = load_phone_bridge,
        .heif_codec = load_heif_codec,
        .tray_library = [] { require_symbol("notification-area library", TRAY_LIBRARY, "app_indicator_new"); },
        .web_view_host = [] { require_symbol("web view host", WEB_VIEW_LIBRARY, "webkit_web_view_new"); },
        .webdesk_page_folder = load_webdesk_page_folder,
    };
}

LightboxCheck lightbox_check() {
    return LightboxCheck{.make_loader = make_preview_loader,
                         .sample = resource_folder() / "ui_assets" / "preview-smoke.heic"};
}

}  // namespace ky::entry
