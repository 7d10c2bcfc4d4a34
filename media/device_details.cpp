/*
 * Reads storage figures, identity and battery state over a lockdown connection and turns loosely
 * typed replies into optional numbers and text. Single requests go through ask(), which turns an
 * ordinary failure into a null value, so one refused key leaves its field unset and the rest is
 * still read; the bulk all_values() call is outside that protection. Numbers pass through
 * _safe_int, and each reader then applies its own range check before filling a field.
 */
#include "media/device_details.h"

#include <charconv>
#include <cmath>
#include <exception>

namespace ky::dcim_scan {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The whole text must be one decimal number apart from outer blanks and a single sign: " -42 "
// gives -42, while "12 GB", "+-5" and "" give none.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // The error covers missing digits and values beyond 64 bits; the end test rejects trailing
    // characters.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        // The negative range reaches one further than the positive. For 9223372036854775808 the
        // unsigned subtraction wraps to the same bits, which convert to INT64_MIN; negating a
        // signed value would overflow.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// One global-domain value, or none when the request fails with an ordinary error.
PlistValue ask(LockdownConnection& lockdown, const std::optional<std::string>& domain,
               const std::optional<std::string>& key) {
    try {
        return lockdown.get_value(domain, key);
    } catch (const std::exception&) {
        // Callers cannot tell a failed request from a null reply and treat both as absent.
        return PlistValue();
    }
}

}  // namespace

std::optional<std::int64_t> _safe_int(const PlistValue& value, std::optional<std::int64_t> fallback) {
    if (const bool* flag = value.as_bool()) return *flag ? 1 : 0;
    if (value.is_integer()) {
        const auto whole = value.as_int();
        return whole ? whole : fallback;
    }
    if (value.is_real()) {
        const double real = *value.as_real();
        // NaN and infinities must leave before the cast, which is undefined for values outside the
        // integer's range.
        if (!std::isfinite(real)) return fallback;
        const double cut = std::trunc(real);
        // Both bounds are 2^63 as doubles. The lower one is exactly INT64_MIN and is accepted; the
        // upper one is one past INT64_MAX and is refused.
        if (cut < -9.2233720368547758e18 || cut >= 9.2233720368547758e18) return fallback;
        return static_cast<std::int64_t>(cut);
    }
    if (const std::string* text = value.as_string()) {
        const auto parsed = parse_integer(*text);
        return parsed ? parsed : fallback;
    }
    return fallback;
}

// Accepts the null pointer of a key that was not found, so lookups can be passed in directly.
std::optional<std::int64_t> _safe_int(const PlistValue* value, std::optional<std::int64_t> fallback) {
    return value ? _safe_int(*value, fallback) : fallback;
}

// The order of the keys is the order of preference. A value that is present but unusable still
// wins, and later keys are not tried. The pointer refers into `values` and is valid only as long
// as that is.
const PlistValue* _first_present(const PlistValue& values, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        const PlistValue* found = values.get(key);
        if (found && !found->is_null()) return found;
    }
    return nullptr;
}

StorageRecord _read_storage_from_lockdown(LockdownConnection& lockdown) {
    PlistValue disk = ask(lockdown, std::string("com.apple.disk_usage"), std::nullopt);
    // The disk usage domain is asked for as a whole first; a failed, empty or non-dictionary reply
    // leads to the single DiskUsage key.
    if (!disk.is_dict() || disk.as_dict()->empty()) disk = ask(lockdown, std::nullopt, std::string("DiskUsage"));
    StorageRecord record;
    if (!disk.is_dict()) return record;
    const auto total = _safe_int(_first_present(disk, {"TotalDiskCapacity", "TotalDataCapacity"}));
    const auto avail = _safe_int(_first_present(disk, {"AmountDataAvailable", "TotalDataAvailable", "FreeDiskCapacity"}));
    // A total of zero is refused, which also protects the division below; zero available is kept,
    // since a disk can be full.
    if (total && *total > 0) record.total = total;
    if (avail && *avail >= 0) record.avail = avail;
    // With total 128 and available 32, used is 96 and the percentage 75. If more is available than
    // the total, both figures stay but the derived ones are left unset.
    if (record.total && record.avail && *record.avail <= *record.total) {
        record.used = *record.total - *record.avail;
        record.percent_used = static_cast<double>(*record.used) / static_cast<double>(*record.total) * 100.0;
    }
    if (const auto data = _safe_int(disk.get("TotalDataCapacity")); data && *data > 0) record.data_total = data;
    if (const auto system = _safe_int(disk.get("TotalSystemCapacity")); system && *system > 0) record.sys_total = system;
    return record;
}

