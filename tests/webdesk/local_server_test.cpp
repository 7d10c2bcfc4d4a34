// The local web server, live on 127.0.0.1: the page only with the token, the page's files only
// from inside the page folder, images only with the token, and nothing for a request addressed
// to another host. Nothing it logs holds the token.
#include "webdesk/local_server.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <httplib.h>

#include "core/error.h"
#include "core/log.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"
#include "tests/webdesk/desk_fixture.h"
#include "tests/webdesk/recording_app.h"

namespace ky::webdesk {
namespace {

namespace fs = std::filesystem;
using ky::testing::RecordingApp;
using ky::testing::TempDir;
using ky::testing::write_file;

// The placeholder stands at two places, so a server that replaced just the first would fail both
// the page row, which compares the whole body, and the read-once test, which looks for a leftover
// `__TOKEN__`.
const std::string PAGE = R"(<html><meta name="token" content="__TOKEN__"><script src="/ui/app.js"></script>__TOKEN__</html>)";

// Everything logged by this test program, to look for the token in.
std::ostringstream& log_text() {
    // A function-local static runs its initialiser once, so repeated calls attach one sink and
    // return the same growing text. Lines logged before the first call are not in it, which is why
    // a test that needs the log calls this before it starts a server. The stream is never deleted:
    // the logger may still write to it while the program ends.
    static std::ostringstream* text = [] {
        auto* stream = new std::ostringstream;
        // The sink keeps a reference to the stream, not a copy. The `_mt` kind locks around each
        // write, as the server logs from its own threads.
        attach_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream));
        return stream;
    }();
    return *text;
}

// A page folder with its files, an outside file beside it and a link from inside to outside.
struct Site {
    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order they are declared.
    TempDir root;
    fs::path webui = root / "webui";
    fs::path images = root / "images";

    // The page text can be replaced so that the demo cases can serve pages with other script tags.
    // It has to be on disk before `make_server` runs, which throws when the page is missing.
    explicit Site(const std::string& page = PAGE) {
        fs::create_directories(webui / "sub");
        fs::create_directories(images);
        write_file(webui / "index.html", page);
        write_file(webui / "app.js", "window.KY = {};");
        write_file(webui / "app.css", "body {}");
        write_file(webui / "icons.svg", "<svg/>");
        write_file(webui / "sub" / "inner.js", "inner");
        write_file(root / "secret.txt", "outside");
        // The two links separate "is a link" from "leads outside": `link.js` ends at `secret.txt`
        // above the page folder and must give 404, while `alias.js` ends at `app.js` inside it and
        // must be served. A check on the link's own path would treat both alike.
        fs::create_symlink(root / "secret.txt", webui / "link.js");
        fs::create_symlink(webui / "app.js", webui / "alias.js");
        // Item 7 is the one with pictures here, so the rows that ask for 8 meet a missing file.
        // The space after `\xD8` matters: a hex escape takes in every hex digit that follows it.
        write_file(images / "7-360.jpg", "\xFF\xD8 small seven");
        write_file(images / "7-1600.jpg", "\xFF\xD8 large seven");
        write_file(images / "saved-7.jpg", "\xFF\xD8 saved seven");
    }
};

class Served {
  public:
    // The `Site` is declared first in each test, so its folder outlives the server that answers
    // from it.
    explicit Served(Site& site, bool demo = false)
        : app(site.images, demo), server(make_server(app, {.webui = site.webui})), token(app.page_token()) {}

    httplib::Result get(const std::string& path, const std::string& host = "") {
        httplib::Client client("127.0.0.1", server->port());
        httplib::Headers headers;
        if (!host.empty()) headers.emplace("Host", host);
        return client.Get(path, headers);
    }

    // The order of these members matters: the server is built over `app`, so `app` is constructed
    // before it and destroyed after it.
    RecordingApp app;
    std::unique_ptr<LocalServer> server;
    std::string token;
};

