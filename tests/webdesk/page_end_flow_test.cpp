// The window's page ends as a crash or the system's memory killer would end it: the test kills
// the web process that WebKit started for the window (a child of this process) with SIGKILL, in
// the real window over the real scan and transfer engine against the simulated phone. A new page
// must show the program's true state each time, its calls must be answered, and the log must say
// once per end what happened, with no error for every batch of events meanwhile. A page that
// keeps ending is left alone, the person is told in a plain message, and the copy still ends
// safely. A paused copy comes back with the figures the page before showed. How long each new
// page took is printed: well under 10 s on an idle machine, but a machine busy with other work
// takes what it takes, so the wait for it only guards against a hang.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "app/desktop/single_instance.h"
#include "tests/faults/destination_checks.h"
#include "tests/webdesk/web_processes.h"
#include "tests/webdesk/webkit_flow_fixture.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;

const std::string FIRST = "00008030-001A2B3C4D5E6F70";
const std::string RELOADED =
    "WARNING webdesk: The window's page ended (WEBKIT_WEB_PROCESS_CRASHED); loading it again.";
const std::string LEFT = "WARNING webdesk: The window's page ended (WEBKIT_WEB_PROCESS_CRASHED), ";
const std::string STOPPED_TITLE = "Kestrelyn's window stopped working";
const std::string STOPPED_TEXT =
    "The page in Kestrelyn's window stopped three times within a minute, so Kestrelyn no longer reloads it. "
    "A copy that is running goes on to its safe end and keeps every saved file.\n\nTo get the window back, "
    "start Kestrelyn again. If it keeps stopping, quit Kestrelyn and start it again.";
// The copy's connection answers this many requests of the phone's file service, then holds the
// next: a few of the five small files are saved by then.
constexpr int ANSWERED_BEFORE_THE_HOLD = 14;

// The real clock, which the test can move on, or hold: a minute passes between two ends without
// the test waiting for it, and ends held at one moment fall within a minute however long the
// machine takes between them.
class MovableClock : public NoLongSleeps {
  public:
    double monotonic() const override {
        const double held = held_.load();
        return held >= 0 ? held : NoLongSleeps::monotonic() + ahead_.load();
    }
    void move_on(double seconds) { ahead_ = ahead_.load() + seconds; }
    void hold() { held_ = monotonic(); }

  private:
    std::atomic<double> ahead_{0};
    std::atomic<double> held_{-1};
};

class WebdeskPageEnds : public WebKitFlowFixture {
  protected:
    WebdeskPageEnds() {
        start_phone(simphone::Scenario::load(fs::path(KY_SIMPHONE_SCENARIOS) / "photos.json"));
        // One worker, so that the copy is held after the same files each time.
        write_settings(
            {{"autoscan", false}, {"update_check", false}, {"dest", dest_.path().string()}, {"workers", 1}});
    }

    Neighbours neighbours() override {
        Neighbours made = WebKitFlowFixture::neighbours();
        made.clock = clock_;
        return made;
    }

    // Scans the phone from its panel and waits for its library of five.
    void scan_to_the_library() {
        ASSERT_NO_FATAL_FAILURE(scan_from_the_page("Photo iPhone"));
        ASSERT_TRUE(page_holds(LIBRARY_SHOWN));
    }
    void hold_files(bool held) {
        nlohmann::json stall = nullptr;
        if (held) stall = {{"service", "afc"}, {"after_requests", 0}};
        phone_->set_fault(FIRST, {{"stall", stall}});
    }

    // Kills the window's one web process and waits until it is gone; answers its pid.
    pid_t kill_the_page() {
        std::vector<pid_t> live;
        EXPECT_TRUE(soon([&] {
            live = web_processes();
            return live.size() == 1;
        })) << ::testing::PrintToString(live);
        if (live.size() != 1) return 0;
        loads_before_ = loads_;
        killed_at_ = std::chrono::steady_clock::now();
        EXPECT_EQ(::kill(live[0], SIGKILL), 0);
        EXPECT_TRUE(soon([&] {
            const std::vector<pid_t> now = web_processes();
            return std::find(now.begin(), now.end(), live[0]) == now.end();
        }));
        ++kills_;
        return live[0];
    }

