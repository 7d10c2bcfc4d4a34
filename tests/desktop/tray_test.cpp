// Runs on an X server and a D-Bus session of its own, with a fake StatusNotifierWatcher (the
// panel's side) and a fake notification server. The test talks to the item the way a panel
// does: its properties, its dbusmenu layout, and clicks sent as dbusmenu events.
#include "app/desktop/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/event.h"
#include "core/thread.h"
#include "platform/gio_handles.h"
#include "platform/gtk_main_loop.h"
#include "tests/desktop/fake_bus_service.h"
#include "tests/desktop/fake_notifications.h"
#include "tests/desktop/log_capture.h"

namespace ky::desktop {
namespace {

using platform::GVariantPtr;
using testing::FakeBusService;
using testing::FakeNotifications;
using testing::Shown;

const std::filesystem::path ICON = std::filesystem::path(SOURCE_DIR) / "ui_assets" / "kestrelyn.png";

// GTK initialised and its main loop running on a thread of its own, once per process.
class GtkThread {
  public:
    static GtkThread& get() {
        static GtkThread instance;
        return instance;
    }
    std::shared_ptr<platform::GtkMainLoop> loop;
    std::thread::id id;
    Event ended;  // set once gtk_main has returned and the loop is marked as ended
    // Runs on the GTK thread after gtk_main has returned, before the loop is marked as ended. Set
    // it before the loop quits.
    std::function<void()> before_end;

