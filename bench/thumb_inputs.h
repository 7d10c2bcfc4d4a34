#pragma once
// The pictures thumb_bench measures, made once with libvips and kept in a folder between runs.

#include <filesystem>
#include <string>
#include <vector>

namespace ky::bench {

struct ThumbInput {
    std::string name;  // file name in the folder, also the table's label
    std::string what;
};

// The four inputs: a 12 MP JPEG with EXIF orientation 6, a 48 MP JPEG, a 12 MP HEIC and a
// 1170x2532 PNG screenshot with alpha.
const std::vector<ThumbInput>& thumb_inputs();

// Makes every input missing from `folder` (creating it). Photo-like detail: smooth colour fields
// with fine grain, so they compress like camera pictures. Uses libvips; run it in a child process.
void make_thumb_inputs(const std::filesystem::path& folder);

}  // namespace ky::bench