// Changes the last character and keeps the length, so the result always differs from the token:
// one ending in "A" ends in "B", and one ending in "7" ends in "A". The token must not be empty,
// since `back()` needs a character.
std::string one_off(std::string token) {
    token.back() = token.back() == 'A' ? 'B' : 'A';
    return token;
}

// One request and its whole expected answer. A status other than 200 also demands an empty body,
// whatever `body` holds.
struct Row {
    std::string name;
    std::string path;  // "<T>" stands for the token, "<W>" for a token one character off
    int status;
    // Compared when the status is 200; the refused rows leave it empty.
    std::string content_type;
    // Compared for every row. Empty means the header must be absent, so a refusal or a page file
    // that gained a cache rule would fail.
    std::string cache;
    std::string body;  // checked when status is 200; "<T>" stands for the token
};

// Both marks are three characters long, which is the 3 given to `replace`. With the token "abA",
// "/?token=<W>&token=<T>" becomes "/?token=abB&token=abA". The search starts again from the front
// after each replacement, so it ends because the values put in hold no mark themselves.
std::string fill(std::string text, const std::string& token) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"<T>", token}, {"<W>", one_off(token)}})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 3, value);
    return text;
}

// `PAGE` as it must be answered, with the mark at both places where the placeholder stood.
const std::string PAGE_WITH_TOKEN =
    R"(<html><meta name="token" content="<T>"><script src="/ui/app.js"></script><T></html>)";

// Pictures belong to library 3, so the same item under 2 or 4 must give 404. The number
// 99999999999999999999 is above the largest unsigned 64-bit value, about 1.8 times ten to the
// 19th, and must be refused rather than wrapped or answered with 500. The path rows aim at files
// that exist: "/ui/../secret.txt" would reach the outside file, and "/ui/../webui/index.html"
// would come back to the raw page.
const Row ROWS[] = {
    {"page with the token", "/?token=<T>", 200, "text/html; charset=utf-8", "no-store", PAGE_WITH_TOKEN},
    {"page without the token", "/", 404, "", "", ""},
    {"page with a token one off", "/?token=<W>", 404, "", "", ""},
    {"page with an empty token", "/?token=", 404, "", "", ""},
    {"page with a second token", "/?token=<W>&token=<T>", 404, "", "", ""},
    {"cached thumbnail", "/thumb/<T>/3/7", 200, "image/jpeg", "private, max-age=86400", "\xFF\xD8 small seven"},
    {"thumbnail with a token one off", "/thumb/<W>/3/7", 404, "", "", ""},
    {"thumbnail not made yet", "/thumb/<T>/3/8", 404, "", "", ""},
    {"thumbnail of the same id in another library", "/thumb/<T>/2/7", 404, "", "", ""},
    {"thumbnail without its library", "/thumb/<T>/7", 404, "", "", ""},
    {"negative library", "/thumb/<T>/-3/7", 404, "", "", ""},
    {"library past 64 bits", "/thumb/<T>/99999999999999999999/7", 404, "", "", ""},
    {"negative item", "/thumb/<T>/3/-7", 404, "", "", ""},
    {"item past 64 bits", "/thumb/<T>/3/99999999999999999999", 404, "", "", ""},
    {"large view", "/large/<T>/3/7", 200, "image/jpeg", "private, max-age=86400", "\xFF\xD8 large seven"},
    {"large view of no number", "/large/<T>/3/x", 404, "", "", ""},
    {"large view without a token", "/large/3/7", 404, "", "", ""},
    {"large view of another library", "/large/<T>/4/7", 404, "", "", ""},
    {"saved preview", "/saved/<T>/3/7", 200, "image/jpeg", "private, max-age=86400", "\xFF\xD8 saved seven"},
    {"saved preview of an item not saved", "/saved/<T>/3/8", 404, "", "", ""},
    {"saved preview of another library", "/saved/<T>/2/7", 404, "", "", ""},
    {"script", "/ui/app.js", 200, "text/javascript", "", "window.KY = {};"},
    {"style sheet", "/ui/app.css", 200, "text/css", "", "body {}"},
    {"icons", "/ui/icons.svg", 200, "image/svg+xml", "", "<svg/>"},
    {"file in a sub folder", "/ui/sub/inner.js", 200, "text/javascript", "", "inner"},
    {"link that stays inside", "/ui/alias.js", 200, "text/javascript", "", "window.KY = {};"},
    {"page file not held", "/ui/missing.js", 404, "", "", ""},
    {"folder", "/ui/sub", 404, "", "", ""},
    {"dot dot", "/ui/../secret.txt", 404, "", "", ""},
    {"dot dot to the page", "/ui/../webui/index.html", 404, "", "", ""},
    {"encoded dot dot", "/ui/%2e%2e/secret.txt", 404, "", "", ""},
    {"encoded slash", "/ui/..%2fsecret.txt", 404, "", "", ""},
    {"absolute name", "/ui/%2fetc%2fpasswd", 404, "", "", ""},
    {"backslash", "/ui/sub%5c..%5c..%5csecret.txt", 404, "", "", ""},
    {"nul byte", "/ui/app.js%00.png", 404, "", "", ""},
    {"link to an outside file", "/ui/link.js", 404, "", "", ""},
    {"no route", "/token", 404, "", "", ""},
    {"events of the tests' transport", "/events/<T>", 404, "", "", ""},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of `Row`. A
// failing case then prints its name instead of the bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class WebdeskLocalServer : public ::testing::TestWithParam<Row> {};

TEST_P(WebdeskLocalServer, answers) {
    const Row& row = GetParam();
    // Called for its effect: the sink is attached before the server starts.
    log_text();
    Site site;
    Served served(site);
    const auto result = served.get(fill(row.path, served.token));
    // An empty result means that no answer came at all, and reading a status through it would be
    // invalid, so the case stops here with httplib's reason.
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, row.status);
    if (row.status == 200) {
        EXPECT_EQ(result->body, fill(row.body, served.token));
        EXPECT_EQ(result->get_header_value("Content-Type"), row.content_type);
    } else {
        EXPECT_EQ(result->body, "");
    }
    // Outside the branch on purpose, so that refusals are held to their empty `cache` value too.
    EXPECT_EQ(result->get_header_value("Cache-Control"), row.cache);
}

