// Stand-ins for the classic window module, built only for tests: STANDIN_WINDOW opens a real Tk
// window and closes it in its event loop; STANDIN_THROWS fails while building; STANDIN_LOOP_THROWS
// builds without Tk and fails in its event loop. Two more are windows for the self-check whose
// library browser is right (STANDIN_LIBRARY) or wrong in one way: STANDIN_ALL_ROWS puts every file
// row of a month in the tree at once, STANDIN_YEAR_KEEPS_VIDEO lets a year filter keep the undated
// video. Those log when they are built, so a test can tell that no window was made, and their
// photo preview loader never answers.

#include <cstdint>
#include <memory>
#include <optional>

#include "app/module_entries.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/tk/interpreter.h"
#include "platform/tk/photo.h"

namespace {

#if defined(STANDIN_ALL_ROWS) || defined(STANDIN_YEAR_KEEPS_VIDEO)
#define STANDIN_LIBRARY
#endif

class SilentPreviewLoader final : public ky::module_entries::PreviewLoaderHandle {
public:
    void request(std::int64_t, const std::optional<std::string>&, const std::string&, const std::string&, std::int64_t,
                 const std::optional<std::string>&) override {}
    void stop() override {}
    bool has_thread() const override { return false; }
    bool wait_ended(double) const override { return true; }
};

class StandInWindow final : public ky::module_entries::AppWindowHandle {
public:
    StandInWindow() {
#if defined(STANDIN_THROWS)
        throw ky::Error("The stand-in classic window could not be built.");
#elif defined(STANDIN_WINDOW) || defined(STANDIN_LIBRARY)
        interp_.emplace(ky::tk::Interpreter::create_with_tk());
        interp_->call({"wm", "title", ".", "Kestrelyn stand-in"});
#endif
#if defined(STANDIN_LIBRARY)
        ky::logger("gui")->info("Stand-in window built.");
#endif
    }

    void mainloop() override {
#if defined(STANDIN_LOOP_THROWS)
        throw ky::Error("The stand-in event loop failed.");
#else
        interp_->call({"update"});  // maps the window
        ky::logger("gui")->info("Stand-in window shown: {}.", interp_->call({"winfo", "ismapped", "."}).text());
        interp_->call({"destroy", "."});
        interp_->main_loop();
        ky::logger("gui")->info("Stand-in window closed.");
#endif
    }
    void withdraw() override { interp_->call({"wm", "withdraw", "."}); }
    void update_idletasks() override { interp_->call({"update", "idletasks"}); }
    void update() override { interp_->call({"update"}); }
    void destroy() override { interp_->call({"destroy", "."}); }

    std::pair<int, int> photo_size_of(int width, int height, std::span<const std::uint8_t> rgb) override {
        ky::tk::Photo photo = ky::tk::Photo::create(*interp_);
        photo.put_rgb(width, height, rgb);
        return {static_cast<int>(interp_->call({"image", "width", photo.name()}).to_int()),
                static_cast<int>(interp_->call({"image", "height", photo.name()}).to_int())};
    }

    // A library of counts: every dated item is in the one month, which a toggle chooses whole.
    void fill_preview(const std::vector<ky::module_entries::LibraryItem>& items) override {
        dated_ = 0;
        for (const auto& item : items) dated_ += item.file_date ? 1 : 0;
        all_ = items.size();
        chosen_ = all_;
        visible_ = all_;
        rows_ = std::min<std::size_t>(dated_, 250);
    }
    void clear_file_selection() override { chosen_ = 0; }
    void toggle_library_rows(const std::vector<std::string>&) override {
        chosen_ = dated_;
#if defined(STANDIN_ALL_ROWS)
        rows_ = dated_;
#endif
    }
    void set_year(const std::string&) override {}
    void apply_library_filters() override {
#if defined(STANDIN_YEAR_KEEPS_VIDEO)
        visible_ = all_;
#else
        visible_ = dated_;
#endif
    }
    std::size_t last_scan_items_size() const override { return chosen_; }
    std::size_t row_paths_size() const override { return rows_; }
    std::size_t library_visible_size() const override { return visible_; }

private:
    std::optional<ky::tk::Interpreter> interp_;
    std::size_t all_ = 0, dated_ = 0, chosen_ = 0, visible_ = 0, rows_ = 0;
};

}  // namespace

ky::module_entries::AppWindowHandle* ky_gui_create_app() { return new StandInWindow(); }

ky::module_entries::PreviewLoaderHandle* ky_gui_create_preview_loader(const ky::module_entries::PreviewAnswerCallback*) {
    return new SilentPreviewLoader();
}
