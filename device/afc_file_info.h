#pragma once
// The file information that `stat` of the AFC service returns: every key and value as the phone
// sends them (text), except the five numeric keys "st_size", "st_mtime", "st_birthtime" (both
// nanoseconds since 1970-01-01 UTC), "st_blocks" and "st_nlink", which hold whole numbers when
// present. A whole number too wide for 64 bits stays text, so `number` gives nothing for it.
// (The keys are looked up by text: <sys/stat.h> defines st_mtime as a macro.)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "device/plist_value.h"

namespace ky::device_link {

struct afc_file_info {
    std::map<std::string, std::int64_t, std::less<>> numbers{};  // the five numeric keys, when sent
    std::map<std::string, std::string, std::less<>> text{};      // every other key, "st_ifmt" among them

    // True for the keys that hold whole numbers.
    static bool is_numeric_key(std::string_view key) {
        return key == "st_size" || key == "st_mtime" || key == "st_birthtime" || key == "st_blocks" ||
               key == "st_nlink";
    }

    std::optional<std::int64_t> number(std::string_view key) const {
        const auto hit = numbers.find(key);
        return hit == numbers.end() ? std::nullopt : std::optional<std::int64_t>(hit->second);
    }
    std::optional<std::string> get(std::string_view key) const {
        const auto hit = text.find(key);
        return hit == text.end() ? std::nullopt : std::optional<std::string>(hit->second);
    }
    bool contains(std::string_view key) const { return numbers.contains(key) || text.contains(key); }

    std::optional<std::int64_t> size() const { return number("st_size"); }
    std::optional<std::int64_t> mtime_ns() const { return number("st_mtime"); }
    std::optional<std::int64_t> birthtime_ns() const { return number("st_birthtime"); }
    // "S_IFDIR", "S_IFREG", "S_IFLNK", ... as the phone sent it.
    std::optional<std::string> ifmt() const { return get("st_ifmt"); }

    bool operator==(const afc_file_info&) const = default;
};

// The map form that crosses the worker pipe (numbers as numbers, the rest as text), and back.
// `from_value` throws std::runtime_error for anything that is not such a map.
PlistValue to_value(const afc_file_info& info);
afc_file_info file_info_from_value(const PlistValue& value);

}  // namespace ky::device_link
