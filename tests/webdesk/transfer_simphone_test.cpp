// A transfer of the new interface end to end: the real engine, receipt and keep-awake, through
// the real device back end, against the simulated phone.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "device/phone_bridge.h"
#include "media/dcim_scan.h"
#include "tests/simphone/control_character_names.h"
#include "tests/simphone/simphone.h"
#include "tests/simphone/sparse_phone.h"
#include "tests/support/csv_records.h"
#include "tests/support/shared_scaled_clock.h"
#include "tests/transfer/slow_destination.h"
#include "tests/transfer/stalled_destination.h"
#include "tests/transfer/unanswered_reads.h"
#include "tests/webdesk/transfer_fixture.h"

namespace ky::webdesk {
namespace {

using testing::Item;

const std::string UDID = "00008030-001A2B3C4D5E6F70";

// The size of the large video of the cases that read one slowly.
constexpr std::int64_t VIDEO = std::int64_t{300} << 20;

class WebdeskCoordinatorEndToEnd : public testing::TransferFixture {
  protected:
    // One usbmux socket path for the whole program: the device layer's listing worker keeps the
    // address it was started with.
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        socket_dir_ = new ky::testing::TempDir();
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (socket_dir_->path() / "usbmuxd.sock").string()).c_str(), 1);
    }

    void SetUp() override { start_phone(simphone::Scenario::load(KY_SIMPHONE_SCENARIOS "/one-usb.json")); }

    // A case that failed half way leaves its copy running, and the copy's threads use this
    // fixture (its fakes, its phone): each desk's copy is stopped and its coordinator waited for
    // before the fixture goes.
    void TearDown() override {
        leave_keep_awake.set();
        for (const std::weak_ptr<WebDesk>& made : desks_) {
            const std::shared_ptr<WebDesk> desk = made.lock();
            if (!desk) continue;
            desk->stop();
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (desk.use_count() > 1 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (desk.use_count() > 1) {
                // The copy's threads would use a freed fixture: end here rather than corrupt memory.
                std::fprintf(stderr, "A copy did not end within 60 s of its stop; the test cannot go on.\n");
                std::abort();
            }
        }
    }

    // `desk`, known to the teardown.
    std::shared_ptr<WebDesk> kept(std::shared_ptr<WebDesk> desk) {
        desks_.push_back(desk);
        return desk;
    }

    // Serves `scenario` in place of the phone served until now.
    void start_phone(simphone::Scenario scenario) {
        phone_.reset();
        std::filesystem::remove(socket_dir_->path() / "usbmuxd.sock");
        phone_ = simphone::SimPhone::start({.scenario = std::move(scenario),
                                            .socket_path = socket_dir_->path() / "usbmuxd.sock",
                                            .control_path = std::nullopt,
                                            .identity = nullptr});
    }

    // The desk over the program's own transfer, receipt and keep-awake; the rest are fakes.
    std::shared_ptr<WebDesk> make_real_desk() {
        auto desk = kept(std::make_shared<WebDesk>(false, false, fakes()));
        desk->window = host_;
        return desk;
    }

    // The library of a real scan of the phone, ids from 1 in scan order.
    std::vector<Item> scanned() {
        dcim_scan::ScanOptions options;
        options.include_metadata = true;
        options.cancel_event = std::make_shared<Event>();
        options.device = DeviceTarget{UDID, "USB"};
        const dcim_scan::scan_result result = dcim_scan::scan_media_afc(options);
        std::vector<Item> items;
        for (const MediaItem& item : std::get<std::vector<MediaItem>>(result.items))
            items.push_back({static_cast<std::int64_t>(items.size()) + 1, item.path(), item.size()});
        return items;
    }

    // A phone with one sparse video of 300 MiB (it reads zeros), read at about 10 MB/s (each
    // request to its files, a megabyte's read among them, waits a tenth of a second), and a desk on
    // the real clock, whose seconds are what the page shows, with the video in its library.
    std::shared_ptr<WebDesk> desk_with_a_slow_large_video(std::vector<Item>& items) {
        return desk_with_slowed_files({{"IMG_0001.MOV", VIDEO}}, 100, items);
    }

    // A phone whose DCIM/100APPLE holds sparse files of these names and sizes, each request to
    // them waiting `delay_ms` (a megabyte's read among them), and a desk on the real clock with
    // them in its library, in the order of their names.
    std::shared_ptr<WebDesk> desk_with_slowed_files(const std::map<std::string, std::int64_t>& files,
                                                    int delay_ms, std::vector<Item>& items) {
        start_phone(simphone::sparse_phone(UDID, data_.path() / "phone", files));

        Neighbours neighbours = fakes();
        neighbours.clock = real_clock();
        auto desk = kept(std::make_shared<WebDesk>(false, false, std::move(neighbours)));
        desk->window = host_;
        items = scanned();
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
        show_library(*desk, items, (data_.path() / "Backup").string(), "Test iPhone");
        phone_->set_fault(UDID, {{"delay_ms", {{"afc", delay_ms}}}});
        return desk;
    }

    // Runs every item of `items`, in their order, to its end; the "progress" reports it sent.
    std::vector<Value> run_to_the_end(WebDesk& desk, const std::vector<Item>& items) {
        Value ids = Value::array();
        for (const Item& item : items) ids.push_back(item.id);
        EXPECT_EQ(desk.start_transfer(ids).dump(), R"({"ok":true})");
        const Value done = wait_phase(desk, "done", 150);
        EXPECT_EQ(done["result"]["copied"], static_cast<int>(items.size())) << done.dump();
        return payloads(desk, "progress");
    }

    // `count` photos IMG_0001.JPG, IMG_0002.JPG, … of `photo` bytes each, and the video `video` of
    // `video_bytes`, by name.
    static std::map<std::string, std::int64_t> photos_beside_a_video(int count, std::int64_t photo,
                                                                     const std::string& video,
                                                                     std::int64_t video_bytes) {
        std::map<std::string, std::int64_t> files{{video, video_bytes}};
        for (int i = 1; i <= count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
            files[name] = photo;
        }
        return files;
    }

    // A returning person's copy of everything: 40 new photos read slowly (each request waits
    // 100 ms), among 10 photos and a video of 32 MiB that a first copy saved, which the run only
    // verifies. `saved_first`: the saved items lead the queue; else the page's order, newest first,
    // leaves them at its end. Answers the "progress" reports of the second copy.
    std::vector<Value> copy_new_photos_among_saved_items(bool saved_first) {
        const std::map<std::string, std::int64_t> files =
            photos_beside_a_video(50, 256 << 10, "IMG_0000.MOV", std::int64_t{32} << 20);
        std::vector<Item> items;
        const std::shared_ptr<WebDesk> desk = desk_with_slowed_files(files, 100, items);
        // The video and the first 10 photos by name were saved by a quick first copy.
        phone_->set_faults(UDID, {});
        const std::vector<Item> saved(items.begin(), items.begin() + 11);
        run_to_the_end(*desk, saved);
        wait_coordinator_gone(desk);
        forget_events();
        std::vector<Item> order(items.begin() + 11, items.end());
        order.insert(saved_first ? order.begin() : order.end(), saved.begin(), saved.end());
        phone_->set_fault(UDID, {{"delay_ms", {{"afc", 100}}}});
        Value ids = Value::array();
        for (const Item& item : order) ids.push_back(item.id);
        EXPECT_EQ(desk->start_transfer(ids).dump(), R"({"ok":true})");
        const Value done = wait_phase(*desk, "done", 150);
        EXPECT_EQ(done["result"]["copied"], 40) << done.dump();
        EXPECT_EQ(done["result"]["skipped"], 11) << done.dump();
        return payloads(*desk, "progress");
    }

    static ky::testing::TempDir* socket_dir_;
    std::unique_ptr<simphone::SimPhone> phone_;

  private:
    std::vector<std::weak_ptr<WebDesk>> desks_;
};

