/*
 * Hooks the signal pipe into GLib's default main context: when its read end turns readable,
 * deliver drains it and calls the handler once per number taken.
 */
#include "platform/end_signals.h"

#include <glib-unix.h>

#include "core/error.h"

namespace ky::platform {

struct EndSignals::Delivery {
    EndSignalPipe pipe;
    Handler handler;
};

namespace {

gboolean deliver(gint, GIOCondition, gpointer data) {
    auto& delivery = *static_cast<EndSignals::Delivery*>(data);
    for (const int signal : delivery.pipe.take()) delivery.handler(signal);
    return G_SOURCE_CONTINUE;
}

}  // namespace

EndSignals::EndSignals(Handler handler) : delivery_(new Delivery{{}, std::move(handler)}) {
    // Above the page's and the window's own events, as GLib's signal sources were.
    source_ = g_unix_fd_add_full(G_PRIORITY_HIGH, delivery_->pipe.read_end(), G_IO_IN, deliver, delivery_.get(),
                                 nullptr);
    if (source_ == 0) throw Error("The program cannot watch for the system's end signals.");
}

// The source is removed here, before the members are destroyed, so the callback can't be
// dispatched with a freed Delivery or a closed descriptor.
EndSignals::~EndSignals() { g_source_remove(source_); }

}  // namespace ky::platform