  private:
    GtkThread() {
        std::promise<std::shared_ptr<platform::GtkMainLoop>> ready;
        auto made = ready.get_future();
        thread_ = std::jthread([this, &ready] {
            if (!gtk_init_check(nullptr, nullptr)) {
                ready.set_exception(std::make_exception_ptr(std::runtime_error("no display for GTK")));
                return;
            }
            const auto made_loop = std::make_shared<platform::GtkMainLoop>();
            ready.set_value(made_loop);
            gtk_main();
            if (before_end) before_end();
            made_loop->end();
            ended.set();
        });
        loop = made.get();
        id = thread_.get_id();
    }
    ~GtkThread() {
        loop->post([] { gtk_main_quit(); });
    }
    std::jthread thread_;  // declared last: joined first, after the quit is queued
};

GVariantPtr call(GDBusConnection* bus, const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& method, GVariant* parameters,
                 const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(bus, destination.c_str(), path.c_str(), interface.c_str(),
                                                  method.c_str(), parameters, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (!reply) platform::throw_gerror(method + " failed", error);
    return reply;
}

constexpr const char* WATCHER_XML = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// The panel's registry of items.
class FakeWatcher {
  public:
    explicit FakeWatcher(bool host_registered)
        : service_(
              "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", WATCHER_XML,
              [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                  if (method == "RegisterStatusNotifierItem") {
                      const gchar* path = nullptr;
                      g_variant_get(parameters, "(&s)", &path);
                      std::lock_guard lock(mutex_);
                      sender_ = g_dbus_method_invocation_get_sender(invocation);
                      path_ = path;
                      registered_.set();
                  }
                  g_dbus_method_invocation_return_value(invocation, nullptr);
              },
              [host_registered](const std::string& property) -> GVariant* {
                  if (property == "IsStatusNotifierHostRegistered")
                      return g_variant_new_boolean(host_registered);
                  if (property == "ProtocolVersion") return g_variant_new_int32(0);
                  if (property == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
                  return nullptr;
              }) {}

    bool wait_for_item() { return registered_.wait(10.0); }
    bool has_item() const { return registered_.is_set(); }

    GVariantPtr item_property(const std::string& name) {
        GVariantPtr reply =
            call(service_.connection(), sender(), path(), "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"));
        GVariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
        return GVariantPtr(g_variant_get_variant(boxed.get()));
    }
    std::string item_string(const std::string& name) {
        return g_variant_get_string(item_property(name).get(), nullptr);
    }

    // The menu as a panel shows it: each entry's label, "---" for a separator line.
    // The menu reaches the bus on its own, shortly after the item, so a panel may have to ask
    // again; this waits for it for a bounded time.
    std::vector<std::pair<int, std::string>> menu() {
        GVariantPtr reply;
        const Event never;
        for (int attempt = 0; !reply; ++attempt) {
            try {
                reply = call(service_.connection(), sender(), menu_path(), "com.canonical.dbusmenu",
                             "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                             G_VARIANT_TYPE("(u(ia{sv}av))"));
            } catch (const Error&) {
                if (attempt == 500) throw;
                never.wait(0.02);
            }
        }
        GVariantPtr root(g_variant_get_child_value(reply.get(), 1));
        GVariantPtr children(g_variant_get_child_value(root.get(), 2));
        std::vector<std::pair<int, std::string>> entries;
        for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
            GVariantPtr boxed(g_variant_get_child_value(children.get(), i));
            GVariantPtr child(g_variant_get_variant(boxed.get()));
            gint32 id = 0;
            GVariantPtr properties(g_variant_get_child_value(child.get(), 1));
            g_variant_get_child(child.get(), 0, "i", &id);
            const gchar* text = nullptr;
            if (g_variant_lookup(properties.get(), "type", "&s", &text) && std::string(text) == "separator")
                entries.emplace_back(id, "---");
            else if (g_variant_lookup(properties.get(), "label", "&s", &text))
                entries.emplace_back(id, text);
            else
                entries.emplace_back(id, "?");
        }
        return entries;
    }

    // A click on a menu entry, as the panel sends it.
    void click(int id) {
        call(service_.connection(), sender(), menu_path(), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    }
    void middle_click() {
        call(service_.connection(), sender(), path(), "org.kde.StatusNotifierItem", "SecondaryActivate",
             g_variant_new("(ii)", 0, 0), nullptr);
    }

  private:
    std::string sender() {
        std::lock_guard lock(mutex_);
        return sender_;
    }
    std::string path() {
        std::lock_guard lock(mutex_);
        return path_;
    }
    std::string menu_path() {
        GVariantPtr menu = item_property("Menu");
        return g_variant_get_string(menu.get(), nullptr);
    }

    std::mutex mutex_;
    std::string sender_, path_;
    Event registered_;
    FakeBusService service_;
};

// What GObject reports as wrong (an unref of what is not or no longer an object, ...) while it
// lives, from any thread, instead of on stderr.
class GObjectComplaints {
  public:
    GObjectComplaints()
        : id_(g_log_set_handler(DOMAIN, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), record,
                                this)) {}
    ~GObjectComplaints() { g_log_remove_handler(DOMAIN, id_); }
    GObjectComplaints(const GObjectComplaints&) = delete;
    GObjectComplaints& operator=(const GObjectComplaints&) = delete;

    std::vector<std::string> said() {
        std::lock_guard lock(mutex_);
        return said_;
    }

  private:
    static constexpr const char* DOMAIN = "GLib-GObject";
    static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
        auto* self = static_cast<GObjectComplaints*>(data);
        std::lock_guard lock(self->mutex_);
        self->said_.emplace_back(message ? message : "");
    }

    std::mutex mutex_;
    std::vector<std::string> said_;
    guint id_;
};

// Counts the runs of an action and remembers the thread of the last one.
struct Recorder {
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::thread::id thread;
    std::string thread_name;
    Event ran;
    std::function<void()> action() {
        return [this] {
            {
                std::lock_guard lock(mutex);
                thread = std::this_thread::get_id();
                thread_name = current_thread_name();
            }
            ++runs;
            ran.set();
        };
    }
};

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log.clear();
        ASSERT_TRUE(std::filesystem::exists(ICON));
    }
    std::vector<TrayItem> menu_items() {
        return {{"Open Kestrelyn", open.action()},
                {"Back up now", backup.action()},
                {std::nullopt, nullptr},
                {"Quit Kestrelyn", quit.action()}};
    }
    std::shared_ptr<platform::GtkMainLoop> loop = GtkThread::get().loop;
    testing::LogCapture& log = testing::LogCapture::attached();
    Recorder open, backup, quit;
};

TEST_F(TrayTest, StartRegistersTheItemWithItsMenu) {
    FakeWatcher watcher(true);
    Tray tray(ICON, menu_items(), open.action());
    tray.start(loop);
    ASSERT_TRUE(watcher.wait_for_item());
    EXPECT_EQ(watcher.item_string("Title"), "Kestrelyn");
    EXPECT_EQ(watcher.item_string("IconName"), ICON.string());
    EXPECT_EQ(watcher.item_string("Status"), "Active");
    std::vector<std::string> labels;
    for (const auto& [id, label] : watcher.menu()) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Kestrelyn", "Back up now", "---", "Quit Kestrelyn"}));
    tray.stop();
}

