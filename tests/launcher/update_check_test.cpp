// The update check: release numbers, manifests read from files, and manifests fetched over HTTPS
// from a server in this process.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <mutex>

#include "launcher/updates.h"
#include "tests/launcher/test_certificate.h"
#include "tests/launcher/test_web_server.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace ky::updates {
namespace {

using ky::testing::ScopedEnv;
using ky::testing::TempDir;

// 64 lower case hex digits, shared by manifest() and offer() so that both sides of a comparison
// agree. The row with an upper case digest spells the same digits in capitals.
constexpr const char* DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
constexpr const char* OUTSIDE = "The update manifest points outside localhost";
constexpr const char* NO_CHECKSUM = "The update manifest has no valid checksum";
constexpr const char* ANY_ERROR = "*";

// The host is what manifest addresses are compared with, so the tests accept localhost where the
// defaults name the download host. The short timeouts keep a stuck request from holding up the
// suite.
UpdateSettings test_settings(const std::string& ca_bundle = "") {
    return {.host = "localhost", .ca_bundle = ca_bundle,
            .check_timeout = std::chrono::seconds(5), .download_timeout = std::chrono::seconds(5)};
}

// The version goes in raw, so the caller decides its JSON type: "\"2.0.1\"" makes a string and
// "2.1" a number. Extra members in `rest` follow the digest and must start with their own comma.
std::string manifest(const std::string& version, const std::string& url, const std::string& rest = "") {
    return R"({"version": )" + version + R"(, "url": ")" + url + R"(", "sha256": ")" + DIGEST + "\"" + rest + "}";
}

// --- release numbers ---

TEST(UpdateClientVersion, TakesTheFirstThreeRunsOfDigits) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // Text between digit runs only separates them, so "release 10-rc3 build 7" gives 10, 3, 7.
    // Missing runs count as 0, a fourth is ignored, and a run too large for 64 bits stops at the
    // maximum instead of wrapping.
    const std::pair<const char*, ReleaseTriple> rows[] = {
        {"2.0.1", {2, 0, 1}},   {"v2", {2, 0, 0}},         {"2.0.1.7", {2, 0, 1}},
        {"2.1", {2, 1, 0}},     {"", {0, 0, 0}},           {"release 10-rc3 build 7", {10, 3, 7}},
        {"02.010", {2, 10, 0}}, {"99999999999999999999999.1", {MAX, 1, 0}},
    };
    for (const auto& [text, triple] : rows) EXPECT_EQ(parse_version(text), triple) << text;
}

// Compared as text, "2.0.10" would sort before "2.0.9"; these rows need the numeric order.
TEST(UpdateClientVersion, ComparesNumberByNumber) {
    EXPECT_GT(parse_version("2.0.10"), parse_version("2.0.9"));
    EXPECT_GT(parse_version("2.1"), parse_version("2.0.9"));
    EXPECT_EQ(parse_version("2.0.1.7"), parse_version("2.0.1"));
    EXPECT_LT(parse_version("1.9.99"), parse_version("2"));
}

TEST(UpdateClientVersion, ManifestLocationIsTheOverrideElseTheDownloadHost) {
    {
        ScopedEnv unset(UPDATE_URL_VARIABLE, nullptr);
        EXPECT_EQ(manifest_url("kestrelyn"), "https://download.tallowind.com/kestrelyn-update.json");
    }
    {
        // An empty override counts as unset, so the address is built from the settings' host and
        // the product name.
        ScopedEnv empty(UPDATE_URL_VARIABLE, "");
        EXPECT_EQ(manifest_url("kestrelyn", test_settings()), "https://localhost/kestrelyn-update.json");
    }
    ScopedEnv set(UPDATE_URL_VARIABLE, "/tmp/test-update.json");
    EXPECT_EQ(manifest_url("kestrelyn"), "/tmp/test-update.json");
}

// --- manifests read from files ---

