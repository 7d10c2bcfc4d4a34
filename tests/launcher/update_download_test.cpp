// The installer download against an HTTPS server in this process: exact chunks and totals, and
// every way it fails leaves no file behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "core/error.h"
#include "launcher/updates.h"
#include "tests/launcher/test_certificate.h"
#include "tests/launcher/test_web_server.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace ky::updates {
namespace {

namespace fs = std::filesystem;
using ky::testing::ScopedEnv;
using ky::testing::TempDir;

// Two and a half download chunks, so the last one is partial: progress is expected at 1048576,
// 2097152 and 2621440.
constexpr std::int64_t SIZE = 2621440;  // 2.5 MiB
// The tests compare these texts in full with what(), so a change of wording in the launcher has to
// be made here too.
constexpr const char* DOWNLOAD_FAILED = "The update couldn't be downloaded. Check your connection and try again.";
constexpr const char* CHECKSUM_DIFFERS = "The downloaded update didn't match its checksum, so it was discarded.";
constexpr const char* NOT_SIGNED = "The downloaded update isn't signed by Tallowind, so it was discarded.";
// Thrown by AnswerVerifier itself, so that a test can see a verifier's own error reach the caller
// of download unchanged.
constexpr const char* CANNOT_VERIFY = "The signature test could not be started.";
// What the test server sends at a time: smaller than, and not dividing, a chunk, so that the
// client has to cut the chunks itself.
constexpr std::size_t PIECE = 100000;

// The same varied bytes on each run. With a body of one repeated byte, chunks written twice or in
// the wrong order could still give the right digest.
std::string installer_bytes() {
    std::string bytes(SIZE, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; a signed state
        // would overflow, which is undefined.
        state = state * 1103515245u + 12345u;
        // Takes the top eight bits, because the low bits of such a generator repeat quickly: the
        // lowest one merely alternates.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Lower-case hex, two digits for each of the 32 digest bytes. It gives both the digest announced
// in the update and the one computed from the file on disk, so the two can be compared as text.
std::string sha256_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        // High half first: the byte 0xa7 becomes "a7".
        hex += DIGITS[digest[i] >> 4];
        hex += DIGITS[digest[i] & 0x0f];
    }
    return hex;
}

// Gives a fixed answer in place of a real signature test, and checks what download hands over: the
// installer must already be a regular file on disk when the verifier is asked. These are EXPECT
// checks because ASSERT would return without a value from a function that returns bool.
class AnswerVerifier : public SignatureVerifier {
public:
    enum class Answer { yes, no, cannot_run };
    explicit AnswerVerifier(Answer answer) : answer_(answer) {}
    bool signed_by(const fs::path& installer, const std::string& publisher) const override {
        EXPECT_TRUE(fs::is_regular_file(installer));
        EXPECT_EQ(publisher, "CN=Tallowind Ltd");
        // Being unable to run is an exception, not a "no": the failure table expects a different
        // text for each.
        if (answer_ == Answer::cannot_run) throw Error(CANNOT_VERIFY);
        return answer_ == Answer::yes;
    }

private:
    Answer answer_;
};

// Everything below the test's temporary folder, where the downloads go.
std::vector<fs::path> entries_below(const fs::path& folder) {
    // Folders are listed as well as files, so even an empty folder left by a failed download
    // counts as a leftover.
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path());
    return found;
}

