/*
 * Turns a held integer, real number or text into a 64-bit integer, throwing Error when the value
 * does not fit, and formats integers with thousands separators. The held alternative picks the
 * path; only text goes through the decimal parser.
 */
#include "transfer/whole_number.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "core/error.h"

namespace ky::pull_engine {
namespace {

std::int64_t parse_decimal(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::size_t at = begin;
    bool negative = false;
    // At most one sign is taken: "+-5" then fails at the digit check, and a lone "-" at the empty
    // check.
    if (at < end && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const auto invalid = [&] { return Error("invalid literal for int() with base 10: '" + text + "'"); };
    if (at == end) throw invalid();
    std::int64_t value = 0;
    for (; at < end; ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') throw invalid();
        // Tested before multiplying, since signed overflow is undefined. Digits build up a
        // positive value, so -9223372036854775808 is refused as well.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) throw Error("The number is too large.");
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace

std::int64_t WholeNumber::convert() const {
    if (const auto* integer = std::get_if<std::int64_t>(&value_)) return *integer;
    if (const auto* real = std::get_if<double>(&value_)) {
        if (std::isnan(*real)) throw Error("cannot convert float NaN to integer");
        if (std::isinf(*real)) throw Error("cannot convert float infinity to integer");
        const double cut = std::trunc(*real);
        // The bound lies a little inside the 64-bit range of about 9.22e18, because casting a
        // double beyond that range is undefined.
        if (cut >= 9.2e18 || cut <= -9.2e18) throw Error("The number is too large.");
        return static_cast<std::int64_t>(cut);
    }
    return parse_decimal(std::get<std::string>(value_));
}

}  // namespace ky::pull_engine

namespace ky::pull_engine {

std::string with_thousands(std::int64_t value) {
    // Adding 1 before negating keeps the smallest 64-bit value from overflowing; the unsigned 1
    // then restores the magnitude.
    const std::string digits = std::to_string(value < 0 ? -(value + 1) + 1ULL : static_cast<unsigned long long>(value));
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where a multiple of three digits remains: in 1234 at i = 1, three are
        // left.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return value < 0 ? "-" + grouped : grouped;
}

}  // namespace ky::pull_engine
