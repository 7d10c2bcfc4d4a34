// Ending the program in the middle of a copy, in the real window over the real transfer engine
// and the simulated phone: with the window's close button answered Yes, with SIGTERM, SIGINT and
// SIGHUP, and with Quit in the tray and in the activity panel. `run` returning is where the
// program's process ends, so by then the transfer must have stopped safely: no temporary file
// left, every published copy with its checkpoint row and receipt row, the run's stop line the last
// one logged. A second copy then finds every earlier file saved and makes no second copy of any.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>

#include "tests/faults/destination_checks.h"
#include "tests/webdesk/webkit_flow_fixture.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
const std::string CONFIRM_TEXT = "Kestrelyn is still copying. Stop safely and close? Saved files are kept.";
const std::string STOP_LINE = "INFO webdesk: Transfer stopped. Start again to resume verified copies.";
constexpr int FILES = 4;
constexpr std::size_t FILE_SIZE = 8 * 1024 * 1024;
// The transfer's connection answers this many requests of the phone's file service, then holds
// the next one. Copying one 8 MiB file, read 1 MiB at a time, takes 21 requests (the file's
// information twice, open, eight reads each with a look at the position, close, the information
// again), so the copy is held with two files published and three of the third file's eight reads
// done; the hold falls inside that file's reads for anything from 45 to 60.
constexpr int ANSWERED_BEFORE_THE_HOLD = 51;

enum class Way { close_button, end_signal, tray_quit, activity_quit };

struct CloseRow {
    std::string name;
    Way way;
    int signal = 0;  // with Way::end_signal
};
void PrintTo(const CloseRow& row, std::ostream* out) { *out << row.name; }

class WebdeskSafeClose : public WebKitFlowFixture, public ::testing::WithParamInterface<CloseRow> {
  protected:
    WebdeskSafeClose() {
        // Real pictures with a large tail, so that their thumbnails come out and their copies
        // take several reads.
        const fs::path folder = media_.path() / "DCIM" / "100APPLE";
        fs::create_directories(folder);
        const std::string picture =
            faults::read_file(fs::path(KY_SIMPHONE_SCENARIOS) / "media/photos/DCIM/100APPLE/IMG_0001.JPG");
        for (int n = 1; n <= FILES; ++n) {
            std::string bytes = picture;
            std::mt19937 random(static_cast<unsigned>(n));
            while (bytes.size() < FILE_SIZE) bytes.push_back(static_cast<char>(random()));
            const std::string name = "IMG_000" + std::to_string(n) + ".JPG";
            std::ofstream(folder / name, std::ios::binary) << bytes;
            phone_files_["/DCIM/100APPLE/" + name] = std::move(bytes);
        }
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media_.path(), {{"DeviceName", "Slow iPhone"}}));
        start_phone(std::move(scenario));
        write_settings({{"autoscan", false},
                        {"update_check", false},
                        {"dest", dest_.path().string()},
                        {"flatten", false},
                        {"workers", 1},
                        {"report", true}});
    }

    // Scans from the page and waits until every thumbnail is shown.
    void scan_to_the_library() {
        ASSERT_NO_FATAL_FAILURE(scan_from_the_page("Slow iPhone"));
        ASSERT_TRUE(page_holds("const images = [...document.querySelectorAll('#grid .cell.is-ready img')]; "
                               "return images.length === " +
                               std::to_string(FILES) + " && images.every((i) => i.complete && i.naturalWidth > 0);"));
    }

    // Every item of the library, started as a transfer through the page's call.
    void copy_everything() {
        const Value ids =
            page("return [...document.querySelectorAll('#grid .cell')].map((cell) => Number(cell.dataset.id));");
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(FILES)) << ids.dump();
        ASSERT_EQ(start_transfer_from_page(ids),
                  Value::parse(R"({"answer": {"ok": true}})"));
    }

    void close(const CloseRow& row) {
        switch (row.way) {
            case Way::close_button:
                ASSERT_NO_FATAL_FAILURE(ask_window_manager_to_close());
                ASSERT_NO_FATAL_FAILURE(answer_question(CONFIRM_TEXT, true));
                break;
            case Way::end_signal:
                ASSERT_EQ(::kill(::getpid(), row.signal), 0);
                break;
            case Way::tray_quit: {
                // The tray runs each click on a thread of its own; the click waits for the answer.
                auto clicked = std::async(std::launch::async, [this] { made_tray_->click("Quit Kestrelyn"); });
                ASSERT_NO_FATAL_FAILURE(answer_question(CONFIRM_TEXT, true));
                clicked.get();
                break;
            }
            case Way::activity_quit:
                page("document.querySelector('#open-activity').click(); "
                     "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Quit Kestrelyn')"
                     ".click(); return true;");
                ASSERT_NO_FATAL_FAILURE(answer_question(CONFIRM_TEXT, true));
                break;
        }
    }

    // Files of the destination, relative to it, whose names say what they are.
    std::vector<std::string> files_named(const std::function<bool(const std::string&)>& wanted) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dest_.path()))
            if (entry.is_regular_file() && wanted(entry.path().filename().string()))
                found.push_back(fs::relative(entry.path(), dest_.path()).string());
        return found;
    }
    std::vector<std::string> partials() const {
        return files_named([](const std::string& name) { return name.starts_with(".ky-") && name.ends_with(".partial"); });
    }
    std::vector<std::string> published() const {
        return files_named([](const std::string& name) { return name.starts_with("IMG_"); });
    }

    // The local path of every "complete" row of every receipt in the destination.
    std::set<std::string> receipt_rows() const {
        std::set<std::string> rows;
        for (const std::string& receipt : files_named([](const std::string& name) { return name.ends_with(".csv"); })) {
            std::istringstream lines(faults::read_file(dest_.path() / receipt));
            for (std::string line; std::getline(lines, line);) {
                std::vector<std::string> cells;
                std::istringstream fields(line);
                for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
                if (cells.size() >= 4 && cells[3] == "complete") rows.insert(cells[1]);
            }
        }
        return rows;
    }

    ky::testing::TempDir media_;
    faults::PhoneFiles phone_files_;
};

