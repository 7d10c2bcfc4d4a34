/*
 * Turns a path reported by the phone into a local one in stages: the path is cut into pieces, the
 * raw pieces are checked together, then each is cleaned and joined to the root. Checking comes
 * before cleaning, because cleaning changes the names that the check looks at. Finding a free name
 * is a separate step, and the only one here that looks at the disk.
 */
#include "transfer/local_paths.h"

#include "core/error.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace ky::pull_engine {
namespace {

// Takes an unsigned char because the bytes of a non-ASCII UTF-8 name are 0x80 and up: as a signed
// char they would be negative, pass the test for controls and turn into "_".
bool forbidden(unsigned char c) {
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            return true;
        default:
            return c < 0x20;
    }
}

// The word must be in capitals, as only the text is converted, and the text must reach begin +
// length: callers test the size first.
bool equals_ignoring_case(const std::string& text, size_t begin, size_t length, const char* word) {
    for (size_t i = 0; i < length; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[begin + i])) != word[i]) return false;
    }
    return true;
}

// CON, PRN, AUX, NUL, COM1-9 or LPT1-9 at the start, alone or followed by ".".
bool is_reserved_device_name(const std::string& name) {
    static const std::array<const char*, 4> three = {"CON", "PRN", "AUX", "NUL"};
    auto ends_word = [&](size_t at) { return at == name.size() || name[at] == '.'; };
    if (name.size() >= 3) {
        for (const char* word : three) {
            if (equals_ignoring_case(name, 0, 3, word) && ends_word(3)) return true;
        }
    }
    // "com1.txt" is reserved, but "COM10" is not, since the character after the digit is neither
    // the end nor a dot.
    if (name.size() >= 4 && (equals_ignoring_case(name, 0, 3, "COM") || equals_ignoring_case(name, 0, 3, "LPT")) &&
        name[3] >= '1' && name[3] <= '9' && ends_word(4)) {
        return true;
    }
    return false;
}

std::vector<std::string> split_phone_path(const std::string& remote) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : remote) {
        if (c == '/' || c == '\\') {
            // Empty pieces are dropped, so "/DCIM//A.JPG" gives "DCIM" and "A.JPG". The clear that
            // follows gives the moved-from string a known state again.
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

}  // namespace

std::string _safe_component(const std::string& value) {
    std::string result = value;
    for (char& c : result) {
        if (forbidden(static_cast<unsigned char>(c))) c = '_';
    }
    while (!result.empty() && (result.back() == '.' || result.back() == ' ')) result.pop_back();
    // Trimming comes before both tests: "..." ends up empty and is refused, and "CON. " shrinks to
    // "CON" and becomes "_CON".
    if (result.empty()) throw Error("The phone returned an unsafe filename.");
    if (is_reserved_device_name(result)) result.insert(result.begin(), '_');
    return result;
}

std::string _compute_local_path(const std::string& dest_root, const std::string& remote, bool flatten) {
    const std::vector<std::string> pieces = split_phone_path(remote);
    const bool unsafe = pieces.empty() || pieces.front() != "DCIM" ||
                        std::any_of(pieces.begin(), pieces.end(),
                                    [](const std::string& piece) { return piece == "." || piece == ".."; });
    if (unsafe) throw Error("Unsafe or unexpected media path: " + remote);
    std::vector<std::string> safe;
    safe.reserve(pieces.size());
    for (const std::string& piece : pieces) safe.push_back(_safe_component(piece));
    // Folder names are cleaned even when flattening drops them, so a bad one still throws. Files
    // of the same name from two folders get the same path here.
    if (flatten) return join_path(dest_root, safe.back());
    std::string path = dest_root;
    for (const std::string& piece : safe) path = join_path(path, piece);
    return path;
}

StemAndExtension split_extension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // A last dot inside a folder name does not count: "a.b/photo" has no extension.
    if (dot == std::string::npos || dot < name_start) return {path, ""};
    // Only dots before the last one: a hidden name such as ".hidden" or "..x" has no extension.
    bool only_dots_before = true;
    for (size_t i = name_start; i < dot; ++i) {
        if (path[i] != '.') {
            only_dots_before = false;
            break;
        }
    }
    if (only_dots_before) return {path, ""};
    return {path.substr(0, dot), path.substr(dot)};
}

bool entry_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string _dedupe_path(const std::string& path) {
    if (!entry_exists(path)) return path;
    const StemAndExtension parts = split_extension(path);
    // With "IMG.JPG" and "IMG (1).JPG" taken, the result is "IMG (2).JPG".
    for (unsigned long long n = 1;; ++n) {
        std::string candidate = parts.stem + " (" + std::to_string(n) + ")" + parts.extension;
        if (!entry_exists(candidate)) return candidate;
    }
}

std::string parent_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string join_path(const std::string& folder, const std::string& name) {
    // No slash is added to an empty folder, so a bare name split by parent_folder joins back
    // without becoming an absolute path.
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string file_name_of(const std::string& remote) {
    const size_t cut = remote.find_last_of("/\\");
    return cut == std::string::npos ? remote : remote.substr(cut + 1);
}

}  // namespace ky::pull_engine