struct ManifestCase {
    std::string name;
    std::string text;
    std::string current;
    std::string error;  // empty: no failure; ANY_ERROR: a failure with the library's own text
    // Read only when `error` is empty; there, no value means that the manifest is fine but not
    // newer.
    std::optional<Update> offered;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// case.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

// The defaults are what a manifest without "size" and "notes" must yield: size 0 and no notes.
Update offer(std::string version, std::string url = "https://localhost/Kestrelyn-Setup.exe", std::int64_t size = 0,
             std::vector<std::string> notes = {}) {
    return {std::move(version), std::move(url), DIGEST, size, std::move(notes)};
}

std::vector<ManifestCase> manifest_cases() {
    const std::string url = "https://localhost/Kestrelyn-Setup.exe";
    std::string twelve_notes = R"(, "notes": [)";
    std::vector<std::string> eight;
    // Builds a JSON array of twelve notes and, beside it, the first eight, which are all that an
    // update may keep.
    for (int i = 1; i <= 12; ++i) {
        twelve_notes += (i > 1 ? ", \"" : "\"") + std::string("note ") + std::to_string(i) + "\"";
        if (i <= 8) eight.push_back("note " + std::to_string(i));
    }
    twelve_notes += "]";
    // A file is read whole, however long: only a fetched body is cut.
    const std::string long_note = R"(, "notes": [")" + std::string(70000, 'x') + "\"]";
    // Written out by hand because manifest() always inserts the lower case DIGEST.
    const std::string upper_digest = std::string(R"({"version": "2.0.2", "url": ")") + url +
                                     R"(", "sha256": "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"})";

    // Some rows fix the order of the checks. An http address fails even for release 1.0, so the
    // address is checked before the releases are compared, and a manifest with both a bad address
    // and a bad digest reports the address. Unquoted numbers are taken as text: 2.1 becomes "2.1",
    // which is newer than 2.0.9. Notes that aren't strings take the form Python's str() gives,
    // such as "True", "None" and "1e+16".
    return {
        {"same release gives nothing", manifest("\"2.0.1\"", url), "2.0.1", "", std::nullopt},
        {"older release gives nothing", manifest("\"2.0.0\"", url), "2.0.1", "", std::nullopt},
        {"newer release", manifest("\"2.0.2\"", url, R"(, "size": 2621440)"), "2.0.1", "",
         offer("2.0.2", url, 2621440)},
        {"version as a fraction", manifest("2.1", url), "2.0.9", "", offer("2.1")},
        {"version as a whole number", manifest("3", url), "2.0.1", "", offer("3")},
        {"upper case digest is stored in lower case", upper_digest, "2.0.1", "", offer("2.0.2")},
        {"upper case scheme and host, a port and a query", manifest("\"2.0.2\"", "HTTPS://LocalHost:8443/a/b.exe?x=1"),
         "2.0.1", "", offer("2.0.2", "HTTPS://LocalHost:8443/a/b.exe?x=1")},
        {"twelve notes give eight", manifest("\"2.0.2\"", url, twelve_notes), "2.0.1", "",
         offer("2.0.2", url, 0, eight)},
        {"notes in their text form", manifest("\"2.0.2\"", url, R"(, "notes": ["a", 1, 2.5, 3.0, 1e16, true, null])"),
         "2.0.1", "", offer("2.0.2", url, 0, {"a", "1", "2.5", "3.0", "1e+16", "True", "None"})},
        {"null size and notes", manifest("\"2.0.2\"", url, R"(, "size": null, "notes": null)"), "2.0.1", "",
         offer("2.0.2")},
        {"a long file is read whole", manifest("\"2.0.2\"", url, long_note), "2.0.1", "",
         offer("2.0.2", url, 0, {std::string(70000, 'x')})},
        {"http scheme", manifest("\"2.0.2\"", "http://localhost/Kestrelyn-Setup.exe"), "2.0.1", OUTSIDE, {}},
        {"http scheme of an older release", manifest("\"1.0\"", "http://localhost/Kestrelyn-Setup.exe"), "2.0.1",
         OUTSIDE, {}},
        {"another host", manifest("\"2.0.2\"", "https://other.example/Kestrelyn-Setup.exe"), "2.0.1", OUTSIDE, {}},
        {"our host as the user part", manifest("\"2.0.2\"", "https://localhost@other.example/x.exe"), "2.0.1", OUTSIDE,
         {}},
        {"our host as a prefix", manifest("\"2.0.2\"", "https://localhost.other.example/x.exe"), "2.0.1", OUTSIDE, {}},
        {"upper case EXE", manifest("\"2.0.2\"", "https://localhost/Kestrelyn-Setup.EXE"), "2.0.1", OUTSIDE, {}},
        {"exe only in the query", manifest("\"2.0.2\"", "https://localhost/setup?file=x.exe"), "2.0.1", OUTSIDE, {}},
        {"not an address", manifest("\"2.0.2\"", "Kestrelyn-Setup.exe"), "2.0.1", OUTSIDE, {}},
        {"63 hex digits", std::string(R"({"version": "2.0.2", "url": ")") + url + R"(", "sha256": ")" +
                              std::string(63, 'a') + "\"}", "2.0.1", NO_CHECKSUM, {}},
        {"a digit that is not hexadecimal", std::string(R"({"version": "1.0", "url": ")") + url + R"(", "sha256": ")" +
                                                std::string(63, 'a') + "g\"}", "2.0.1", NO_CHECKSUM, {}},
        {"address checked before digest", R"({"version": "2.0.2", "url": "http://x/y.exe", "sha256": "z"})", "2.0.1",
         "The update manifest points outside localhost", {}},
        {"no url", R"({"version": "2.0.2", "sha256": "ab"})", "2.0.1", ANY_ERROR, {}},
        {"no version", R"({"url": "https://localhost/x.exe", "sha256": "ab"})", "2.0.1", ANY_ERROR, {}},
        {"size as text", manifest("\"2.0.2\"", url, R"(, "size": "12")"), "2.0.1", ANY_ERROR, {}},
        {"not an object", R"(["2.0.2"])", "2.0.1", ANY_ERROR, {}},
        {"not JSON", "version: 2.0.2", "2.0.1", ANY_ERROR, {}},
    };
}

