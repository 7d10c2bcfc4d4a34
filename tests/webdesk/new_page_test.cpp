// A page that starts while the program runs (its web process ended, or it was loaded again) must
// draw the screen the page before it drew: the snapshot carries the run with its figures of the
// moment, what it saved and failed, the countdown with the seconds left, and the activity lines.
// What the snapshot holds no later batch carries again, and the batches taken before it are
// numbered so that the page leaves out what it holds.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/webdesk/transfer_fixture.h"

namespace ky::webdesk {
namespace {

using testing::FakeTransfer;
using testing::saved_file;
using testing::TransferFixture;

constexpr std::int64_t MB = 1000 * 1000;

// A clock that moves only when the test moves it, and whose timed waits last until their event:
// the copy's progress thread posts nothing of its own, so every figure the page gets is one the
// program posted for a reason.
class StillClock : public EventClock {
  public:
    double monotonic() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep(double) const override {}
    bool wait(const Event& event, double) const override { return event.wait(60.0); }
    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }

  private:
    mutable std::mutex mutex_;
    double now_ = 1000;
};

class WebdeskNewPage : public TransferFixture {
  protected:
    WebdeskNewPage() { desk_clock = still_; }

    // A copy of three photos in a run that lasts until it is stopped; the first is saved, the
    // second failed, the third is being read when the copy is paused.
    void copy_and_pause(WebDesk& desk) {
        show_library(desk,
                     {{1, "/DCIM/100APPLE/IMG_0001.JPG", 10 * MB},
                      {2, "/DCIM/100APPLE/IMG_0002.JPG", 20 * MB},
                      {3, "/DCIM/100APPLE/IMG_0003.MOV", 300 * MB}},
                     (data_.path() / "Photos").string());
        body = nullptr;
        ASSERT_EQ(desk.start_transfer(Value::array({1, 2, 3}), /*auto_run=*/true).dump(), R"({"ok":true})");
        ASSERT_FALSE(wait_phase(desk, "copying").is_null());
        const pull_engine::TransferOptions& run = transfer()->options;
        run.success_callback(saved_file("/DCIM/100APPLE/IMG_0001.JPG", "/p/IMG_0001.JPG", 10 * MB));
        run.failed_callback("/DCIM/100APPLE/IMG_0002.JPG", "The file could not be read.");
        run.stats_callback.full()(2, 3, 0.0, 10 * MB, 330 * MB, 0.0);
        run.worker_callback(0, testing::worker("copying", "IMG_0003.MOV"));
        transfer()->set_figures(pull_engine::live_progress{.completed = 2,
                                                           .total = 3,
                                                           .bytes_done = 10 * MB,
                                                           .bytes_total = 330 * MB,
                                                           .bytes_in_flight = 8 * MB});
        still_->advance(6.0);
        desk.pause();
        // Paused, the clock stands still: the page that comes now must show the figures of 6 s.
        still_->advance(15.0);
    }

