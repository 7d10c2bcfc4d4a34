/*
 * Turns a JSON description of phones into PhoneSpec values and fills in what the description
 * leaves out. Loading a file parses it and passes the JSON on with the file's folder as the base
 * for relative media paths. Each phone entry is then checked and built by make_phone, which tests
 * can also call directly, and its attachment, product and fault settings are added on top. JSON
 * errors on the way are rethrown as Error with some context.
 */
#include "tests/simphone/scenario.h"

#include <fstream>

#include "core/error.h"

namespace ky::simphone {

using Json = nlohmann::json;

const char* transport_name(Transport transport) { return transport == Transport::usb ? "USB" : "Network"; }

// The match is exact and case-sensitive, so "usb" is refused.
Transport parse_transport(const std::string& name) {
    if (name == "USB") return Transport::usb;
    if (name == "Network") return Transport::network;
    throw Error("Unknown connection type \"" + name + "\" (expected \"USB\" or \"Network\")");
}

namespace {

Json default_disk_usage() {
    return {{"TotalDiskCapacity", 128000000000ULL}, {"TotalDataCapacity", 119000000000ULL},
            {"TotalDataAvailable", 52000000000ULL},  {"AmountDataAvailable", 52000000000ULL},
            {"TotalSystemCapacity", 9000000000ULL},  {"TotalSystemAvailable", 1000000000ULL}};
}

Json default_values(const std::string& udid) {
    return {{"DeviceName", "Simulated iPhone"},
            {"ProductVersion", "17.5.1"},
            {"ProductType", "iPhone15,2"},
            {"SerialNumber", "F2LSIMPHONE1"},
            {"UniqueDeviceID", udid},
            {"DeviceClass", "iPhone"},
            {"BuildVersion", "21F90"},
            {"HardwareModel", "D73AP"},
            {"ActivationState", "Activated"},
            {"WiFiAddress", "02:00:00:00:00:02"},
            {"BatteryCurrentCapacity", 80},
            {"BatteryIsCharging", false},
            {"DiskUsage", default_disk_usage()}};
}

// Applies `patch` over `base` key by key: null removes, anything else replaces.
void overlay(Json& base, const Json& patch, const char* what) {
    // The merge is one level deep. A patch of {"DiskUsage": {"TotalDiskCapacity": 1}} replaces the
    // whole DiskUsage object and leaves just that one key in it. Removing a key that is absent
    // does nothing.
    if (!patch.is_object()) throw Error(std::string(what) + " must be a JSON object");
    for (const auto& [key, value] : patch.items()) {
        if (value.is_null()) base.erase(key);
        else base[key] = value;
    }
}

// Catches misspelled keys, which would otherwise be ignored and leave a default in force. Only the
// phone's own keys are checked, not those inside values or domains.
void check_keys(const Json& object, std::initializer_list<const char*> allowed) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* name : allowed) known = known || key == name;
        if (!known) throw Error("Unknown key \"" + key + "\" in a phone of the scenario");
    }
}

}  // namespace

PhoneSpec make_phone(std::string udid, std::filesystem::path media_root, const Json& values, const Json& domains) {
    PhoneSpec phone;
    phone.udid = std::move(udid);
    phone.media_root = std::move(media_root);
    // Uses phone.udid because the parameter has already been moved from. A UniqueDeviceID in
    // `values` can still override the reported value, without changing the udid the phone is found
    // by.
    phone.values = default_values(phone.udid);
    overlay(phone.values, values, "values");
    // The disk and battery domains are derived after the overlay so that they agree with the
    // default domain. With values of {"BatteryCurrentCapacity": 15}, both places report 15, and a
    // key removed by null is missing from both.
    if (phone.values.contains("DiskUsage")) phone.domains["com.apple.disk_usage"] = phone.values["DiskUsage"];
    phone.domains["com.apple.mobile.battery"] = Json::object();
    for (const char* key : {"BatteryCurrentCapacity", "BatteryIsCharging"})
        if (phone.values.contains(key)) phone.domains["com.apple.mobile.battery"][key] = phone.values[key];
    // Comes last so that the caller's domains win over the derived ones. Naming
    // com.apple.mobile.battery replaces that domain entirely, and null removes it.
    overlay(phone.domains, domains, "domains");
    return phone;
}

Scenario Scenario::from_json(const Json& json, const std::filesystem::path& base_dir) {
    if (!json.is_object() || !json.contains("phones") || !json["phones"].is_array())
        throw Error("A scenario is a JSON object with a \"phones\" array");
    Scenario scenario;
    try {
        for (const Json& item : json["phones"]) {
            if (!item.is_object()) throw Error("Each phone of a scenario is a JSON object");
            check_keys(item, {"udid", "connections", "network_address", "media", "values", "domains", "faults",
                              "product_id", "comment"});
            // at() throws when the key is missing and get() when it is not a string; the handler
            // below reports both as a bad scenario.
            const auto udid = item.at("udid").get<std::string>();
            if (udid.empty()) throw Error("A phone needs a non-empty udid");
            std::filesystem::path media = item.at("media").get<std::string>();
            if (media.is_relative()) media = base_dir / media;
            // Checked before canonical(), which fails on a missing path, so the message can name
            // the phone.
            if (!std::filesystem::is_directory(media))
                throw Error("Media folder of " + udid + " is not a folder: " + media.string());
            PhoneSpec phone = make_phone(udid, std::filesystem::canonical(media), item.value("values", Json::object()),
                                         item.value("domains", Json::object()));
            if (item.contains("connections")) {
                // Drops the built-in USB entry so that the list is exactly what the scenario
                // names. Without the key the phone stays on USB only.
                phone.connections.clear();
                for (const Json& name : item["connections"]) phone.connections.push_back(parse_transport(name.get<std::string>()));
                if (phone.connections.empty()) throw Error("A phone needs at least one connection");
            }
            phone.network_address = item.value("network_address", std::string());
            // JSON has no hexadecimal numbers, so a scenario writes this in decimal; the default
            // 0x12A8 is 4776.
            phone.product_id = item.value("product_id", phone.product_id);
            phone.faults = faults_from_json(item.value("faults", Json::object()));
            scenario.phones.push_back(std::move(phone));
        }
    } catch (const Json::exception& error) {
        throw Error(std::string("Bad scenario: ") + error.what());
    }
    return scenario;
}

Scenario Scenario::load(const std::filesystem::path& file) {
    std::ifstream stream(file);
    if (!stream) throw Error("Cannot read scenario " + file.string());
    Json json;
    try {
        json = Json::parse(stream);
    } catch (const Json::exception& error) {
        throw Error("Scenario " + file.string() + " is not valid JSON: " + error.what());
    }
    // Made absolute first, because the parent of a bare file name is empty. For "set/a.json", a
    // media path of "m" means the folder set/m under the current directory.
    return from_json(json, std::filesystem::absolute(file).parent_path());
}

}  // namespace ky::simphone
