/*
 * Reads single values out of stored JSON, throwing on a missing key or bad path, while a size of
 * the wrong kind merely compares unequal.
 */
#include "transfer/stored_output.h"

using nlohmann::json;

namespace ky::copy_records {

const json& stored_field(const json& element, const char* key) {
    if (!element.is_object()) throw MalformedRecord();
    const auto found = element.find(key);
    if (found == element.end()) throw MalformedRecord();
    // Refers into `element`, which must outlive the result.
    return *found;
}

std::string stored_path(const json& element) {
    const json& path = stored_field(element, "path");
    if (!path.is_string()) throw MalformedRecord();
    std::string text = path.get<std::string>();
    if (text.find('\0') != std::string::npos) throw MalformedRecord();
    return text;
}

bool same_size(const json& stored, std::int64_t size) {
    // Tested before the integer case, which also accepts unsigned values. Without the sign check,
    // a `size` of -1 would be cast to the largest 64-bit number and could match it.
    if (stored.is_number_unsigned())
        return size >= 0 && stored.get<std::uint64_t>() == static_cast<std::uint64_t>(size);
    if (stored.is_number_integer()) return stored.get<std::int64_t>() == size;
    if (stored.is_number_float()) return stored.get<double>() == static_cast<double>(size);
    if (stored.is_boolean()) return (stored.get<bool>() ? 1 : 0) == size;
    return false;
}

}  // namespace ky::copy_records
