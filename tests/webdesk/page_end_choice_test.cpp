// What a person set up in the page outlives the page's web process, in the real window over the
// real scan and transfer engine against the simulated phone: the test kills the WebKitWebProcess
// of the window with SIGKILL, as a crash or the memory killer would. A new page loaded behind the
// open folder chooser shows the library at once, and the folder chosen afterwards; a new page
// shows the filter and the items chosen under it, and Copy copies exactly those.
#include <signal.h>

#include <chrono>
#include <set>

#include "tests/webdesk/web_processes.h"
#include "tests/webdesk/webkit_flow_fixture.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;

// How long a new page may take to show itself. The chooser stays open all that time, and a page
// held behind it never shows; a machine loaded with other windows took up to 9 s, so the time it
// took is printed rather than held to what a person waits for.
constexpr auto NEW_PAGE_LIMIT = std::chrono::seconds(30);

bool is_chooser(GtkWidget* widget) {
    return GTK_IS_FILE_CHOOSER_DIALOG(widget);
}

// The library of the phone's five items, with its phone.
constexpr const char* LIBRARY_SHOWN =
    "return document.body.dataset.screen === 'library' && "
    "document.querySelectorAll('#grid .cell').length === 5 && "
    "document.querySelector('.phone-name')?.textContent === 'Photo iPhone';";

// The filter and choice as the person sees them: [kind, shown, chosen, count, hidden].
constexpr const char* SHOWN_CHOICE =
    "const names = (cells) => [...cells].map((c) => c.getAttribute('aria-label').split(',')[0]).sort(); "
    "return [document.querySelector('input[name=kind]:checked')?.value, "
    "names(document.querySelectorAll('#grid .cell')), "
    "names(document.querySelectorAll('#grid .cell[aria-selected=true]')), "
    "document.getElementById('choice-count').textContent, "
    "document.getElementById('choice-hidden').hidden ? '' : "
    "document.getElementById('choice-hidden').textContent];";

class WebdeskPageEndChoice : public WebKitFlowFixture {
  protected:
    WebdeskPageEndChoice() {
        start_phone(simphone::Scenario::load(fs::path(KY_SIMPHONE_SCENARIOS) / "photos.json"));
        write_settings({{"autoscan", false}, {"update_check", false}, {"dest", dest_.path().string()}});
    }

    void scan_to_the_library() {
        ASSERT_NO_FATAL_FAILURE(scan_from_the_page("Photo iPhone"));
        ASSERT_TRUE(page_holds(LIBRARY_SHOWN));
    }

    // Kills the window's one web process and waits until it is gone.
    void kill_the_page() {
        std::vector<pid_t> live;
        ASSERT_TRUE(soon([&] { return (live = web_processes()).size() == 1; }))
            << ::testing::PrintToString(live);
        loads_before_ = loads_;
        killed_at_ = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(live[0], SIGKILL), 0);
        ASSERT_TRUE(soon([&] {
            const std::vector<pid_t> now = web_processes();
            return std::find(now.begin(), now.end(), live[0]) == now.end();
        }));
    }

    // Whether a page loaded since the kill shows what `shown` checks within NEW_PAGE_LIMIT.
    bool new_page_shows(const std::string& shown) {
        const bool came = eventually_within(NEW_PAGE_LIMIT, [&] {
            if (loads_ <= loads_before_) return false;
            try {
                return page(shown) == true;
            } catch (const std::exception&) {
                return false;  // still loading
            }
        });
        const auto took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at_).count();
        std::printf("The new page showed it %.2f s after the kill.\n", took);
        return came;
    }

    // Clicks the page's button of this text in the element `within`.
    void click(const std::string& within, const std::string& text) {
        ASSERT_TRUE(page_holds("const button = [...document.querySelectorAll('" + within +
                               " button')].find((b) => b.textContent.trim() === '" + text +
                               "'); button?.click(); return Boolean(button);"))
            << text;
    }
    void click_cell(const std::string& name) {
        ASSERT_TRUE(page_holds("const cell = document.querySelector('#grid .cell[aria-label^=\"" + name +
                               ",\"]'); cell?.click(); return Boolean(cell);"))
            << name;
    }

    // The names of the copies in the destination.
    std::set<std::string> copied() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dest_.path()))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("IMG_"))
                names.insert(entry.path().filename().string());
        return names;
    }

    int loads_before_ = 0;
    std::chrono::steady_clock::time_point killed_at_;
};

