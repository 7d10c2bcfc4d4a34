// kysoak: the real window, the program's own device watch, scan, thumbnails and transfer engine
// against the simulated phone, used for a given time the way a person uses it for an hour: scans,
// large views, filters and choices, the folder chooser, settings, the activity panel, copies with
// pauses, stops and unplugs, and the phone unplugged and plugged back while idle, each followed by
// an idle moment of random length. It prints each step as it starts (the last line tells where a
// crash happened) and, at the end, its figures. Run it through kysoak.sh, which gives it a display,
// a session bus and core dumps.
//
// KY_SOAK_SECONDS: how long (default 60); KY_SOAK_SEED: the random sequence (default: the time);
// KY_SOAK_STEPS: the steps to draw from, by name, separated by commas (default: all of them, e.g.
// "folder chooser,copy"); KY_SOAK_DIALOG_SECONDS: how long the folder chooser stays open, as
// MIN-MAX in seconds (default 0.2-3).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "tests/desktop/log_capture.h"
#include "tests/tools/kysoak_page.h"
#include "tests/tools/kysoak_settings.h"
#include "tests/webdesk/webkit_flow_fixture.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
const std::string PHONE_NAME = "Soak iPhone";
constexpr int PADDED_PICTURES = 8;
constexpr std::size_t PADDED_SIZE = 3 * 1024 * 1024;
constexpr int DESTINATIONS = 3;

long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// This process's resident memory in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

class Soak : public WebKitFlowFixture {
  protected:
    Soak() {
        // The scenario's pictures (a JPEG, a HEIC, a PNG, a video, a raw file), and copies of the
        // JPEG with a tail, so that a copy lasts long enough to pause, stop or unplug.
        const fs::path source = fs::path(KY_SIMPHONE_SCENARIOS) / "media" / "photos";
        fs::copy(source, media_.path(), fs::copy_options::recursive);
        const fs::path folder = media_.path() / "DCIM" / "100APPLE";
        std::ifstream in(folder / "IMG_0001.JPG", std::ios::binary);
        const std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (int n = 0; n < PADDED_PICTURES; ++n) {
            std::string bytes = picture;
            std::mt19937 random(static_cast<unsigned>(n));
            while (bytes.size() < PADDED_SIZE) bytes.push_back(static_cast<char>(random()));
            std::ofstream(folder / ("IMG_01" + std::to_string(10 + n) + ".JPG"), std::ios::binary) << bytes;
        }
        items_ = static_cast<int>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
        simphone::Scenario scenario;
        scenario.phones.push_back(simphone::make_phone(UDID, media_.path(), {{"DeviceName", PHONE_NAME}}));
        start_phone(std::move(scenario));
        phone_->set_fault(UDID, {{"delay_ms", {{"afc", 15}}}});
        for (int n = 0; n < DESTINATIONS; ++n) fs::create_directories(destination(n));
        write_settings({{"autoscan", false}, {"update_check", false}, {"dest", destination(0).string()}});
    }

    fs::path destination(int n) const { return dest_.path() / ("to-" + std::to_string(n)); }

    // ----- what a step says and finds -----

