#pragma once
// SHA-256 of a file, read in blocks with a hook between blocks.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace ky::copy_records {

// Bytes read and hashed at a time; hashing holds one such block in memory.
inline constexpr std::size_t HASH_BLOCK_SIZE = 1048576;

// Called once for every non-empty block, after it is read and before it is hashed, never for
// the final empty read. It stops the hashing only by throwing; it may also wait (a paused run).
using CheckCancel = std::function<void()>;

// The SHA-256 digest of the file's bytes as 64 lower-case hexadecimal digits. Any thread.
// A failure to open or read the file throws OsError; whatever `check_cancel` throws passes
// through unchanged. The file is closed on every way out.
std::string file_sha256(const std::filesystem::path& path, const CheckCancel& check_cancel = {});

}  // namespace ky::copy_records