ky::testing::TempDir* WebdeskCoordinatorEndToEnd::socket_dir_ = nullptr;

// The reports of a run that ended, checked against the time really left, from the report that
// counted its last file: from `from` seconds of the run's clock on, while more than 8 s were
// left (a large file's save after its last read takes seconds that no pace of reading tells),
// each time left is within 0.6 to 1.6 times the time really left and each speed at least `least`,
// but for the reports of a reconnect, which tell none. Answers how many were checked.
int expect_true_estimates(const std::vector<Value>& reports, double from, double least) {
    // The time left is the time still to read: the run's reading ends with the first report of
    // every byte, before the last file's save, which takes longer the busier the disk.
    const auto end = std::find_if(reports.begin(), reports.end(), [](const Value& p) {
        return p["completed"] == p["total"] || p["bytes"].get<double>() >= p["totalBytes"].get<double>();
    });
    if (end == reports.end()) {
        ADD_FAILURE() << "no report counted the last file";
        return 0;
    }
    const double ends = (*end)["elapsed"];
    int checked = 0;
    for (auto report = reports.begin(); report != end; ++report) {
        const double at = (*report)["elapsed"];
        const double left = ends - at;
        if (at < from || left <= 8.0 || report->contains("reconnecting")) continue;
        ++checked;
        const Value& eta = (*report)["eta"];
        EXPECT_TRUE(eta.is_number() && eta.get<double>() >= 0.6 * left && eta.get<double>() <= 1.6 * left &&
                    (*report)["speed"].get<double>() >= least)
            << "at " << at << " s of " << ends << " s (" << left << " s really left, " << least / 1e6
            << " MB/s at least): " << report->dump();
    }
    return checked;
}

TEST_F(WebdeskCoordinatorEndToEnd, EveryItemIntoANewFolderEndsDoneWithAReceipt) {
    auto desk = make_real_desk();
    const std::vector<Item> items = scanned();
    ASSERT_EQ(items.size(), 4u);
    const std::filesystem::path dest = data_.path() / "Backup" / "iPhone";
    show_library(*desk, items, dest.string(), "Test iPhone");
    Value ids = Value::array();
    for (const Item& item : items) ids.push_back(item.id);

    ASSERT_EQ(desk->start_transfer(ids).dump(), R"({"ok":true})");
    const Value done = wait_phase(*desk, "done", 120);
    wait_coordinator_gone(desk);

    const Value& result = done["result"];
    EXPECT_EQ(result["copied"], 4) << result.dump();
    EXPECT_EQ(result["skipped"], 0);
    EXPECT_EQ(result["failed"], 0);
    EXPECT_EQ(result["total"], 4);
    EXPECT_EQ(result["errors"].dump(), "[]");
    EXPECT_EQ(result["stopped"], false);
    EXPECT_EQ(result["disconnected"], false);
    std::int64_t all_bytes = 0;
    for (const Item& item : items) all_bytes += item.size;
    EXPECT_EQ(result["bytes"], all_bytes);
    EXPECT_EQ(result["fan"].size(), 4u);
    ASSERT_TRUE(result["report"].is_string()) << result.dump();
    const std::filesystem::path receipt = result["report"].get<std::string>();
    EXPECT_TRUE(std::filesystem::is_regular_file(receipt));
    EXPECT_EQ(receipt.parent_path(), dest);
    EXPECT_TRUE(std::regex_match(receipt.filename().string(), std::regex(R"(transfer_\d{8}_\d{6}_[0-9a-f]{8}\.csv)")))
        << receipt;

    // The four files are there, each of its phone size; each was told to the page as saved.
    for (const Item& item : items) {
        const std::optional<std::string> local = desk->saved_files.get(item.id);
        ASSERT_TRUE(local) << item.path;
        EXPECT_EQ(std::filesystem::path(*local).parent_path(), dest) << *local;
        EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(*local)), item.size) << *local;
    }
    Value done_ids = appended(*desk, "item_done");
    std::sort(done_ids.begin(), done_ids.end());
    EXPECT_EQ(done_ids.dump(), "[1,2,3,4]");
    EXPECT_EQ(phases(*desk), (std::vector<std::string>{"preparing", "copying", "done"}));
    // The run's own checkpoint marks every item saved.
    EXPECT_EQ(latest(*desk, "saved")["ids"].dump(), "[1,2,3,4]");
}


// A destination with no room for the one new item, after the others were saved there: the engine
// refuses the run and fails every item, the saved ones too; the result counts those on this PC and
// blames the new one alone.
TEST_F(WebdeskCoordinatorEndToEnd, ADestinationTooSmallForTheNewItemBlamesItAloneAndCountsTheSaved) {
    std::atomic<bool> full{false};
    Neighbours neighbours = fakes();
    neighbours.make_transfer = [&full](pull_engine::TransferOptions options) {
        if (full) options.free_bytes = [](const std::filesystem::path&) -> std::uintmax_t { return 0; };
        return real_transfer(std::move(options));
    };
    auto desk = kept(std::make_shared<WebDesk>(false, false, std::move(neighbours)));
    desk->window = host_;
    const std::vector<Item> items = scanned();
    ASSERT_EQ(items.size(), 4u);
    show_library(*desk, items, (data_.path() / "Backup").string(), "Test iPhone");
    ASSERT_EQ(desk->start_transfer(Value::array({1, 2, 3})).dump(), R"({"ok":true})");
    ASSERT_EQ(wait_phase(*desk, "done", 120)["result"]["copied"], 3);
    wait_coordinator_gone(desk);
    forget_events();

    full = true;
    ASSERT_EQ(desk->start_transfer(Value::array({1, 2, 3, 4})).dump(), R"({"ok":true})");
    const Value result = wait_phase(*desk, "done", 120)["result"];
    wait_coordinator_gone(desk);

    ASSERT_EQ(result["errors"].size(), 1u) << result.dump();
    const std::string refusal = result["errors"][0];
    EXPECT_EQ(refusal.rfind("The destination needs ", 0), 0u) << refusal;
    EXPECT_EQ(result["copied"], 0);
    EXPECT_EQ(result["onPc"], 3);
    EXPECT_EQ(result["failed"], 1);
    const std::string name = std::filesystem::path(items[3].path).filename().string();
    EXPECT_EQ(result["failures"].dump(), Value::array({Value::array({4, name, refusal})}).dump());
}

