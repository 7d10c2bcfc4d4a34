// A transfer of the new interface end to end: the real engine, receipt and keep-awake, through
// the real device back end, against the simulated phone.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>

#include "media/dcim_scan.h"
#include "tests/simphone/control_character_names.h"
#include "tests/simphone/simphone.h"
#include "tests/support/csv_records.h"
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
        auto desk = std::make_shared<WebDesk>(false, false, fakes());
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
        const std::filesystem::path media = data_.path() / "phone";
        const std::filesystem::path video = media / "DCIM" / "100APPLE" / "IMG_0001.MOV";
        std::filesystem::create_directories(video.parent_path());
        std::ofstream(video).close();
        std::filesystem::resize_file(video, VIDEO);
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media, {{"DeviceName", "Test iPhone"}}));
        start_phone(std::move(scenario));

        Neighbours neighbours = fakes();
        neighbours.clock = real_clock();
        auto desk = std::make_shared<WebDesk>(false, false, std::move(neighbours));
        desk->window = host_;
        items = scanned();
        show_library(*desk, items, (data_.path() / "Backup").string(), "Test iPhone");
        phone_->set_fault(UDID, {{"delay_ms", {{"afc", 100}}}});
        return desk;
    }

    static ky::testing::TempDir* socket_dir_;
    std::unique_ptr<simphone::SimPhone> phone_;
};

ky::testing::TempDir* WebdeskCoordinatorEndToEnd::socket_dir_ = nullptr;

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
// growing from the first megabytes on, the speed and time left following those bytes.
TEST_F(WebdeskCoordinatorEndToEnd, ALargeVideoIsReportedAtLeastOnceASecondWhileItIsRead) {
    std::vector<Item> items;
    const std::shared_ptr<WebDesk> desk = desk_with_a_slow_large_video(items);
    ASSERT_EQ(items.size(), 1u);

    ASSERT_EQ(desk->start_transfer(Value::array({items[0].id})).dump(), R"({"ok":true})");
    wait_phase(*desk, "copying", 60);
    const auto copying = std::chrono::steady_clock::now();
    // At least the first 8 s, and until the first bytes of the video are counted (a busy machine
    // may take longer to open the phone's sessions).
    std::vector<std::pair<double, Value>> heard;  // seconds after "copying" taken, and the payload
    std::size_t taken = 0;
    const auto reading = [&heard] { return !heard.empty() && heard.back().second["bytes"] > 0; };
    for (double now = 0; (now < 8.0 || !reading()) && now < 90.0;) {
        desk->_wake.wait(0.02);
        desk->_wake.clear();
        now = std::chrono::duration<double>(std::chrono::steady_clock::now() - copying).count();
        const std::vector<Value> sent = payloads(*desk, "progress");
        for (; taken < sent.size(); ++taken) heard.emplace_back(now, sent[taken]);
    }
    // Never more than about 10 MB/s: the first megabytes come long before the video is complete.
    EXPECT_EQ(appended(*desk, "item_done").dump(), "[]") << "the video is still being read";

    ASSERT_FALSE(heard.empty());
    EXPECT_LE(heard.front().first, 1.0) << "the first report came late";
    for (std::size_t i = 1; i < heard.size(); ++i) {
        const Value& before = heard[i - 1].second;
        const Value& after = heard[i].second;
        EXPECT_LE(after["elapsed"].get<double>() - before["elapsed"].get<double>(), 1.0) << "report " << i;
        EXPECT_GE(after["bytes"], before["bytes"]) << "report " << i;
    }
    EXPECT_GE(heard.back().first, 7.0);
    const Value& last = heard.back().second;
    const std::int64_t bytes = last["bytes"];
    EXPECT_GT(bytes, 0);
    EXPECT_LT(bytes, VIDEO);
    EXPECT_EQ(last["completed"], 0);
    EXPECT_EQ(last["totalBytes"], VIDEO);
    const double speed = last["speed"];
    EXPECT_NEAR(speed * last["elapsed"].get<double>(), static_cast<double>(bytes), 1.0);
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
    auto desk = std::make_shared<WebDesk>(false, false, std::move(neighbours));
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
