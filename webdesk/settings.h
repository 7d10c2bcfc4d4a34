#pragma once
// The user's choices of the new interface, kept in settings.json: loaded once from the file,
// changed one value at a time, every change saved whole. Used from any thread: one lock covers
// every read and every change, so the file always holds the values of one completed change.

#include <filesystem>
#include <mutex>
#include <string>

#include "webdesk/constants.h"

namespace ky::webdesk {

class Settings {
  public:
    // Loads `path`. A missing, unreadable or undecodable file (or one starting with a byte-order
    // mark, or whose top level is not an object) gives all defaults, silently. Takes a stored
    // value only when its JSON type is the default's.
    explicit Settings(std::filesystem::path path);

    // The settings file this store loads and saves.
    const std::filesystem::path path;

    // The current value of `key`. Throws nlohmann's out_of_range for a key not in DEFAULTS.
    Value operator[](const std::string& key) const;
    // A copy of every value, in DEFAULTS order.
    Value values() const;

    // Normalises `value` for `key`, stores it, saves the whole map and returns the stored value.
    // Throws ky::Error "Unknown setting <key>" for a key not in DEFAULTS, and the conversion error
    // for a `workers` or `auto_backup` value without a whole-number or map form; nothing is stored
    // then. A failed save is logged ("Could not save settings") and the value stays in memory.
    Value set(const std::string& key, const Value& value);

  private:
    Value _normalise(const std::string& key, const Value& value) const;
    // Writes `values` to settings.tmp, syncs it and renames it over the settings file. Throws
    // std::filesystem::filesystem_error or ky::OsError.
    void _save(const Value& values) const;

    mutable std::mutex _lock;
    Value _values;
};

}  // namespace ky::webdesk