std::string value_text(const PlistValue& value) {
    if (const std::string* text = value.as_string()) return *text;
    if (const bool* flag = value.as_bool()) return *flag ? "True" : "False";
    if (const auto whole = value.as_int()) return std::to_string(*whole);
    if (const auto whole = value.as_uint()) return std::to_string(*whole);
    if (value.is_real()) {
        char buffer[64];
        const double real = *value.as_real();
        const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, real);
        std::string text(buffer, error == std::errc() ? end : buffer);
        // The shortest form of 17.0 is "17", so ".0" is added to keep it recognizable as a real;
        // "inf" and "nan" stay bare.
        if (std::isfinite(real) && text.find_first_of(".e") == std::string::npos) text += ".0";
        return text;
    }
    return device_link::to_display_text(value);
}

DeviceInfo get_device_info(LockdownConnection& lockdown) {
    const PlistValue& all = lockdown.all_values();
    const PlistValue empty;
    const PlistValue& values = all.is_dict() ? all : empty;
    DeviceInfo info;
    // Prefers the values already fetched and sends a separate request only for a key that is
    // missing or null there.
    auto read = [&](const char* key) -> std::optional<std::string> {
        const PlistValue* known = values.get(key);
        if (known && !known->is_null()) return value_text(*known);
        const PlistValue asked = ask(lockdown, std::nullopt, std::string(key));
        if (asked.is_null()) return std::nullopt;
        return value_text(asked);
    };
    info.DeviceName = read("DeviceName");
    info.ProductVersion = read("ProductVersion");
    info.ProductType = read("ProductType");
    info.SerialNumber = read("SerialNumber");
    info.UniqueDeviceID = read("UniqueDeviceID");

    // An empty identifier counts as missing, so the connection's udid and then its identifier are
    // tried. If all are empty, UDID is an empty text.
    std::string udid = info.UniqueDeviceID.value_or("");
    if (udid.empty()) udid = lockdown.udid();
    if (udid.empty()) udid = lockdown.identifier();
    if (!udid.empty()) info.UniqueDeviceID = udid;
    info.UDID = udid;
    info.Name = info.DeviceName ? *info.DeviceName : "iPhone";
    info.iOS = info.ProductVersion.value_or("");

    const auto battery = _safe_int(ask(lockdown, std::nullopt, std::string("BatteryCurrentCapacity")));
    // The range check also keeps the narrowing to int exact; a reading such as 120 leaves the
    // field unset.
    if (battery && *battery >= 0 && *battery <= 100) info.BatteryPercent = static_cast<int>(*battery);

    const PlistValue charging = ask(lockdown, std::nullopt, std::string("BatteryIsCharging"));
    if (const bool* flag = charging.as_bool()) {
        info.BatteryCharging = *flag;
    } else if (charging.is_integer() || charging.is_real()) {
        const double number = *charging.as_real();
        // Only 0 and 1 are taken as an answer; another number, such as 2, leaves the charging
        // state unknown.
        if (number == 0.0 || number == 1.0) info.BatteryCharging = number == 1.0;
    }
    return info;
}

}  // namespace ky::dcim_scan
