#pragma once
// What must hold in a destination after any fault: every file under a final name is byte-identical
// to the phone's file it names, the user's own files are untouched, and every checkpoint row names
// outputs that exist with the recorded size and digest and the phone file's bytes.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ky::faults {

// Phone path ("/DCIM/100APPLE/IMG_0001.JPG") to its bytes.
using PhoneFiles = std::map<std::string, std::string>;

struct Leftovers {
    // A killed run may leave its temporary files (".ky-….partial", ".ky-write-check-…").
    bool temporary_files_allowed = false;
    // A run with its report on leaves its receipt ("transfer_….csv") in the destination's root.
    bool receipts_allowed = false;
};

// Identity of every copy under a final name (path relative to the destination to inode), so a
// later run can be shown to have replaced none of them.
using CopyInodes = std::map<std::string, ino_t>;

// Checks the destination with gtest expectations and returns the copies found under final names.
// `own_files` are files the user had there before (relative path to bytes); they must be unchanged.
CopyInodes expect_sound_destination(const std::filesystem::path& dest, const PhoneFiles& phone,
                                    const std::map<std::string, std::string>& own_files = {},
                                    Leftovers leftovers = {});

// The temporary copies (".ky-….partial") in the destination and its subfolders, relative to it;
// none when it does not exist.
std::vector<std::string> temporary_copies_in(const std::filesystem::path& dest);

enum class Copies { exactly_one, at_least_one };

// Every phone file has a copy under its own name or a " (N)" name.
void expect_complete(const std::filesystem::path& dest, const PhoneFiles& phone, Copies copies = Copies::exactly_one);

// The output paths (relative to the destination) that the checkpoint's rows record.
std::set<std::string> recorded_outputs(const std::filesystem::path& dest);

// Copies seen earlier are still the same files (never replaced) after a later run.
void expect_not_replaced(const CopyInodes& before, const CopyInodes& after);

// The phone path a copy stands for: "/" + the relative path with a " (N)" dedupe suffix removed.
std::string phone_path_of(const std::string& relative);

// The SHA-256 of a byte string, as 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes);

std::string read_file(const std::filesystem::path& path);

}  // namespace ky::faults