    // Whether a new page, loaded since the last kill, shows what `shown` (a function body, made
    // afresh for each look) checks; prints how long after the kill it did.
    bool new_page_shows(const std::function<std::string()>& shown) {
        const bool came = soon([&] {
            if (loads_ <= loads_before_) return false;
            try {
                return page(shown()) == true;
            } catch (const std::exception&) {
                return false;  // still loading
            }
        });
        const auto took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at_).count();
        std::printf("The new page showed the program's state %.2f s after the kill.\n", took);
        return came;
    }
    bool new_page_shows(const std::string& shown) {
        return new_page_shows([&] { return shown; });
    }

    // A picture of the window once what it shows has settled, when KY_SCREENSHOT_DIR is set: a new
    // web process's first frames reach the window a little after its page has drawn them, so
    // pictures are taken until two in a row are the same. A running copy's clock changes the screen
    // every second, and on a busy machine two pictures may never fall within one second: there the
    // last picture is kept and the case goes on, since what that screen says is checked on the page.
    enum class Screen { still, clock_running };
    void settled_screenshot(const std::string& name, Screen screen = Screen::still) {
        const char* folder = std::getenv("KY_SCREENSHOT_DIR");
        if (!folder || !*folder) return;
        std::string before;
        const auto started = std::chrono::steady_clock::now();
        // A still screen settles; the wait for it only guards against a hang. A running clock's
        // screen is given a few seconds.
        const auto limit = screen == Screen::still ? ky::testing::HANG_GUARD : std::chrono::seconds(20);
        const bool settled = eventually_within(limit, [&] {
            const std::optional<fs::path> shot = screenshot(name);
            std::ifstream file(*shot, std::ios::binary);
            const std::string now((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const bool same = now == before;
            before = now;
            return same;
        });
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("The picture %s %s after %.2f s.\n", name.c_str(), settled ? "settled" : "did not settle",
                    took);
        if (screen == Screen::still) {
            EXPECT_TRUE(settled) << name;
        }
    }

    // A page call answered through the window's message handler, as the page makes it.
    bool page_calls_work() {
        const Value answer = page(call_from_page("library"));
        return answer.contains("answer") && answer["answer"]["items"].size() == 5;
    }

    // The lines about the page's ends, and every error, from the program's log.
    void expect_log(int reloaded, int left) {
        int reloads = 0, lefts = 0;
        for (const std::string& line : log_lines()) {
            if (line == RELOADED) ++reloads;
            if (line.starts_with(LEFT)) ++lefts;
            EXPECT_FALSE(line.starts_with("ERROR")) << line;
        }
        EXPECT_EQ(reloads, reloaded);
        EXPECT_EQ(lefts, left);
    }

    // The plain message over the window, once it has come; null when none came.
    GtkWidget* the_message() { return question_over_the_window(); }
    std::pair<std::string, std::string> title_and_text(GtkWidget* message) {
        std::pair<std::string, std::string> shown;
        on_gtk([&] {
            shown.first = gtk_window_get_title(GTK_WINDOW(message));
            gchar* text = nullptr;
            g_object_get(message, "text", &text, nullptr);
            shown.second = text ? text : "";
            g_free(text);
        });
        return shown;
    }
    // A picture of a window of ours other than the main one, when KY_SCREENSHOT_DIR is set.
    void screenshot_of(GtkWidget* window, const std::string& name) {
        const char* folder = std::getenv("KY_SCREENSHOT_DIR");
        if (!folder || !*folder) return;
        unsigned long id = 0;
        on_gtk([&] { id = x_window_of(window); });
        fs::create_directories(folder);
        const ky::testing::ProgramResult taken = ky::testing::run_program(
            {"import", {"-window", std::to_string(id), (fs::path(folder) / (name + ".png")).string()}, {}});
        EXPECT_EQ(taken.status, 0) << taken.err;
    }
    void close_the_message(GtkWidget* message) {
        on_gtk([&] {
            gtk_button_clicked(
                GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(message), GTK_RESPONSE_CLOSE)));
        });
        ASSERT_TRUE(soon([&] {
            GtkWidget* open = nullptr;
            on_gtk([&] {
                open =
                    dialog_of([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }, window_->gtk_window());
            });
            return open == nullptr;
        }));
    }

    // How many copies the destination holds.
    std::size_t published() const {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dest_.path()))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("IMG_")) ++count;
        return count;
    }

    // The run's outcome as the program holds it.
    Value result() {
        std::lock_guard lock(desk_->_lock);
        return desk_->result;
    }

    static constexpr const char* LIBRARY_SHOWN =
        "return document.body.dataset.screen === 'library' && "
        "document.querySelectorAll('#grid .cell').length === 5 && "
        "document.querySelector('.phone-name')?.textContent === 'Photo iPhone';";
    static constexpr const char* COPY_SHOWN =
        "return document.body.dataset.screen === 'transfer' && "
        "document.getElementById('transfer-title')?.textContent.startsWith('Copying to ')";
    // The whole library is on this PC by then: a page that started after the run's end says so too.
    static constexpr const char* DONE_SHOWN =
        "return document.body.dataset.screen === 'done' && "
        "document.getElementById('done-title')?.textContent === 'All 5 photos and videos are on this PC.' && "
        "document.querySelector('#done-view .figures > div')?.textContent === 'Copied5';";
    // What the copy screen shows of the run: title, figures, clock, kicker, the strip's items (and which
    // are videos).
    static constexpr const char* COPY_FIGURES =
        "const elapsed = [...document.querySelectorAll('#transfer-view .figures > div')]"
        ".find((figure) => figure.querySelector('dt')?.textContent === 'Elapsed');"
        "return {ready: document.body.dataset.ready === 'true', screen: document.body.dataset.screen, "
        "title: document.getElementById('transfer-title')?.textContent ?? null, "
        "line: document.getElementById('copy-line')?.textContent ?? null, "
        "elapsed: elapsed?.querySelector('dd')?.textContent ?? null, "
        "kicker: !document.querySelector('#transfer-view .kicker')?.hidden, "
        "strip: [...document.querySelectorAll('#saved-strip figure')]"
        ".map((tile) => tile.dataset.id + (tile.classList.contains('is-video') ? ' video' : ''))};";

    std::shared_ptr<MovableClock> clock_ = std::make_shared<MovableClock>();
    int kills_ = 0;
    int loads_before_ = 0;
    std::chrono::steady_clock::time_point killed_at_;
};

