/*
 * Holds the less obvious half of the property-list value: how whole numbers are normalised and
 * converted, how ordered maps are searched and changed, and how a value is rendered as text.
 * Numbers go into the signed alternative whenever they fit, and both the integer accessors and
 * equality build on that. Rendering recurses through to_display_text, one call for each nested
 * item.
 */
#include "device/plist_value.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace ky::device_link {

// 5 is stored signed, while 9223372036854775808, one above the signed maximum, stays unsigned.
// Without this, an unsigned 5 and a signed 5 would differ, since variants compare their
// alternative first.
void PlistValue::set_unsigned(unsigned long long value) {
    if (value <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        storage_ = static_cast<std::int64_t>(value);
    } else {
        storage_ = static_cast<std::uint64_t>(value);
    }
}

// Looking at the signed alternative is enough, as the unsigned one only holds numbers too large
// for this result.
std::optional<std::int64_t> PlistValue::as_int() const {
    if (const auto* value = std::get_if<std::int64_t>(&storage_)) return *value;
    return std::nullopt;
}

// The sign test matters: a plain cast would turn -1 into 18446744073709551615.
std::optional<std::uint64_t> PlistValue::as_uint() const {
    if (const auto* value = std::get_if<std::uint64_t>(&storage_)) return *value;
    if (const auto* value = std::get_if<std::int64_t>(&storage_); value && *value >= 0) {
        return static_cast<std::uint64_t>(*value);
    }
    return std::nullopt;
}

// Large whole numbers may be rounded, as a double holds 53 significant bits: 9007199254740993
// becomes 9007199254740992.
std::optional<double> PlistValue::as_real() const {
    if (const auto* value = std::get_if<double>(&storage_)) return *value;
    if (const auto* value = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*value);
    if (const auto* value = std::get_if<std::uint64_t>(&storage_)) return static_cast<double>(*value);
    return std::nullopt;
}

// A linear search in entry order. The result points into this value, so adding an entry with set
// may leave it dangling.
const PlistValue* PlistValue::get(std::string_view key) const {
    const Dict* dict = as_dict();
    if (!dict) return nullptr;
    for (const auto& [name, value] : *dict) {
        if (name == key) return &value;
    }
    return nullptr;
}

void PlistValue::set(std::string key, PlistValue value) {
    if (is_null()) storage_ = Dict{};
    Dict* dict = std::get_if<Dict>(&storage_);
    if (!dict) throw std::logic_error("PlistValue::set on a value that is not a map");
    // Searching before appending keeps keys unique; get stops at the first match and would never
    // reach a second entry.
    for (auto& entry : *dict) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    dict->emplace_back(std::move(key), std::move(value));
}

namespace {

struct Renderer {
    int indent;
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool value) const { return value ? "true" : "false"; }
    std::string operator()(std::int64_t value) const { return std::to_string(value); }
    std::string operator()(std::uint64_t value) const { return std::to_string(value); }
    std::string operator()(double value) const {
        char text[64];
        // Seventeen significant digits tell any two doubles apart, at the price of output such as
        // 0.10000000000000001 for 0.1.
        std::snprintf(text, sizeof text, "%.17g", value);
        return text;
    }
    std::string operator()(const std::string& value) const { return '"' + value + '"'; }
    std::string operator()(const Bytes& value) const {
        std::string text = "<" + std::to_string(value.size()) + " bytes";
        static const char* digits = "0123456789abcdef";
        // Shows at most 16 bytes, high half first: the bytes 10 and 255 give "<2 bytes: 0a ff>",
        // and a longer value ends in " ...>".
        for (std::size_t i = 0; i < value.size() && i < 16; ++i) {
            text += i == 0 ? ": " : " ";
            text += digits[value[i] >> 4];
            text += digits[value[i] & 15];
        }
        return text + (value.size() > 16 ? " ...>" : ">");
    }
    std::string operator()(const PlistDate& value) const {
        return "date(" + std::to_string(std::llround(value.seconds_since_1970)) + ")";
    }
    std::string operator()(const PlistValue::Array& value) const {
        std::string text = "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            text += (i ? ", " : "") + to_display_text(value[i], indent);
        }
        return text + "]";
    }
    // Entries are indented two columns deeper than the map itself, and the closing brace returns
    // to the map's own indent. The opening brace gets no padding because it follows a key or list
    // text on the same line.
    std::string operator()(const PlistValue::Dict& value) const {
        if (value.empty()) return "{}";
        std::string pad(static_cast<std::size_t>(indent + 2), ' ');
        std::string text = "{\n";
        for (const auto& [key, item] : value) {
            text += pad + key + ": " + to_display_text(item, indent + 2) + "\n";
        }
        return text + std::string(static_cast<std::size_t>(indent), ' ') + "}";
    }
};

}  // namespace

std::string to_display_text(const PlistValue& value, int indent) {
    return std::visit(Renderer{indent}, value.storage());
}

}  // namespace ky::device_link