// A run that writes no row leaves no receipt and offers none, however it ends before its first
// file: a stop or the phone's loss while the engine gets ready, or a destination without room.
TEST_F(WebdeskCoordinatorEndToEnd, ARunThatWritesNoRowLeavesNoReceipt) {
    struct Row {
        const char* name;
        std::function<void(WebDesk&)> while_preparing;  // none: the destination has no room
    };
    const Row rows[] = {
        {"a stop while the engine gets ready", [](WebDesk& desk) { desk.stop(); }},
        {"the phone lost while the engine gets ready",
         [this](WebDesk&) {
             phone_->unplug(UDID);
             watch_->publish(Value{{"state", "lost"}});
         }},
        {"a destination without room", nullptr},
    };
    int run = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start_phone(simphone::Scenario::load(KY_SIMPHONE_SCENARIOS "/one-usb.json"));
        const std::filesystem::path dest = data_.path() / ("Backup " + std::to_string(++run));
        Event preparing, go_on;
        Neighbours neighbours = fakes();
        neighbours.make_transfer = [&](pull_engine::TransferOptions options) {
            options.free_bytes = [&](const std::filesystem::path&) -> std::uintmax_t {
                if (!row.while_preparing) return 0;
                preparing.set();
                go_on.wait(60);
                return std::uintmax_t{1} << 40;
            };
            return real_transfer(std::move(options));
        };
        auto desk = kept(std::make_shared<WebDesk>(false, false, std::move(neighbours)));
        desk->window = host_;
        // Whatever fails below, the engine is not left waiting.
        const std::shared_ptr<void> release(nullptr, [&go_on](void*) { go_on.set(); });
        const std::vector<Item> items = scanned();
        show_library(*desk, items, dest.string(), "Test iPhone");
        Value ids = Value::array();
        for (const Item& item : items) ids.push_back(item.id);
        ASSERT_EQ(desk->start_transfer(ids).dump(), R"({"ok":true})");
        if (row.while_preparing) {
            ASSERT_TRUE(preparing.wait(60));
            row.while_preparing(*desk);
            go_on.set();
        }
        const Value result = wait_phase(*desk, "done", 120)["result"];
        wait_coordinator_gone(desk);

        EXPECT_EQ(result["copied"], 0) << result.dump();
        EXPECT_TRUE(result["report"].is_null()) << result.dump();
        std::vector<std::string> receipts;
        for (const auto& entry : std::filesystem::directory_iterator(dest))
            if (entry.path().filename().string().starts_with("transfer_"))
                receipts.push_back(entry.path().string());
        EXPECT_EQ(receipts, std::vector<std::string>{});
        forget_events();
    }
}

// The phone goes while a copy is held by the phone: the watch reports it lost, the run is stopped
// and marked disconnected.
TEST_F(WebdeskCoordinatorEndToEnd, APhoneUnpluggedDuringACopyEndsDisconnectedAndStopped) {
    auto desk = make_real_desk();
    const std::vector<Item> items = scanned();
    show_library(*desk, items, (data_.path() / "Backup").string(), "Test iPhone");
    Value ids = Value::array();
    for (const Item& item : items) ids.push_back(item.id);
    phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 2}}}});

    ASSERT_EQ(desk->start_transfer(ids).dump(), R"({"ok":true})");
    ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(60)));
    phone_->unplug(UDID);
    watch_->publish(Value{{"state", "lost"}});
    const Value done = wait_phase(*desk, "done", 120);
    wait_coordinator_gone(desk);

    const Value& result = done["result"];
    EXPECT_EQ(result["disconnected"], true) << result.dump();
    EXPECT_EQ(result["stopped"], true);
    EXPECT_NE(appended(*desk, "log").dump().find(
                  "Your iPhone was disconnected, so the transfer stopped safely. Saved files are kept."),
              std::string::npos);
    // The destination is checked after this end too: the copies made before the loss count.
    const std::vector<Value> checks = payloads(*desk, "saved");
    ASSERT_EQ(checks.size(), 1u);
    const std::int64_t copied = result["copied"];
    EXPECT_EQ(checks[0]["ids"].size(), static_cast<std::size_t>(copied));
}

