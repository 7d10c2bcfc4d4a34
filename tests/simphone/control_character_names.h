#pragma once
// Phone files whose names hold control characters, as a phone may hand them over: each name with
// the text a log line shows for it, control characters written as escapes. A name that reached a
// log line as it is would end that line, or begin one that reads like the program's own.

#include <filesystem>
#include <string>
#include <vector>

namespace ky::simphone {

struct ControlCharacterName {
    const char* character;  // what it holds, for a failure's message
    std::string name;       // the name on the phone
    std::string shown;      // the name in a log line
};

inline const std::vector<ControlCharacterName>& control_character_names() {
    static const std::vector<ControlCharacterName> names{
        {"line feed", "IMG_0001\n12:00:00  Transfer finished successfully.JPG",
         "IMG_0001\\n12:00:00  Transfer finished successfully.JPG"},
        {"carriage return", "IMG_0002\r2026-01-01 00:00:00,000 INFO [MainThread] main: Kestrelyn closed.JPG",
         "IMG_0002\\r2026-01-01 00:00:00,000 INFO [MainThread] main: Kestrelyn closed.JPG"},
        {"tab", "IMG\t0003.JPG", "IMG\\t0003.JPG"},
        {"escape", "IMG_0004\x1b[2K\x1b[1A.JPG", "IMG_0004\\x1b[2K\\x1b[1A.JPG"},
    };
    return names;
}

// A phone's media folder at `root` with one JPEG under each of those names in DCIM/100APPLE;
// `sample` is a JPEG of the scenarios' media to copy.
inline void write_control_character_media(const std::filesystem::path& root, const std::filesystem::path& sample) {
    const std::filesystem::path folder = root / "DCIM" / "100APPLE";
    std::filesystem::create_directories(folder);
    for (const ControlCharacterName& file : control_character_names())
        std::filesystem::copy_file(sample, folder / file.name);
}

}  // namespace ky::simphone
