#pragma once
// Reading a field of a record from the device watch as text.

#include <string>

#include "webdesk/py_value.h"

namespace ky::webdesk {

// The text form of `record[key]`, or "" when the record has no such key or it holds null.
inline std::string field_text(const nlohmann::ordered_json& record, const char* key) {
    if (!record.is_object()) return "";
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return "";
    return py_value::str(*found);
}

}  // namespace ky::webdesk
