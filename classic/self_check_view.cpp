// The classic window as the packaged self-check drives it: each operation is the window's own.

#include "classic/app_window.h"

namespace ky::classic {

// Loads the pixels into a new Tk photo and asks Tk for the width and height by the photo's name,
// so the answer is what Tk holds and not the arguments handed back.
std::pair<int, int> AppWindow::photo_size_of(int width, int height, std::span<const std::uint8_t> rgb) {
    tk::Photo photo = tk::Photo::create(interp_);
    photo.put_rgb(width, height, rgb);
    return {static_cast<int>(interp_.call({"image", "width", photo.name()}).to_int()),
            static_cast<int>(interp_.call({"image", "height", photo.name()}).to_int())};
}

// Builds the window's own items from path, size, file date and date source, in the order given,
// and hands them to _fill_preview; an empty list is passed on too.
void AppWindow::fill_preview(const std::vector<module_entries::LibraryItem>& items) {
    std::vector<MediaItem> media;
    media.reserve(items.size());
    for (const module_entries::LibraryItem& item : items)
        media.emplace_back(item.path, item.size, item.file_date, item.date_source);
    _fill_preview(media);
}

void AppWindow::clear_file_selection() { _clear_file_selection(); }

void AppWindow::toggle_library_rows(const std::vector<std::string>& row_ids) { _toggle_library_rows(row_ids); }

// Runs no filter itself; apply_library_filters is a separate call.
void AppWindow::set_year(const std::string& text) {
    year_var->set(text);
}

void AppWindow::apply_library_filters() {
    _apply_library_filters();
}

std::size_t AppWindow::last_scan_items_size() const {
    return last_scan_items.size();
}
std::size_t AppWindow::row_paths_size() const {
    return _row_paths.size();
}
std::size_t AppWindow::library_visible_size() const {
    return _library.visible.size();
}

}  // namespace ky::classic
