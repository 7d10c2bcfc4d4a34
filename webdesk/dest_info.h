#pragma once
// The description of the destination folder that the page shows: its path, a short label, the
// path's anchor and the free and total bytes of the volume it is (or will be) on.

#include <filesystem>
#include <functional>
#include <string>

#include "webdesk/constants.h"

namespace ky::webdesk {

// The volume figures of a folder; throws std::filesystem::filesystem_error (or ky::OsError) when
// they cannot be had.
using SpaceQuery = std::function<std::filesystem::space_info(const std::filesystem::path&)>;

// std::filesystem::space.
std::filesystem::space_info disk_space(const std::filesystem::path& folder);

// The record {path, label, drive, free, total} for the destination text `dest`. free and total
// (the bytes available to the user, and the size) come from `space` asked about _existing(dest), null both
// when it fails with an operating-system error. Runs on the caller's thread and may wait for the disk.
Value dest_info(const std::string& dest, const SpaceQuery& space = disk_space);

// The path itself when it exists, else its nearest existing ancestor, else its top: "/" for an
// absolute path and "." for a relative one. A path that cannot be looked at counts as missing.
std::filesystem::path _existing(const std::filesystem::path& path);

// A path text in its normal form: repeated "/" collapsed, "." parts and a trailing "/" dropped,
// ".." kept (it may follow a link), "" giving ".".
std::string _normal_path(const std::string& text);

}  // namespace ky::webdesk