// A video of 300 MiB from a phone slowed to about 10 MB/s: the engine reports after each file
// only, yet over the first 8 s of the copy the page hears of it at least once a second, its bytes
// growing from the first megabytes on, the speed and time left following those bytes. The reading
// is judged once it has gone on for more than a window by the run's own clock, however late a busy
// machine makes its start.
TEST_F(WebdeskCoordinatorEndToEnd, ALargeVideoIsReportedAtLeastOnceASecondWhileItIsRead) {
    std::vector<Item> items;
    const std::shared_ptr<WebDesk> desk = desk_with_a_slow_large_video(items);
    ASSERT_EQ(items.size(), 1u);

    ASSERT_EQ(desk->start_transfer(Value::array({items[0].id})).dump(), R"({"ok":true})");
    wait_phase(*desk, "copying", 60);
    const auto copying = std::chrono::steady_clock::now();
    // At least the first 8 s, and until the video has been read for longer than the speed's window
    // by the run's own clock (a busy machine may take longer to open the phone's sessions): the
    // reading began before the first report that counts its bytes, by as long as its first read
    // took, which no report tells.
    std::vector<std::pair<double, Value>> heard;  // seconds after "copying" taken, and the payload
    std::size_t taken = 0;
    const auto read_long_enough = [&heard] {
        const auto first = std::find_if(heard.begin(), heard.end(),
                                        [](const auto& report) { return report.second["bytes"] > 0; });
        return first != heard.end() &&
               heard.back().second["elapsed"].get<double>() - first->second["elapsed"].get<double>() >=
                   pull_engine::RunFigures::SPEED_WINDOW + 1.0;
    };
    // Each time the events are taken, the newest report is less than a second old: the run's
    // clock (the same steady clock) started before "copying", so a report made `now` tells at
    // least `now`. A taker that a busy machine holds back finds the reports merged into the newest
    // one, as a page would; only reports that go out too seldom leave an old one.
    int stale = 0;
    for (double now = 0; (now < 8.0 || !read_long_enough()) && now < 90.0;) {
        desk->_wake.wait(0.02);
        desk->_wake.clear();
        now = std::chrono::duration<double>(std::chrono::steady_clock::now() - copying).count();
        const std::vector<Value> sent = payloads(*desk, "progress");
        for (; taken < sent.size(); ++taken) heard.emplace_back(now, sent[taken]);
        const double newest = heard.empty() ? 0.0 : heard.back().second["elapsed"].get<double>();
        if (now - newest > 1.0 && ++stale <= 3)
            ADD_FAILURE() << "at " << now << " s the newest report is of " << newest << " s";
    }
    // Never more than about 10 MB/s: the first megabytes come long before the video is complete.
    EXPECT_EQ(appended(*desk, "item_done").dump(), "[]") << "the video is still being read";

    ASSERT_FALSE(heard.empty());
    for (std::size_t i = 1; i < heard.size(); ++i)
        EXPECT_GE(heard[i].second["bytes"], heard[i - 1].second["bytes"]) << "report " << i;
    EXPECT_GE(heard.back().first, 7.0);
    const Value& last = heard.back().second;
    const std::int64_t bytes = last["bytes"];
    ASSERT_GT(bytes, 0) << "the video was never read";
    EXPECT_LT(bytes, VIDEO);
    EXPECT_EQ(last["completed"], 0);
    EXPECT_EQ(last["totalBytes"], VIDEO);
    // The speed is that of the bytes copied over the last window of copying, from chunk to chunk:
    // the bytes since the newest growth at least a window before its end, over the time since that
    // growth; it ends at the newest growth of the bytes or later, at the last report at most. Of
    // the reports the page heard (one in between may have been merged into a later one), that
    // makes it at most the bytes since the newest report a window before the last growth, over a
    // window, and at least the bytes since the first report of the last window, over the time since
    // the last report below the bytes the window starts with. A chunk may be told written a moment
    // before it joins the bytes shown.
    constexpr double WINDOW = pull_engine::RunFigures::SPEED_WINDOW;
    constexpr double CHUNK = 1 << 20;  // the most one read brings
    const double speed = last["speed"];
    const double last_at = last["elapsed"];
    double grew = 0;  // the last report before the bytes reached their last count
    for (const auto& [when, sent] : heard)
        if (sent["bytes"] < bytes) grew = sent["elapsed"];
    const auto newest_at =
        std::find_if(heard.rbegin(), heard.rend(), [&](const std::pair<double, Value>& report) {
            return report.second["elapsed"].get<double>() <= grew - WINDOW;
        });
    ASSERT_NE(newest_at, heard.rend()) << "no report a window before the last growth";
    const std::int64_t start_bytes = newest_at->second["bytes"];
    ASSERT_GT(start_bytes, 0) << "the window holds the reading's start";
    const auto below_start = std::find_if(
        heard.rbegin(), heard.rend(),
        [&](const std::pair<double, Value>& report) { return report.second["bytes"] < start_bytes; });
    ASSERT_NE(below_start, heard.rend());
    const auto in_window =
        std::find_if(heard.begin(), heard.end(), [&](const std::pair<double, Value>& report) {
            return report.second["elapsed"].get<double>() >= last_at - WINDOW;
        });
    const double before_start = below_start->second["elapsed"];
    const std::int64_t window_bytes = in_window->second["bytes"];
    EXPECT_LE(speed * WINDOW, static_cast<double>(bytes - start_bytes) + CHUNK)
        << "from " << newest_at->second.dump() << " to " << last.dump();
    EXPECT_GE(speed * (last_at - before_start), static_cast<double>(bytes - window_bytes) - CHUNK)
        << "from " << below_start->second.dump() << " and " << in_window->second.dump() << " to "
        << last.dump();
    ASSERT_TRUE(last["eta"].is_number()) << last.dump();
    EXPECT_NEAR(last["eta"].get<double>(), static_cast<double>(VIDEO - bytes) / speed, 1e-6);
    std::printf("heard %zu progress reports in %.1f s; %.1f MB read, %.2f MB/s\n", heard.size(),
                heard.back().first, static_cast<double>(bytes) / 1e6, speed / 1e6);

    desk->stop();
    const Value done = wait_phase(*desk, "done", 120);
    wait_coordinator_gone(desk);
    EXPECT_EQ(done["result"]["stopped"], true) << done.dump();
    EXPECT_EQ(done["result"]["copied"], 0);
}