INSTANTIATE_TEST_SUITE_P(Routes, WebdeskLocalServer, ::testing::ValuesIn(ROWS), ky::testing::CaseName());

TEST(WebdeskLocalServerHost, only_the_loopback_origin_is_answered) {
    Site site;
    Served served(site);
    const std::string port = std::to_string(served.server->port());
    const std::string page = "/?token=" + served.token;
    EXPECT_EQ(served.get(page, "evil.example:" + port)->status, 404);
    EXPECT_EQ(served.get(page, "127.0.0.1:1")->status, 404);
    EXPECT_EQ(served.get("/thumb/" + served.token + "/3/7", "evil.example:" + port)->status, 404);
    EXPECT_EQ(served.get(page, "localhost:" + port)->status, 200);
    EXPECT_EQ(served.get(page, "127.0.0.1:" + port)->status, 200);
    // The address handed out must be the very one that was just answered, token included.
    EXPECT_EQ(served.server->page_address(), "http://127.0.0.1:" + port + page);
}

TEST(WebdeskLocalServerRoutes, added_routes_answer_behind_the_same_origin_check) {
    Site site;
    RecordingApp app(site.images);
    // The handler checks neither host nor token, so the 404 for the foreign host below can come
    // only from a check the server makes ahead of added routes.
    auto server = make_server(app, {.webui = site.webui, .add_routes = [](httplib::Server& routes) {
                                        routes.Post("/call", [](const httplib::Request& req, httplib::Response& res) {
                                            res.set_content("called with " + req.body, "application/json");
                                        });
                                    }});
    httplib::Client client("127.0.0.1", server->port());
    const auto answered = client.Post("/call", "[1]", "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "called with [1]");
    httplib::Headers foreign{{"Host", "evil.example:" + std::to_string(server->port())}};
    EXPECT_EQ(client.Post("/call", foreign, "[1]", "application/json")->status, 404);
}

// The page's calls over HTTP are a test tool's own routes: the program's server has none.
TEST(WebdeskLocalServerRoutes, the_program_answers_no_page_call_over_http) {
    Site site;
    Served served(site);
    httplib::Client client("127.0.0.1", served.server->port());
    // The path carries the right token, so the 404 shows a missing route and not a refused token.
    // The empty call list confirms that the application was not reached.
    const auto answered = client.Post("/bridge/" + served.token + "/boot", "[]", "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 404);
    EXPECT_TRUE(served.app.calls().empty());
}

TEST(WebdeskLocalServerImages, a_wrong_token_looks_nothing_up) {
    Site site;
    Served served(site);
    EXPECT_EQ(served.get("/saved/" + one_off(served.token) + "/3/7")->status, 404);
    // Checking the status alone would not show the order of steps; an empty list shows that the
    // token is compared before the application is asked. The good request then records one call,
    // which proves that this lookup would have been seen.
    EXPECT_TRUE(served.app.calls().empty());
    EXPECT_EQ(served.get("/saved/" + served.token + "/3/7")->status, 200);
    EXPECT_EQ(served.app.calls().size(), 1u);
}

TEST(WebdeskLocalServerPage, is_read_once_and_the_same_for_every_request) {
    Site site;
    Served served(site);
    const std::string page = "/?token=" + served.token;
    const std::string first = served.get(page)->body;
    // Changed between two requests to the same server, so reading the file per request would show
    // up as a different second body.
    write_file(site.webui / "index.html", "changed __TOKEN__");
    const auto second = served.get(page);
    EXPECT_EQ(second->body, first);
    EXPECT_NE(first.find(served.token), std::string::npos);
    EXPECT_EQ(first.find("__TOKEN__"), std::string::npos);
    EXPECT_EQ(second->get_header_value("Cache-Control"), "no-store");
}

// `page` is what lies on disk and `answered` the complete body expected for it; neither holds the
// token placeholder.
struct DemoRow {
    std::string name;
    bool demo;
    std::string page;
    std::string answered;
};

// The demo script goes in front of the exact tag `<script src="/ui/app.js"></script>`, since plain
// script tags run in document order. One more attribute, as `defer` in the second row, means no
// match, and the page goes out unchanged rather than failing.
const DemoRow DEMO_ROWS[] = {
    {"demo puts the demo script before the page script", true, R"(<p><script src="/ui/app.js"></script>)",
     R"(<p><script src="/ui/demo.js"></script><script src="/ui/app.js"></script>)"},
    {"demo without the exact tag", true, R"(<script defer src="/ui/app.js"></script>)",
     R"(<script defer src="/ui/app.js"></script>)"},
    {"outside demo mode", false, R"(<script src="/ui/app.js"></script>)", R"(<script src="/ui/app.js"></script>)"},
};

void PrintTo(const DemoRow& row, std::ostream* out) { *out << row.name; }

class WebdeskLocalServerDemo : public ::testing::TestWithParam<DemoRow> {};

TEST_P(WebdeskLocalServerDemo, page) {
    Site site(GetParam().page);
    Served served(site, GetParam().demo);
    EXPECT_EQ(served.get("/?token=" + served.token)->body, GetParam().answered);
}

INSTANTIATE_TEST_SUITE_P(Page, WebdeskLocalServerDemo, ::testing::ValuesIn(DEMO_ROWS), ky::testing::CaseName());

TEST(WebdeskLocalServerStart, refuses_a_missing_or_broken_page) {
    Site site;
    RecordingApp app(site.images);
    // The byte 0xC0 can never occur in valid UTF-8, so the file exists and is readable but is no
    // text. The error comes from `make_server` itself, before any request.
    write_file(site.webui / "index.html", "\xC0\xAF not UTF-8");
    EXPECT_THROW(make_server(app, {.webui = site.webui}), Error);
    fs::remove(site.webui / "index.html");
    EXPECT_THROW(make_server(app, {.webui = site.webui}), Error);
}

TEST(WebdeskLocalServerFailures, a_failing_route_answers_500_with_nothing_of_its_own_and_logs_no_token) {
    log_text();
    Site site;
    Served served(site);
    // The "throw:" prefix makes the recording application fail on this call with the text after
    // it, which must then show up in neither body nor header.
    served.app.answer("saved_preview", "throw:The preview could not be made.");
    const auto failed = served.get("/saved/" + served.token + "/3/7");
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "");
    // httplib's own handling of an escaped exception can send its text in this header, so an empty
    // body would not be enough.
    EXPECT_FALSE(failed->has_header("EXCEPTION_WHAT"));
    // The server goes on.
    EXPECT_EQ(served.get("/thumb/" + served.token + "/3/7")->status, 200);
    const std::string logged = log_text().str();
    // Checked before the token, so that the next line cannot pass on an empty log. The request
    // path holds the token, so the line may name the route, "saved", but not the path.
    EXPECT_NE(logged.find("The local server could not answer saved"), std::string::npos);
    EXPECT_EQ(logged.find(served.token), std::string::npos);
}

TEST(WebdeskLocalServerStop, stops_at_once_and_twice) {
    Site site;
    Served served(site);
    // Kept from before the stop, so that the last request goes to the port that had been
    // listening.
    const int port = served.server->port();
    served.server->stop();
    // A second stop must do no harm: the server is also destroyed at the end of the test, after it
    // has been stopped.
    served.server->stop();
    httplib::Client client("127.0.0.1", port);
    EXPECT_FALSE(client.Get("/"));
}

}  // namespace
}  // namespace ky::webdesk

