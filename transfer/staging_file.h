#pragma once
// A temporary output file: created exclusively in the target's folder as ".ky-<random>.partial",
// so that publishing it under its final name never crosses a file system. Removed when the object
// dies, unless it was published (forget) first.

#include <filesystem>

namespace ky::pull_engine {

inline constexpr const char* STAGING_PREFIX = ".ky-";
inline constexpr const char* STAGING_SUFFIX = ".partial";

class StagingFile {
public:
    // Creates the file (mode 0666 before the umask, close-on-exec). Throws ky::OsError.
    static StagingFile create_in(const std::filesystem::path& folder);

    StagingFile(StagingFile&& other) noexcept;
    StagingFile& operator=(StagingFile&&) = delete;
    ~StagingFile();

    const std::filesystem::path& path() const { return path_; }
    // The open descriptor, or -1 once released.
    int fd() const { return fd_; }
    // Hands the descriptor to the caller, who closes it.
    int release_fd();
    // The file has been published under another name: nothing to remove any more.
    void forget();

private:
    StagingFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
    bool owned_ = true;
};

// True for a name this engine gives its temporary files.
bool is_staging_name(const std::string& name);

}  // namespace ky::pull_engine
