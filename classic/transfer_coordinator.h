#pragma once
// The coordinator of one classic transfer, the body of the thread "transfer-coordinator": it
// makes the destination folder and the CSV receipt, builds and publishes the controller, runs it,
// closes the receipt and posts exactly one "transfer_done", however the run ends. It owns
// everything it touches (copies of the items and options, and shared handles on the cancel event,
// the event channel, the controller slot and the thumbnail loader), never the window, so a window
// that goes first leaves it nothing to trip on.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classic/app_window.h"
#include "classic/classic_services.h"
#include "classic/controller_slot.h"
#include "classic/window_events.h"
#include "core/clock.h"
#include "core/event.h"
#include "transfer/run_figures.h"

namespace ky::classic {

struct TransferRun {
    std::vector<transfer_item> items;
    TransferSettings settings;
    std::shared_ptr<Event> cancel_event;  // this run's own; a later start makes a new one
    std::shared_ptr<EventChannel> events;
    ControllerSlot controller_slot;
    std::shared_ptr<ThumbnailLoading> thumbnails;
    // The run's figures, shared with the window's Pause; none: the coordinator keeps its own.
    std::shared_ptr<pull_engine::RunFigures> figures;
    std::shared_ptr<const EventClock> clock = real_clock();
    ControllerFactory make_controller;
    ReceiptFactory make_receipt;
    std::function<std::chrono::local_seconds()> local_now;
    std::function<std::string()> random_hex8;
};

// The whole run, on the calling thread.
void coordinate_transfer(const TransferRun& run);

// "transfer_<YYYYmmdd>_<HHMMSS>_<8 hex digits>.csv" for the local time `now`.
std::string receipt_name(std::chrono::local_seconds now, const std::string& hex8);

// A saved copy from any thread: posts "saved_photo" and asks the loader of the latest saved photo
// for the local file.
void report_saved_photo(EventChannel& events, ThumbnailLoading* thumbnails, const std::string& device_id,
                        const pull_engine::saved_file_result& result);

}  // namespace ky::classic