namespace ky::webdesk::testing {
namespace {

// Thumbnails from a folder, named by the phone file they show ("IMG_0001-360.jpg"), as the
// thumbnail service keeps its cache by what a picture is.
class FolderThumbs : public RecordingThumbs {
  public:
    FolderThumbs(fs::path folder, ThumbReady on_ready, std::shared_ptr<CallLog> calls)
        : RecordingThumbs(std::move(on_ready), std::move(calls)), folder_(std::move(folder)) {}
    // The name comes from the item's path, not its id: "/DCIM/100APPLE/IMG_0001.JPG" at size 360
    // gives "IMG_0001-360.jpg". A picture served for the wrong item is therefore visible in the
    // body. A file that is not there gives no value.
    std::optional<fs::path> cached_item(const std::string&, const MediaItem& item, int size) override {
        const fs::path file = folder_ / (fs::path(item.path()).stem().string() + "-" + std::to_string(size) + ".jpg");
        return fs::exists(file) ? std::optional(file) : std::nullopt;
    }

  private:
    fs::path folder_;
};

// The server over the real application object, its neighbours fakes.
class WebdeskLocalServerDesk : public DeskFixture {};

// Ids are renumbered by every scan: the picture at an address is always the item that address was
// made for, and an address of an earlier library answers nothing, so the web view, which keeps
// every picture for a day, can never show one item's picture for another.
TEST_F(WebdeskLocalServerDesk, AnAddressAnswersThePictureOfItsOwnLibrarysItemOnly) {
    Site site;
    for (const char* name : {"IMG_0001", "IMG_0002", "IMG_0003"}) {
        write_file(site.images / (std::string(name) + "-360.jpg"), std::string("\xFF\xD8 small ") + name);
        write_file(site.images / (std::string(name) + "-1600.jpg"), std::string("\xFF\xD8 large ") + name);
    }
    Neighbours neighbours = fakes();
    // The lambda refers to `site` and to the fixture, so both must outlive the desk that may call
    // it; `site` is declared before the desk for that.
    neighbours.make_thumbs = [&](const std::string&, ThumbReady on_ready) {
        return std::make_unique<FolderThumbs>(site.images, std::move(on_ready), calls_);
    };
    auto desk = std::make_shared<WebDesk>(false, false, std::move(neighbours));
    // Declared after the desk it is built over, so it is destroyed first.
    auto server = make_server(*desk, {.webui = site.webui});
    httplib::Client client("127.0.0.1", server->port());
    // The library number is put in the path as its JSON text, which for a number is its digits. An
    // empty `token` stands for the right one.
    const auto get = [&](const std::string& route, const Value& library, int id, const std::string& token = "") {
        return client.Get("/" + route + "/" + (token.empty() ? desk->token : token) + "/" + library.dump() + "/" +
                          std::to_string(id));
    };
    // Swaps in a scanner that returns the given files, then waits for the library phase, so that
    // the generation read afterwards belongs to this scan. The files are copied into the scanner,
    // as the parameter is gone once this returns.
    const auto scan = [&](std::vector<ScannedFile> files) {
        scanner_ = [files](const dcim_scan::ScanOptions&) { return library_of(files); };
        ASSERT_EQ(desk->scan(), (Value{{"ok", true}}));
        trace_until(*desk, Value::parse(R"(["phase", {"phase": "library"}])"));
    };
    desk->settings.set("autoscan", false);  // scanned when the test asks, as after pressing Scan
    watch_->publish({{"state", "ready"}, {"busy", false}, {"device", {{"udid", "0000-AB"}, {"transport", "USB"}}}});
    const auto page = client.Get("/?token=" + desk->token);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // Ids run from the newest photo: IMG_0002 of February gets 0 and IMG_0001 of January gets 1.
    // Id 2 is past the end and must give 404.
    scan({{"/DCIM/100APPLE/IMG_0001.JPG", 1, "2024-01-05"}, {"/DCIM/100APPLE/IMG_0002.JPG", 2, "2024-02-05"}});
    const Value first = desk->library_payload()["generation"];
    EXPECT_EQ(get("thumb", first, 0)->body, "\xFF\xD8 small IMG_0002");
    EXPECT_EQ(get("thumb", first, 1)->body, "\xFF\xD8 small IMG_0001");
    EXPECT_EQ(get("large", first, 0)->body, "\xFF\xD8 large IMG_0002");
    EXPECT_EQ(get("thumb", first, 2)->status, 404);
    EXPECT_EQ(get("thumb", first, 0, one_off(desk->token))->status, 404);

    // "Scan again" with one new photo: it is the newest, so every id moves.
    scan({{"/DCIM/100APPLE/IMG_0001.JPG", 1, "2024-01-05"},
          {"/DCIM/100APPLE/IMG_0002.JPG", 2, "2024-02-05"},
          {"/DCIM/100APPLE/IMG_0003.JPG", 3, "2024-03-05"}});
    const Value second = desk->library_payload()["generation"];
    EXPECT_NE(second, first);
    // Ids 0 to 2 all exist in the new library and their pictures are on disk, so the old
    // generation in the address is the one reason for these refusals.
    for (const std::string route : {"thumb", "large"})
        for (int id = 0; id < 3; ++id) EXPECT_EQ(get(route, first, id)->status, 404) << route << " " << id;
    // Now IMG_0003 has id 0, IMG_0002 has moved from 0 to 1 and IMG_0001 from 1 to 2.
    EXPECT_EQ(get("thumb", second, 0)->body, "\xFF\xD8 small IMG_0003");
    EXPECT_EQ(get("thumb", second, 1)->body, "\xFF\xD8 small IMG_0002");
    EXPECT_EQ(get("large", second, 2)->body, "\xFF\xD8 large IMG_0001");
}

}  // namespace
}  // namespace ky::webdesk::testing
