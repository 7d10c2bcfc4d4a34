#include "webdesk/saved_previews.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/write_all.h"
#include "webdesk/constants.h"

namespace ky::webdesk {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view PREFIX = "saved-";
constexpr std::string_view TEMPORARY_PREFIX = ".saved-";

// FNV-1a (64 bits) of the path's bytes, a zero byte, then the size's eight bytes from the lowest:
// the same file at the same size has the same name; another size, another name.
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

// A preview of ours, or a temporary file a write of ours left behind.
bool is_ours(const std::string& name) {
    if (name.starts_with(TEMPORARY_PREFIX)) return true;
    return name.starts_with(PREFIX) && name.ends_with(".jpg");
}

// Writes `bytes` to a new file of a unique name beside `target`, syncs it and renames it over
// `target`: a full disk or a crash never leaves a cut-off preview under the name that later
// requests serve. The temporary file is removed on every failure. Throws ky::OsError.
void write_whole(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) throw OsError::from_errno("Could not create a file beside " + target.string());
    try {
        write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  temporary);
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

SavedPreviews::SavedPreviews(fs::path folder, std::size_t cap) : folder_(std::move(folder)), cap_(cap) {}

void SavedPreviews::remove_earlier() {
    std::lock_guard lock(mutex_);
    std::error_code error;
    fs::directory_iterator entries(folder_, error);
    // No folder yet: nothing was ever made in it.
    if (error) return;
    for (const fs::directory_entry& entry : entries) {
        if (!is_ours(entry.path().filename().string())) continue;
        std::error_code failed;
        if (!fs::remove(entry.path(), failed) && failed)
            log()->warn("Could not remove the old preview {}: {}", entry.path().string(), failed.message());
    }
    made_.clear();
}

std::optional<fs::path> SavedPreviews::find_or_make(const fs::path& copy,
                                                    const std::function<Bytes()>& make) {
    const fs::path preview =
        folder_ /
        (std::string(PREFIX) + std::to_string(preview_hash(copy.string(), fs::file_size(copy))) + ".jpg");
    std::lock_guard lock(mutex_);
    if (std::find(made_.begin(), made_.end(), preview) != made_.end() && fs::exists(preview)) return preview;
    Bytes bytes;
    try {
        bytes = make();
    } catch (const std::exception&) {
        return std::nullopt;  // not decodable: the caller shows another picture
    }
    // Room first, so the folder never holds more than the cap, even for a moment.
    while (!made_.empty() && made_.size() >= cap_) {
        std::error_code failed;
        fs::remove(made_.front(), failed);
        if (failed)
            log()->warn("Could not remove the preview {}: {}", made_.front().string(), failed.message());
        made_.pop_front();
    }
    std::erase(made_, preview);
    try {
        write_whole(preview, bytes);
    } catch (const std::exception& failure) {
        log()->warn("Could not keep a preview: {}", failure.what());
        return std::nullopt;
    }
    made_.push_back(preview);
    return preview;
}

}  // namespace ky::webdesk
