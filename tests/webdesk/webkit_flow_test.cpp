// The whole stack in the real window against the simulated phone, with the page driven through
// the window's script runner the way a person uses it. A second phone, unplugged at the start,
// comes when a case plugs it in.
#include <algorithm>
#include <filesystem>
#include <utility>

#include "tests/webdesk/webkit_flow_fixture.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;

// The program's clock, except that an automatic backup's countdown lasts until it is cancelled: a
// case that cancels it does not race the countdown's seconds on a loaded machine.
class CountdownsWaitForCancel : public NoLongSleeps {
  public:
    bool wait(const Event& event, double seconds) const override {
        if (seconds == static_cast<double>(AUTO_DELAY.count())) return event.wait(600.0);
        return NoLongSleeps::wait(event, seconds);
    }
};

class WebdeskWebKitFlow : public WebKitFlowFixture {
  protected:
    Neighbours neighbours() override {
        Neighbours made = WebKitFlowFixture::neighbours();
        if (countdowns_wait_for_cancel_) made.clock = std::make_shared<CountdownsWaitForCancel>();
        return made;
    }
    bool countdowns_wait_for_cancel_ = false;

    WebdeskWebKitFlow() {
        simphone::Scenario scenario =
            simphone::Scenario::load(fs::path(KY_SIMPHONE_SCENARIOS) / "photos.json");
        scenario.phones.push_back(simphone::make_phone(SECOND, scenario.phones.front().media_root,
                                                       {{"DeviceName", "Second iPhone"}}));
        start_phone(std::move(scenario));
        phone_->unplug(SECOND);
        // Scanned when the page asks, and no update check: nothing leaves the machine.
        write_settings({{"autoscan", false}, {"update_check", false}, {"dest", dest_.path().string()}});
    }

    // Clicks the page's element that `selector` finds, once it is there.
    bool click(const std::string& selector) {
        return page_holds("const element = document.querySelector(" + Value(selector).dump() +
                          "); if (element) element.click(); return Boolean(element);");
    }
    // Waits until the page's element that `selector` finds has the text `text`.
    bool shows(const std::string& selector, const std::string& text) {
        return page_holds("return document.querySelector(" + Value(selector).dump() +
                          ")?.textContent === " + Value(text).dump() + ";");
    }
    // Scans the ready phone from its panel, once the panel is on screen (no library held), and
    // waits for its library of five.
    void scan_the_phone(const std::string& name) {
        ASSERT_TRUE(page_started());
        ASSERT_TRUE(
            page_holds("return document.body.dataset.screen === 'device' && "
                       "document.getElementById('device-title')?.textContent === " +
                       Value(name).dump() + ";"));
        ASSERT_TRUE(click("#device-view .button.primary"));
        ASSERT_TRUE(
            page_holds("return document.querySelectorAll('#grid .cell').length === 5 && "
                       "document.querySelector('.phone-name')?.textContent === " +
                       Value(name).dump() + ";"));
    }
    // Whether a person sees the page's element and can click it: shown, and what lies at its
    // middle is the element itself, not a panel or its backdrop over it.
    bool in_reach(const std::string& selector) {
        return page("const element = document.querySelector(" + Value(selector).dump() +
                    "); if (!element || !element.checkVisibility()) return false; "
                    "const box = element.getBoundingClientRect(); "
                    "return element.contains(document.elementFromPoint(box.left + box.width / 2, "
                    "box.top + box.height / 2));") == true;
    }
    // The id of the grid's tile of the file `name`.
    Value tile_of(const std::string& name) {
        return page("return Number([...document.querySelectorAll('#grid .cell')].find((cell) => "
                    "cell.getAttribute('aria-label').startsWith(" +
                    Value(name + ",").dump() + ")).dataset.id);");
    }
    // Turns automatic backup on in the settings, with its switch, and waits for its countdown.
    void switch_automatic_backup_on(const std::string& countdown_starts) {
        ASSERT_TRUE(click("#open-settings"));
        ASSERT_TRUE(click("#setting-auto-backup"));
        ASSERT_TRUE(page_holds("return document.getElementById('countdown-text')?.textContent.startsWith(" +
                               Value(countdown_starts).dump() + ");"))
            << page("return document.getElementById('countdown-text')?.textContent;").dump();
    }
    void hold_files(bool held) {
        nlohmann::json stall = nullptr;
        if (held) stall = {{"service", "afc"}, {"after_requests", 0}};
        phone_->set_fault(FIRST, {{"stall", stall}});
    }

