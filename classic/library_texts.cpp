/*
 * Turns months, dates, phone paths and counts into the strings the library shows. Results depend
 * on the arguments alone, and a missing month or date gives a fallback text. Both path functions
 * cut at the last slash, so folder and name never overlap.
 */
#include "classic/library_texts.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "media/media_scan.h"

namespace ky::classic {
namespace {

constexpr std::array<const char*, 12> MONTH_NAMES = {"January",   "February", "March",    "April",
                                                     "May",       "June",     "July",     "August",
                                                     "September", "October",  "November", "December"};

}  // namespace

std::string month_title(const photo_catalog::MonthKey& month) {
    // The range check guards the table index below: month 2 reads entry 1, February, and month 13
    // stops here.
    if (!month || month->second < 1 || month->second > 12) return "Unknown date";
    return std::string(MONTH_NAMES[static_cast<std::size_t>(month->second - 1)]) + " " +
           std::to_string(month->first);
}

std::string iso_date(const std::optional<photo_catalog::CalendarDate>& date, const std::string& undated) {
    if (!date) return undated;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date->year()),
                  static_cast<unsigned>(date->month()), static_cast<unsigned>(date->day()));
    return text;
}

std::string folder_text(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    static const std::string dcim = "/DCIM/";
    // Only a whole leading component matches: /DCIM/100APPLE becomes 100APPLE, while /DCIM, left
    // from /DCIM/a.jpg, lacks the final slash and stays.
    if (folder.compare(0, dcim.size(), dcim) == 0) folder.erase(0, dcim.size());
    return folder;
}

std::string file_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string load_more_text(std::int64_t remaining) {
    // The last page is short: with 40 remaining the text offers 40, not 250.
    return "Load next " + dcim_scan::format_count(std::min(LIBRARY_PAGE, remaining)) + " files (" +
           dcim_scan::format_count(remaining) + " remaining)";
}

}  // namespace ky::classic