// A video of 4 MiB saved into a destination that writes 150,000 bytes a second, from a phone that
// answers at once: the PC's writing is where the copy's time goes. The engine and the page's
// figures share one clock, four times as fast as real time (faster, a busy machine's hold-ups would
// be most of the copy's time). From the first report that shows a byte
// until the video is whole, every report tells a speed (the page never shows "Speed –"); once the
// destination holds the copy at its pace (before, the first chunks' burst into the disk's cache is
// no pace to promise a time by), every report tells a time left and nine speeds in ten are within
// a third of the bytes the reports show moving from there to the end.
TEST_F(WebdeskCoordinatorEndToEnd, ASlowDestinationIsShownAtItsPaceAndNeverWithoutASpeedWhileBytesFlow) {
    constexpr std::int64_t SIZE = 4 << 20;
    constexpr std::int64_t SETTLED = 2 << 20;  // the first chunks go into the destination at once
    start_phone(simphone::sparse_phone(UDID, data_.path() / "phone", {{"IMG_0001.MOV", SIZE}}));
    const auto clock = std::make_shared<ky::testing::SharedScaledClock>(0.25);
    const std::filesystem::path dest = data_.path() / "Backup";
    const pull_engine::testing::SlowDestination slow(150'000, clock);
    Neighbours neighbours = fakes();
    neighbours.clock = clock;
    neighbours.make_transfer = [slow](pull_engine::TransferOptions options) {
        return real_transfer(slow.apply(std::move(options)));
    };
    auto desk = kept(std::make_shared<WebDesk>(false, false, std::move(neighbours)));
    desk->window = host_;
    const std::vector<Item> items = scanned();
    ASSERT_EQ(items.size(), 1u);
    show_library(*desk, items, dest.string(), "Test iPhone");
    const std::vector<Value> reports = run_to_the_end(*desk, items);
    wait_coordinator_gone(desk);
    EXPECT_GT(slow.held(), 0) << "the destination never held a chunk";

    const auto first =
        std::find_if(reports.begin(), reports.end(), [](const Value& p) { return p["bytes"] > 0; });
    const auto whole = std::find_if(first, reports.end(), [](const Value& p) { return p["bytes"] >= SIZE; });
    const auto settled = std::find_if(first, whole, [](const Value& p) { return p["bytes"] >= SETTLED; });
    ASSERT_NE(settled, whole) << "no report showed the copy settled";
    // The video is whole at the report that first shows it so, or else by the run's last report.
    const Value& end = whole != reports.end() ? *whole : reports.back();
    const double pace = static_cast<double>(SIZE - (*settled)["bytes"].get<std::int64_t>()) /
                        (end["elapsed"].get<double>() - (*settled)["elapsed"].get<double>());
    const double from = (*first)["elapsed"];
    int blank = 0, judged = 0, true_enough = 0;
    for (auto report = first; report != whole; ++report) {
        const double at = (*report)["elapsed"].get<double>() - from;
        const double speed = (*report)["speed"];
        const bool no_time = (*report)["eta"].is_null() && report >= settled;
        if ((speed <= 0 || no_time) && ++blank <= 3)
            ADD_FAILURE() << "at " << at << " s of copying: " << report->dump();
        if (report < settled) continue;
        ++judged;
        if (speed >= pace * 2 / 3 && speed <= pace * 4 / 3)
            ++true_enough;
        else if (judged - true_enough <= 3)
            std::printf("  at %.2f s of copying: %s\n", at, report->dump().c_str());
    }
    std::printf("%.0f bytes/s moved; %d of %d speeds true enough, %zu reports while bytes flowed\n", pace,
                true_enough, judged, static_cast<std::size_t>(whole - first));
    EXPECT_GE(judged, 20);
    EXPECT_GE(true_enough, 0.9 * judged) << true_enough << " of " << judged << " speeds true enough";
}

// A disk that writes 150,000 or 200,000 bytes a second, shared by the three workers of a copy as
// the system's write-back shares a slow disk among its writers: it writes every chunk it holds at
// once, each at an equal share of its pace, so after the workers' first small chunks go into its
// cache each one's chunk of a megabyte takes 21 s (or 16 s), the three done together, and no byte
// is shown moving in between. The engine and the page's figures share one clock, four times as
// fast as real time. From the first report that shows a byte until every byte is shown, every
// report tells a speed (the page never shows "Speed –"), and once the disk holds the copy at its
// pace, a time left; every file is saved once, whole.
TEST_F(WebdeskCoordinatorEndToEnd, ADiskSharedByTheWorkersIsNeverShownWithoutASpeedWhileItWrites) {
    for (const pull_engine::testing::SharedDiskCopy& row : pull_engine::testing::shared_disk_copies()) {
        SCOPED_TRACE(row.name);
        std::int64_t size = 0;
        for (const auto& [name, bytes] : row.files) size += bytes;
        start_phone(simphone::sparse_phone(UDID, data_.path() / "phone" / row.name, row.files));
        const auto clock = std::make_shared<ky::testing::SharedScaledClock>(0.25);
        const std::filesystem::path dest = data_.path() / "Backup" / row.name;
        const pull_engine::testing::SlowDestination disk(
            row.rate, clock, pull_engine::testing::SlowDestination::Sharing::at_once);
        Neighbours neighbours = fakes();
        neighbours.clock = clock;
        neighbours.make_transfer = [disk](pull_engine::TransferOptions options) {
            return real_transfer(disk.apply(std::move(options)));
        };
        forget_events();
        auto desk = kept(std::make_shared<WebDesk>(false, false, std::move(neighbours)));
        desk->window = host_;
        const std::vector<Item> items = scanned();
        ASSERT_EQ(items.size(), row.files.size());
        show_library(*desk, items, dest.string(), "Test iPhone");
        const std::vector<Value> reports = run_to_the_end(*desk, items);
        wait_coordinator_gone(desk);
        EXPECT_GT(disk.held(), 0) << "the disk never held a chunk";
        pull_engine::testing::expect_each_saved_once(dest, row.files);

        const auto first =
            std::find_if(reports.begin(), reports.end(), [](const Value& p) { return p["bytes"] > 0; });
        const auto whole =
            std::find_if(first, reports.end(), [&](const Value& p) { return p["bytes"] >= size; });
        const auto settled =
            std::find_if(first, whole, [&](const Value& p) { return p["bytes"] >= row.settled; });
        ASSERT_NE(settled, whole) << "no report showed the copy settled";
        const double from = (*first)["elapsed"];
        int blank = 0;
        for (auto report = first; report != whole; ++report) {
            const bool no_time = (*report)["eta"].is_null() && report >= settled;
            if (((*report)["speed"].get<double>() <= 0 || no_time) && ++blank <= 3)
                ADD_FAILURE() << "at " << (*report)["elapsed"].get<double>() - from
                              << " s of copying: " << report->dump();
        }
        std::printf("%s: %zu reports while bytes flowed, %d without a speed or time left\n", row.name,
                    static_cast<std::size_t>(whole - first), blank);
        EXPECT_GE(whole - settled, 20) << "too few reports once the copy settled";
    }
}

// Bytes that stop coming in the middle of a video while the phone stays plugged in: its file
// service holds every request from the second megabyte on (each read cut by the device layer's
// limit and asked again in vain on a new connection, until the engine's watch ends the run), or
// the destination takes no write for 130 s. The figures and the engine share one clock, several
// times as fast as real time. From 30 s after the newest byte on, no report tells a speed or a
// time left, as if the copy moved.
TEST_F(WebdeskCoordinatorEndToEnd, BytesThatStopComingLeaveNoSpeedAndNoTimeLeft) {
    start_phone(simphone::sparse_phone(UDID, data_.path() / "phone", {{"IMG_0001.MOV", 16 << 20}}));
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "reads held" : "a destination that takes no write for 130 s");
        const std::filesystem::path dest = data_.path() / (held ? "Held" : "Stalled");
        const pull_engine::testing::StalledDestination disk(dest, 2 << 20, 130, 0.2);
        const std::shared_ptr<const EventClock> clock =
            held ? pull_engine::testing::unanswered_reads_clock() : disk.clock();
        Neighbours neighbours = fakes();
        neighbours.clock = clock;
        neighbours.make_transfer = [clock, disk, held](pull_engine::TransferOptions options) {
            if (!held) return real_transfer(disk.apply(std::move(options)));
            options.clock = clock;
            return real_transfer(std::move(options));
        };
        forget_events();
        auto desk = kept(std::make_shared<WebDesk>(false, false, std::move(neighbours)));
        desk->window = host_;
        const std::vector<Item> items = scanned();
        ASSERT_EQ(items.size(), 1u);
        show_library(*desk, items, dest.string(), "Test iPhone");
        std::optional<phone_bridge::ScopedBackend> quick;
        if (held) {
            quick.emplace(pull_engine::testing::short_request_limit());
            phone_->set_fault(UDID, {{"delay_ms", {{"afc", 100}}}});
        }
        ASSERT_EQ(desk->start_transfer(Value::array({items[0].id})).dump(), R"({"ok":true})");
        if (held) {
            ASSERT_FALSE(progress_when(*desk, [](const Value& p) { return p["bytes"] >= 1 << 20; }, 90).is_null());
            phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", 0}}}});
        }
        const Value done = wait_phase(*desk, "done", 150);
        wait_coordinator_gone(desk);
        phone_->set_fault(UDID, {{"stall", nullptr}, {"delay_ms", nullptr}});
        EXPECT_EQ(done["result"]["copied"], held ? 0 : 1) << done.dump();

        const std::vector<Value> reports = payloads(*desk, "progress");
        ASSERT_FALSE(reports.empty());
        std::int64_t bytes = -1;
        double grew = 0;  // when the bytes last grew
        int still = 0, moving = 0;
        for (const Value& report : reports) {
            const double at = report["elapsed"];
            if (report["bytes"] > bytes) {
                bytes = report["bytes"];
                grew = at;
            }
            if (at - grew <= 30.0) continue;
            ++still;
            if ((report["speed"].get<double>() > 0 || !report["eta"].is_null()) && ++moving <= 3)
                ADD_FAILURE() << at - grew << " s after the newest byte: " << report.dump();
        }
        std::printf("%zu reports; %d of them 30 s or more after the newest byte, %d as if the copy moved\n",
                    reports.size(), still, moving);
        EXPECT_GE(still, 10) << "the bytes never stood still for long";
        EXPECT_EQ(moving, 0);
    }
}

