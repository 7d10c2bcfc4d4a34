// kyview: the classic window's photo preview window for a local photo, to look at by hand.
//   kyview [--screenshot FILE] PHOTO
// The root window stays withdrawn with the classic theme applied; the photo is decoded within
// 1600 x 1600 on a thread of its own, and every result reaches the Tk thread through a small
// queue drained by a Tk timer, as the classic window hands results to its preview. With
// --screenshot the whole screen is saved to FILE (import -window root) once the first rendering
// is shown, and kyview ends.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "classic/window_theme.h"
#include "core/thread.h"
#include "platform/tk/interpreter.h"
#include "platform/tk/timers.h"
#include "previews/lightbox_loader.h"
#include "previews/lightbox_window.h"
#include "previews/thumbnails.h"
#include "tests/support/child_process.h"

namespace {

using ky::lightbox::LightboxWindow;
using Picture = std::shared_ptr<const ky::imaging::Image>;

constexpr int DRAIN_INTERVAL_MS = 20;

// Work for the Tk thread, posted from any thread.
class TkQueue {
  public:
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    std::deque<std::function<void()>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(work_, {});
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

struct Options {
    std::optional<std::string> screenshot;
    std::string photo;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc)
            options.screenshot = argv[++i];
        else if (argv[i][0] == '-')
            return std::nullopt;
        else
            rest.emplace_back(argv[i]);
    }
    if (rest.size() != 1) return std::nullopt;
    options.photo = rest.front();
    return options;
}

class Viewer {
  public:
    Viewer(ky::tk::Interpreter& interp, Options options) : interp_(interp), options_(std::move(options)) {}

    ~Viewer() {
        for (std::jthread& decoder : decoders_)
            if (decoder.joinable()) decoder.join();
    }

    int run() {
        interp_.call({"wm", "withdraw", "."});
        interp_.call({"ttk::style", "theme", "use", "clam"});
        theme_images_ = ky::window_theme::apply_theme(interp_);
        open_window();
        drain();
        interp_.main_loop();
        return status_;
    }

  private:
    void open_window() {
        const auto queue = queue_;
        const std::int64_t token = ++windows_;
        window_ = std::make_unique<LightboxWindow>(
            interp_, ".", token, std::filesystem::path(options_.photo).filename().string(),
            ky::lightbox::LightboxWindowOptions{
                .post_render =
                    [this, queue](const ky::lightbox::RenderToken& render, Picture image, double ratio) {
                        queue->post(
                            [this, render, image = std::move(image), ratio] { shown(render, image, ratio); });
                    },
                .on_close = [this] { close(0); },
                .on_retry =
                    [this] {
                        window_->destroy();
                        open_window();
                    },
            });
        // The root stays withdrawn, and a transient window takes its master's state when it is
        // first mapped: it is shown by hand after that, and the photo is decoded once the canvas
        // has its size.
        interp_.call({"update"});
        interp_.call({"wm", "deiconify", window_->path()});
        for (int round = 0; !interp_.call({"winfo", "viewable", window_->canvas()}).to_bool(); ++round) {
            if (round == 500) throw std::runtime_error("the preview window was never shown");
            interp_.call({"update"});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        decoders_.push_back(
            ky::start_joinable_thread("kyview-decode", [queue, token, photo = options_.photo, this] {
                Picture image;
                std::optional<std::string> error;
                try {
                    image = ky::thumbnails::load_thumbnail(photo, ky::lightbox::PREVIEW_BOUNDS);
                    if (!image) error = "Previews support JPEG, PNG and HEIC photos.";
                } catch (const std::exception& failure) {
                    error = failure.what();
                }
                queue->post([this, token, image, error] {
                    if (!window_ || window_->token() != token) return;
                    if (image)
                        std::printf("kyview: decoded %dx%d\n", image->width, image->height);
                    else
                        std::printf("kyview: %s\n", error->c_str());
                    window_->show_result(image, error);
                });
            }));
    }

    void shown(const ky::lightbox::RenderToken& render, const Picture& image, double ratio) {
        if (!window_) return;
        const bool first = !window_->bitmap();
        window_->show_render(render, image, ratio);
        if (!first || !window_->bitmap()) return;
        std::printf("kyview: %s\n", interp_.call({window_->status(), "cget", "-text"}).text().c_str());
        if (!options_.screenshot) return;
        interp_.call({"update"});  // everything drawn and sent to the X server first
        const ky::testing::ProgramResult taken =
            ky::testing::run_program({"import", {"-window", "root", *options_.screenshot}, {}});
        if (taken.status != 0) {
            std::fprintf(stderr, "kyview: import could not take the screenshot: %s\n", taken.err.c_str());
            close(1);
            return;
        }
        std::printf("kyview: saved %s\n", options_.screenshot->c_str());
        close(0);
    }

    void close(int status) {
        if (closed_) return;
        closed_ = true;
        status_ = status;
        if (window_) window_->destroy();
        ky::tk::cancel_all_timers(interp_);
        interp_.call({"destroy", "."});
    }

    void drain() {
        for (std::function<void()>& work : queue_->take())
            if (!closed_) work();
        // Once the root is destroyed Tk's commands are gone, so nothing more is armed.
        if (!closed_) ky::tk::after(interp_, DRAIN_INTERVAL_MS, [this] { drain(); });
    }

    ky::tk::Interpreter& interp_;
    Options options_;
    std::shared_ptr<TkQueue> queue_ = std::make_shared<TkQueue>();
    std::vector<ky::tk::Photo> theme_images_;
    std::unique_ptr<LightboxWindow> window_;
    std::int64_t windows_ = 0;
    std::vector<std::jthread> decoders_;
    bool closed_ = false;
    int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: kyview [--screenshot FILE] PHOTO\n");
        return 2;
    }
    try {
        ky::tk::Interpreter interp = ky::tk::Interpreter::create_with_tk();
        interp.set_error_hook([](const std::exception_ptr& error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "kyview: %s\n", failure.what());
            }
        });
        Viewer viewer(interp, *options);
        return viewer.run();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kyview: %s\n", failure.what());
        return 1;
    }
}