// Serves the same bytes in three ways and points the temporary folder at one the test can inspect.
// The members are initialized in the order they are declared, and that order matters: the digest
// needs the bytes, the server needs the certificate, and the certificate needs its folder.
class UpdateClientDownload : public ::testing::Test {
protected:
    UpdateClientDownload() {
        // A body set as a string is sent with its Content-Length, so here the client knows the
        // total from the response.
        https.routes().Get("/length/.*", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(bytes, "application/octet-stream");
        });
        https.routes().Get("/chunked/.*", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this](std::size_t offset, httplib::DataSink& sink) {
                                                      // A chunked body has no announced end, so the
                                                      // provider has to call done() once the bytes are
                                                      // used up. The last piece before that is 2621440 -
                                                      // 26 * 100000 = 21440 bytes.
                                                      if (offset == bytes.size()) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      const auto n = std::min(PIECE, bytes.size() - offset);
                                                      return sink.write(bytes.data() + offset, n);
                                                  });
        });
        // Announces the whole length, then ends the connection after the first MiB.
        https.routes().Get("/short/.*", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(bytes.size(), "application/octet-stream",
                                          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // Returning false makes the server drop the
                                              // connection. By then ten pieces of 100000 and one
                                              // of 48576 have gone out, exactly one download
                                              // chunk, which is why the table expects one progress
                                              // call.
                                              if (offset >= DOWNLOAD_CHUNK) return false;
                                              return sink.write(bytes.data() + offset,
                                                                std::min(PIECE, DOWNLOAD_CHUNK - offset));
                                          });
        });
    }

    // A size of 0 is a manifest that gives none. The digest is that of the whole body, so a
    // shortened download cannot match it.
    Update update(const std::string& route, std::int64_t size = 0) const {
        return {"2.0.2", https.url(route + "Kestrelyn%20Setup.exe"), digest, size, {}};
    }

    // The progress callback captures this and the verifier is passed as a plain pointer, so both
    // the fixture and the verifier have to outlive the download.
    DownloadOptions options(const SignatureVerifier* verifier) const {
        DownloadOptions options;
        options.progress = [this](std::int64_t received, std::int64_t total) {
            progress.emplace_back(received, total);
        };
        // The server's own certificate serves as the CA bundle, so the client can verify it
        // without the system's store.
        options.settings = {.host = "localhost", .ca_bundle = certificate.certificate.string(),
                            .check_timeout = std::chrono::seconds(5), .download_timeout = std::chrono::seconds(5)};
        options.verifier = verifier;
        return options;
    }

    TempDir dir;
    // Kept apart from dir, which holds the certificate files: the failure tests require this
    // folder to be empty afterwards.
    TempDir downloads;
    ScopedEnv tmpdir{"TMPDIR", downloads.path().c_str()};
    const std::string bytes = installer_bytes();
    const std::string digest = sha256_of(bytes);
    ky::testing::TestCertificate certificate = ky::testing::make_test_certificate(dir.path());
    ky::testing::TestWebServer https{certificate.certificate, certificate.private_key};
    // Mutable because options() is const, yet the callback it makes records here.
    mutable std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