// The phone is unplugged while a large video is read, and plugged back while the engine waits to
// reconnect: the video is read again from its start. The page's bytes never fall, no progress
// that tells of the reconnect carries a time left, and the bytes move on once the new reads pass
// what was shown.
TEST_F(WebdeskCoordinatorEndToEnd, APhoneUnpluggedAndPluggedBackNeverTurnsTheBytesBack) {
    std::vector<Item> items;
    const std::shared_ptr<WebDesk> desk = desk_with_a_slow_large_video(items);
    ASSERT_EQ(items.size(), 1u);

    ASSERT_EQ(desk->start_transfer(Value::array({items[0].id})).dump(), R"({"ok":true})");
    wait_phase(*desk, "copying", 60);
    const Value before = progress_when(
        *desk, [](const Value& p) { return p["bytes"] >= 16 << 20; }, 90);
    ASSERT_FALSE(before.is_null()) << "the video was never read; the last progress is "
                                   << latest(*desk, "progress").dump();

    phone_->unplug(UDID);
    // The engine waits half a second, one, then two before it gives up: the phone comes back in time.
    const Value waiting = progress_when(
        *desk, [](const Value& p) { return p.contains("reconnecting"); }, 20);
    phone_->plug(UDID);
    ASSERT_FALSE(waiting.is_null()) << "the page never heard of the reconnect; the last progress is "
                                    << latest(*desk, "progress").dump();
    std::int64_t shown = 0;
    for (const Value& sent : payloads(*desk, "progress")) shown = std::max(shown, sent["bytes"].get<std::int64_t>());
    const Value past = progress_when(
        *desk, [shown](const Value& p) { return p["bytes"] > shown + (4 << 20); }, 90);
    EXPECT_FALSE(past.is_null()) << "the copy did not move on after the phone came back; the last progress is "
                                 << latest(*desk, "progress").dump();
    desk->stop();
    const Value done = wait_phase(*desk, "done", 120);
    wait_coordinator_gone(desk);
    EXPECT_NE(appended(*desk, "log").dump().find("The connection to your iPhone dropped. Reconnecting…"),
              std::string::npos);

    std::int64_t most = 0;
    int reconnecting = 0;
    for (const Value& sent : payloads(*desk, "progress")) {
        const std::int64_t bytes = sent["bytes"];
        EXPECT_GE(bytes, most) << "the bytes fell: " << sent.dump();
        most = std::max(most, bytes);
        if (sent.contains("reconnecting")) {
            ++reconnecting;
            EXPECT_TRUE(sent["eta"].is_null()) << sent.dump();
        }
    }
    EXPECT_GT(reconnecting, 0);
    std::printf("%.1f MB shown before the phone went, %.1f MB at the end, %d progress reports while reconnecting\n",
                static_cast<double>(shown) / 1e6, static_cast<double>(most) / 1e6, reconnecting);
    EXPECT_EQ(done["result"]["copied"], 0) << done.dump();
}

// Every item was saved and verified by a first run; a second run of the same items is stopped
// before it verifies any of them. It copied and verified nothing, yet all of them are on this PC,
// and its result says so.
TEST_F(WebdeskCoordinatorEndToEnd, AStopBeforeSavedItemsAreVerifiedCountsThemOnThisPc) {
    Neighbours neighbours = fakes();
    neighbours.keep_awake = [this]() -> std::shared_ptr<void> {
        if (hold_in_keep_awake) {
            in_keep_awake.set();
            leave_keep_awake.wait(60.0);
        }
        return nullptr;
    };
    auto desk = kept(std::make_shared<WebDesk>(false, false, std::move(neighbours)));
    desk->window = host_;
    const std::vector<Item> items = scanned();
    show_library(*desk, items, (data_.path() / "Backup").string(), "Test iPhone");
    Value ids = Value::array();
    for (const Item& item : items) ids.push_back(item.id);
    ASSERT_EQ(desk->start_transfer(ids).dump(), R"({"ok":true})");
    ASSERT_EQ(wait_phase(*desk, "done", 120)["result"]["copied"], static_cast<int>(items.size()));
    // Gone once the check of the destination that follows the run has stored its marks too.
    wait_coordinator_gone(desk);
    {
        std::lock_guard lock(desk->_lock);
        ASSERT_EQ(desk->saved.size(), items.size());
    }
    forget_events();

    hold_in_keep_awake = true;
    ASSERT_EQ(desk->start_transfer(ids).dump(), R"({"ok":true})");
    ASSERT_TRUE(in_keep_awake.wait(60.0));
    desk->stop();
    leave_keep_awake.set();
    const Value result = wait_phase(*desk, "done", 120)["result"];
    wait_coordinator_gone(desk);

    EXPECT_EQ(result["stopped"], true) << result.dump();
    EXPECT_EQ(result["copied"], 0);
    EXPECT_EQ(result["skipped"], 0);
    EXPECT_EQ(result["onPc"], static_cast<int>(items.size())) << result.dump();
}