TEST_F(TrayTest, EachClickRunsItsActionOnANewThread) {
    FakeWatcher watcher(true);
    // The first run of "Back up now" waits until a second one has started beside it.
    std::atomic<int> backups{0};
    Event second_started, release;
    std::thread::id backup_thread;
    std::string backup_thread_name;
    std::vector<TrayItem> items = menu_items();
    items[1].action = [&] {
        if (++backups == 1) {
            backup_thread = std::this_thread::get_id();
            backup_thread_name = current_thread_name();
            release.wait(10.0);
        } else {
            second_started.set();
        }
    };
    Tray tray(ICON, items, open.action());
    tray.start(loop);
    ASSERT_TRUE(watcher.wait_for_item());
    const auto menu = watcher.menu();
    ASSERT_EQ(menu.size(), 4u);

    watcher.click(menu[1].first);
    watcher.click(menu[1].first);
    EXPECT_TRUE(second_started.wait(10.0)) << "the second click waited for the first action";
    release.set();
    EXPECT_NE(backup_thread, GtkThread::get().id);
    EXPECT_NE(backup_thread, std::this_thread::get_id());
    EXPECT_EQ(backup_thread_name, "tray-action");

    watcher.click(menu[3].first);
    ASSERT_TRUE(quit.ran.wait(10.0));
    EXPECT_EQ(quit.runs.load(), 1);
    EXPECT_EQ(open.runs.load(), 0);

    // No double click on an indicator: a middle click runs the default through the first entry.
    watcher.middle_click();
    ASSERT_TRUE(open.ran.wait(10.0));
    EXPECT_NE(open.thread, GtkThread::get().id);
    tray.stop();
}

TEST_F(TrayTest, NotifyDeliversWithTheInformationIconAndTheTimeOut) {
    FakeWatcher watcher(true);
    FakeNotifications server;
    Tray tray(ICON, menu_items(), open.action());
    tray.notify("Backup complete", "before start");  // nothing yet
    tray.start(loop);
    tray.notify("Backup complete", "12 photos and videos were copied.");
    // The window's own thread may notify too (the closing notice); it runs there at once.
    loop->invoke(
        [&] { tray.notify("Kestrelyn is still running", "Kestrelyn keeps running in the background."); });
    const auto shown = server.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].app_name, "Kestrelyn");
    EXPECT_EQ(shown[0].title, "Backup complete");
    EXPECT_EQ(shown[0].text, "12 photos and videos were copied.");
    EXPECT_EQ(shown[0].icon, "dialog-information");
    EXPECT_EQ(shown[0].timeout_ms, 6000);
    EXPECT_EQ(shown[1].title, "Kestrelyn is still running");
    tray.stop();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TrayTest, StopRemovesTheIconAndLaterCallsDoNothing) {
    FakeWatcher watcher(true);
    FakeNotifications server;
    Tray tray(ICON, menu_items(), open.action());
    tray.stop();  // before start: nothing
    tray.start(loop);
    ASSERT_TRUE(watcher.wait_for_item());
    loop->invoke([&] { tray.stop(); });  // the closing path, on the window's thread
    EXPECT_THROW(watcher.item_string("Status"), Error) << "the item left the bus";
    tray.stop();
    tray.notify("Backup complete", "after stop");
    EXPECT_TRUE(server.shown().empty());
    EXPECT_TRUE(log.lines().empty());
}

// The program's quit, from the tray's Quit or the window's close, takes the icon off the bus; the
// item and its menu are let go once each, with nothing for GObject to complain of.
TEST_F(TrayTest, QuittingLetsGoOfTheIconCleanly) {
    for (const bool from_the_tray : {true, false}) {
        SCOPED_TRACE(from_the_tray ? "the tray's Quit" : "the window's close");
        FakeWatcher watcher(true);
        GObjectComplaints complaints;
        Tray tray(ICON, menu_items(), open.action());
        tray.start(loop);
        ASSERT_TRUE(watcher.wait_for_item());
        const auto menu = watcher.menu();  // the menu is on the bus too
        ASSERT_EQ(menu.size(), 4u);
        if (from_the_tray) {
            watcher.click(menu[3].first);
            ASSERT_TRUE(quit.ran.wait(10.0));
        }
        loop->invoke([&] { tray.stop(); });
        EXPECT_THROW(watcher.item_string("Status"), Error) << "the item left the bus";
        EXPECT_EQ(complaints.said(), std::vector<std::string>{});
    }
}