    static constexpr const char* FIRST = "00008030-001A2B3C4D5E6F70";
    static constexpr const char* SECOND = "00008030-001A2B3C4D5E6F71";
};

TEST_F(WebdeskWebKitFlow, ThePageScansThePhoneShowsItsLibraryAndStartsACopy) {
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_from_the_page("Photo iPhone"));

        // The library renders: its rows and cells in the page's DOM, the photos with the
        // thumbnails the program made.
        ASSERT_TRUE(page_holds("return document.querySelectorAll('#grid .cell').length === 5;"));
        EXPECT_GE(page("return document.querySelectorAll('#grid [role=row]').length;").get<int>(), 2);
        EXPECT_TRUE(page_holds(
            "return [...document.querySelectorAll('#grid .cell.is-ready img')].some("
            "(image) => image.complete && image.naturalWidth > 0);"));
        const Value names = page(
            "return [...document.querySelectorAll('#grid .cell')].map((cell) => cell.getAttribute('aria-label')"
            ".split(',')[0]).sort();");
        EXPECT_EQ(names, Value::parse(R"(["IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0003.PNG", "IMG_0004.MOV",
                                          "IMG_0005.RAW"])"));

        // One more call: the JPEG and the HEIC started as a transfer, answered through the handler.
        const Value ids = page(
            "return [...document.querySelectorAll('#grid .cell')].filter((cell) => /^IMG_000[12]\\./.test("
            "cell.getAttribute('aria-label'))).map((cell) => Number(cell.dataset.id));");
        ASSERT_EQ(ids.size(), 2u) << ids.dump();
        EXPECT_EQ(start_transfer_from_page(ids),
                  Value::parse(R"({"answer": {"ok": true}})"));
        ASSERT_TRUE(page_holds("return document.getElementById('done-title')?.textContent.length > 0;"));
        EXPECT_EQ(page("return document.getElementById('done-title').textContent;"),
                  "The 2 photos and videos you chose are on this PC.");
        std::vector<std::string> saved;
        for (const auto& entry : fs::recursive_directory_iterator(dest_.path()))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("IMG_"))
                saved.push_back(entry.path().filename().string());
        std::sort(saved.begin(), saved.end());
        EXPECT_EQ(saved, (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.HEIC"}));
        screenshot("webkit-flow");
    });
    EXPECT_EQ(status, 0);
}

// A copy keeps the folder it started with: no new one can be chosen while it runs, and its done
// screen names it and opens it even after the destination has changed.
TEST_F(WebdeskWebKitFlow, ARunKeepsItsFolderFromStartToOpenFolder) {
    const std::string run_folder = dest_.path().string();
    const std::string other = (phone_dir_.path() / "Other").string();
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_the_phone("Photo iPhone"));
        hold_files(true);
        ASSERT_TRUE(click("#top-actions .button.primary"));
        const std::string label =
            dest_.path().parent_path().filename().string() + " \u203A " + dest_.path().filename().string();
        ASSERT_TRUE(shows("#transfer-title", "Copying to " + label));

        ASSERT_TRUE(click("#open-settings"));
        ASSERT_TRUE(
            page_holds("return [...document.querySelectorAll('#settings button')].some((b) => "
                       "b.textContent.trim() === 'Choose…' && b.disabled);"));
        EXPECT_TRUE(shows("#dest-locked", "You can choose another folder when this copy has finished."));
        screenshot("webkit-folder-locked");
        EXPECT_EQ(page(call_from_page("set_setting", "['dest', " + Value(other).dump() + "]")),
                  Value::parse(R"({"error": "You can choose another folder when this copy has finished."})"));
        ASSERT_TRUE(click("#settings .drawer-head button"));
        hold_files(false);

        ASSERT_TRUE(shows("#done-dest", "Saved in " + run_folder));
        // The next run's folder, chosen once this one has ended, changes nothing here.
        EXPECT_EQ(
            page(call_from_page("set_setting", "['dest', " + Value(other).dump() + "]"))["answer"]["value"],
            other);
        const std::size_t opened_before = opened_->calls().size();
        ASSERT_TRUE(
            page_holds("const open = [...document.querySelectorAll('#done-view button')].find((b) => "
                       "b.textContent.trim() === 'Open folder'); open?.click(); return Boolean(open);"));
        ASSERT_TRUE(soon([&] { return opened_->calls().size() > opened_before; }));
        EXPECT_EQ(opened_->calls().back(), "file://" + run_folder);
        EXPECT_TRUE(shows("#done-dest", "Saved in " + run_folder));
        screenshot("webkit-run-folder");
    });
    EXPECT_EQ(status, 0);
}