// Killed in the library, twice in a row, and in the middle of a copy (a minute later): each time a
// new page shows the library, or the copy, and answers; the copy then moves on to its
// done screen, and an unplug changes the screen.
TEST_F(WebdeskPageEnds, ANewPageShowsTheTrueStateEachTimeThePageEnds) {
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_to_the_library());
        for (int again = 0; again < 2; ++again) {
            ASSERT_NE(kill_the_page(), 0);
            ASSERT_TRUE(new_page_shows(LIBRARY_SHOWN)) << "after kill " << kills_;
            EXPECT_TRUE(page_calls_work());
        }
        // Two ends in the last minute: a third now would be one too many.
        clock_->move_on(61);

        // The copy's one connection is held after a few files.
        phone_->set_fault(FIRST,
                          {{"stall", {{"service", "afc"}, {"after_requests", ANSWERED_BEFORE_THE_HOLD}}}});
        ASSERT_TRUE(
            page_holds("const copy = document.querySelector('#top-actions .button.primary'); copy?.click(); "
                       "return Boolean(copy);"));
        // The copy screen with as many files done as the destination holds now.
        const auto copy_shown = [&] {
            return std::string(COPY_SHOWN) +
                   " && document.querySelector('#transfer-view [role=progressbar]')"
                   "?.getAttribute('aria-valuetext').startsWith('" +
                   std::to_string(published()) + " of 5 files');";
        };
        ASSERT_TRUE(soon([&] {
            try {
                return published() > 0 && page(copy_shown()) == true;
            } catch (const std::exception&) {
                return false;
            }
        })) << page("return document.getElementById('transfer-view')?.innerText;").dump() << published();
        screenshot("page-end-copy-before");
        ASSERT_NE(kill_the_page(), 0);
        ASSERT_TRUE(new_page_shows(copy_shown))
            << page("return document.getElementById('transfer-view')?.innerText;").dump();
        EXPECT_TRUE(page_calls_work());
        EXPECT_LT(published(), 5u) << "the copy was held";
        settled_screenshot("page-end-copy-recovered", Screen::clock_running);
        hold_files(false);
        ASSERT_TRUE(page_holds(DONE_SHOWN))
            << page("return document.getElementById('done-view')?.innerText;").dump();
        settled_screenshot("page-end-done");
        EXPECT_EQ(result()["copied"], 5);

        phone_->unplug(FIRST);
        EXPECT_TRUE(
            page_holds("return /(Disconnected|Not "
                       "connected)$/.test(document.querySelector('.phone-detail')?.textContent);"))
            << page("return document.querySelector('.phone-detail')?.textContent;").dump();
        expect_log(3, 0);
    });
    EXPECT_EQ(status, 0);
}

