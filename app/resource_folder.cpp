#include "app/resource_folder.h"

#include "core/resource_folder.h"

namespace fs = std::filesystem;

namespace ky::resources {

std::string _file_url(const fs::path& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path.string()) {
        // Taken as unsigned so that a byte from 0x80 up gives a table index of 8 to 15, not a
        // negative one: 0xC3 becomes %C3, a space %20.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            url.push_back(c);
        } else {
            url.push_back('%');
            url.push_back(HEX[byte >> 4]);
            url.push_back(HEX[byte & 15]);
        }
    }
    return url;
}

const fs::path& ROOT() { return resource_folder(); }

const std::string& HELP_URL() {
    static const std::string url = _file_url(ROOT() / "ui_assets" / "help.html");
    return url;
}

}  // namespace ky::resources
