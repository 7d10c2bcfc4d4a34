// One whole run of the classic window as `Kestrelyn --classic` builds it: the gui module opened by
// the program's own entry, its real services, the simulated phone reached through the real
// libimobiledevice and a private home folder. The person scans with Ctrl+R, keeps one month and
// starts the transfer; the phone's name and one file name are written to break Tcl quoting.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/main.h"
#include "tests/classic/transfer_fixture.h"
#include "tests/classic/tree_spots.h"
#include "tests/simphone/simphone.h"
#include "tests/support/x_close.h"

namespace ky::classic {
namespace {

namespace fs = std::filesystem;
using ky::testing::pump_until;
using ky::testing::ScopedCurrentPath;
using ky::testing::ScopedEnv;
using ky::testing::TempDir;

constexpr const char* UDID = "00008030-001A2B3C4D5E6F70";
// Each piece would do something if a text reached Tcl as script: a command, a variable, an open
// brace and a binding's substitution.
constexpr const char* HOSTILE_NAME = "[exec touch pwned] $x {%d";
constexpr const char* HOSTILE_FILE = "[exec touch pwned] $x {%d.JPG";

// Sets a file's modification time, which the phone reports and the scan dates the file by.
void set_modified(const fs::path& file, std::chrono::sys_days day) {
    // Noon, so that the day is the same in every time zone the test may run in.
    const auto noon = std::chrono::duration_cast<std::chrono::seconds>((day + std::chrono::hours(12)).time_since_epoch());
    const timespec times[2] = {{noon.count(), 0}, {noon.count(), 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "utimensat " + file.string());
}

// The phone's files: two in May 2024 (one with the hostile name) and two in March 2024.
void write_media(const fs::path& root) {
    const fs::path sample = fs::path(KY_SIMPHONE_SCENARIOS) / "media" / "one-usb" / "DCIM" / "100APPLE";
    const fs::path folder = root / "DCIM" / "100APPLE";
    fs::create_directories(folder);
    const std::chrono::sys_days may = std::chrono::year(2024) / 5 / 20, march = std::chrono::year(2024) / 3 / 10;
    const struct {
        const char* name;
        const char* content;
        std::chrono::sys_days day;
    } files[] = {
        {"IMG_0201.JPG", "IMG_0002.JPG", may},
        {HOSTILE_FILE, "IMG_0002.JPG", may},
        {"IMG_0101.HEIC", "IMG_0001.HEIC", march},
        {"IMG_0102.MOV", "IMG_0003.MOV", march},
    };
    for (const auto& file : files) {
        fs::copy_file(sample / file.content, folder / file.name);
        set_modified(folder / file.name, file.day);
    }
}

class ClassicEndToEndEntry : public testing::TransferFixture {
  protected:
    ClassicEndToEndEntry() {
        ::signal(SIGPIPE, SIG_IGN);
        write_media(root_.path() / "phone");
        simphone::Scenario scenario;
        scenario.phones.push_back(
            simphone::make_phone(UDID, root_.path() / "phone", {{"DeviceName", HOSTILE_NAME}}));
        phone_ = simphone::SimPhone::start({.scenario = std::move(scenario),
                                            .socket_path = root_.path() / "usbmuxd.sock",
                                            .control_path = std::nullopt,
                                            .identity = nullptr});
        mux_ = std::make_unique<ScopedEnv>("USBMUXD_SOCKET_ADDRESS", phone_->usbmuxd_socket_address().c_str());
    }

    // Whatever failed first, nothing the hostile texts hold may have run where the program works.
    void TearDown() override {
        for (const fs::path& folder : {work(), home(), destination()})
            EXPECT_FALSE(fs::exists(folder / "pwned")) << "a hostile text ran as a command in " << folder;
    }

    fs::path home() const { return root_.path() / "home"; }
    fs::path destination() const { return home() / "Pictures" / "Kestrelyn"; }
    fs::path work() const { return root_.path() / "work"; }

    // The button of the window whose text is `text`, searched from `parent` down.
    static std::string button(AppWindow& window, const std::string& text, const std::string& parent = ".") {
        for (const tk::Obj& child : window.interp().call({"winfo", "children", parent}).elements()) {
            const std::string path = child.text();
            if (window.interp().call({"winfo", "class", path}).text() == "TButton" &&
                option(window, path, "-text") == text)
                return path;
            if (std::string found = button(window, text, path); !found.empty()) return found;
        }
        return {};
    }

    // An error box waits for a person, so the run would stop there: every 50 ms an open one is
    // noted and answered, and the test fails with its text.
    void answer_error_boxes(tk::Interpreter& interp) {
        tk::after(interp, 50, [this, &interp] {
            if (interp.call({"winfo", "exists", ".__tk__messagebox.ok"}).to_bool()) {
                error_boxes_.push_back(interp.call({".__tk__messagebox.msg", "cget", "-text"}).text());
                interp.call({".__tk__messagebox.ok", "invoke"});
            }
            answer_error_boxes(interp);
        });
    }

    TempDir root_;
    bool made_ = fs::create_directories(root_.path() / "home") && fs::create_directories(root_.path() / "work");
    ScopedEnv home_{"HOME", home().c_str()};
    ScopedEnv data_{"XDG_DATA_HOME", (home() / ".local" / "share").c_str()};
    ScopedEnv state_{"XDG_STATE_HOME", (home() / ".local" / "state").c_str()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (home() / ".config").c_str()};
    ScopedEnv cache_{"XDG_CACHE_HOME", (home() / ".cache").c_str()};
    // What the program's launcher sets before the window is made.
    ScopedEnv bridge_{"KESTRELYN_PHONE_BRIDGE", "libimobiledevice"};
    // The process's working folder: a text run as a command would leave its file there.
    ScopedCurrentPath working_{work()};
    std::unique_ptr<simphone::SimPhone> phone_;
    std::unique_ptr<ScopedEnv> mux_;
    std::vector<std::string> error_boxes_;
};

TEST_F(ClassicEndToEndEntry, OneMonthOfAScannedPhoneIsSavedHome) {
    std::unique_ptr<module_entries::AppWindowHandle> app = entry::_create_app();
    auto* const window = dynamic_cast<AppWindow*>(app.get());
    ASSERT_NE(window, nullptr) << "the gui module's window is not the classic window";
    tk::Interpreter& interp = window->interp();
    answer_error_boxes(interp);
    ASSERT_TRUE(ky::testing::pump_until_viewable(interp, window->transfer_btn));
    EXPECT_EQ(window->dest_var->text(), destination().string());

    // Ctrl+R scans the phone: two months, the newer one first and open, every file chosen.
    ky::testing::key(interp, ".", "<Control-r>");
    ASSERT_TRUE(pump_until(
        interp, [&] { return window->_state == "idle" && window->_job_thread && !window->_job_thread->alive(); },
        std::chrono::seconds(60)));
    ASSERT_EQ(text(*window, window->status_label), "Your memories are ready to move.") << window->detail_var->text();
    // The whole name reaches the window; its panel shows the first 18 characters, as they are.
    ASSERT_TRUE(window->last_device_info);
    EXPECT_EQ(window->last_device_info->Name, HOSTILE_NAME);
    EXPECT_EQ(text(*window, window->device_label), "●  [exec touch pwned] · USB · Connected");
    ASSERT_EQ(window->last_scan_items.size(), 4u);
    ASSERT_EQ(interp.call({window->files_tv, "children", ""}).elements().size(), 2u);
    EXPECT_EQ(interp.call({window->files_tv, "item", "month-0", "-text"}).text(), "May 2024 · 2 files");
    std::set<std::string> first_month;
    for (const MediaItem& item : window->_group_items.at("month-0")) first_month.insert(fs::path(item.path()).filename());
    ASSERT_EQ(first_month, (std::set<std::string>{"IMG_0201.JPG", HOSTILE_FILE}));
    std::vector<std::string> shown;
    for (const tk::Obj& row : interp.call({window->files_tv, "children", "month-0"}).elements())
        shown.push_back(interp.call({window->files_tv, "item", row, "-text"}).text());
    EXPECT_NE(std::find(shown.begin(), shown.end(), HOSTILE_FILE), shown.end()) << ::testing::PrintToString(shown);

    // "Clear selection", then the first month's check box.
    const std::string clear = button(*window, "Clear selection");
    ASSERT_FALSE(clear.empty());
    ASSERT_TRUE(ky::testing::pump_until_viewable(interp, clear));
    ky::testing::click(interp, clear, 10, 10);
    ASSERT_TRUE(window->last_scan_items.empty());
    const testing::RowSpots box = testing::spots(*window, "month-0");
    ASSERT_GE(box.image_x, 0);
    ky::testing::click(interp, window->files_tv, box.image_x, box.y);
    ASSERT_EQ(window->last_scan_items.size(), 2u);

    ky::testing::click(interp, window->transfer_btn, 10, 10);
    ASSERT_NE(window->_state, "idle") << "the transfer did not start";
    ASSERT_TRUE(pump_until(
        interp, [&] { return window->_state == "complete" || window->_state == "idle"; }, std::chrono::seconds(120)));
    ASSERT_TRUE(drain(*window));
    ky::testing::screenshot(interp, "classic-entry-transfer-done");

    EXPECT_EQ(text(*window, window->status_label), "Your memories are home.");
    EXPECT_EQ(text(*window, window->percent_label), "100%");
    const std::vector<std::string> good = log_lines(*window, "good");
    EXPECT_NE(std::find(good.begin(), good.end(), "Transfer finished successfully."), good.end());
    EXPECT_TRUE(issue_rows(*window).empty());
    EXPECT_EQ(error_boxes_, std::vector<std::string>{});

    // Exactly that month's files, each whole, and one receipt, beside the program's hidden state
    // folder.
    std::set<std::string> files;
    std::vector<fs::path> receipts;
    for (const fs::directory_entry& entry : fs::directory_iterator(destination())) {
        const std::string name = entry.path().filename();
        if (name == ".kestrelyn" && entry.is_directory()) continue;
        if (name.starts_with("transfer_") && name.ends_with(".csv"))
            receipts.push_back(entry.path());
        else
            files.insert(name);
    }
    EXPECT_EQ(files, first_month);
    EXPECT_EQ(receipts.size(), 1u);
    for (const std::string& name : first_month)
        EXPECT_EQ(ky::testing::read_file(destination() / name),
                  ky::testing::read_file(root_.path() / "phone" / "DCIM" / "100APPLE" / name))
            << name;

    // The window manager's close request ends the window.
    const std::string frame = interp.call({"wm", "frame", "."}).text();
    ky::testing::ask_window_manager_to_close(std::stoul(frame, nullptr, 0), server.name());
    EXPECT_TRUE(pump_until(interp, [&] { return interp.call({"info", "commands", "."}).text().empty(); }));
    app.reset();
    EXPECT_TRUE(phone_->wait_until_no_connections(UDID, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ky::classic
