#pragma once
// The value kinds of a property list, as lockdown values reach the program and as messages cross
// the device worker's pipe: nothing, booleans, whole numbers, reals, text, bytes, dates, lists
// and maps with text keys kept in their order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ky::device_link {

using Bytes = std::vector<std::uint8_t>;

// How deep a value from the phone may nest: its innermost item at most this many lists or maps
// below its top. The worker refuses a deeper value when it reads it, and the worker pipe carries
// any value within the limit (see cbor.h), so a deep value fails one request, never the session.
inline constexpr int MAX_PLIST_NESTING = 64;

// A point in time as seconds since 1970-01-01 UTC (property-list dates carry fractions).
struct PlistDate {
    double seconds_since_1970 = 0;
    bool operator==(const PlistDate&) const = default;
};

class PlistValue {
public:
    using Array = std::vector<PlistValue>;
    // Entries in their order; a key appears once.
    using Dict = std::vector<std::pair<std::string, PlistValue>>;
    // Whole numbers are held signed unless they only fit unsigned, so equal numbers compare equal.
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
                                 PlistDate, Array, Dict>;

    PlistValue() = default;
    PlistValue(std::nullptr_t) {}
    PlistValue(bool value) : storage_(value) {}
    PlistValue(int value) : storage_(std::int64_t{value}) {}
    PlistValue(long value) : storage_(std::int64_t{value}) {}
    PlistValue(long long value) : storage_(std::int64_t{value}) {}
    PlistValue(unsigned value) : storage_(std::int64_t{value}) {}
    PlistValue(unsigned long value) { set_unsigned(value); }
    PlistValue(unsigned long long value) { set_unsigned(value); }
    PlistValue(double value) : storage_(value) {}
    PlistValue(std::string value) : storage_(std::move(value)) {}
    PlistValue(std::string_view value) : storage_(std::string(value)) {}
    PlistValue(const char* value) : storage_(std::string(value)) {}
    PlistValue(Bytes value) : storage_(std::move(value)) {}
    PlistValue(PlistDate value) : storage_(value) {}
    PlistValue(Array value) : storage_(std::move(value)) {}
    PlistValue(Dict value) : storage_(std::move(value)) {}

    const Storage& storage() const { return storage_; }

    bool is_null() const { return std::holds_alternative<std::monostate>(storage_); }
    bool is_bool() const { return std::holds_alternative<bool>(storage_); }
    bool is_integer() const {
        return std::holds_alternative<std::int64_t>(storage_) || std::holds_alternative<std::uint64_t>(storage_);
    }
    bool is_real() const { return std::holds_alternative<double>(storage_); }
    bool is_string() const { return std::holds_alternative<std::string>(storage_); }
    bool is_bytes() const { return std::holds_alternative<Bytes>(storage_); }
    bool is_date() const { return std::holds_alternative<PlistDate>(storage_); }
    bool is_array() const { return std::holds_alternative<Array>(storage_); }
    bool is_dict() const { return std::holds_alternative<Dict>(storage_); }

    // The held value, or null / nothing when the value is of another kind.
    const bool* as_bool() const { return std::get_if<bool>(&storage_); }
    std::optional<std::int64_t> as_int() const;    // nothing for a number above the signed range
    std::optional<std::uint64_t> as_uint() const;  // nothing for a negative number
    std::optional<double> as_real() const;         // whole numbers convert
    const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
    const Bytes* as_bytes() const { return std::get_if<Bytes>(&storage_); }
    // Moves the bytes out (a file read of up to 4 MiB should not be copied again), or none.
    std::optional<Bytes> take_bytes() && {
        if (Bytes* bytes = std::get_if<Bytes>(&storage_)) return std::move(*bytes);
        return std::nullopt;
    }
    const PlistDate* as_date() const { return std::get_if<PlistDate>(&storage_); }
    const Array* as_array() const { return std::get_if<Array>(&storage_); }
    const Dict* as_dict() const { return std::get_if<Dict>(&storage_); }

    // The entry of a map by key; null when this is no map or the key is absent.
    const PlistValue* get(std::string_view key) const;
    // Sets a map entry (replacing an earlier value of the key, keeping its place). Makes an empty
    // value a map first; throws std::logic_error on any other kind.
    void set(std::string key, PlistValue value);

    bool operator==(const PlistValue& other) const { return storage_ == other.storage_; }

private:
    void set_unsigned(unsigned long long value);
    Storage storage_;
};

// A short, readable rendering for logs and developer tools (not a stable format).
std::string to_display_text(const PlistValue& value, int indent = 0);

}  // namespace ky::device_link