// The first phone leaves with its library on screen (the banner says so); another phone is then
// scanned, and its library comes without the first phone's banner.
TEST_F(WebdeskWebKitFlow, AnotherPhonesLibraryComesWithoutTheDisconnectedBanner) {
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_the_phone("Photo iPhone"));
        phone_->unplug(FIRST);
        ASSERT_TRUE(page_holds("return document.querySelector('.banner-offline') !== null;"));
        phone_->plug(SECOND);
        ASSERT_NO_FATAL_FAILURE(scan_the_phone("Second iPhone"));
        EXPECT_EQ(page("return document.querySelectorAll('.banner-offline').length;"), 0);
        screenshot("webkit-second-phone");
    });
    EXPECT_EQ(status, 0);
}

// Turning automatic backup on in the settings starts its countdown at once: its text and Cancel are
// in sight over the settings, and Cancel ends it there, before anything is copied.
TEST_F(WebdeskWebKitFlow, TheCountdownStartedInTheSettingsIsSeenAndCancelledThere) {
    countdowns_wait_for_cancel_ = true;
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_the_phone("Photo iPhone"));
        ASSERT_NO_FATAL_FAILURE(switch_automatic_backup_on("Backing up 5 new photos and videos"));
        EXPECT_TRUE(in_reach("#countdown-text"));
        EXPECT_TRUE(in_reach("#countdown button"));
        screenshot("webkit-countdown-over-settings");
        ASSERT_TRUE(click("#countdown button"));
        ASSERT_TRUE(page_holds("return document.getElementById('countdown').hidden;"));
        EXPECT_EQ(page("return document.body.dataset.screen;"), "library");
        EXPECT_TRUE(fs::is_empty(dest_.path()));
    });
    EXPECT_EQ(status, 0);
}

// Two items copied by hand, then the automatic backup of the other three: neither done screen
// gives its run's count as the phone's. The first speaks of the items chosen, the second of the
// whole library, all of which is on this PC by then, with the run's own count below.
TEST_F(WebdeskWebKitFlow, NeitherDoneScreenGivesItsRunsCountAsThePhones) {
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_the_phone("Photo iPhone"));
        const Value ids = Value::array({tile_of("IMG_0001.JPG"), tile_of("IMG_0002.HEIC")});
        ASSERT_EQ(start_transfer_from_page(ids), Value::parse(R"({"answer": {"ok": true}})"));
        ASSERT_TRUE(shows("#done-title", "The 2 photos and videos you chose are on this PC."))
            << page("return document.getElementById('done-title')?.textContent;").dump();
        screenshot("webkit-done-two-chosen");
        ASSERT_TRUE(page_holds("const back = [...document.querySelectorAll('#done-view button')].find((b) => "
                               "b.textContent.trim() === 'Back to library'); back?.click(); return Boolean(back);"));
        ASSERT_TRUE(page_holds("return document.querySelectorAll('#grid .cell.is-saved').length === 2;"));

        ASSERT_NO_FATAL_FAILURE(switch_automatic_backup_on("Backing up 3 new photos and videos"));
        ASSERT_TRUE(click("#settings .drawer-head button"));
        ASSERT_TRUE(shows("#done-title", "All 5 photos and videos are on this PC."))
            << page("return document.getElementById('done-title')?.textContent;").dump();
        EXPECT_EQ(page("return document.querySelector('#done-view .kicker')?.textContent;"), "Automatic backup");
        EXPECT_EQ(page("return document.querySelector('#done-view .figures > div').textContent;"), "Copied3");
        screenshot("webkit-done-automatic-backup");
    });
    EXPECT_EQ(status, 0);
}

