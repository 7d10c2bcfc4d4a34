// The date rules of media items: a date written in the file name, else the phone's
// modification time as a local calendar date.
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "media/media_item.h"

namespace ky::photo_catalog {
namespace {

// The zero of every run of decimal digits in Unicode 15 (each run holds the ten digits 0 to 9
// in order), so that a digit in any script counts with its value, as in a file name written
// with full-width digits.
constexpr std::array<char32_t, 68> DIGIT_ZEROS = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,
    0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,
    0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,
    0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0,
    0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50,
    0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0,
    0x1e950, 0x1fbf0};

// The value 0 to 9 of a decimal digit of any script, or -1.
int digit_value(char32_t c) {
    auto next = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), c);
    if (next == DIGIT_ZEROS.begin()) return -1;
    const char32_t zero = *(next - 1);
    return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

// Code points of a UTF-8 text; a byte that starts no valid sequence stands for itself as a
// code point that is no digit, so file names in other encodings never fail.
std::vector<char32_t> decode_utf8(std::string_view text) {
    constexpr char32_t NOT_A_DIGIT = 0xFFFD;
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            valid = (byte & 0xC0) == 0x80;
            c = (c << 6) | (byte & 0x3F);
        }
        if (valid) {
            out.push_back(c);
            i += length;
        } else {
            out.push_back(NOT_A_DIGIT);
            ++i;
        }
    }
    return out;
}

struct Occurrence {
    int year, month, day;
    std::size_t end;
};

// One occurrence of "(?<!\d)([12]\d{3})[-_]?([01]\d)[-_]?([0-3]\d)(?!\d)" starting at `start`.
std::optional<Occurrence> match_at(const std::vector<char32_t>& s, std::size_t start) {
    auto is_digit = [&](std::size_t i) { return i < s.size() && digit_value(s[i]) >= 0; };
    if (start > 0 && is_digit(start - 1)) return std::nullopt;
    std::size_t i = start;
    // A field of two or more digits whose first one is an ASCII digit between the bounds.
    auto field = [&](char32_t low, char32_t high, int digits) -> std::optional<int> {
        if (i >= s.size() || s[i] < low || s[i] > high) return std::nullopt;
        int value = static_cast<int>(s[i] - U'0');
        for (int k = 1; k < digits; ++k) {
            if (!is_digit(i + k)) return std::nullopt;
            value = value * 10 + digit_value(s[i + k]);
        }
        i += digits;
        return value;
    };
    auto separator = [&] {
        if (i < s.size() && (s[i] == U'-' || s[i] == U'_')) ++i;
    };
    const auto year = field(U'1', U'2', 4);
    if (!year) return std::nullopt;
    separator();
    const auto month = field(U'0', U'1', 2);
    if (!month) return std::nullopt;
    separator();
    const auto day = field(U'0', U'3', 2);
    if (!day || is_digit(i)) return std::nullopt;
    return Occurrence{*year, *month, *day, i};
}

// The local calendar date of a moment given in seconds since 1970-01-01 UTC, or none when the
// platform cannot place it or its year lies outside 1 to 9999.
std::optional<CalendarDate> local_date_of(double seconds) {
    double whole = 0;
    const double fraction = std::modf(seconds, &whole);
    // Rounded to the microsecond, ties to even, as the moment would be stored; only a carry
    // into the next second can change the date.
    if (std::nearbyint(fraction * 1e6) >= 1e6) whole += 1;
    if (!(whole > -9.2e18 && whole < 9.2e18)) return std::nullopt;
    const auto moment = static_cast<time_t>(whole);
    ::tzset();  // follow the time zone as it is now, not as it was at the first call
    struct tm local {};
    if (!::localtime_r(&moment, &local)) return std::nullopt;
    const long long year = static_cast<long long>(local.tm_year) + 1900;
    if (year < 1 || year > 9999) return std::nullopt;
    return CalendarDate{std::chrono::year{static_cast<int>(year)},
                        std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                        std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::optional<CalendarDate> date_of_seconds(double value) {
    if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
    // Far beyond any real count of seconds, while only about 28 hours after 1970 in nanoseconds.
    if (value >= 1e14) value /= 1e9;
    return local_date_of(value);
}

}  // namespace

std::optional<CalendarDate> filename_date(std::string_view path) {
    const std::vector<char32_t> name = decode_utf8(final_component(path));
    std::size_t start = 0;
    while (start < name.size()) {
        const auto found = match_at(name, start);
        if (!found) {
            ++start;
            continue;
        }
        const CalendarDate date{std::chrono::year{found->year}, std::chrono::month{static_cast<unsigned>(found->month)},
                                std::chrono::day{static_cast<unsigned>(found->day)}};
        if (date.ok()) return date;
        start = found->end;
    }
    return std::nullopt;
}

std::optional<CalendarDate> modified_date(const FileInfoValue& value) {
    if (const auto* whole = std::get_if<std::int64_t>(&value)) return date_of_seconds(static_cast<double>(*whole));
    if (const auto* real = std::get_if<double>(&value)) return date_of_seconds(*real);
    if (const auto* date = std::get_if<CalendarDate>(&value)) {
        return date->ok() ? std::optional(*date) : std::nullopt;
    }
    if (const auto* moment = std::get_if<DateTime>(&value)) {
        if (!moment->utc_offset) {
            const CalendarDate date{std::chrono::floor<std::chrono::days>(moment->wall)};
            return date.ok() ? std::optional(date) : std::nullopt;
        }
        const auto utc = moment->wall.time_since_epoch() - *moment->utc_offset;
        return local_date_of(std::chrono::floor<std::chrono::seconds>(utc).count());
    }
    return std::nullopt;  // nothing, a truth value or a text
}

std::optional<CalendarDate> modified_date(const FileInfo* stat) {
    if (!stat) return std::nullopt;
    const auto found = stat->find("st_mtime");
    if (found == stat->end()) return std::nullopt;
    return modified_date(found->second);
}

std::pair<std::optional<CalendarDate>, std::string> resolve_date(std::string_view path, const FileInfo* stat) {
    if (auto date = filename_date(path)) return {date, FILENAME_SOURCE};
    if (auto date = modified_date(stat)) return {date, MODIFIED_SOURCE};
    return {std::nullopt, UNKNOWN_SOURCE};
}

}  // namespace ky::photo_catalog
