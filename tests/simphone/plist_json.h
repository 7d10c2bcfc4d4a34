#pragma once
// Property lists as JSON values: the simulated phone builds and reads every usbmux and lockdown
// message as nlohmann::json and converts at the wire with libplist. Byte strings (plist data) are
// JSON binary values; plist integers become JSON integers.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ky::simphone {

using Json = nlohmann::json;

// XML plist text with the "<?xml" prolog, as the installed clients require.
std::string to_xml_plist(const Json& value);
// Binary plist bytes ("bplist00...").
std::string to_binary_plist(const Json& value);
// Parses an XML or binary plist. Throws ky::Error when the bytes are neither.
Json parse_plist(std::string_view bytes);

// A JSON binary value holding these bytes (a plist data node).
Json data_value(std::string_view bytes);
// The bytes of a binary value, or "" when `value` is not one.
std::string data_bytes(const Json& value);

// Text of a string member, or "" when absent or not a string.
std::string string_member(const Json& object, const char* key);

}  // namespace ky::simphone
