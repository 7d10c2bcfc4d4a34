#pragma once
// One element of a checkpoint row's `outputs` list as the database holds it. The journal's reuse
// lookups and the check of which copies are still saved (saved_copies.h) read the elements alike.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace ky::copy_records {

// An element that is not an object with the key asked for, or whose "path" is not usable text:
// the row it belongs to is not reusable.
struct MalformedRecord : std::runtime_error {
    MalformedRecord() : std::runtime_error("malformed checkpoint output") {}
};

// The element's value under `key`. Throws MalformedRecord.
const nlohmann::json& stored_field(const nlohmann::json& element, const char* key);

// The element's "path": text without a zero byte. Throws MalformedRecord.
std::string stored_path(const nlohmann::json& element);

// Whether a stored size equals `size` as a number (true and false as 1 and 0); a value of another
// kind never does.
bool same_size(const nlohmann::json& stored, std::int64_t size);

}  // namespace ky::copy_records
