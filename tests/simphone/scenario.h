#pragma once
// A scenario: the phones a simulated usbmux serves, read from JSON (format in README.md and
// `simphone --help`) or built in code by a test.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/simphone/faults.h"

namespace ky::simphone {

enum class Transport { usb, network };

const char* transport_name(Transport transport);  // "USB" or "Network", as usbmux spells them
Transport parse_transport(const std::string& name);

struct PhoneSpec {
    std::string udid;                                 // listed as SerialNumber; what idevice_id prints
    std::vector<Transport> connections{Transport::usb};
    std::string network_address;                      // IPv4 loopback address; "" picks a free one
    nlohmann::json values = nlohmann::json::object();  // lockdown's default domain (defaults filled in)
    nlohmann::json domains = nlohmann::json::object(); // other lockdown domains by name
    std::filesystem::path media_root;                 // local folder served as the phone's "/"
    Faults faults;
    uint32_t product_id = 0x12A8;
};

struct Scenario {
    std::vector<PhoneSpec> phones;

    // Parses a scenario; relative media paths are taken from `base_dir`. Throws ky::Error.
    static Scenario from_json(const nlohmann::json& json, const std::filesystem::path& base_dir);
    static Scenario load(const std::filesystem::path& file);
};

// A phone with every default value, for tests that build scenarios in code. `values` and
// `domains` are merged over the defaults (a null value removes a default key).
PhoneSpec make_phone(std::string udid, std::filesystem::path media_root,
                     const nlohmann::json& values = nlohmann::json::object(),
                     const nlohmann::json& domains = nlohmann::json::object());

}  // namespace ky::simphone
