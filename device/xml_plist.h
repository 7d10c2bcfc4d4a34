#pragma once
// Reads the XML form of a property list (as libplist's plist_to_xml writes it) into a PlistValue.

#include <stdexcept>
#include <string_view>

#include "device/plist_value.h"

namespace ky::device_link {

class PlistParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws PlistParseError for anything that is not one well-formed property list.
PlistValue parse_xml_plist(std::string_view xml);

}  // namespace ky::device_link