    std::shared_ptr<StillClock> still_ = std::make_shared<StillClock>();
};

TEST_F(WebdeskNewPage, APausedCopyIsInTheSnapshotWithItsFiguresOfThePause) {
    auto desk = make_transfer_desk();
    ASSERT_NO_FATAL_FAILURE(copy_and_pause(*desk));

    const Value snapshot = desk->snapshot();
    EXPECT_EQ(snapshot["phase"], "paused");
    const Value& run = snapshot["run"];
    ASSERT_TRUE(run.is_object()) << snapshot.dump();
    EXPECT_EQ(run["count"], 3);
    EXPECT_EQ(run["bytes"], 330 * MB);
    EXPECT_EQ(run["ids"], Value::parse("[1,2,3]"));
    EXPECT_EQ(run["auto"], true) << "the copy screen's kicker";
    EXPECT_EQ(run["dest"]["path"], (data_.path() / "Photos").string());
    EXPECT_EQ(run["progress"]["completed"], 2);
    EXPECT_EQ(run["progress"]["total"], 3);
    EXPECT_EQ(run["progress"]["bytes"], 18 * MB) << "saved, and read of the file in flight";
    EXPECT_EQ(run["progress"]["totalBytes"], 330 * MB);
    EXPECT_DOUBLE_EQ(run["progress"]["elapsed"].get<double>(), 6.0) << "the pause is left out";
    EXPECT_EQ(run["done"], Value::parse("[1]"));
    EXPECT_EQ(run["lastSaved"], Value::parse(R"({"id":1,"name":"IMG_0001.JPG","bytes":10000000})"));
    EXPECT_EQ(run["failures"], Value::parse(R"([[2,"IMG_0002.JPG","The file could not be read."]])"));
    EXPECT_EQ(run["current"], Value::parse(R"(["IMG_0003.MOV"])"));
    EXPECT_EQ(latest(*desk, "progress"), run["progress"]) << "the page before got the figures of the pause";

    desk->stop();
    ASSERT_FALSE(wait_phase(*desk, "done").is_null());
    wait_coordinator_gone(desk);
    // The done screen keeps the run: the page says from its ids whether the whole library is saved.
    const Value done = desk->snapshot();
    EXPECT_EQ(done["phase"], "done");
    EXPECT_EQ(done["run"]["ids"], Value::parse("[1,2,3]"));
    EXPECT_EQ(done["run"]["done"], Value::parse("[1]"));
    EXPECT_EQ(done["result"]["total"], 3);
    desk->back_to_library();
    EXPECT_TRUE(desk->snapshot()["run"].is_null()) << "the library shows no run";
}

// The batches taken before the snapshot and what was still queued (cut into a batch of its own)
// are numbered up to its mark, those after it above: a new page leaves out of the first what the
// snapshot holds, and a page that lives on still gets every event once. Batches a page went away
// from keep their numbers for the next one.
TEST_F(WebdeskNewPage, EveryPostBeforeTheSnapshotIsInItAndInABatchUpToItsMark) {
    auto desk = make_transfer_desk();
    const auto numbers_and_batches = [&] {
        std::vector<std::pair<std::uint64_t, std::string>> seen;
        for (const NumberedBatch& taken : desk->_take_numbered_batches())
            seen.emplace_back(taken.number, taken.batch.dump());
        return seen;
    };
    using Seen = std::vector<std::pair<std::uint64_t, std::string>>;
    desk->emit("item_done", Value::array({1}), EmitMode::append);
    desk->emit("log", Value::array({"10:00:00  Connected"}), EmitMode::append);
    EXPECT_EQ(numbers_and_batches(), (Seen{{1, R"([["item_done",[1]],["log",["10:00:00  Connected"]]])"}}));
    desk->emit("item_done", Value::array({2}), EmitMode::append);
    desk->emit("auto",
               Value{{"state", "countdown"}, {"count", 4}, {"bytes", 8}, {"delay", 30}, {"name", "A"}});
    desk->emit("log", Value::array({"10:00:01  Library ready"}), EmitMode::append);
    still_->advance(12.5);

    const Value snapshot = desk->snapshot();
    EXPECT_EQ(snapshot["countdown"], Value::parse(R"({"count":4,"bytes":8,"delay":18,"name":"A"})"))
        << "the seconds left, not the whole delay";
    EXPECT_EQ(snapshot["activity"], Value::parse(R"(["10:00:00  Connected","10:00:01  Library ready"])"));
    EXPECT_EQ(snapshot["mark"], 2) << "what was queued is batch 2";

    desk->emit("item_done", Value::array({3}), EmitMode::append);
    std::vector<NumberedBatch> sent = desk->_take_numbered_batches();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].number, 2u);
    EXPECT_EQ(sent[0].batch.dump(),
              R"([["auto",{"state":"countdown","count":4,"bytes":8,"delay":30,"name":"A"}],)"
              R"(["item_done",[2]],["log",["10:00:01  Library ready"]]])");
    EXPECT_EQ(sent[1].number, 3u);
    EXPECT_EQ(sent[1].batch.dump(), R"([["item_done",[3]]])");

    // The page went as they were on their way; a countdown cancelled meanwhile, and a new page's
    // snapshot: the kept batches come first, with their numbers, then the new one.
    desk->emit("auto", Value{{"state", "cancelled"}});
    desk->_keep_for_next_page(std::move(sent));
    const Value again = desk->snapshot();
    EXPECT_EQ(again["countdown"], nullptr);
    EXPECT_EQ(again["mark"], 4);
    EXPECT_EQ(numbers_and_batches(),
              (Seen{{2, R"([["auto",{"state":"countdown","count":4,"bytes":8,"delay":30,"name":"A"}],)"
                        R"(["item_done",[2]],["log",["10:00:01  Library ready"]]])"},
                    {3, R"([["item_done",[3]]])"},
                    {4, R"([["auto",{"state":"cancelled"}]])"}}));
}

