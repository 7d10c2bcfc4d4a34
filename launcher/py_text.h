#pragma once
// INTERIM: the text form of a JSON value until core/py_value lands.
#include <nlohmann/json.hpp>
#include <string>
namespace ky::updates {
inline std::string py_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    return value.dump();
}
}  // namespace ky::updates
