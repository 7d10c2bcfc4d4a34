#pragma once
// The soak's settings from its environment beyond its length and seed: which steps it draws from
// (KY_SOAK_STEPS) and how long the folder chooser stays open (KY_SOAK_DIALOG_SECONDS). A setting
// that cannot be read fails with a sentence saying what it takes.

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ky::soak {

inline std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows of `table` ({name, step}, a name repeated for weight) whose names KY_SOAK_STEPS lists,
// separated by commas, each as often as in the table; the whole table when it is unset.
template <typename Step>
std::vector<std::pair<std::string, Step>> steps_named(
    const std::vector<std::pair<std::string, Step>>& table) {
    const char* names = std::getenv("KY_SOAK_STEPS");
    if (!names || !*names) return table;
    std::vector<std::pair<std::string, Step>> drawn;
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
        name = trimmed(name);
        const std::size_t before = drawn.size();
        for (const auto& row : table)
            if (row.first == name) drawn.push_back(row);
        if (drawn.size() > before) continue;
        std::set<std::string> known;
        for (const auto& row : table) known.insert(row.first);
        std::string listed;
        for (const std::string& each : known) listed += (listed.empty() ? "\"" : ", \"") + each + "\"";
        throw Error("KY_SOAK_STEPS names no step \"" + name + "\"; the steps are " + listed + ".");
    }
    return drawn;
}

// KY_SOAK_DIALOG_SECONDS, MIN-MAX in seconds, as milliseconds {min, max}; 0.2-3 s when unset.
inline std::pair<int, int> dialog_dwell_ms() {
    const char* text = std::getenv("KY_SOAK_DIALOG_SECONDS");
    if (!text || !*text) return {200, 3000};
    const std::string range(text);
    const auto dash = range.find('-');
    double min = -1, max = -1;
    if (dash != std::string::npos) {
        try {
            std::size_t used_min = 0, used_max = 0;
            min = std::stod(range.substr(0, dash), &used_min);
            max = std::stod(range.substr(dash + 1), &used_max);
            if (used_min != dash || used_max != range.size() - dash - 1) min = -1;
        } catch (const std::exception&) {
            min = -1;
        }
    }
    if (min < 0 || max < min)
        throw Error("KY_SOAK_DIALOG_SECONDS is \"" + range +
                    "\"; it takes MIN-MAX in seconds, such as 11-16.");
    return {static_cast<int>(min * 1000), static_cast<int>(max * 1000)};
}

}  // namespace ky::soak