TEST_F(TrayTest, WithoutANotifierHostStartFailsAndShowsNothing) {
    FakeNotifications server;
    for (const bool watcher_present : {false, true}) {
        SCOPED_TRACE(watcher_present ? "a watcher without a host" : "no watcher");
        std::optional<FakeWatcher> watcher;
        if (watcher_present) watcher.emplace(false);
        Tray tray(ICON, menu_items(), open.action());
        EXPECT_THROW(tray.start(loop), Error);
        tray.notify("Backup complete", "nobody sees this");
        tray.stop();
        if (watcher) {
            EXPECT_FALSE(watcher->has_item());
        }
    }
    EXPECT_TRUE(server.shown().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TrayTest, AMissingIconFileMakesStartFail) {
    FakeWatcher watcher(true);
    FakeNotifications server;
    Tray tray(ICON.parent_path() / "missing.png", menu_items(), open.action());
    EXPECT_THROW(tray.start(loop), Error);
    tray.notify("Backup complete", "nobody sees this");
    EXPECT_TRUE(server.shown().empty());
    EXPECT_FALSE(watcher.has_item());
}

TEST_F(TrayTest, ANotificationThatCannotBeShownIsLoggedAndSwallowed) {
    FakeWatcher watcher(true);  // and no notification server
    Tray tray(ICON, menu_items(), open.action());
    tray.start(loop);
    EXPECT_NO_THROW(tray.notify("Backup complete", "text"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR desktop: Could not show a notification\n", 0), 0u) << lines[0];
    tray.stop();
}

TEST_F(TrayTest, SeparatorsAndEntriesWithoutActionsKeepTheirPlaces) {
    FakeWatcher watcher(true);
    std::atomic<bool> separator_action_called{false};
    Tray tray(ICON,
              {{"A", open.action()},
               {std::nullopt, [&] { separator_action_called = true; }},
               {"B", nullptr},
               {"C", quit.action()}},
              nullptr);
    tray.start(loop);
    ASSERT_TRUE(watcher.wait_for_item());
    const auto menu = watcher.menu();
    std::vector<std::string> labels;
    for (const auto& [id, label] : menu) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"A", "---", "B", "C"}));
    watcher.click(menu[2].first);  // no action: nothing happens
    watcher.click(menu[3].first);
    ASSERT_TRUE(quit.ran.wait(10.0));
    watcher.middle_click();  // no default action: nothing happens
    tray.stop();
    EXPECT_EQ(open.runs.load(), 0);
    EXPECT_FALSE(separator_action_called.load());
}

// Once the window's loop has ended, work that other threads hand to it fails instead of waiting
// for ever: an invoke already waiting when the loop ends, and a late notify (which logs its error)
// or stop. This ends the loop of the whole process, so it runs after every other case here.
class ReviewStartupTray : public TrayTest {};

TEST_F(ReviewStartupTray, CallsThatReachTheLoopAfterItEndedReturn) {
    FakeWatcher watcher(true);
    FakeNotifications notifications;
    auto tray = std::make_shared<Tray>(ICON, menu_items(), open.action());
    tray->start(loop);
    ASSERT_TRUE(watcher.wait_for_item());

    // The loop has returned and is not yet marked as ended when another thread's invoke queues
    // its work: that invoke is waiting when the loop is marked.
    struct Waiting {
        Event returned;
        std::string error;
    };
    auto waiting = std::make_shared<Waiting>();
    GtkThread::get().before_end = [loop = loop, waiting] {
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
            g_main_context_iteration(nullptr, FALSE);
        start_thread("late-invoke", [loop, waiting] {
            try {
                loop->invoke([] { ADD_FAILURE() << "work ran after the loop ended"; });
            } catch (const std::exception& error) {
                waiting->error = error.what();
            }
            waiting->returned.set();
        });
        const Event never;
        for (int polls = 0; !g_main_context_pending(nullptr) && polls < 10000; ++polls) never.wait(0.001);
    };
    loop->post([] { gtk_main_quit(); });
    ASSERT_TRUE(GtkThread::get().ended.wait(20.0));
    ASSERT_TRUE(waiting->returned.wait(10.0)) << "an invoke waits for a loop that has ended";
    EXPECT_EQ(waiting->error, "The window's main loop has ended");

    auto late = std::make_shared<Event>();
    start_thread("late-tray-calls", [tray, late] {
        tray->notify("Backup complete", "Done.");
        tray->stop();
        late->set();
    });
    ASSERT_TRUE(late->wait(10.0)) << "a late notify or stop waits for a loop that has ended";
    EXPECT_TRUE(notifications.shown().empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR desktop: Could not show a notification\n", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("The window's main loop has ended"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace ky::desktop