// The thumbnail service may report an item of the library before after the next library came (it
// finished between its check of the library and the change): the id names another item now, whose
// tile keeps its own picture.
TEST_F(WebdeskWebKitFlow, AThumbnailReportOfTheLibraryBeforeMarksNoTile) {
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_the_phone("Photo iPhone"));
        const Value id = tile_of("IMG_0001.JPG");
        const std::string tile = "document.querySelector('#grid .cell[data-id=\"" + id.dump() + "\"]')";
        ASSERT_TRUE(page_holds("const image = " + tile + ".querySelector('img'); return " + tile +
                               ".classList.contains('is-ready') && image.complete && image.naturalWidth > 0;"));
        const std::uint64_t generation = page(call_from_page("library"))["answer"]["generation"];
        ASSERT_GT(generation, 0u);
        ASSERT_TRUE(click("#open-activity"));
        // "No thumbnail" for the same id in the library before, then an activity line: once the
        // line is shown, the page has had the report.
        desk_->_thumb_ready(id.get<std::int64_t>(), SMALL, false, generation - 1);
        desk_->_log("Checked the thumbnails.");
        ASSERT_TRUE(page_holds("return [...document.querySelectorAll('#log-list li')].some((line) => "
                               "line.textContent.endsWith('Checked the thumbnails.'));"));
        ASSERT_TRUE(click("#activity .drawer-head button"));
        EXPECT_EQ(page("return [" + tile + ".classList.contains('is-ready'), " + tile +
                       ".classList.contains('is-failed')];"),
                  Value::parse("[true, false]"));
        EXPECT_EQ(page("return " + tile + ".querySelector('img').naturalWidth > 0;"), true);
        screenshot("webkit-thumbs-of-the-library-before");
    });
    EXPECT_EQ(status, 0);
}

// With automatic backup on, its countdown banner sits at the top of the Activity panel, over a log
// long enough to fill it: every control of the panel stays whole and is what lies at its own
// middle, at the window's first size and at its minimum size.
TEST_F(WebdeskWebKitFlow, TheActivityPanelsButtonsStayInReachUnderTheCountdown) {
    countdowns_wait_for_cancel_ = true;
    log_path_ = data_.path() / "Kestrelyn.log";  // so that Open log is offered
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_the_phone("Photo iPhone"));
        ASSERT_NO_FATAL_FAILURE(switch_automatic_backup_on("Backing up 5 new photos and videos"));
        for (int n = 0; n < 120; ++n) desk_->_log("Saved IMG_" + std::to_string(1000 + n) + ".HEIC");
        ASSERT_TRUE(page_holds("return [...document.querySelectorAll('#log-list li')].some((line) => "
                               "line.textContent.endsWith('Saved IMG_1119.HEIC'));"));
        ASSERT_TRUE(click("#open-activity"));
        ASSERT_TRUE(page_holds("return !document.getElementById('activity').hidden && "
                               "document.querySelector('#activity #countdown:not([hidden])') !== null;"));
        // The panel slides in: measured and pictured once it stands still.
        page("await Promise.all(document.getAnimations().filter((animation) => "
             "animation.effect?.getComputedTiming().iterations !== Infinity).map((animation) => "
             "animation.finished.catch(() => {}))); return true;");
        for (const auto& [width, height] : {std::pair{1280, 820}, std::pair{1120, 720}}) {
            on_gtk([&, width = width, height = height] {
                gtk_window_resize(GTK_WINDOW(window_->gtk_window()), width, height);
            });
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            ASSERT_TRUE(page_holds("return window.innerWidth === " + std::to_string(width) +
                                   " && window.innerHeight === " + std::to_string(height) + ";"))
                << size << ": the page is " << page("return [window.innerWidth, window.innerHeight];").dump();
            // Each control, whether it is the element at its middle, and whether it is whole: inside
            // the panel and the window, and below the log's box.
            const Value controls = page(
                "const list = document.getElementById('log-list').getBoundingClientRect(); "
                "return [...document.querySelectorAll('#activity button')].map((button) => { "
                "const box = button.getBoundingClientRect(); "
                "const panel = button.closest('.drawer-panel').getBoundingClientRect(); "
                "const atMiddle = document.elementFromPoint(box.left + box.width / 2, "
                "box.top + box.height / 2); "
                "const below = !button.closest('.activity-actions') || box.top >= list.bottom; "
                "return [button.textContent.trim() || button.getAttribute('aria-label'), "
                "button.contains(atMiddle), box.height > 0 && box.top >= panel.top && "
                "box.bottom <= Math.min(panel.bottom, window.innerHeight) && below]; });");
            EXPECT_EQ(controls, Value::parse(R"([["Close activity", true, true], ["Cancel", true, true],
                ["Open log", true, true], ["Help", true, true], ["Quit Kestrelyn", true, true]])"))
                << size << ": [name, the element at its middle, whole]";
            EXPECT_EQ(page("const list = document.getElementById('log-list'); "
                           "return list.scrollHeight > list.clientHeight;"),
                      true)
                << size << ": the log scrolls inside its box";
            screenshot("webkit-activity-under-countdown-" + size);
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ky::webdesk::testing
