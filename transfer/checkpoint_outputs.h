#pragma once
// The `outputs` column of a checkpoint row: a JSON list of checkpoint_output objects, written
// in one fixed text form so that every reader of the database sees the same bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ky::copy_records {

// One verified output file of a phone file.
struct checkpoint_output {
    std::string path;  // relative to the destination root
    std::int64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

// The list as JSON text: keys "path", "size", "sha256" in that order; ", " between items and
// ": " after keys; no trailing newline; every character outside printable ASCII escaped as
// \uXXXX (lower-case digits, surrogate pairs beyond the basic plane), quote and backslash
// escaped, and \b \f \n \r \t in their short forms. A byte that is not part of well-formed
// UTF-8 (a Linux file name may hold any byte) is written as the lone surrogate \udcXX.
std::string outputs_json(const std::vector<checkpoint_output>& outputs);

// The lower-case extension of the last component of `path` ("/" and "\" both separate
// components): from its last dot on, or empty when it has no dot or only leading dots.
std::string lower_extension(std::string_view path);

}  // namespace ky::copy_records
