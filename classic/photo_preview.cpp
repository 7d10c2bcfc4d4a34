// The library's large photo preview: at most one window at a time, named by a token that only
// grows, so a late result of a closed or replaced preview finds no window to show it.

#include "classic/app_window.h"
#include "classic/device_identity.h"
#include "classic/library_texts.h"

namespace ky::classic {

void AppWindow::_open_lightbox(const std::string& path) {
    if (_closing || !_library.item(path)) return;
    if (_busy()) {
        interp_.call({file_details, "configure", "-text",
                      "Finish or stop the current scan or transfer before opening a photo preview."});
        return;
    }
    _close_lightbox(false);
    const MediaItem item = *_library.item(path);
    PreviewWindowRequest request{
        .parent = ".",
        .token = _photo_token,
        .filename = file_name(path),
        // The renderer's thread only posts; the pump hands the values to the window.
        .post_render =
            [channel = _events](std::pair<int, int> token, DecodedImage image, double ratio) {
                channel->post(window_events::PreviewRender{token, std::move(image), ratio});
            },
        .on_close = [this] { _close_lightbox(false); },
        .on_retry = [this, path] { _open_lightbox(path); },
    };
    _photo_dialog = services_.make_preview_window(interp_, std::move(request));
    if (!_photo_dialog) return;
    if (_device_unavailable) {
        _photo_dialog->show_result(nullptr, "Reconnect your device and scan again to preview this photo.");
        return;
    }
    const std::string device_id = last_device_info ? device_identity(*last_device_info) : std::string();
    const std::string connection_type = last_device_info && !last_device_info->ConnectionType.empty()
                                            ? last_device_info->ConnectionType
                                            : "USB";
    std::optional<std::string> local_path;
    if (const auto saved = _saved_previews.find(path); saved != _saved_previews.end())
        local_path = saved->second;
    _photo_loader->request(_photo_token, device_id, connection_type, path, item.size(), local_path);
}

void AppWindow::_close_lightbox(bool clear_cache) {
    ++_photo_token;
    if (_photo_loader) _photo_loader->cancel(clear_cache);
    // Forgotten first: destroying the window may run code that looks for the open preview.
    if (std::unique_ptr<PreviewWindow> dialog = std::move(_photo_dialog)) dialog->destroy();
}

}  // namespace ky::classic