    void say(const std::string& text) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
        std::printf("kysoak: [%02ld:%02ld] %s\n", static_cast<long>(seconds / 60), static_cast<long>(seconds % 60),
                    text.c_str());
        std::fflush(stdout);
    }

    void problem(const std::string& text) {
        say("PROBLEM " + text);
        problems_.push_back(text);
        try {
            screenshot("kysoak-problem-" + std::to_string(problems_.size()));
        } catch (const std::exception&) {
            // The picture is a help only.
        }
    }

    // A picture of the window for people to look at, the first time a step gets here.
    void picture(const std::string& name) {
        if (!pictured_.insert(name).second) return;
        try {
            screenshot("kysoak-" + name);
        } catch (const std::exception& error) {
            say("  no picture: " + std::string(error.what()));
        }
    }

    Value shown() {
        try {
            return page(soak::WHAT_IS_SHOWN);
        } catch (const std::exception&) {
            return Value::object();
        }
    }

    // Waits until what the page shows passes `holds`; a problem named `what` when it never does.
    bool wait_for(const std::string& what, std::chrono::seconds limit, const std::function<bool(const Value&)>& holds) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            answer_dialogs();
            const Value now = shown();
            if (now.is_object() && !now.empty() && holds(now)) return true;
            if (Clock::now() > deadline) {
                problem(what + " did not happen within " + std::to_string(limit.count()) + " s; the page shows " +
                        now.dump());
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    void idle(int from_ms, int to_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(from_ms, to_ms)(random_)));
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    // Any question over the window is answered Yes (a stop, a question about the copy), as the
    // person who asked for it would; a folder chooser left open by a failed step is cancelled.
    void answer_dialogs() {
        on_gtk([&] {
            GtkWidget* box = dialog_of([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }, window_->gtk_window());
            if (box) {
                gchar* text = nullptr;
                g_object_get(box, "text", &text, nullptr);
                ++questions_[text ? text : ""];
                g_free(text);
                GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_YES);
                if (!yes) yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
                if (yes) gtk_button_clicked(GTK_BUTTON(yes));
                else gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
            }
        });
    }

    GtkWidget* folder_chooser() {
        GtkWidget* chooser = nullptr;
        on_gtk([&] {
            chooser = dialog_of([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }, window_->gtk_window());
        });
        return chooser;
    }

    std::vector<fs::path> partials() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(dest_.path()))
            if (entry.path().filename().string().starts_with(".ky-") && entry.path().extension() == ".partial")
                found.push_back(entry.path());
        return found;
    }

    static bool phone_shown(const Value& now) {
        return now.value("phone", "") == PHONE_NAME && now.value("connected", false);
    }

  public:
    // ----- the steps -----

    // Back to the library: a question answered, the large view and a drawer closed, a finished copy
    // left, the phone plugged in.
    void settle() {
        if (unplugged_) {
            phone_->plug(UDID);
            unplugged_ = false;
        }
        Value now = shown();
        if (now.value("lightbox", false)) page(soak::CLOSE_LARGE_VIEW);
        if (!now.value("drawer", std::string()).empty()) page(soak::CLOSE_DRAWER);
        if (now.value("screen", "") == "done-view") page(soak::click_button("Back to library"));
        wait_for("the page settling", 60s, [](const Value& v) {
            return !v["lightbox"].get<bool>() && v["drawer"] == "" && v["screen"] != "done-view" &&
                   v["screen"] != "transfer-view" && v["screen"] != "scan-view";
        });
    }

    void scan() {
        if (!wait_for("the phone connected in the top bar", 60s, phone_shown)) return;
        if (!page(soak::CLICK_SCAN).get<bool>()) return;
        if (!wait_for("the library after a scan", 120s, [&](const Value& v) {
                return v["screen"] == "library-view" && v["cells"] == items_;
            }))
            return;
        if (wait_for("the first thumbnails", 60s, [](const Value& v) { return v["ready"].get<int>() > 0; }))
            picture("library");
    }

    bool have_library() { return shown().value("cells", 0) > 0; }

    void large_view() {
        if (!have_library() || !page(soak::OPEN_LARGE_VIEW).get<bool>()) return;
        if (!wait_for("the large view", 30s, [](const Value& v) { return v["lightbox"].get<bool>(); })) return;
        for (int steps = std::uniform_int_distribution(0, 4)(random_); steps > 0; --steps) {
            if (soon([&] { return page(soak::LARGE_VIEW_SHOWS_A_PICTURE) == true; })) picture("large-view");
            idle(200, 1500);
            page(soak::STEP_IN_LARGE_VIEW);
        }
        idle(200, 1500);
        page(soak::CLOSE_LARGE_VIEW);
        wait_for("the large view closing", 30s, [](const Value& v) { return !v["lightbox"].get<bool>(); });
    }

    void filter() {
        if (have_library()) say("  filter " + page(soak::CHANGE_FILTER).dump());
    }

    bool open_drawer(const std::string& opener, const std::string& id) {
        page(opener);
        return wait_for("the " + id + " drawer", 30s, [&](const Value& v) { return v["drawer"] == id; });
    }

    void close_drawer() {
        page(soak::CLOSE_DRAWER);
        wait_for("the drawer closing", 30s, [](const Value& v) { return v["drawer"] == ""; });
    }

    void choose_folder() {
        if (!open_drawer(soak::OPEN_SETTINGS, "settings")) return;
        if (!page(soak::CLICK_CHOOSE_FOLDER).get<bool>()) {
            problem("no Choose… button in the settings");
            return;
        }
        GtkWidget* chooser = nullptr;
        if (!soon([&] { return (chooser = folder_chooser()) != nullptr; })) {
            problem("the folder chooser did not open");
            return;
        }
        picture("folder-chooser");
        // The person looks for a folder; the window goes on serving the page meanwhile.
        const int dwell = std::uniform_int_distribution(dialog_dwell_.first, dialog_dwell_.second)(random_);
        if (dwell > 5000) say("  the chooser stays open " + std::to_string(dwell / 1000) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(dwell));
        if (chance(0.5)) {
            // Another of the destinations, emptied first as if its copies had been moved away.
            current_ = (current_ + 1) % DESTINATIONS;
            const fs::path folder = destination(current_);
            fs::remove_all(folder);
            fs::create_directories(folder);
            on_gtk([&] { gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str()); });
            soon([&] {
                bool there = false;
                on_gtk([&] {
                    gchar* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                    there = now && folder == now;
                    g_free(now);
                });
                return there;
            });
            say("  chose " + folder.filename().string());
            on_gtk([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
        } else {
            say("  cancelled");
            on_gtk([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
        }
        if (!soon([&] { return folder_chooser() == nullptr; })) problem("the folder chooser stayed open");
        idle(500, 3000);
        close_drawer();
    }

    void settings() {
        if (!open_drawer(soak::OPEN_SETTINGS, "settings")) return;
        idle(200, 1500);
        say("  " + page(soak::CHANGE_A_SETTING).dump());
        idle(200, 1500);
        picture("settings");
        close_drawer();
    }

    void activity() {
        if (!open_drawer(soak::OPEN_ACTIVITY, "activity")) return;
        idle(300, 2000);
        close_drawer();
    }

    void copy() {
        if (!have_library()) return;
        if (chance(0.7)) page(soak::SHOW_EVERYTHING);
        if (!page(soak::CLICK_COPY).get<bool>()) return;
        if (!wait_for("the copy's screen", 60s, [](const Value& v) {
                return v["screen"] == "transfer-view" || v["screen"] == "done-view";
            }))
            return;
        const int way = std::uniform_int_distribution(0, 3)(random_);
        idle(0, 1500);
        picture("copying");
        if (way == 1 && page(soak::click_button("Pause")).get<bool>()) {
            say("  paused");
            idle(300, 3000);
            // Resume is offered once the page hears that the copy is paused, which on a loaded
            // machine may come after the person's pause: a click before then finds no Resume and
            // would leave the copy paused for good. A copy that ended first has nothing to resume.
            if (!wait_for("the copy's pause", 60s, [](const Value& v) {
                    return v["phase"] == "Paused" || v["screen"] == "done-view";
                }))
                return;
            if (shown().value("phase", "") == "Paused" &&
                !soon([&] { return page(soak::click_button("Resume")) == true; }))
                problem("no Resume button on the paused copy");
        } else if (way == 2 && page(soak::click_button("Stop")).get<bool>()) {
            say("  stopped");
        } else if (way == 3) {
            say("  unplugged during the copy");
            phone_->unplug(UDID);
            idle(500, 3000);
            phone_->plug(UDID);
            // The person waits for the phone to show again before the next copy; one clicked
            // before the watch has seen it back is refused, as it should be.
            wait_for("the top bar saying the phone is back", 60s, phone_shown);
        }
        if (!wait_for("the copy's end", 240s, [](const Value& v) { return v["screen"] == "done-view"; })) return;
        ++copies_;
        picture("copy-done");
        if (!soon([&] { return partials().empty(); }))
            problem("a temporary file stayed after the copy: " + partials().front().string());
        idle(300, 2000);
        page(soak::click_button("Back to library"));
    }

    void unplug() {
        say("  unplugged");
        phone_->unplug(UDID);
        unplugged_ = true;
        wait_for("the top bar saying the phone left", 60s, [](const Value& v) { return !phone_shown(v); });
        idle(500, 4000);
        phone_->plug(UDID);
        unplugged_ = false;
        wait_for("the top bar saying the phone is back", 60s, phone_shown);
    }

  protected:
    // Error and critical lines of the log since the last look, counted by their text.
    void read_log() {
        for (const std::string& line : ky::testing::LogCapture::attached().lines())
            if (line.find("ERROR") != std::string::npos || line.find("CRITICAL") != std::string::npos)
                ++log_errors_[line.substr(0, 200)];
        ky::testing::LogCapture::attached().clear();
    }

    void report(std::chrono::seconds ran) {
        say("ran " + std::to_string(ran.count()) + " s with seed " + std::to_string(seed_));
        for (const auto& [step, count] : steps_) say("figure: " + step + " " + std::to_string(count));
        say("figure: copies finished " + std::to_string(copies_));
        say("figure: resident memory " + std::to_string(memory_at_start_ / 1024) + " MiB at the start, " +
            std::to_string(resident_kib() / 1024) + " MiB at the end");
        for (const auto& [text, count] : questions_) say("figure: question \"" + text + "\" " + std::to_string(count));
        for (const auto& [line, count] : log_errors_) say("log error x" + std::to_string(count) + ": " + line);
        say("figure: problems " + std::to_string(problems_.size()));
    }

    ky::testing::TempDir media_;
    std::pair<int, int> dialog_dwell_{200, 3000};
    int items_ = 0;
    int current_ = 0;
    bool unplugged_ = false;
    int copies_ = 0;
    long memory_at_start_ = 0;
    unsigned seed_ = 0;
    std::mt19937 random_;
    Clock::time_point started_ = Clock::now();
    std::map<std::string, int> steps_;
    std::set<std::string> pictured_;
    std::map<std::string, int> questions_;
    std::map<std::string, int> log_errors_;
    std::vector<std::string> problems_;
};

TEST_F(Soak, TheWindowLastsThroughAPersonsUse) {
    const std::chrono::seconds length(env_number("KY_SOAK_SECONDS", 60));
    seed_ = static_cast<unsigned>(env_number("KY_SOAK_SEED", static_cast<long>(std::time(nullptr))));
    random_.seed(seed_);
    using Step = void (Soak::*)();
    const std::vector<std::pair<std::string, Step>> steps = {
        {"scan", &Soak::scan},         {"large view", &Soak::large_view}, {"large view", &Soak::large_view},
        {"filter", &Soak::filter},     {"filter", &Soak::filter},         {"folder chooser", &Soak::choose_folder},
        {"settings", &Soak::settings}, {"activity", &Soak::activity},     {"copy", &Soak::copy},
        {"copy", &Soak::copy},         {"unplug", &Soak::unplug},
    };
    std::vector<std::pair<std::string, Step>> drawn;
    try {
        drawn = soak::steps_named(steps);
        dialog_dwell_ = soak::dialog_dwell_ms();
    } catch (const Error& error) {
        FAIL() << error.what();
    }
    say("seed " + std::to_string(seed_) + ", " + std::to_string(length.count()) + " s");
    std::set<std::string> drawn_names;
    for (const auto& step : drawn) drawn_names.insert(step.first);
    std::string named;
    for (const std::string& name : drawn_names) named += (named.empty() ? "" : ", ") + name;
    say("steps: " + named + "; the folder chooser open " + std::to_string(dialog_dwell_.first) + "-" +
        std::to_string(dialog_dwell_.second) + " ms");
    const int status = run_window({}, [&] {
        ASSERT_TRUE(page_started());
        memory_at_start_ = resident_kib();
        scan();
        const auto end = Clock::now() + length;
        while (Clock::now() < end && problems_.size() < 10) {
            settle();
            const auto& [name, step] = drawn[std::uniform_int_distribution<std::size_t>(0, drawn.size() - 1)(random_)];
            say(name);
            ++steps_[name];
            try {
                (this->*step)();
            } catch (const std::exception& error) {
                problem(name + " failed: " + error.what());
            }
            read_log();
            idle(200, 3000);  // a person's pause, in which the window is idle
        }
        settle();
    });
    EXPECT_EQ(status, 0);
    report(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_));
    EXPECT_EQ(problems_, std::vector<std::string>{});
    EXPECT_EQ(partials(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace ky::webdesk::testing
