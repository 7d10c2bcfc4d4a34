/*
 * Converts a parsed JSON value to a truth value, a text, a whole number or a map by switching on
 * its stored type, with Python's wording when a conversion fails. The public functions keep no
 * state and build on the helpers above them: whole_number passes real numbers to cut_real and
 * texts to parse_decimal, str passes real numbers to real_text, and dict makes each key a text
 * through pair_key and str. Failures are thrown as Error, so a caller gets either a complete
 * result or none.
 */
#include "core/py_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/error.h"

namespace ky::py_value {
namespace {

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

// The name Python gives the type of a value, for the conversion errors.
const char* type_name(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "NoneType";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "int";
        case Value::value_t::number_float:
            return "float";
        case Value::value_t::string:
            return "str";
        case Value::value_t::array:
            return "list";
        case Value::value_t::object:
            return "dict";
        // Binary values end up here, and so does the library's marker for a discarded value.
        default:
            return "bytes";
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal whole number in a text, saturated beyond 64 bits.
std::int64_t parse_decimal(const std::string& text) {
    std::string_view rest(text);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    const auto invalid = [&] { return Error("invalid literal for int() with base 10: '" + text + "'"); };
    if (rest.empty()) throw invalid();
    // Accumulated as a negative number, whose range reaches the 64-bit minimum.
    std::int64_t value = 0;
    bool saturated = false;
    // The loop runs on after saturation, so a stray character behind too many digits is still
    // rejected instead of being hidden by the limit.
    for (const char c : rest) {
        if (c < '0' || c > '9') throw invalid();
        const int digit = c - '0';
        // Tests whether value * 10 - digit would pass MIN before computing it, since signed
        // overflow is undefined. Division rounds toward zero: with value -922337203685477580,
        // digit 8 gives that same bound and is accepted, reaching MIN exactly, while digit 9 gives
        // -922337203685477579 and saturates.
        if (saturated || value < (MIN + digit) / 10)
            saturated = true;
        else
            value = value * 10 - digit;
    }
    if (saturated) return negative ? MIN : MAX;
    if (negative) return value;
    // MIN has no positive counterpart, so "9223372036854775808" without a minus sign gives MAX
    // instead of an overflowing negation.
    return value == MIN ? MAX : -value;
}

// The range has to be settled before the cast, because converting a NaN or an out-of-range double
// to an integer is undefined.
std::int64_t cut_real(double real) {
    if (std::isnan(real)) throw Error("cannot convert float NaN to integer");
    if (std::isinf(real)) throw Error("cannot convert float infinity to integer");
    const double cut = std::trunc(real);
    // 2^63 is the first double beyond the 64-bit range; -2^63 itself is still inside it.
    if (cut >= 9223372036854775808.0) return MAX;
    if (cut < -9223372036854775808.0) return MIN;
    return static_cast<std::int64_t>(cut);
}

// Keys of different types can meet here: the number 1 and the text "1" both become "1", and true
// becomes "True".
std::string pair_key(const Value& key) {
    if (key.is_array() || key.is_object())
        throw Error(std::string("unhashable type: '") + type_name(key) + "'");
    return str(key);
}

}  // namespace

bool truth(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return false;
        case Value::value_t::boolean:
            return value.get<bool>();
        case Value::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Value::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Value::value_t::number_float:
            // NaN differs from zero and counts as true; -0.0 equals zero and counts as false.
            return value.get<double>() != 0.0;
        case Value::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Value::value_t::binary:
            return !value.get_binary().empty();
        default:
            return !value.empty();
    }
}

std::string real_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest round-trip digits in exponent form, e.g. "-2.5e+00", "1e-05".
    char buffer[64];
    // The longest such text, like "-1.7976931348623157e+308", has 24 characters, so the buffer
    // cannot run out and the error code needs no check.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, written.ptr - buffer);
    const std::size_t e_at = scientific.find('e');
    int exponent = 0;
    // from_chars accepts a minus sign but no plus sign, so a '+' after the 'e' is stepped over.
    std::from_chars(scientific.data() + e_at + 1 + (scientific[e_at + 1] == '+'),
                    scientific.data() + scientific.size(), exponent);
    if (exponent < -4 || exponent >= 16) return std::string(scientific);

    std::string text;
    std::string digits;
    // Separates the sign from the digits and drops the point: "-2.5e+00" leaves "-" in text and
    // "25" in digits.
    for (const char c : scientific.substr(0, e_at)) {
        if (c == '-')
            text.push_back('-');
        else if (c != '.')
            digits.push_back(c);
    }
    // For 0.00025 the exponent is -4 and the digits are "25"; three zeros go between them and the
    // point.
    if (exponent < 0) return text + "0." + std::string(-exponent - 1, '0') + digits;
    // The number of digits before the point. With 1500.0 it is 4 and the digits are "15", so two
    // zeros and ".0" are added; with 1234.5 it is also 4, and "12345" is split after the fourth
    // digit.
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) return text + digits + std::string(whole - digits.size(), '0') + ".0";
    return text + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string str(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "None";
        case Value::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Value::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Value::value_t::number_float:
            return real_text(value.get<double>());
        case Value::value_t::string:
            return value.get<std::string>();
        default:
            return value.dump(-1, ' ', false, Value::error_handler_t::replace);
    }
}

std::int64_t whole_number(const Value& value) {
    switch (value.type()) {
        case Value::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Value::value_t::number_integer:
            return value.get<std::int64_t>();
        case Value::value_t::number_unsigned: {
            const std::uint64_t number = value.get<std::uint64_t>();
            // Compared while still unsigned, so a number above MAX becomes MAX instead of turning
            // negative in the cast.
            return number > static_cast<std::uint64_t>(MAX) ? MAX : static_cast<std::int64_t>(number);
        }
        case Value::value_t::number_float:
            return cut_real(value.get<double>());
        case Value::value_t::string:
            return parse_decimal(value.get_ref<const std::string&>());
        default:
            throw Error(
                std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                type_name(value) + "'");
    }
}

Value dict(const Value& value) {
    if (value.is_object()) return value;
    if (value.is_string()) {
        // A text is a sequence of one-character texts, none of which is a pair.
        if (value.get_ref<const std::string&>().empty()) return Value::object();
        throw Error("dictionary update sequence element #0 has length 1; 2 is required");
    }
    if (!value.is_array()) throw Error(std::string("'") + type_name(value) + "' object is not iterable");
    // The map keeps insertion order: [["a",1],["b",2],["a",3]] gives "a" as 3, then "b" as 2. A
    // bad element throws, and the pairs gathered so far are dropped with the map.
    Value map = Value::object();
    for (std::size_t index = 0; index < value.size(); ++index) {
        const Value& pair = value[index];
        const std::string element = "dictionary update sequence element #" + std::to_string(index);
        if (!pair.is_array()) throw Error("cannot convert " + element + " to a sequence");
        if (pair.size() != 2)
            throw Error(element + " has length " + std::to_string(pair.size()) + "; 2 is required");
        // operator[] keeps an existing key where it is and replaces only its value.
        map[pair_key(pair[0])] = pair[1];
    }
    return map;
}

}  // namespace ky::py_value
