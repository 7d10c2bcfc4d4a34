#pragma once
// What a scan shows about the phone: its details (name, iOS version, identifiers, battery) and
// its storage figures, read tolerantly from an open lockdown connection. A value the phone does
// not report, reports in an unexpected form or fails to deliver leaves its field empty; none of
// these functions fails because of what the phone answers. They run on the caller's thread.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "device/phone_bridge.h"

namespace ky::dcim_scan {

using device_link::PlistValue;
using phone_bridge::LockdownConnection;

// The phone's storage; each figure only when valid, all empty when nothing is known.
struct StorageRecord {
    std::optional<std::int64_t> total{};  // > 0
    std::optional<std::int64_t> avail{};  // >= 0
    std::optional<std::int64_t> used{};   // total - avail, only when avail <= total
    std::optional<double> percent_used{};  // used / total * 100.0, unrounded, exactly when `used` is set
    std::optional<std::int64_t> data_total{};  // > 0
    std::optional<std::int64_t> sys_total{};   // > 0

    bool empty() const { return !total && !avail && !used && !percent_used && !data_total && !sys_total; }
    bool operator==(const StorageRecord&) const = default;
};

// The details of a scanned phone. The raw lockdown keys keep the phone's capitalised names.
struct DeviceInfo {
    std::optional<std::string> DeviceName;
    std::optional<std::string> ProductVersion;
    std::optional<std::string> ProductType;
    std::optional<std::string> SerialNumber;
    std::optional<std::string> UniqueDeviceID;
    std::string UDID;             // the identifier, or "" when none was found
    std::string Name = "iPhone";  // DeviceName when reported (even empty)
    std::string iOS;              // ProductVersion when reported
    std::optional<int> BatteryPercent;  // 0 to 100
    std::optional<bool> BatteryCharging;
    // Added by the scan: the connection type always, the storage only when the phone reported it.
    std::string ConnectionType;
    std::optional<StorageRecord> storage;
    std::optional<std::int64_t> StorageTotalBytes;
    std::optional<std::int64_t> StorageUsedBytes;
    std::optional<std::int64_t> StorageFreeBytes;

    bool operator==(const DeviceInfo&) const = default;
};

// The whole-number value of a property-list value, or `fallback`: booleans are 0 or 1, reals are
// cut toward zero (not finite: fallback), texts must hold a decimal integer (sign and surrounding
// blanks allowed); anything else gives fallback.
std::optional<std::int64_t> _safe_int(const PlistValue& value, std::optional<std::int64_t> fallback = std::nullopt);
std::optional<std::int64_t> _safe_int(const PlistValue* value, std::optional<std::int64_t> fallback = std::nullopt);

// The value of the first key that is present and not empty-valued in a map, or null.
const PlistValue* _first_present(const PlistValue& values, std::initializer_list<std::string_view> keys);

// The storage figures; asks "com.apple.disk_usage", then the global "DiskUsage". Never throws
// for an ordinary error of the connection.
StorageRecord _read_storage_from_lockdown(LockdownConnection& lockdown);

// The details from the connection's values, asking the phone for each one missing and for the
// battery. Never throws for an ordinary error of `get_value`.
DeviceInfo get_device_info(LockdownConnection& lockdown);

// A property-list value as text: texts unchanged, numbers in decimal, truth values as
// "True"/"False".
std::string value_text(const PlistValue& value);

}  // namespace ky::dcim_scan
