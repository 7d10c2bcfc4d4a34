/*
 * Turns what was read from a phone into the JSON records the watch publishes, and supplies the two
 * comparisons it relies on: _key for phones and same_record for records. describe fills gaps as it
 * goes, with fallback texts for the name and iOS, null for unknown battery values and an object
 * that leaves out unknown storage figures. Nothing here keeps state between calls.
 */
#include "watch/device_record.h"

#include <cctype>

#include "watch/model_catalog.h"

namespace ky::device_watch {
namespace {

// The first of the texts that is present and not empty, else `fallback`.
std::string first_text(std::initializer_list<const std::string*> texts, std::string fallback) {
    for (const std::string* text : texts)
        if (text && !text->empty()) return *text;
    return fallback;
}

template <class T>
Record value_or_null(const std::optional<T>& value) {
    return value ? Record(*value) : Record(nullptr);
}

}  // namespace

// "00008030-001A" and "00008030001a" give the same key, so the spelling of a serial does not split
// one phone in two. The cast to unsigned char is needed because tolower is undefined for negative
// char values.
std::string _key(std::string_view serial) {
    std::string key;
    key.reserve(serial.size());
    for (char c : serial)
        if (c != '-') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

Record storage_record(const dcim_scan::StorageRecord& storage) {
    // Starting from an object makes the result {} when no figure is known; a default Record would
    // be null.
    Record record = Record::object();
    if (storage.total) record["total"] = *storage.total;
    if (storage.avail) record["avail"] = *storage.avail;
    if (storage.used) record["used"] = *storage.used;
    if (storage.percent_used) record["percent_used"] = *storage.percent_used;
    if (storage.data_total) record["data_total"] = *storage.data_total;
    if (storage.sys_total) record["sys_total"] = *storage.sys_total;
    return record;
}

Record describe(const DeviceInfo* info, const std::string& serial, const std::string& transport) {
    const DeviceInfo none;
    const DeviceInfo& details = info ? *info : none;
    Record record = Record::object();
    record["udid"] = serial;
    record["transport"] = transport;
    record["name"] =
        first_text({&details.Name, details.DeviceName ? &*details.DeviceName : nullptr}, "iPhone");
    record["model"] = std::string(model_catalog::model_name(details.ProductType));
    record["ios"] =
        first_text({&details.iOS, details.ProductVersion ? &*details.ProductVersion : nullptr}, "");
    // The key stays in the record even when the value is unknown, so a reader sees null, not a
    // missing field.
    record["battery"] = value_or_null(details.BatteryPercent);
    record["charging"] = value_or_null(details.BatteryCharging);
    record["storage"] =
        details.storage && !details.storage->empty() ? storage_record(*details.storage) : Record::object();
    return record;
}

Record placeholder(const std::string& serial, const std::string& transport) {
    Record record = Record::object();
    record["udid"] = serial;
    record["transport"] = transport;
    record["name"] = "iPhone";
    return record;
}

bool same_record(const Record& a, const Record& b) {
    // The unordered form compares objects key by key, as maps are compared.
    return nlohmann::json(a) == nlohmann::json(b);
}

}  // namespace ky::device_watch