class UpdateClientManifest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(UpdateClientManifest, IsReadFromAFileAndChecked) {
    const ManifestCase& c = GetParam();
    TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before check() reads it. Binary mode keeps the bytes as the row gives them.
    std::ofstream(dir / "update.json", std::ios::binary) << c.text;
    ScopedEnv location(UPDATE_URL_VARIABLE, (dir / "update.json").c_str());
    if (c.error.empty()) {
        const std::optional<Update> update = check("kestrelyn", c.current, "Kestrelyn", test_settings());
        // ASSERT leaves the test on a mismatch, so past this line both sides have a value or
        // neither does, and the next line ends the second case.
        ASSERT_EQ(update.has_value(), c.offered.has_value());
        if (!update) return;
        EXPECT_EQ(update->version, c.offered->version);
        EXPECT_EQ(update->url, c.offered->url);
        EXPECT_EQ(update->sha256, c.offered->sha256);
        EXPECT_EQ(update->size, c.offered->size);
        EXPECT_EQ(update->notes, c.offered->notes);
        return;
    }
    try {
        check("kestrelyn", c.current, "Kestrelyn", test_settings());
        FAIL() << "no failure";
    } catch (const std::exception& error) {
        // For failures raised inside a library the wording isn't fixed here, only that there is
        // some; the client's own messages must match exactly.
        if (c.error == ANY_ERROR) EXPECT_NE(std::string(error.what()), "");
        else EXPECT_EQ(std::string(error.what()), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateClientManifest, ::testing::ValuesIn(manifest_cases()),
                         ky::testing::CaseName());

// --- manifests fetched over HTTPS ---

// A manifest offering 2.0.2 whose text is exactly `length` bytes long.
std::string manifest_of_length(std::size_t length) {
    // manifest() closes the object after `rest`, so its "}" lands inside the open note string and
    // is just the note's first character; `tail` then closes the string, the array and the object.
    // `length` must be at least the size of head and tail together, or the unsigned subtraction
    // below wraps.
    const std::string head = manifest("\"2.0.2\"", "https://localhost/Kestrelyn-Setup.exe", R"(, "notes": [")");
    const std::string tail = "\"]}";
    return head + std::string(length - head.size() - tail.size(), 'n') + tail;
}

class UpdateClientServer : public ::testing::Test {
protected:
    UpdateClientServer() {
        auto serve = [this](const char* path, std::string body) {
            // `body` is captured by value because the handler outlives the call to serve().
            // Handlers run on the server's threads, hence the lock around `agents`.
            https.routes().Get(path, [this, body](const httplib::Request& request, httplib::Response& response) {
                const std::lock_guard lock(mutex);
                agents.push_back(request.get_header_value("User-Agent"));
                response.set_content(body, "application/json");
            });
        };
        serve("/kestrelyn-update.json", manifest("\"2.0.2\"", "https://localhost/Kestrelyn-Setup.exe"));
        // These two bodies sit on either side of the limit. Cutting the longer one to the limit
        // drops its last byte, the closing brace, so what remains is no longer valid JSON.
        serve("/exact.json", manifest_of_length(MANIFEST_LIMIT));
        serve("/long.json", manifest_of_length(MANIFEST_LIMIT + 1));
        https.routes().Get("/moved", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(https.url("/kestrelyn-update.json"));
        });
        https.routes().Get("/to-http", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(http.url("/kestrelyn-update.json", "127.0.0.1"));
        });
        // A good manifest waits at the plain HTTP address, so when the redirect to it fails, the
        // cause is the change of scheme and not a missing page.
        http.routes().Get("/kestrelyn-update.json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(manifest("\"2.0.2\"", "https://localhost/Kestrelyn-Setup.exe"), "application/json");
        });
    }

    // Checks with the manifest at `url`: the offered version, or the failure's text.
    std::string check_at(const std::string& url, const std::string& ca_bundle) {
        ScopedEnv location(UPDATE_URL_VARIABLE, url.c_str());
        // Folds the outcomes into one string, so that a table row can compare an offer and a
        // failure in the same way.
        try {
            const auto update = check("kestrelyn", "2.0.1", "Kestrelyn", test_settings(ca_bundle));
            return update ? "offers " + update->version : "offers nothing";
        } catch (const std::exception& error) {
            return std::string("fails: ") + error.what();
        }
    }

    // Declaration order matters: the certificate is written into `dir`, and the HTTPS server loads
    // the certificate files when it is constructed.
    TempDir dir;
    ky::testing::TestCertificate certificate = ky::testing::make_test_certificate(dir.path());
    ky::testing::TestWebServer https{certificate.certificate, certificate.private_key};
    ky::testing::TestWebServer http;
    std::mutex mutex;
    std::vector<std::string> agents;
};

