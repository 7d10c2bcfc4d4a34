// The preview of a copy that the current or last transfer saved, for the local server's
// saved-preview route: a JPEG made once from the file on the PC and kept in the thumbnail folder,
// or the phone's own thumbnail of the item for a video, a missing copy or a preview that cannot be
// made.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "core/error.h"
#include "core/unique_fd.h"
#include "core/write_all.h"
#include "media/media_names.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace fs = std::filesystem;
namespace {

// A video by the ending of its path (so a bare ".mov" counts too): no preview is made of it.
bool is_video(const std::string& path) {
    const std::string lowered = photo_catalog::lower_ascii(path);
    return std::any_of(dcim_scan::VIDEO_EXT.begin(), dcim_scan::VIDEO_EXT.end(),
                       [&lowered](const std::string& ending) { return lowered.ends_with(ending); });
}

// FNV-1a (64 bits) of the path's bytes, a zero byte, then the size's eight bytes from the lowest:
// the same file at the same size has the same name in every run; another size, another name.
std::uint64_t preview_hash(const std::string& path, std::uintmax_t size) {
    constexpr std::uint64_t OFFSET = 14695981039346656037ULL;
    constexpr std::uint64_t PRIME = 1099511628211ULL;
    std::uint64_t hash = OFFSET;
    const auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= PRIME;
    };
    for (const char c : path) mix(static_cast<unsigned char>(c));
    mix(0);
    const auto value = static_cast<std::uint64_t>(size);
    for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(value >> shift));
    return hash;
}

// Writes `bytes` to a new file of a unique name beside `target`, syncs it and renames it over
// `target`: a full disk or a crash never leaves a cut-off preview under the name that later
// requests serve, and two requests making the same preview cannot mix their writes. The temporary
// file is removed on every failure. Throws ky::OsError.
void write_whole(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) throw OsError::from_errno("Could not create a file beside " + target.string());
    try {
        write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), temporary);
        if (::fsync(fd.get()) != 0) throw OsError::from_errno("Could not sync " + temporary);
        if (::close(fd.release()) != 0) throw OsError::from_errno("Could not close " + temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            throw OsError::from_errno("Could not rename " + temporary);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace

std::optional<fs::path> WebDesk::saved_preview(std::int64_t item_id) {
    const std::optional<std::string> path = saved_files.get(item_id);
    // A failure to look at the copy here (gone between the two looks) reaches the caller.
    if (path && !path->empty() && fs::is_regular_file(*path) && !is_video(*path)) {
        const fs::path preview = neighbours.app_data / "thumbs" /
                                 ("saved-" + std::to_string(preview_hash(*path, fs::file_size(*path))) + ".jpg");
        if (fs::exists(preview)) return preview;
        try {
            write_whole(preview, neighbours.local_preview(*path));
            return preview;
        } catch (const std::exception&) {
            // Not decodable, or not writable: the phone's thumbnail serves this time.
        }
    }
    return thumbs->ensure(item_id, SMALL, 5.0);
}

}  // namespace ky::webdesk
