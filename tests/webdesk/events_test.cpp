// The page event queue and its pump: what one batch holds, failures of the window, the end of
// the pump, activity lines, and posts from many threads while the state lock is held.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "tests/desktop/log_capture.h"
#include "tests/support/case_name.h"
#include "tests/webdesk/desk_fixture.h"

namespace ky::webdesk {
namespace {

using testing::DeskFixture;

// One case: `posts` fills the queue before the pump starts, so a single cycle finds all of it, and
// `batch` is the exact list of pairs that cycle must send.
struct PumpRow {
    std::string name;
    std::function<void(WebDesk&)> posts;
    Value batch;  // null: no script at all
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of its raw bytes.
void PrintTo(const PumpRow& row, std::ostream* out) {
    *out << row.name;
}

// The order of pairs in each expected batch counts, since the arrays are compared whole: plain
// events come in posting order, ahead of the merged kinds.
const PumpRow PUMP_ROWS[] = {
    {"events first and the newest progress",
     [](WebDesk& desk) {
         // Posted first but sent last: the second progress post replaces this one, so only
         // completed 2 is left, and it follows the phase event.
         desk.emit("progress", {{"completed", 1}}, EmitMode::latest);
         desk.emit("phase", {{"phase", "copying"}});
         desk.emit("progress", {{"completed", 2}}, EmitMode::latest);
     },
     Value::parse(R"([["phase", {"phase": "copying"}], ["progress", {"completed": 2}]])")},
    {"installing before downloading",
     [](WebDesk& desk) {
         // The newest-wins post waits behind the plain one although both are named "update"; the
         // plain post does not replace it.
         desk.emit("update", {{"state", "downloading"}, {"received", 10}, {"total", 20}}, EmitMode::latest);
         desk.emit("update", {{"state", "installing"}});
     },
     Value::parse(R"([["update", {"state": "installing"}],
                      ["update", {"state": "downloading", "received": 10, "total": 20}]])")},
    {"three log posts as one pair",
     [](WebDesk& desk) {
         // The arrays of the append posts are joined in posting order into one pair, which follows
         // the phase event posted between them.
         desk.emit("log", Value::array({"a"}), EmitMode::append);
         desk.emit("phase", {{"phase", "idle"}});
         desk.emit("log", Value::array({"b"}), EmitMode::append);
         desk.emit("log", Value::array({"c"}), EmitMode::append);
     },
     Value::parse(R"([["phase", {"phase": "idle"}], ["log", ["a", "b", "c"]]])")},
    {"large and small thumbnails, each with its library",
     [](WebDesk& desk) {
         // LARGE arrives as true and SMALL as false in the second place of each entry. The same id
         // 7 in two sizes stays two entries, each keeping its own library number, 3 and 4.
         desk._thumb_ready(7, LARGE, true, 3);
         desk._thumb_ready(7, SMALL, false, 4);
     },
     Value::parse(R"([["thumbs", [[7, true, true, 3], [7, false, false, 4]]]])")},
    {"empty cycle", [](WebDesk&) {}, nullptr},
    {"library cleared", [](WebDesk& desk) { desk.emit("library_cleared"); },
     Value::parse(R"([["library_cleared", null]])")},
    {"bytes that are not UTF-8",
     [](WebDesk& desk) {
         // The outer array is the list to append and the inner one its single entry. The two
         // invalid bytes each become U+FFFD, while the valid two-byte letter in the next post
         // comes through unchanged.
         desk.emit("item_failed", Value::array({Value::array({3, "IMG_\xff\xfe.JPG", "Lost"})}),
                   EmitMode::append);
         desk.emit("current", Value::array({"\xC3\x85sa.HEIC"}), EmitMode::latest);
     },
     Value::parse("[[\"item_failed\", [[3, \"IMG_\xEF\xBF\xBD\xEF\xBF\xBD.JPG\", \"Lost\"]]],"
                  " [\"current\", [\"\xC3\x85sa.HEIC\"]]]")},
};

class WebdeskEventsPump : public DeskFixture, public ::testing::WithParamInterface<PumpRow> {};

TEST_P(WebdeskEventsPump, OneCycleSendsOneBatch) {
    auto desk = make_desk();
    GetParam().posts(*desk);
    start_pump(desk);
    wait_cycles();
    stop_pump(desk);

    const std::vector<std::string> scripts = host_->scripts();
    // An empty cycle must not run even a script with an empty list; the return also keeps the
    // checks below from indexing a script that does not exist.
    if (GetParam().batch.is_null()) {
        EXPECT_TRUE(scripts.empty());
        return;
    }
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts[0].starts_with("window.KY && KY.receive(")) << scripts[0];
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison.
    for (const char c : scripts[0])
        ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "the script is ASCII only";
    EXPECT_EQ(host_->batches()[0], GetParam().batch);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskEventsPump, ::testing::ValuesIn(PUMP_ROWS), ky::testing::CaseName());

class WebdeskEvents : public DeskFixture {};

TEST_F(WebdeskEvents, AFailingWindowLosesThatBatchOnlyAndIsSilentOnceClosing) {
    auto& log = ky::testing::LogCapture::attached();
    log.clear();
    auto desk = make_desk();
    host_->failing = true;
    start_pump(desk);
    desk->emit("phase", {{"phase", "scanning"}});
    // Waiting for each attempt keeps the two phases in separate batches; posted together they
    // could fail as one, and the count of log lines below would be 1.
    ASSERT_TRUE(host_->wait_attempts(1));
    desk->emit("phase", {{"phase", "library"}});
    ASSERT_TRUE(host_->wait_attempts(2));
    // The host reads `failing` under the lock that counts the attempt, so the second attempt has
    // already failed when this clears the flag.
    host_->failing = false;
    desk->emit("phase", {{"phase", "done"}});
    ASSERT_TRUE(host_->wait_attempts(3));
    // A batch that failed is not sent again: neither "scanning" nor "library" turns up later.
    EXPECT_EQ(host_->batches(), std::vector<Value>{Value::parse(R"([["phase", {"phase": "done"}]])")});
    int failures = 0;
    for (const std::string& line : log.lines())
        if (line.starts_with("ERROR webdesk: Could not update the window")) ++failures;
    EXPECT_EQ(failures, 2);

    // Closing: the batch in flight fails silently and the pump ends within one cycle.
    log.clear();
    host_->failing = true;
    // Set before the post, so that the failing batch already meets a closing desk.
    desk->_closing = true;
    desk->emit("phase", {{"phase", "idle"}});
    // The clock counts every sleep, so the difference after the stop tells how many more cycles
    // the pump slept through.
    const int sleeps = clock_->sleeps();
    stop_pump(desk);
    EXPECT_LE(clock_->sleeps() - sleeps, 1);
    EXPECT_TRUE(log.lines().empty());
}

// The page's web process ends as a batch is on its way, and stays gone for a while: nothing is
// logged, and the next page gets that batch and every event posted meanwhile, in posting order,
// the newest-wins kinds merged.
TEST_F(WebdeskEvents, EventsWaitSilentlyForTheNextPageWhileThePageIsGone) {
    auto& log = ky::testing::LogCapture::attached();
    log.clear();
    auto desk = make_desk();
    host_->going = true;
    // Both posted before the pump starts, so its first batch holds both: a pump that cycled between
    // them would send the first alone and merge the second with the later lines.
    desk->emit("phase", {{"phase", "copying"}});
    desk->emit("log", Value::array({"a"}), EmitMode::append);
    start_pump(desk);
    ASSERT_TRUE(host_->wait_attempts(1));
    ASSERT_TRUE(host_->gone);
    // Clearing `going` does not bring the page back: the failed attempt has set `gone`, which
    // alone keeps scripts failing until it is cleared below.
    host_->going = false;
    desk->emit("progress", {{"completed", 1}}, EmitMode::latest);
    desk->emit("log", Value::array({"b"}), EmitMode::append);
    desk->emit("progress", {{"completed", 2}}, EmitMode::latest);
    desk->emit("phase", {{"phase", "done"}});

    desk->emit("log", Value::array({"c"}), EmitMode::append);
    wait_cycles();
    EXPECT_TRUE(host_->scripts().empty());
    host_->gone = false;  // the new page has loaded
    wait_cycles();
    stop_pump(desk);
    // Pairs are compared without their batch borders, so the test fixes their order but not how
    // many scripts carry them.
    std::vector<Value> pairs;
    for (const Value& batch : host_->batches())
        for (const Value& pair : batch) pairs.push_back(pair);
    // The held batch keeps its own log pair ["a"]; later lines merge only with each other, into
    // ["b", "c"]. Of the two progress posts only the newest is left, behind the "done" phase.
    EXPECT_EQ(Value(pairs), Value::parse(R"([["phase", {"phase": "copying"}], ["log", ["a"]],
                                             ["phase", {"phase": "done"}], ["progress", {"completed": 2}],
                                             ["log", ["b", "c"]]])"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(WebdeskEvents, NoWindowYetDropsTheBatch) {
    auto desk = make_desk();
    // A null window differs from a page that has gone: what the pump takes meanwhile is lost, so
    // "idle" must not appear once the host is set.
    desk->window = std::shared_ptr<WindowHost>();
    desk->emit("phase", {{"phase", "idle"}});
    start_pump(desk);
    wait_cycles();
    desk->window = host_;
    desk->emit("phase", {{"phase", "library"}});
    wait_cycles();
    stop_pump(desk);
    EXPECT_EQ(host_->batches(), std::vector<Value>{Value::parse(R"([["phase", {"phase": "library"}]])")});
}

TEST_F(WebdeskEvents, AnActivityLineCarriesTheLocalTimeAndIsLoggedAsItIs) {
    auto& log = ky::testing::LogCapture::attached();
    log.clear();
    auto desk = make_desk();
    // The braces show that the text is never used as a format string. The page's line gets the
    // time in front, the log's line does not.
    desk->_log("Saved {} photos of {0}");
    // The batch is taken directly, with no pump running that could take it first.
    EXPECT_EQ(desk->_take_batch().dump(), R"([["log",["14:03:07  Saved {} photos of {0}"]]])");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO webdesk: Saved {} photos of {0}"});
}

TEST_F(WebdeskEvents, PostsFromManyThreadsArriveOnceInOrderWhileTheStateLockIsHeld) {
    constexpr int THREADS = 8;
    constexpr int POSTS = 200;
    auto desk = make_desk();
    start_pump(desk);
    std::vector<std::jthread> posters;
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([&desk, t] {
            for (int i = 0; i < POSTS; ++i) desk->emit("t" + std::to_string(t), i);
        });
    // This thread keeps the state lock through all its posts, while the others post and the pump
    // runs beside it.
    std::jthread phases([&desk] {
        std::lock_guard lock(desk->_lock);
        for (int i = 0; i < POSTS; ++i) desk->_set_phase(i % 2 ? "copying" : "paused");
    });
    // Destroying the jthreads joins them, so with the join below every post is queued before the
    // last cycles are awaited.
    posters.clear();
    phases.join();
    wait_cycles();
    stop_pump(desk);

    std::map<std::string, std::vector<int>> received;
    // A phase event carries an object, not a number, so a 0 stands in for it and only the count is
    // checked.
    for (const Value& batch : host_->batches())
        for (const Value& pair : batch)
            received[pair[0]].push_back(pair[0] == "phase" ? 0 : pair[1].get<int>());
    EXPECT_EQ(received["phase"].size(), static_cast<std::size_t>(POSTS));
    std::vector<int> in_order(POSTS);
    for (int i = 0; i < POSTS; ++i) in_order[i] = i;
    // Equality with 0 to 199 rules out a lost, doubled or swapped post within one thread; the
    // order between threads is left open.
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(received["t" + std::to_string(t)], in_order) << t;
}

}  // namespace
}  // namespace ky::webdesk