struct TotalCase {
    std::string name;
    std::string route;
    std::int64_t size;   // the manifest's
    std::int64_t total;  // what progress is told
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's namespace;
// otherwise a failure prints the case as raw bytes.
void PrintTo(const TotalCase& c, std::ostream* os) { *os << c.name; }

// The response's length wins over the manifest's size, even when they disagree as 12345 and
// 2621440 do. The manifest's size is used only when the response gives no length, and 0 means the
// total is unknown.
const TotalCase TOTAL_CASES[] = {
    {"content length", "/length/", 0, SIZE},
    {"content length over the size", "/length/", 12345, SIZE},
    {"chunked with the manifest's size", "/chunked/", SIZE, SIZE},
    {"chunked without size", "/chunked/", 0, 0},
};

// A class of its own, because plain TEST_F tests cannot use a fixture that takes parameters, and
// RefusesAPlainHttpAddress uses the base directly.
class UpdateClientDownloadTotals : public UpdateClientDownload, public ::testing::WithParamInterface<TotalCase> {};

TEST_P(UpdateClientDownloadTotals, WritesExactChunksAndKeepsAVerifiedInstaller) {
    const TotalCase& c = GetParam();
    const AnswerVerifier verifier(AnswerVerifier::Answer::yes);
    const fs::path installer = download(update(c.route, c.size), "Kestrelyn/2.0.1", options(&verifier));

    const std::int64_t t = c.total;
    // The first number is the running count, not the chunk's own size: the last step adds just
    // 524288.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1048576, t}, {2097152, t}, {2621440, t}}));
    EXPECT_EQ(installer.filename(), "Kestrelyn%20Setup.exe");  // the address's segment, unchanged
    EXPECT_EQ(installer.parent_path().parent_path(), downloads.path());
    EXPECT_TRUE(installer.parent_path().filename().string().starts_with("tallowind-update-"));
    struct stat folder {};
    ASSERT_EQ(::stat(installer.parent_path().c_str(), &folder), 0);
    // The mask drops the file type bits; what remains must give access to the owner alone.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(sha256_of(ky::testing::read_file(installer)), digest);
    // Launching needs the execute permission, which a newly written file does not normally have.
    EXPECT_EQ(::access(installer.c_str(), X_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateClientDownloadTotals, ::testing::ValuesIn(TOTAL_CASES),
                         ky::testing::CaseName());

// The number of progress calls shows how far a download came: 0 is no body, 1 is a single chunk,
// and 3 is a complete file that was refused afterwards.
struct FailureCase {
    std::string name;
    std::string route;
    std::optional<AnswerVerifier::Answer> verifier;  // nothing: the system's
    bool cancel;                                     // cancelled answers true after the first chunk
    std::string text;
    std::size_t progress_calls;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// No route matches "/missing/", so the server answers 404. In the last three rows the bytes and
// the digest are right, and only the signature step decides.
const FailureCase FAILURE_CASES[] = {
    {"body cut short", "/short/", AnswerVerifier::Answer::yes, false, CHECKSUM_DIFFERS, 1},
    {"cancelled after the first chunk", "/length/", AnswerVerifier::Answer::yes, true, DOWNLOAD_FAILED, 1},
    {"not found", "/missing/", AnswerVerifier::Answer::yes, false, DOWNLOAD_FAILED, 0},
    {"the system cannot verify a Windows signature", "/length/", std::nullopt, false, NOT_SIGNED, 3},
    {"not signed by us", "/length/", AnswerVerifier::Answer::no, false, NOT_SIGNED, 3},
    {"the verifier cannot run", "/length/", AnswerVerifier::Answer::cannot_run, false, CANNOT_VERIFY, 3},
};

class UpdateClientDownloadFailures : public UpdateClientDownload, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateClientDownloadFailures, LeaveNoFileBehind) {
    const FailureCase& c = GetParam();
    std::optional<AnswerVerifier> verifier;
    if (c.verifier) verifier.emplace(*c.verifier);
    // A null pointer leaves the choice of verifier to the launcher. The optional lives until the
    // end of the test, so the pointer stays valid during the download.
    DownloadOptions download_options = options(verifier ? &*verifier : nullptr);
    if (c.cancel) download_options.cancelled = [] { return true; };
    try {
        download(update(c.route), "Kestrelyn/2.0.1", download_options);
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below does not see it.
        FAIL() << "no failure";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), c.text);
        if (c.text == DOWNLOAD_FAILED) {
            // The cast to a reference throws if the exception is not an Error, which also fails
            // the test.
            EXPECT_TRUE(dynamic_cast<const Error&>(error).cause());
        }
    }
    EXPECT_EQ(progress.size(), c.progress_calls);
    EXPECT_EQ(entries_below(downloads.path()), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateClientDownloadFailures, ::testing::ValuesIn(FAILURE_CASES),
                         ky::testing::CaseName());

// The server really offers the file, and the digest and the verifier would accept it, so a client
// that followed the address would succeed and reach FAIL.
TEST_F(UpdateClientDownload, RefusesAPlainHttpAddress) {
    ky::testing::TestWebServer http;
    http.routes().Get("/x.exe", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(bytes, "application/octet-stream");
    });
    const AnswerVerifier verifier(AnswerVerifier::Answer::yes);
    const Update plain{"2.0.2", http.url("/x.exe", "127.0.0.1"), digest, 0, {}};
    try {
        download(plain, "Kestrelyn/2.0.1", options(&verifier));
        FAIL() << "no failure";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), DOWNLOAD_FAILED);
    }
    EXPECT_EQ(entries_below(downloads.path()), std::vector<fs::path>{});
}

}  // namespace
}  // namespace ky::updates
