// The loadable module gui: main opens it when it first needs the classic window, and the packaged
// self-check for the window's photo preview loader.

#include "app/module_entries.h"
#include "classic/app_window.h"
#include "core/log.h"
#include "previews/lightbox_loader.h"
#include "previews/vips_runtime.h"

namespace {

// The module's logger exists from the moment the module is loaded.
const auto gui_logger = ky::logger("gui");

// The classic window's preview loader, its answers reduced to the picture's size.
class PreviewLoader final : public ky::module_entries::PreviewLoaderHandle {
  public:
    explicit PreviewLoader(ky::module_entries::PreviewAnswerCallback callback)
        : loader_([callback = std::move(callback)](ky::lightbox::PreviewToken token,
                                                   std::shared_ptr<const ky::imaging::Image> image,
                                                   std::optional<std::string> error) {
              ky::module_entries::PreviewAnswer answer{
                  .token = token, .image_size = std::nullopt, .error = std::move(error)};
              if (image) answer.image_size = std::pair(image->width, image->height);
              callback(answer);
          }) {}

    void request(std::int64_t token, const std::optional<std::string>& device_id,
                 const std::string& connection_type, const std::string& remote, std::int64_t size,
                 const std::optional<std::string>& local_path) override {
        loader_.request(token, device_id, connection_type, remote, size, local_path);
    }
    void stop() override { loader_.stop(); }
    bool has_thread() const override { return loader_.started(); }
    bool wait_ended(double seconds) const override { return loader_.wait_ended(seconds); }

  private:
    ky::lightbox::LightboxLoader loader_;
};

}  // namespace

ky::module_entries::AppWindowHandle* ky_gui_create_app() {
    // Before the window starts its phone watch, whose thread starts device workers.
    ky::imaging::init_at_start();
    return new ky::classic::AppWindow(ky::classic::production_services());
}

ky::module_entries::PreviewLoaderHandle* ky_gui_create_preview_loader(
    const ky::module_entries::PreviewAnswerCallback* callback) {
    return new PreviewLoader(*callback);
}
