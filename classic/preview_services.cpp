/*
 * Adapts the lightbox loader and window to the interfaces the classic window calls. A request goes
 * down through LightboxPhotos and its result comes back through the callback given at
 * construction; show_result then puts an image or an error into LightboxPreview. Renders take a
 * second path: post_render sends them out with a token pair, and show_render brings them back in.
 * Both adapters convert tokens, which are plain ints on the classic side.
 */
#include "classic/preview_services.h"

#include <utility>

#include "previews/lightbox_loader.h"
#include "previews/lightbox_window.h"

namespace ky::classic {
namespace {

class LightboxPhotos final : public PhotoLoading {
  public:
    // The callback moves into the loader's own closure, so it lives as long as the loader and
    // needs no pointer to this object.
    explicit LightboxPhotos(PhotoCallback callback)
        : loader_([callback = std::move(callback)](lightbox::PreviewToken token, DecodedImage image,
                                                   std::optional<std::string> error) {
              callback(static_cast<int>(token), std::move(image), error);
          }) {}

    // An empty device id is none: the loader then answers that the phone must be reconnected,
    // unless a saved copy serves.
    void request(int token, const std::string& device_id, const std::string& connection_type,
                 const std::string& remote, std::int64_t size,
                 const std::optional<std::string>& local_path) override {
        loader_.request(token, device_id.empty() ? std::nullopt : std::optional<std::string>(device_id),
                        connection_type, remote, size, local_path);
    }
    void cancel(bool clear_cache) override { loader_.cancel(clear_cache); }
    void stop() override { loader_.stop(); }

  private:
    lightbox::LightboxLoader loader_;
};

class LightboxPreview final : public PreviewWindow {
  public:
    // Only the three callbacks are moved out of the request; parent, token and filename are
    // members no move touches, so the order in which the arguments are evaluated does not matter.
    LightboxPreview(tk::Interpreter& interp, PreviewWindowRequest request)
        : window_(interp, request.parent, request.token, request.filename,
                  lightbox::LightboxWindowOptions{
                      .post_render =
                          [post = std::move(request.post_render)](const lightbox::RenderToken& token,
                                                                  DecodedImage image, double ratio) {
                              post({static_cast<int>(token.window), static_cast<int>(token.sequence)},
                                   std::move(image), ratio);
                          },
                      .on_close = std::move(request.on_close),
                      .on_retry = std::move(request.on_retry),
                  }) {}

    int token() const override { return static_cast<int>(window_.token()); }
    void show_result(DecodedImage image, const std::optional<std::string>& error) override {
        window_.show_result(std::move(image), error);
    }
    void show_render(std::pair<int, int> token, DecodedImage image, double ratio) override {
        // Window first, sequence second, the same order in which post_render packs the pair.
        window_.show_render({token.first, token.second}, std::move(image), ratio);
    }
    void destroy() override { window_.destroy(); }

  private:
    lightbox::LightboxWindow window_;
};

}  // namespace

// Returns a factory, not a loader: nothing is made until the factory is called with a callback.
PhotoLoaderFactory lightbox_photo_loader() {
    return [](PhotoCallback callback) -> std::unique_ptr<PhotoLoading> {
        return std::make_unique<LightboxPhotos>(std::move(callback));
    };
}

PreviewWindowFactory lightbox_preview_window() {
    return [](tk::Interpreter& interp, PreviewWindowRequest request) -> std::unique_ptr<PreviewWindow> {
        return std::make_unique<LightboxPreview>(interp, std::move(request));
    };
}

}  // namespace ky::classic
