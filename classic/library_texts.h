#pragma once
// The texts of the library tree's rows and of the details line, as pure functions: month titles
// from a fixed English table (never the C library's locale), ISO dates, the folder column and the
// load-more row.

#include <cstdint>
#include <optional>
#include <string>

#include "media/photo_catalog.h"

namespace ky::classic {

// The file rows of a month loaded at a time.
inline constexpr std::int64_t LIBRARY_PAGE = 250;

// The details line while the window has no library, so it describes no file.
inline constexpr const char* NO_LIBRARY_DETAILS =
    "Double-click a photo to preview. Dates use filenames or file modification dates; capture dates may "
    "differ.";

// "February 2024" for a dated month, "Unknown date" for the undated group.
std::string month_title(const photo_catalog::MonthKey& month);

// "2024-02-29", or `undated` for an item without a date.
std::string iso_date(const std::optional<photo_catalog::CalendarDate>& date, const std::string& undated);

// The folder column: the phone path without its last component and the slash before it, a
// leading "/DCIM/" removed: "100APPLE", "100APPLE/Sub", or "/DCIM" for a file directly in it.
std::string folder_text(const std::string& path);

// The text after the last "/" of a phone path.
std::string file_name(const std::string& path);

// The load-more row after a page that leaves `remaining` items: "Load next 250 files (1,351 remaining)".
std::string load_more_text(std::int64_t remaining);

}  // namespace ky::classic
