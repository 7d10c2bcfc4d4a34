/*
 * Converts file information to a PlistValue map and back; the two member maps merge into one, and
 * reading sorts the entries apart again.
 */
#include "device/afc_file_info.h"

#include <stdexcept>

namespace ky::device_link {

PlistValue to_value(const afc_file_info& info) {
    PlistValue value(PlistValue::Dict{});
    for (const auto& [key, number] : info.numbers) value.set(key, PlistValue(static_cast<long long>(number)));
    for (const auto& [key, text] : info.text) value.set(key, PlistValue(text));
    return value;
}

afc_file_info file_info_from_value(const PlistValue& value) {
    const PlistValue::Dict* entries = value.as_dict();
    if (!entries) throw std::runtime_error("File information is not a map");
    afc_file_info info;
    for (const auto& [key, item] : *entries) {
        // A number under any other key falls through and throws, while text under a numeric key is
        // kept as text, as happens for an over-wide size.
        if (auto number = item.as_int(); number && afc_file_info::is_numeric_key(key)) {
            info.numbers[key] = *number;
        } else if (const std::string* text = item.as_string()) {
            info.text[key] = *text;
        } else {
            throw std::runtime_error("File information has a value of the wrong kind: " + key);
        }
    }
    return info;
}

}  // namespace ky::device_link