TEST_P(WebdeskSafeClose, TheCopyStopsSafelyBeforeTheProgramEnds) {
    std::chrono::steady_clock::time_point asked;
    int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_to_the_library());
        phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", ANSWERED_BEFORE_THE_HOLD}}}});
        ASSERT_NO_FATAL_FAILURE(copy_everything());
        ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(60)));
        ASSERT_TRUE(soon([&] { return published().size() == 2 && partials().size() == 1; }))
            << ::testing::PrintToString(files_named([](const std::string&) { return true; }));
        screenshot("safe-close-" + GetParam().name + "-copying");

        asked = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(close(GetParam()));
        EXPECT_TRUE(eventually_within(SAFE_STOP_LIMIT + std::chrono::seconds(30), [&] { return destroys_ > 0; }));
    });
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(HasFatalFailure());

    // The coordinator had ended, follow-ups and all, within the bound.
    ASSERT_TRUE(desk_->_run_ended);
    EXPECT_TRUE(desk_->_run_ended->is_set());
    EXPECT_LT(ended - asked, SAFE_STOP_LIMIT);
    const std::vector<std::string> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), STOP_LINE) << ::testing::PrintToString(lines);

    // No temporary file; the copies are the phone's bytes, each with its rows.
    EXPECT_EQ(partials(), std::vector<std::string>{});
    const faults::CopyInodes copies =
        faults::expect_sound_destination(dest_.path(), phone_files_, {}, {.receipts_allowed = true});
    EXPECT_EQ(copies.size(), 2u);
    const std::set<std::string> recorded = faults::recorded_outputs(dest_.path());
    const std::set<std::string> receipted = receipt_rows();
    for (const auto& [relative, inode] : copies) {
        EXPECT_TRUE(recorded.contains(relative)) << relative << " has no checkpoint row";
        EXPECT_TRUE(receipted.contains((dest_.path() / relative).string())) << relative << " has no receipt row";
    }

    // The next start copies only what is missing, next to nothing of its own.
    phone_->set_fault(UDID, {{"stall", nullptr}});
    StartUpSeams again;
    again.instance_name = "Kestrelyn.again";  // this process still holds the first start's name
    Value result;
    status = run_window(
        {},
        [&] {
            ASSERT_NO_FATAL_FAILURE(scan_to_the_library());
            ASSERT_NO_FATAL_FAILURE(copy_everything());
            ASSERT_TRUE(page_holds("return document.getElementById('done-title')?.textContent.length > 0;"));
            std::lock_guard lock(desk_->_lock);
            result = desk_->result;
        },
        again);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result["skipped"], 2) << result.dump();
    EXPECT_EQ(result["copied"], 2);
    EXPECT_EQ(result["failed"], 0);
    faults::expect_complete(dest_.path(), phone_files_);
    faults::expect_not_replaced(copies,
                                faults::expect_sound_destination(dest_.path(), phone_files_, {}, {.receipts_allowed = true}));
}

// Quit in the tray while the copy is held, the question left unanswered; then the copy goes on to
// its end. The question goes with the copy it asked about, and the close that was asked for goes on:
// the window closes with every file saved and nothing stopped.
TEST_F(WebdeskSafeClose, TheCloseQuestionGoesOnceTheCopyHasEnded) {
    Value result;
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_to_the_library());
        phone_->set_fault(UDID, {{"stall", {{"service", "afc"}, {"after_requests", ANSWERED_BEFORE_THE_HOLD}}}});
        ASSERT_NO_FATAL_FAILURE(copy_everything());
        ASSERT_TRUE(phone_->wait_until_stalled(UDID, 1, std::chrono::seconds(60)));
        auto clicked = std::async(std::launch::async, [this] { made_tray_->click("Quit Kestrelyn"); });
        ASSERT_NE(question_over_the_window(), nullptr);
        phone_->set_fault(UDID, {{"stall", nullptr}});
        EXPECT_TRUE(eventually_within(ky::testing::HANG_GUARD, [&] { return destroys_ > 0; }))
            << "the question stayed after the copy ended";
        clicked.get();
        std::lock_guard lock(desk_->_lock);
        result = desk_->result;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result["copied"], FILES) << result.dump();
    EXPECT_EQ(result["stopped"], false) << result.dump();
    faults::expect_complete(dest_.path(), phone_files_);
}

INSTANTIATE_TEST_SUITE_P(, WebdeskSafeClose,
                         ::testing::Values(CloseRow{"CloseButtonAnsweredYes", Way::close_button},
                                           CloseRow{"Sigterm", Way::end_signal, SIGTERM},
                                           CloseRow{"Sigint", Way::end_signal, SIGINT},
                                           // The terminal the program was started from has gone.
                                           CloseRow{"Sighup", Way::end_signal, SIGHUP},
                                           CloseRow{"QuitInTheTray", Way::tray_quit},
                                           CloseRow{"QuitInTheActivityPanel", Way::activity_quit}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ky::webdesk::testing