// A connection that drops past half of a large video read at a steady pace (about 10 MB/s): the
// video is read again from its start. From 2 s after the drop on, the speed stays near the
// phone's and the time left counts the re-read.
TEST_F(WebdeskCoordinatorEndToEnd, ADropInsideALargeVideoLeavesTheSpeedAndTimeLeftTrue) {
    constexpr std::int64_t video = std::int64_t{150} << 20;
    std::vector<Item> items;
    const std::shared_ptr<WebDesk> desk = desk_with_slowed_files({{"IMG_0001.MOV", video}}, 100, items);
    // Cut inside the reply that carries the video's 91st megabyte, on one connection only.
    phone_->set_fault(
        UDID, {{"drop", {{"service", "afc"}, {"after_bytes", (90 << 20) + (1 << 19)}, {"times", 1}}}});

    const std::vector<Value> reports = run_to_the_end(*desk, items);
    EXPECT_NE(appended(*desk, "log").dump().find("The connection to your iPhone dropped. Reconnecting…"),
              std::string::npos);
    const auto dropped = std::find_if(reports.begin(), reports.end(),
                                      [](const Value& p) { return p.contains("reconnecting"); });
    ASSERT_NE(dropped, reports.end()) << "no report told of the reconnect";
    ASSERT_NE(dropped, reports.begin());
    const double before = (*std::prev(dropped))["speed"];
    const double dropped_at = (*dropped)["elapsed"];
    std::printf("dropped at %.1f s reading %.2f MB/s\n", dropped_at, before / 1e6);
    EXPECT_GE(expect_true_estimates(reports, dropped_at + 2.0, 0.7 * before), 8);
}

// Many small photos read slowly (each request waits 100 ms, a photo takes several), then a large
// video read fast (a megabyte each 100 ms), by one connection: within 5 s of the video's start
// its time left follows its own pace, not the photos'.
TEST_F(WebdeskCoordinatorEndToEnd, ALargeVideoAfterManySlowPhotosGetsItsOwnTimeLeftWithinSeconds) {
    constexpr std::int64_t photo = 256 << 10;
    constexpr int photos = 40;
    std::map<std::string, std::int64_t> files{{"IMG_9000.MOV", VIDEO}};
    for (int i = 1; i <= photos; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        files[name] = photo;
    }
    std::vector<Item> items;
    const std::shared_ptr<WebDesk> desk = desk_with_slowed_files(files, 100, items);
    desk->settings.set("workers", 1);

    const std::vector<Value> reports = run_to_the_end(*desk, items);
    const auto video = std::find_if(reports.begin(), reports.end(),
                                    [](const Value& p) { return p["bytes"] > photos * photo; });
    ASSERT_NE(video, reports.end());
    const double started = (*video)["elapsed"];
    std::printf("the video started at %.1f s; the run ended at %.1f s\n", started,
                reports.back()["elapsed"].get<double>());
    EXPECT_GE(expect_true_estimates(reports, started + 5.0, 0.0), 8);
}

// The time left of a run's reports against the time really left, to the report that counted its
// last file read (a file that failed is out of the bytes' total as it is out of the time left): none is above
// 3 times the truth while 2 s are left (the last file's save is no reading), and from 3 s after
// the first report (and MIN_READING + 1 s after the first that had a speed, the reading's start)
// until 2 s before the end, 90 % of them tell one of at most twice the truth.
void expect_no_time_left_sized_by_what_is_not_read(const std::vector<Value>& reports) {
    const auto end = std::find_if(reports.begin(), reports.end(), [](const Value& p) {
        return p["completed"] == p["total"] || p["bytes"].get<double>() >= p["totalBytes"].get<double>();
    });
    const auto reading = std::find_if(reports.begin(), reports.end(),
                                      [](const Value& p) { return p["speed"].get<double>() > 0; });
    ASSERT_NE(end, reports.end()) << "no report counted the last file";
    ASSERT_NE(reading, reports.end()) << "no report had a speed";
    const double ends = (*end)["elapsed"];
    const double from = std::max(reports.front()["elapsed"].get<double>() + 3.0,
                                 (*reading)["elapsed"].get<double>() + pull_engine::RunFigures::MIN_READING + 1.0);
    int checked = 0, true_enough = 0, too_high = 0;
    for (auto report = reports.begin(); report != end; ++report) {
        const double at = (*report)["elapsed"];
        const double left = ends - at;
        const Value& eta = (*report)["eta"];
        if (eta.is_number() && eta.get<double>() > 3 * left && left >= 2.0 && ++too_high <= 3)
            ADD_FAILURE() << "above 3 times the " << left << " s really left: " << report->dump();
        if (at < from || left < 2.0) continue;
        ++checked;
        if (eta.is_number() && eta.get<double>() <= 2 * left) ++true_enough;
        else if (checked - true_enough <= 3)
            std::printf("at %.2f s of %.2f s (%.1f s really left): %s\n", at, ends, left, report->dump().c_str());
    }
    std::printf("%d of %d reports true enough; the run ended at %.1f s, reading from %.1f s\n", true_enough,
                checked, ends, (*reading)["elapsed"].get<double>());
    EXPECT_EQ(too_high, 0);
    EXPECT_GE(checked, 12);
    EXPECT_GE(true_enough, 0.9 * checked) << true_enough << " of " << checked;
}

TEST_F(WebdeskCoordinatorEndToEnd, NewPhotosBeforeSavedItemsGetATimeLeftOfWhatIsReadOnly) {
    expect_no_time_left_sized_by_what_is_not_read(copy_new_photos_among_saved_items(false));
}

TEST_F(WebdeskCoordinatorEndToEnd, SavedItemsBeforeNewPhotosGetATimeLeftOfWhatIsReadOnly) {
    expect_no_time_left_sized_by_what_is_not_read(copy_new_photos_among_saved_items(true));
}

// 40 photos read slowly (each request waits 100 ms) and a video of 64 MiB that is gone from the
// phone once the library was scanned: the copy fails the video early without reading it, and
// from then on the time left is that of the photos alone, and the bar measures them alone too: it
// is full when the photos are saved, not short by the video.
TEST_F(WebdeskCoordinatorEndToEnd, AVideoThatFailsUnreadLeavesTheTimeLeft) {
    constexpr std::int64_t photo = 256 << 10;
    constexpr std::int64_t video = std::int64_t{64} << 20;
    const std::map<std::string, std::int64_t> files = photos_beside_a_video(40, photo, "IMG_0005.MOV", video);
    std::vector<Item> items;
    const std::shared_ptr<WebDesk> desk = desk_with_slowed_files(files, 100, items);
    ASSERT_TRUE(std::filesystem::remove(data_.path() / "phone" / "DCIM" / "100APPLE" / "IMG_0005.MOV"));

    Value ids = Value::array();
    for (const Item& item : items) ids.push_back(item.id);
    ASSERT_EQ(desk->start_transfer(ids).dump(), R"({"ok":true})");
    const Value done = wait_phase(*desk, "done", 150);
    EXPECT_EQ(done["result"]["copied"], 40) << done.dump();
    ASSERT_EQ(done["result"]["failures"].size(), 1u) << done.dump();
    EXPECT_EQ(done["result"]["failures"][0][1], "IMG_0005.MOV");
    const std::vector<Value> reports = payloads(*desk, "progress");
    // Until its turn comes, nothing tells the engine the video is gone (a busy machine reaches it
    // later): its failure is where the total leaves it out.
    const auto failed = std::find_if(reports.begin(), reports.end(),
                                     [](const Value& p) { return p["totalBytes"] == 40 * photo; });
    ASSERT_NE(failed, reports.end()) << "no report left the failed video out of the total";
    expect_no_time_left_sized_by_what_is_not_read({failed, reports.end()});
    EXPECT_EQ(reports.back()["bytes"], 40 * photo) << reports.back().dump();
    EXPECT_EQ(reports.back()["totalBytes"], 40 * photo)
        << "the bar is full at the end: " << reports.back().dump();
}