// The activity panel of a new page holds the lines the page before held, up to as many as it keeps.
TEST_F(WebdeskNewPage, TheActivityLinesAreKeptUpToThePagesOwnLimit) {
    auto desk = make_desk();
    for (std::size_t n = 0; n < PageMemory::ACTIVITY_KEPT + 2; ++n) desk->_log("line " + std::to_string(n));
    const Value lines = desk->snapshot()["activity"];
    ASSERT_EQ(lines.size(), PageMemory::ACTIVITY_KEPT);
    EXPECT_TRUE(lines.front().get<std::string>().ends_with("  line 2"));
    EXPECT_TRUE(
        lines.back().get<std::string>().ends_with("  line " + std::to_string(PageMemory::ACTIVITY_KEPT + 1)));
}

// A failed scan says why on the idle screen; a page that comes in place of the one showing it
// says so too, until the next phase replaces that screen.
TEST_F(WebdeskNewPage, AFailedScansReasonIsInTheSnapshotWhileItsScreenLasts) {
    auto desk = make_desk();
    const Value why = {{"error", "Could not read /DCIM/100APPLE: the iPhone stopped answering."},
                       {"kind", "timeout"}};
    desk->_set_phase("scanning");
    ASSERT_TRUE(desk->_move_phase({"scanning"}, "idle", why));
    EXPECT_EQ(desk->snapshot()["scanError"], why);
    desk->_set_phase("scanning");
    EXPECT_EQ(desk->snapshot()["scanError"], nullptr) << "a new scan";
    desk->_set_phase("idle");
    EXPECT_EQ(desk->snapshot()["scanError"], nullptr) << "a cancelled scan";
}

// A page leaves out of the batches from before its snapshot the kinds the snapshot holds. Its list
// and the program's must name the same kinds: one the page does not leave out is told twice (a
// failure listed twice, a line shown twice), one the program does not hold is lost.
TEST(WebdeskPageMemory, ThePageLeavesOutOfOldBatchesExactlyTheKindsTheSnapshotHolds) {
    std::ifstream file(std::string(KY_WEBUI_JS) + "/store.js");
    ASSERT_TRUE(file) << KY_WEBUI_JS;
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    std::smatch list;
    ASSERT_TRUE(std::regex_search(source, list, std::regex(R"(const IN_SNAPSHOT = new Set\(\[([^\]]*)\]\))")))
        << "the page's list is no longer where this case reads it";
    const std::string names = list[1];
    std::set<std::string> page;
    const std::regex quoted(R"('([^']*)')");
    for (auto name = std::sregex_iterator(names.begin(), names.end(), quoted); name != std::sregex_iterator();
         ++name)
        page.insert((*name)[1]);
    const std::set<std::string> program(PageMemory::KINDS.begin(), PageMemory::KINDS.end());
    EXPECT_EQ(page, program);
}

}  // namespace
}  // namespace ky::webdesk
