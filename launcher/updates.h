#pragma once
// The update client: finds out whether a newer release is offered, downloads its installer while
// hashing it, accepts it only when its SHA-256 and its publisher signature are right, and starts
// it. It keeps no state; every operation runs to its end on the caller's thread and fails with an
// exception whose text, for the client's own failures, is a sentence for the user.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ky::updates {

// Where updates come from and how long the network may take. The defaults are the production
// values; nothing in the environment or on the command line changes them (tests pass their own).
struct UpdateSettings {
    // The download host: the only host an installer is accepted from. Compared in lower case.
    std::string host = "download.tallowind.com";
    // What the signer certificate's subject of an installer must contain.
    std::string publisher = "CN=Tallowind Ltd";
    // Certificates the server's chain must end in (a PEM file); empty: the system's trust store.
    std::string ca_bundle;
    // Connecting and each read of the manifest request, and of the installer download.
    std::chrono::seconds check_timeout{8};
    std::chrono::seconds download_timeout{30};
};

inline constexpr const char* MANIFEST_SUFFIX = "-update.json";
inline constexpr std::size_t MANIFEST_LIMIT = 65536;     // most of a manifest response that is read
inline constexpr std::size_t MAX_NOTES = 8;              // most release notes kept
inline constexpr std::size_t DOWNLOAD_CHUNK = 1048576;   // each write, hash and progress report
inline constexpr const char* DOWNLOAD_FOLDER_PREFIX = "tallowind-update-";
inline constexpr const char* UPDATE_URL_VARIABLE = "TALLOWIND_UPDATE_URL";

// An offered release, built from the update manifest.
struct Update {
    std::string version;
    std::string url;     // the installer's address: https, on the download host, ending in ".exe"
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::int64_t size = 0;  // the installer's size in bytes, 0 when not given
    std::vector<std::string> notes;  // at most MAX_NOTES, in manifest order
};

// The first three runs of decimal digits of a release number, 0 for each missing one. A run too
// long for 64 bits counts as the largest number.
using ReleaseTriple = std::array<std::uint64_t, 3>;

// The manifest's location: TALLOWIND_UPDATE_URL when set and not empty (a file path or a web
// address, for trying the flow with a test manifest), else https://<host>/<product>-update.json.
std::string manifest_url(const std::string& product, const UpdateSettings& settings = {});

// "2.0.10" gives (2, 0, 10), "2.1" (2, 1, 0), "v2" (2, 0, 0), "2.0.1.7" (2, 0, 1).
ReleaseTriple parse_version(std::string_view text);

// Reads and validates the manifest of `product` and answers the offered release when it is newer
// than `current`, nothing when it is the same or older. A web address is fetched with the
// User-Agent "<agent>/<current>". Throws ky::Error "The update manifest points outside <host>" or
// "The update manifest has no valid checksum" for a manifest that offers something we would never
// install (even an older release), and NetworkError or ky::Error with the library's own text for
// any other problem (connection, HTTP status, time-out, bad JSON, a missing key).
std::optional<Update> check(const std::string& product, const std::string& current, const std::string& agent,
                            const UpdateSettings& settings = {});

// Whether an installer carries a valid signature by our publisher. The test runs behind this
// interface so that the download can be tried with any answer.
class SignatureVerifier {
public:
    virtual ~SignatureVerifier() = default;
    // True when `installer` is signed validly by a certificate whose subject contains `publisher`.
    // Throws when the test itself cannot be run; the text is then passed on to the user.
    virtual bool signed_by(const std::filesystem::path& installer, const std::string& publisher) const = 0;
};

// The system's test. Installers are Windows programs signed with Authenticode, which Linux cannot
// check, so it answers false and no installer is ever accepted here.
class SystemSignatureVerifier final : public SignatureVerifier {
public:
    bool signed_by(const std::filesystem::path& installer, const std::string& publisher) const override;
};

// The system's test against our publisher.
bool signed_by_tallowind(const std::filesystem::path& installer, const UpdateSettings& settings = {});

struct DownloadOptions {
    // Called after each chunk is written and hashed, with the bytes received so far and the
    // Content-Length, else the manifest's size, else 0.
    std::function<void(std::int64_t received, std::int64_t total)> progress;
    // Asked after each chunk (after progress); true stops the download.
    std::function<bool()> cancelled;
    UpdateSettings settings;
    // Null: SystemSignatureVerifier.
    const SignatureVerifier* verifier = nullptr;
};

// Downloads the installer into a new private folder "tallowind-update-XXXXXX" in $TMPDIR (else
// /tmp), named as the last segment of the address's path, checking its SHA-256 and its signature,
// and answers its path. The User-Agent is `agent` as given. Throws ky::Error:
//   "The update couldn't be downloaded. Check your connection and try again." (cause attached),
//   "The downloaded update didn't match its checksum, so it was discarded.",
//   "The downloaded update isn't signed by Tallowind, so it was discarded.",
// or passes on what the verifier or a callback threw. On every failure the file is deleted (and
// the empty folder removed); on success the folder stays, for the installer to run from.
std::filesystem::path download(const Update& update, const std::string& agent, const DownloadOptions& options = {});

// Starts the installer as a process of its own: its path is its only argument, it runs in a new
// session, inherits no descriptor of ours (its standard streams are /dev/null) and is not waited
// for. Throws ky::OsError with the system's text when it cannot be started.
void launch(const std::filesystem::path& installer);

}  // namespace ky::updates