// Three ends within a minute in the middle of a copy: the first two bring new pages, the third a
// plain message, and no new page; the copy ends safely all the same. A second start brings a page
// back, with the done screen, and a fourth end within the minute brings the message again. The
// program's clock is held from the first end, so that all of them fall within its minute.
TEST_F(WebdeskPageEnds, APageThatKeepsEndingIsLeftWithAPlainMessageAndTheCopyEndsSafely) {
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_to_the_library());
        hold_files(true);
        ASSERT_TRUE(
            page_holds("const copy = document.querySelector('#top-actions .button.primary'); copy?.click(); "
                       "return Boolean(copy);"));
        ASSERT_TRUE(page_holds(std::string(COPY_SHOWN) + ";"));
        clock_->hold();
        for (int again = 0; again < 2; ++again) {
            ASSERT_NE(kill_the_page(), 0);
            ASSERT_TRUE(new_page_shows(std::string(COPY_SHOWN) + ";")) << "after kill " << kills_;
        }

        ASSERT_NE(kill_the_page(), 0);
        GtkWidget* message = the_message();
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(title_and_text(message), std::make_pair(STOPPED_TITLE, STOPPED_TEXT));
        screenshot_of(message, "page-end-message");

        // The copy goes on to its end, with no page to show it.
        hold_files(false);
        ASSERT_TRUE(soon([&] { return result().is_object(); }));
        EXPECT_EQ(result()["copied"], 5);
        EXPECT_EQ(result()["failed"], 0);
        EXPECT_EQ(faults::recorded_outputs(dest_.path()).size(), 5u);
        // No page came meanwhile: WebKit starts a web process for each load.
        EXPECT_EQ(web_processes(), std::vector<pid_t>{});
        EXPECT_EQ(loads_, loads_before_);

        // A second start asks this one to show its window, which loads a page again.
        ASSERT_NO_FATAL_FAILURE(close_the_message(message));
        loads_before_ = loads_;
        killed_at_ = std::chrono::steady_clock::now();
        desktop::SingleInstance second;
        ASSERT_FALSE(second.first());
        second.show_existing();
        ASSERT_TRUE(new_page_shows(DONE_SHOWN))
            << page("return document.getElementById('done-view')?.innerText;").dump();
        EXPECT_TRUE(page_calls_work());
        settled_screenshot("page-end-after-second-start");

        ASSERT_NE(kill_the_page(), 0);
        message = the_message();
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(title_and_text(message).second, STOPPED_TEXT);
        expect_log(2, 2);
    });
    EXPECT_EQ(status, 0);
    // No temporary file is left in the destination.
    for (const auto& entry : fs::recursive_directory_iterator(dest_.path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
}

// Killed while the copy is paused: a paused copy sends no figures, yet the new page shows the
// same counts, bytes, clock and strip as the page before, as soon as it has started; Resume then
// takes the copy to its end.
TEST_F(WebdeskPageEnds, APausedCopyComesBackWithItsFiguresClockAndStrip) {
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_to_the_library());
        phone_->set_fault(FIRST,
                          {{"stall", {{"service", "afc"}, {"after_requests", ANSWERED_BEFORE_THE_HOLD}}}});
        ASSERT_TRUE(
            page_holds("const copy = document.querySelector('#top-actions .button.primary'); copy?.click(); "
                       "return Boolean(copy);"));
        // Held after a few files, which the page shows saved.
        ASSERT_TRUE(soon([&] {
            try {
                return published() > 0 && page(std::string(COPY_SHOWN) +
                                               " && document.getElementById('copy-line')?.textContent"
                                               ".startsWith('" +
                                               std::to_string(published()) + " of 5 files');") == true;
            } catch (const std::exception&) {
                return false;
            }
        }));
        ASSERT_TRUE(
            page_holds("const pause = [...document.querySelectorAll('#transfer-view button')]"
                       ".find((button) => button.textContent.trim() === 'Pause'); pause?.click(); "
                       "return Boolean(pause);"));
        ASSERT_TRUE(
            page_holds("return document.getElementById('transfer-title')?.textContent === 'Paused';"));
        const Value before = page(COPY_FIGURES);
        ASSERT_FALSE(before["strip"].empty()) << before.dump();
        screenshot("page-end-paused-before");

        ASSERT_NE(kill_the_page(), 0);
        ASSERT_TRUE(new_page_shows("return document.body.dataset.ready === 'true';"));
        Value after;
        // A paused copy sends no figures: what the page shows comes from its start or never.
        const bool same = soon([&] {
            after = page(COPY_FIGURES);
            return after["title"] == "Paused" && after["line"] == before["line"] &&
                   after["strip"] == before["strip"];
        });
        EXPECT_TRUE(same) << "before " << before.dump() << "\nafter  " << after.dump();
        EXPECT_EQ(after["kicker"], false) << "a copy the person started";
        // The clock of the pause, as the program holds it; the page before counted on its own between
        // the program's reports until the pause reached it, a moment after the program stopped it.
        double paused_at = 0;
        {
            std::lock_guard lock(desk_->_lock);
            ASSERT_NE(desk_->_copy_progress, nullptr);
            paused_at = desk_->_copy_progress->elapsed();
        }
        const auto seconds = [](const Value& clock) {
            const std::string text = clock.is_string() ? clock.get<std::string>() : "";
            const std::size_t colon = text.find(':');
            return colon == std::string::npos
                       ? -1
                       : std::stoi(text.substr(0, colon)) * 60 + std::stoi(text.substr(colon + 1));
        };
        EXPECT_EQ(seconds(after["elapsed"]), static_cast<int>(paused_at)) << after.dump();
        EXPECT_LE(std::abs(seconds(after["elapsed"]) - seconds(before["elapsed"])), 1) << before.dump();
        settled_screenshot("page-end-paused-recovered");

        hold_files(false);
        ASSERT_TRUE(
            page_holds("const resume = [...document.querySelectorAll('#transfer-view button')]"
                       ".find((button) => button.textContent.trim() === 'Resume'); resume?.click(); "
                       "return Boolean(resume);"));
        ASSERT_TRUE(page_holds(DONE_SHOWN))
            << page("return document.getElementById('done-view')?.innerText;").dump();
        EXPECT_EQ(result()["copied"], 5);
        expect_log(1, 0);
    });
    EXPECT_EQ(status, 0);
}

