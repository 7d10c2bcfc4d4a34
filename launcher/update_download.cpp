// The installer download: a private folder, the body cut into exact chunks that are written and
// hashed in one pass, then the digest and the signature decide whether the file stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/error.h"
#include "core/private_folder.h"
#include "core/unique_fd.h"
#include "launcher/curl_easy.h"
#include "launcher/sha256_digest.h"
#include "launcher/updates.h"

namespace ky::updates {
namespace {

constexpr const char* DOWNLOAD_FAILED = "The update couldn't be downloaded. Check your connection and try again.";
constexpr const char* CHECKSUM_DIFFERS = "The downloaded update didn't match its checksum, so it was discarded.";
constexpr const char* NOT_SIGNED = "The downloaded update isn't signed by Tallowind, so it was discarded.";

// What a progress or cancelled callback threw, carried past the download's own failure handling
// so that it reaches the caller unchanged. Not a std::exception on purpose.
struct CallbackFailure {
    std::exception_ptr error;
};

template <typename Call>
auto call_back(const Call& call) {
    try {
        return call();
    } catch (...) {
        throw CallbackFailure{std::current_exception()};
    }
}

// The installer's last path segment, exactly as in the address (percent escapes kept).
std::string installer_name(const std::string& url) {
    const auto parsed = CurlUrl::parse(url);
    if (!parsed) throw Error("The installer's address can't be read: " + url);
    const std::string path = parsed->path();
    return path.substr(path.rfind('/') + 1);
}

// The private folder and the installer in it. Unless kept, both are removed again when it goes.
class DownloadPlace {
public:
    // The folder is 0700: only we can reach the installer.
    explicit DownloadPlace(const std::string& file_name)
        : folder_(make_private_folder(DOWNLOAD_FOLDER_PREFIX, "The download folder could not be made")),
          file_(folder_ / file_name) {}
    DownloadPlace(const DownloadPlace&) = delete;
    DownloadPlace& operator=(const DownloadPlace&) = delete;
    ~DownloadPlace() {
        if (kept_) return;
        if (created_) ::unlink(file_.c_str());
        ::rmdir(folder_.c_str());
    }

    UniqueFd create_file() {
        UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) throw OsError::from_errno("The installer could not be created");
        created_ = true;
        return fd;
    }
    const std::filesystem::path& file() const { return file_; }
    void keep() { kept_ = true; }

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
    bool created_ = false;
    bool kept_ = false;
};

// Takes the body as libcurl hands it over and passes it on in chunks of exactly DOWNLOAD_CHUNK
// bytes (the last one shorter): each is written, hashed, reported, and then the cancel asked.
class InstallerWriter {
public:
    InstallerWriter(DownloadPlace& place, const CurlEasy& request, std::int64_t size, const DownloadOptions& options)
        : place_(place), request_(request), size_(size), options_(options) {
        chunk_.reserve(DOWNLOAD_CHUNK);
    }

    // False when the download was cancelled.
    bool take(std::string_view piece) {
        start();
        while (!piece.empty()) {
            const std::size_t taken = std::min(piece.size(), DOWNLOAD_CHUNK - chunk_.size());
            chunk_.append(piece.substr(0, taken));
            piece.remove_prefix(taken);
            if (chunk_.size() == DOWNLOAD_CHUNK && !pass_on_chunk()) return false;
        }
        return true;
    }

    // Passes on the last chunk and closes the file. False when the download was cancelled.
    bool finish() {
        start();
        if (!chunk_.empty() && !pass_on_chunk()) return false;
        if (::close(file_.release()) != 0) throw OsError::from_errno("The installer could not be written");
        return true;
    }

    bool was_cancelled() const { return cancelled_; }
    std::string digest() { return digest_.hex(); }

private:
    // The file is made once the response has arrived, when its length is known.
    void start() {
        if (file_) return;
        file_ = place_.create_file();
        total_ = request_.content_length().value_or(size_);
    }

    bool pass_on_chunk() {
        for (std::size_t written = 0; written < chunk_.size();) {
            const ssize_t count = ::write(file_.get(), chunk_.data() + written, chunk_.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) throw OsError::from_errno("The installer could not be written");
            written += static_cast<std::size_t>(count);
        }
        digest_.add(chunk_);
        received_ += static_cast<std::int64_t>(chunk_.size());
        chunk_.clear();
        if (options_.progress) call_back([&] { options_.progress(received_, total_); });
        cancelled_ = options_.cancelled && call_back([&] { return options_.cancelled(); });
        return !cancelled_;
    }

    DownloadPlace& place_;
    const CurlEasy& request_;
    const std::int64_t size_;
    const DownloadOptions& options_;
    UniqueFd file_;
    std::string chunk_;
    Sha256Digest digest_;
    std::int64_t received_ = 0;
    std::int64_t total_ = 0;
    bool cancelled_ = false;
};

// Fetches the installer into the place and answers its digest. Throws for any failure of the
// network, the file or the cancel.
std::string fetch_installer(DownloadPlace& place, const Update& update, const std::string& agent,
                            const DownloadOptions& options) {
    CurlEasy request({.url = update.url,
                      .user_agent = agent,
                      .timeout = options.settings.download_timeout,
                      .ca_bundle = options.settings.ca_bundle,
                      .protocols = "https"});
    InstallerWriter writer(place, request, update.size, options);
    const CURLcode code = request.perform([&](std::string_view piece) { return writer.take(piece); });
    // A body that ends before its Content-Length is just the end of the body: the digest
    // rejects it below.
    if (!writer.was_cancelled() && code != CURLE_OK && code != CURLE_PARTIAL_FILE) throw request.failure(code);
    if (writer.was_cancelled() || !writer.finish()) throw Error("The download was cancelled.");
    return writer.digest();
}

}  // namespace

std::filesystem::path download(const Update& update, const std::string& agent, const DownloadOptions& options) {
    std::optional<DownloadPlace> place;
    std::string digest;
    try {
        place.emplace(installer_name(update.url));
        digest = fetch_installer(*place, update, agent, options);
    } catch (const CallbackFailure& failure) {
        std::rethrow_exception(failure.error);
    } catch (const std::exception&) {
        throw Error(DOWNLOAD_FAILED, std::current_exception());
    }
    if (digest != update.sha256) throw Error(CHECKSUM_DIFFERS);

    // A verifier that cannot run throws; the file goes with the place all the same, since it was
    // never verified.
    const SystemSignatureVerifier system_verifier;
    const SignatureVerifier& verifier = options.verifier ? *options.verifier : system_verifier;
    if (!verifier.signed_by(place->file(), options.settings.publisher)) throw Error(NOT_SIGNED);

    // Only a verified installer may be run.
    if (::chmod(place->file().c_str(), 0700) != 0) {
        throw Error(DOWNLOAD_FAILED, std::make_exception_ptr(OsError::from_errno("The installer could not be made runnable")));
    }
    place->keep();
    return place->file();
}

}  // namespace ky::updates