// Six photos, a video of 32 MiB whose phone file changes while it is read (read whole, then
// failed), then another video of 32 MiB, by one connection at 40 ms a request: what was read of
// the failed video leaves the bytes shown as the video leaves the total, so no report shows a full
// bar beside a time left while the second video is read; the bytes shown fall only at the
// failure, by no more than the video, and the bar is full at the end.
TEST_F(WebdeskCoordinatorEndToEnd, AVideoReadWholeThenFailedLeavesNoFullBarWhileTheNextIsRead) {
    constexpr std::int64_t photo = 256 << 10;
    constexpr std::int64_t video = std::int64_t{32} << 20;
    std::map<std::string, std::int64_t> files = photos_beside_a_video(6, photo, "IMG_0007.MOV", video);
    files["IMG_0008.MOV"] = video;
    std::vector<Item> items;
    const std::shared_ptr<WebDesk> desk = desk_with_slowed_files(files, 40, items);
    desk->settings.set("workers", 1);
    // As its turn comes and as its read begins the video is as scanned; asked after the read, it
    // has a new date.
    phone_->set_fault(UDID, {{"change_file",
                              {{{"path", "/DCIM/100APPLE/IMG_0007.MOV"},
                                {"after_stats", 2},
                                {"mtime_shift_ns", 1000000000}}}}});

    Value ids = Value::array();
    for (const Item& item : items) ids.push_back(item.id);
    ASSERT_EQ(desk->start_transfer(ids).dump(), R"({"ok":true})");
    const Value done = wait_phase(*desk, "done", 150);
    EXPECT_EQ(done["result"]["copied"], 7) << done.dump();
    ASSERT_EQ(done["result"]["failures"].size(), 1u) << done.dump();
    EXPECT_EQ(done["result"]["failures"][0][1], "IMG_0007.MOV");

    const std::vector<Value> reports = payloads(*desk, "progress");
    ASSERT_FALSE(reports.empty());
    const auto read_whole = std::find_if(reports.begin(), reports.end(),
                                         [](const Value& p) { return p["bytes"] == 6 * photo + video; });
    ASSERT_NE(read_whole, reports.end()) << "no report showed the failing video read whole";
    const auto failed = std::find_if(read_whole, reports.end(),
                                     [](const Value& p) { return p["totalBytes"] == 6 * photo + video; });
    ASSERT_NE(failed, reports.end()) << "no report left the failed video out of the total";
    int next_read = 0;
    for (auto report = reports.begin(); report != reports.end(); ++report) {
        const bool time_left = (*report)["eta"].is_number();
        EXPECT_FALSE(time_left && (*report)["bytes"] >= (*report)["totalBytes"])
            << "a full bar while a file is read: " << report->dump();
        if (report > failed && time_left) ++next_read;
        if (report == reports.begin()) continue;
        const std::int64_t fell =
            (*std::prev(report))["bytes"].get<std::int64_t>() - (*report)["bytes"].get<std::int64_t>();
        EXPECT_LE(fell, report == failed ? video : 0) << "fell by " << fell << " to " << report->dump();
    }
    std::printf("%d reports told the next video's read\n", next_read);
    EXPECT_GE(next_read, 1) << "no report told the next video's read";
    EXPECT_EQ(reports.back()["bytes"], 6 * photo + video) << reports.back().dump();
    EXPECT_EQ(reports.back()["totalBytes"], 6 * photo + video) << "the bar is full at the end";
}

// Names holding a line feed, a carriage return, a tab and an escape, from a phone whose name holds
// a line feed and a tab: every line of the page's activity panel stays one line, the lines about
// the files show the names with their control characters escaped, and the receipt and the copies
// keep the files and names as the phone has them.
TEST_F(WebdeskCoordinatorEndToEnd, NamesWithControlCharactersKeepEveryActivityLineOneLine) {
    const std::filesystem::path media = data_.path() / "phone";
    simphone::write_control_character_media(media, KY_SIMPHONE_SCENARIOS "/media/one-usb/DCIM/100APPLE/IMG_0002.JPG");
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(UDID, media, {{"DeviceName", "Kid's\niPhone\t15"}}));
    start_phone(std::move(scenario));
    const auto& names = simphone::control_character_names();

    auto desk = make_real_desk();
    const std::vector<Item> items = scanned();
    ASSERT_EQ(items.size(), names.size());
    const std::filesystem::path dest = data_.path() / "Backup";
    show_library(*desk, items, dest.string(), "Kid's\niPhone\t15");
    Value ids = Value::array();
    for (const Item& item : items) ids.push_back(item.id);
    ASSERT_EQ(desk->start_transfer(ids).dump(), R"({"ok":true})");
    const Value done = wait_phase(*desk, "done", 120);
    wait_coordinator_gone(desk);
    ASSERT_EQ(done["result"]["copied"], static_cast<int>(names.size())) << done.dump();

    std::set<std::string> lines;
    for (const Value& entry : appended(*desk, "log")) {
        const std::string line = entry.get<std::string>();
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d  \S.*)"))) << line;
        EXPECT_EQ(line.find_first_of("\n\r\t\x1b"), std::string::npos) << line;
        lines.insert(line.substr(10));
    }
    for (const auto& file : names) EXPECT_EQ(lines.count("Saved: " + file.shown), 1u) << file.character;

    const std::filesystem::path receipt = done["result"]["report"].get<std::string>();
    const auto rows = ky::testing::receipt_records(ky::testing::read_file(receipt));
    ASSERT_EQ(rows.size(), names.size() + 1);
    std::set<std::string> remotes;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        remotes.insert(rows[i][0]);
        EXPECT_EQ(ky::testing::read_file(rows[i][1]),
                  ky::testing::read_file(media / "DCIM" / "100APPLE" / std::filesystem::path(rows[i][0]).filename()))
            << rows[i][1];
    }
    std::set<std::string> expected;
    for (const auto& file : names) expected.insert("/DCIM/100APPLE/" + file.name);
    EXPECT_EQ(remotes, expected);
}

}  // namespace
}  // namespace ky::webdesk
