#pragma once
// A phone of sparse files for the cases that copy large amounts: each file takes no disk space and
// the phone reads zeros from it, so a case can copy hundreds of megabytes at the pace it sets.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/simphone/scenario.h"

namespace ky::simphone {

// One phone `udid` named "Test iPhone" whose /DCIM/100APPLE, made under `media_root`, holds
// sparse files of these names and sizes.
inline Scenario sparse_phone(const std::string& udid, const std::filesystem::path& media_root,
                             const std::map<std::string, std::int64_t>& files) {
    const std::filesystem::path folder = media_root / "DCIM" / "100APPLE";
    std::filesystem::create_directories(folder);
    for (const auto& [name, size] : files) {
        std::ofstream(folder / name).close();
        std::filesystem::resize_file(folder / name, size);
    }
    Scenario scenario;
    scenario.phones.push_back(make_phone(udid, media_root, {{"DeviceName", "Test iPhone"}}));
    return scenario;
}

}  // namespace ky::simphone
