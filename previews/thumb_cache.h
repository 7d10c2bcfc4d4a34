#pragma once
// The thumbnail service's disk cache: names derived from what identifies a picture, and the two
// ways its files are written.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace ky::thumbs {

// "serial|path|size|thumbsize|v1": the serial exactly as given, so the same phone written another
// way has other files; files of another version field are never matched.
std::string _cache_key(const std::string& serial, const std::string& path, std::int64_t size, int thumb_size);

// The lower-hex SHA-1 of the key's UTF-8 bytes (40 digits). Throws ky::Error when libcrypto fails.
std::string _cache_name(const std::string& key);

// Writes the JPEG to `path` + ".tmp", closes it and renames it over `path`, so a reader never
// sees half a file. Throws ky::OsError.
void _write_thumbnail(const std::filesystem::path& path, std::span<const std::uint8_t> jpeg);

// Creates the empty marker file in place (truncating one that exists). Throws ky::OsError.
void _write_marker(const std::filesystem::path& path);

}  // namespace ky::thumbs
