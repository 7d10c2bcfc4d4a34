#pragma once
// Where a person would click on a row of the library tree: its check box or its name, found by
// asking the mapped tree which element lies under each point of the row's first column.

#include <string>
#include <vector>

#include "classic/app_window.h"

namespace ky::classic::testing {

struct RowSpots {
    int image_x = -1, text_x = -1, y = -1;
};

// The row is scrolled into view first; a row that is not shown gives -1 everywhere.
inline RowSpots spots(AppWindow& window, const std::string& row) {
    tk::Interpreter& interp = window.interp();
    interp.call({window.files_tv, "see", row});
    interp.call({"update", "idletasks"});
    const std::vector<tk::Obj> box = interp.call({window.files_tv, "bbox", row, "#0"}).elements();
    RowSpots found;
    if (box.size() != 4) return found;
    found.y = static_cast<int>(box[1].to_int() + box[3].to_int() / 2);
    for (int x = static_cast<int>(box[0].to_int()); x < box[0].to_int() + box[2].to_int(); ++x) {
        const std::string element = interp.call({window.files_tv, "identify", "element", x, found.y}).text();
        if (found.image_x < 0 && element.ends_with("image")) found.image_x = x + 3;
        if (found.text_x < 0 && element.ends_with("text")) found.text_x = x + 10;
    }
    return found;
}

}  // namespace ky::classic::testing
