/*
 * Builds on the fake bus service to stand in for the desktop's notification display. The code
 * under test sends its calls over the bus, the handler stores them on the service's thread, and
 * the test reads them from its own thread through a locked copy.
 */
#pragma once
// A fake notification server (org.freedesktop.Notifications) on the session bus: it records every
// notification it is asked to show and answers with a new id.

#include <mutex>
#include <string>
#include <vector>

#include "tests/desktop/fake_bus_service.h"

namespace ky::testing {

constexpr const char* NOTIFICATIONS_XML = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>)";

struct Shown {
    std::string app_name, icon, title, text;
    int timeout_ms;
};

class FakeNotifications {
  public:
    FakeNotifications()
        : service_(
              "org.freedesktop.Notifications", "/org/freedesktop/Notifications", NOTIFICATIONS_XML,
              [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                  // Every other method gets an empty list of strings, which fits the only other
                  // one declared in the XML: the client learns that no optional capabilities are
                  // offered.
                  if (method != "Notify") {
                      g_dbus_method_invocation_return_value(
                          invocation, g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)));
                      return;
                  }
                  const gchar *app, *icon, *title, *text;
                  guint32 replaces = 0;
                  gint32 timeout = 0;
                  // "&s" lends pointers into the parameters, so nothing is freed here, and the
                  // strings are copied when the record is stored. The two null arguments skip the
                  // actions and the hints.
                  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &text,
                                nullptr, nullptr, &timeout);
                  std::lock_guard lock(mutex_);
                  shown_.push_back({app, icon, title, text, timeout});
                  // The id is the count after storing, so the first notification gets 1 and the
                  // second 2.
                  g_dbus_method_invocation_return_value(
                      invocation, g_variant_new("(u)", static_cast<guint32>(shown_.size())));
              }) {}

    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    std::mutex mutex_;
    std::vector<Shown> shown_;
    // Declared last so that it is destroyed first: its destructor joins the thread, after which no
    // handler can touch the mutex or the list.
    FakeBusService service_;
};

}  // namespace ky::testing
