#include "platform/end_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include "core/error.h"

namespace ky::platform {
namespace {

constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

struct Delivery {
    std::weak_ptr<EndSignals::Handler> handler;
    int signal;
};

gboolean deliver(gpointer data) {
    const auto& delivery = *static_cast<const Delivery*>(data);
    if (const auto handler = delivery.handler.lock()) (*handler)(delivery.signal);
    return G_SOURCE_CONTINUE;
}

}  // namespace

EndSignals::EndSignals(Handler handler) : handler_(std::make_shared<Handler>(std::move(handler))) {
    for (const int signal : END_SIGNALS) {
        // GLib's own handler only wakes the loop; the source runs ours there, on the GTK thread.
        const guint source = g_unix_signal_add_full(
            G_PRIORITY_HIGH, signal, deliver, new Delivery{handler_, signal},
            [](gpointer data) { delete static_cast<Delivery*>(data); });
        if (source == 0) {
            for (const unsigned added : sources_) g_source_remove(added);
            throw Error(std::string("The program cannot take ") + end_signal_name(signal) + " from the system.");
        }
        sources_.push_back(source);
    }
}

EndSignals::~EndSignals() {
    // GLib gives a signal its default action back when its last source goes.
    for (const unsigned source : sources_) g_source_remove(source);
}

const char* end_signal_name(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace ky::platform
