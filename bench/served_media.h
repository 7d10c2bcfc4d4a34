#pragma once
// The files the simulated phone serves to the benchmark. Every file of a set is a hard link of one
// file of random bytes, so a set of gigabytes costs one file's disk space and is made in moments,
// while every read still returns real, incompressible data.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/raw_afc.h"

namespace ky::bench {

struct MediaSet {
    std::string name;          // "a", "b", ...: the folder below the media root and the phone's tag
    int files = 0;
    std::int64_t size = 0;     // bytes per file
    std::string extension;     // ".MOV", ".JPG"
    int per_folder = 1000;     // files per DCIM folder (100APPLE, 101APPLE, ...)
};

// Writes the set below `root` (root/DCIM/1NNAPPLE/IMG_NNNN.EXT) and returns its phone paths with sizes.
std::vector<RemoteFile> build_media(const std::filesystem::path& root, const MediaSet& set);

}  // namespace ky::bench