// The page's end that comes with the program's own: a terminal's Ctrl+C reaches WebKit's web
// process too, on its own time. Here the order is forced: the program is asked to end (SIGINT, to
// this process alone) while its copy's write to the destination is held, so the window stays,
// stopping safely; only then does the web process end. That page ended with the program: it is
// not loaded again and nothing tells of a crash; the window closes once the copy has stopped.
class WebdeskPageEndsWithTheProgram : public WebdeskPageEnds {
  protected:
    Neighbours neighbours() override {
        Neighbours made = WebdeskPageEnds::neighbours();
        made.make_transfer = [real = made.make_transfer,
                              writes = writes_](pull_engine::TransferOptions options) {
            options.writing = [writes](pull_engine::DiskWrite, std::int64_t) {
                writes->held.set();
                EXPECT_TRUE(writes->let_go.wait(static_cast<double>(ky::testing::HANG_GUARD.count())));
            };
            return real(std::move(options));
        };
        return made;
    }

    // A destination that takes no write of the copy until let go.
    struct HeldWrites {
        Event held;
        Event let_go;
    };
    std::shared_ptr<HeldWrites> writes_ = std::make_shared<HeldWrites>();
};

TEST_F(WebdeskPageEndsWithTheProgram, APageThatEndsOnceTheProgramIsAskedToEndIsNeitherReloadedNorACrash) {
    const std::string asked = "INFO webdesk: Closing at the system's request (SIGINT).";
    const std::string with_the_program = "INFO webdesk: The window's page ended with the program.";
    // However the case ends, the copy is let go and the window can close.
    struct LetGo {
        std::shared_ptr<HeldWrites> writes;
        ~LetGo() { writes->let_go.set(); }
    } const let_go{writes_};
    int destroys_as_the_page_ended = -1;
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_to_the_library());
        ASSERT_TRUE(
            page_holds("const copy = document.querySelector('#top-actions .button.primary'); copy?.click(); "
                       "return Boolean(copy);"));
        ASSERT_TRUE(soon([&] { return writes_->held.is_set(); })) << "the copy never wrote";

        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_TRUE(soon([&] {
            const std::vector<std::string> lines = log_lines();
            return std::find(lines.begin(), lines.end(), asked) != lines.end();
        })) << ::testing::PrintToString(log_lines());
        ASSERT_TRUE(page_holds(
            "return document.getElementById('transfer-title')?.textContent === 'Stopping safely';"))
            << page("return document.getElementById('transfer-view')?.innerText;").dump();

        ASSERT_NE(kill_the_page(), 0);
        ASSERT_TRUE(soon([&] {
            const std::vector<std::string> lines = log_lines();
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("The window's page ended") != std::string::npos;
            });
        }));
        destroys_as_the_page_ended = destroys_;
        writes_->let_go.set();
        EXPECT_TRUE(
            eventually_within(SAFE_STOP_LIMIT + std::chrono::seconds(30), [&] { return destroys_ > 0; }));
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(destroys_as_the_page_ended, 0) << "the window had gone before its page ended";
    EXPECT_EQ(loads_, loads_before_) << "the page was loaded again";
    const std::vector<std::string> lines = log_lines();
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), with_the_program), 1);
    for (const std::string& line : lines) {
        EXPECT_FALSE(line.starts_with("WARNING webdesk: The window's page ended")) << line;
        EXPECT_EQ(line.find("CRASHED"), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("ERROR")) << line;
    }
    EXPECT_TRUE(result().is_object() && result()["stopped"] == true) << result().dump();
}

}  // namespace
}  // namespace ky::webdesk::testing
