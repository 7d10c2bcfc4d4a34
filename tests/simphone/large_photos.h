#pragma once
// Photos large enough that each copy takes many requests of the phone's file service: a real JPEG
// with a tail of its own, written at test time into a phone's media folder.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "tests/support/temp_dir.h"

namespace ky::simphone {

// Writes IMG_0001.JPG … into `media`/DCIM/100APPLE, each `size` bytes: the JPEG at `picture`
// followed by bytes of its own. Returns each photo's phone path and bytes.
inline std::map<std::string, std::string> write_large_photos(const std::filesystem::path& media,
                                                             const std::filesystem::path& picture, int count,
                                                             std::size_t size) {
    const std::filesystem::path folder = media / "DCIM" / "100APPLE";
    std::filesystem::create_directories(folder);
    const std::string start = ky::testing::read_file(picture);
    std::map<std::string, std::string> photos;
    for (int n = 1; n <= count; ++n) {
        std::string bytes = start;
        std::mt19937 random(static_cast<unsigned>(n));
        while (bytes.size() < size) bytes.push_back(static_cast<char>(random()));
        const std::string name = "IMG_000" + std::to_string(n) + ".JPG";
        std::ofstream(folder / name, std::ios::binary) << bytes;
        photos["/DCIM/100APPLE/" + name] = std::move(bytes);
    }
    return photos;
}

}  // namespace ky::simphone