TEST_F(WebdeskPageEndChoice, APageLoadedBehindTheOpenChooserShowsTheLibraryAndThenTheFolderChosen) {
    ky::testing::TempDir other;
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_to_the_library());
        ASSERT_TRUE(page_holds("document.getElementById('open-settings').click(); return true;"));
        ASSERT_NO_FATAL_FAILURE(click("[aria-labelledby=settings-dest]", "Choose…"));
        ASSERT_TRUE(soon([&] { return dialog_left(is_chooser); }));

        ASSERT_NO_FATAL_FAILURE(kill_the_page());
        EXPECT_TRUE(new_page_shows(LIBRARY_SHOWN))
            << page(
                   "return [document.readyState, document.body.dataset.ready, document.body.dataset.screen, "
                   "document.body.innerText.slice(0, 300)];")
                   .dump();
        EXPECT_TRUE(dialog_left(is_chooser)) << "the chooser stays open";
        screenshot("page-end-behind-chooser");

        // The person chooses another folder in the chooser that the old page opened.
        GtkWidget* chooser = nullptr;
        on_gtk([&] {
            chooser = dialog_of(is_chooser, window_->gtk_window());
            if (chooser) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), other.path().c_str());
        });
        ASSERT_NE(chooser, nullptr);
        ASSERT_TRUE(soon([&] {
            bool there = false;
            on_gtk([&] {
                gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                there = current && other.path() == current;
                g_free(current);
            });
            return there;
        }));
        on_gtk([&] {
            gtk_button_clicked(
                GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
        });
        EXPECT_TRUE(soon([&] { return desk_->settings["dest"] == other.path().string(); }));
        ASSERT_TRUE(page_holds("document.getElementById('open-settings').click(); return true;"));
        EXPECT_TRUE(page_holds("return document.getElementById('dest-path')?.textContent === '" +
                               other.path().string() + "';"))
            << page("return document.getElementById('dest-path')?.textContent;").dump();
        EXPECT_TRUE(page_holds(LIBRARY_SHOWN));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(WebdeskPageEndChoice, ANewPageShowsTheFilterAndTheItemsChosenAndCopyCopiesExactlyThose) {
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_to_the_library());
        // A photo and the video chosen, then the photos alone shown, and one more photo chosen.
        ASSERT_NO_FATAL_FAILURE(click("#side", "Choose none"));
        ASSERT_NO_FATAL_FAILURE(click_cell("IMG_0001.JPG"));
        ASSERT_NO_FATAL_FAILURE(click_cell("IMG_0004.MOV"));
        ASSERT_TRUE(
            page_holds("document.querySelector('label[for=kind-photos]').click(); "
                       "return document.querySelectorAll('#grid .cell').length === 4;"));
        ASSERT_NO_FATAL_FAILURE(click_cell("IMG_0003.PNG"));
        const Value before = page(SHOWN_CHOICE);
        ASSERT_EQ(before[2], Value::array({"IMG_0001.JPG", "IMG_0003.PNG"})) << before.dump();
        ASSERT_EQ(before[4], "1 chosen item is hidden by the filters") << before.dump();

        ASSERT_NO_FATAL_FAILURE(kill_the_page());
        ASSERT_TRUE(
            new_page_shows("return document.body.dataset.screen === 'library' && "
                           "document.querySelectorAll('#grid .cell').length > 0;"));
        EXPECT_EQ(page(SHOWN_CHOICE), before);
        screenshot("page-end-kept-choice");

        ASSERT_TRUE(
            page_holds("const copy = document.querySelector('#top-actions .button.primary'); copy?.click(); "
                       "return Boolean(copy);"));
        ASSERT_TRUE(soon([&] {
            std::lock_guard lock(desk_->_lock);
            return desk_->result.is_object();
        }));
        EXPECT_EQ(copied(), (std::set<std::string>{"IMG_0001.JPG", "IMG_0003.PNG"}));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ky::webdesk::testing