TEST_F(UpdateClientServer, SendsTheAgentAndTheReleaseAsUserAgent) {
    EXPECT_EQ(check_at(https.url("/kestrelyn-update.json"), certificate.certificate), "offers 2.0.2");
    const std::lock_guard lock(mutex);
    // The header joins the agent name and the current release passed to check(). Comparing the
    // whole vector also proves that a single request reached this route.
    EXPECT_EQ(agents, std::vector<std::string>{"Kestrelyn/2.0.1"});
}

TEST_F(UpdateClientServer, FetchesOnlyWhatItShould) {
    struct Row {
        const char* name;
        std::string url;
        bool trusted;
        bool offered;
    };
    // The untrusted row uses an address that succeeds in the test above, so only the missing CA
    // bundle can make it fail. Plain HTTP is accepted when the override names it directly, but not
    // when an HTTPS address redirects there.
    const Row rows[] = {
        {"a manifest of exactly the limit", https.url("/exact.json"), true, true},
        {"one byte over the limit is cut and fails", https.url("/long.json"), true, false},
        {"404", https.url("/missing.json"), true, false},
        {"https to https redirect", https.url("/moved"), true, true},
        {"https to http redirect", https.url("/to-http"), true, false},
        {"plain http override", http.url("/kestrelyn-update.json", "127.0.0.1"), true, true},
        {"a certificate we do not trust", https.url("/kestrelyn-update.json"), false, false},
    };
    for (const Row& row : rows) {
        const std::string outcome = check_at(row.url, row.trusted ? certificate.certificate.string() : "");
        // Failure texts differ from row to row, so only the prefix added by check_at is compared.
        if (row.offered) EXPECT_EQ(outcome, "offers 2.0.2") << row.name;
        else EXPECT_TRUE(outcome.starts_with("fails: ")) << row.name << ": " << outcome;
    }
}

}  // namespace
}  // namespace ky::updates
