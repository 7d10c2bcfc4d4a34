#pragma once
// Where a phone file lands in the destination, and free numbered names. Pure functions of their
// arguments (and, for _dedupe_path, of what exists on disk); safe from any thread.

#include <string>

namespace ky::pull_engine {

// One phone path component made usable as a file or folder name on every file system the
// destination may live on (external drives are often FAT or exFAT): the characters < > : " / \ | ? *
// and controls become "_", trailing dots and spaces go, and reserved device names get a leading "_".
// Throws ky::Error "The phone returned an unsafe filename." when nothing is left.
std::string _safe_component(const std::string& value);

// The local path of a phone path below /DCIM: the destination root, "DCIM", the phone's folders and
// the file name, or with `flatten` the root and the file name alone. Touches nothing on disk.
// Throws ky::Error "Unsafe or unexpected media path: <remote>" for anything outside DCIM or with
// "." or ".." components, and the error of _safe_component.
std::string _compute_local_path(const std::string& dest_root, const std::string& remote, bool flatten);

// The path itself when nothing exists there (a dangling link or a folder counts as taken), else the
// first free "stem (n).ext". Only free at the moment of the test; publishing never overwrites.
std::string _dedupe_path(const std::string& path);

// Splits the last component of a path into stem and extension as os.path.splitext does: the
// extension starts at the last "." unless only dots stand before it. Shared with path reservation.
struct StemAndExtension {
    std::string stem;
    std::string extension;
};
StemAndExtension split_extension(const std::string& path);

// Whether any directory entry exists at the path (lstat succeeds); an unreadable state counts as free.
bool entry_exists(const std::string& path);

// The folder part of a path ("" for a bare name), and the path joined with one more component.
std::string parent_folder(const std::string& path);
std::string join_path(const std::string& folder, const std::string& name);
// The part of a phone path after its last "/" or "\".
std::string file_name_of(const std::string& remote);

}  // namespace ky::pull_engine
