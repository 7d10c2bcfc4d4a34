#pragma once
// The records the device watch publishes: the description of one phone (`describe`) and the
// identity key by which phones are compared. Pure functions; safe from any thread.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "media/device_details.h"

namespace ky::device_watch {

// Records keep their keys in the order they are built in (the page shows them as they come).
using Record = nlohmann::ordered_json;
using DeviceInfo = dcim_scan::DeviceInfo;

// The identity key of a serial: every "-" removed, lower case.
std::string _key(std::string_view serial);

// The phone's record: "udid", "transport", "name", "model", "ios", "battery", "charging",
// "storage", in this order. `info` may be null (counts as no details at all).
Record describe(const DeviceInfo* info, const std::string& serial, const std::string& transport);

// The record of a phone known only by its serial: "udid", "transport", "name" = "iPhone".
Record placeholder(const std::string& serial, const std::string& transport);

// The storage figures that are known, under their own names (empty object when none is).
Record storage_record(const dcim_scan::StorageRecord& storage);

// Whether two records hold the same keys with equal values, whatever the order of their keys.
bool same_record(const Record& a, const Record& b);

}  // namespace ky::device_watch
