// The start of a transfer run on the window's side: the window is put into "preparing" and the
// coordinator thread is started with everything it needs of its own.

#include <exception>
#include <utility>

#include "classic/app_window.h"
#include "classic/error_text.h"
#include "classic/transfer_coordinator.h"

namespace ky::classic {

void AppWindow::_start_transfer(std::vector<transfer_item> items, TransferSettings settings) {
    _close_lightbox(true);
    _retry_settings = settings;
    _failed_items.clear();
    _saved_without_jpeg = 0;
    _clear_issue_rows();
    interp_.call(
        {issues_caption, "configure", "-text", "Any files that need another attempt will appear here."});
    _manifest_path.reset();
    _xfer_controller.store(nullptr);
    _run_figures = std::make_shared<pull_engine::RunFigures>(services_.clock);
    _state = "preparing";
    _job_kind = "transfer";
    _cancel_event = std::make_shared<Event>();
    interp_.call({status_label, "configure", "-text", "Preparing a safe transfer…"});
    detail_var->set("Checking the destination and recovery records.");
    interp_.call({progress, "configure", "-mode", "determinate", "-value", 0});
    interp_.call({percent_label, "configure", "-text", "0%"});
    interp_.call({tabs, "select", files_tab});
    _refresh_controls();

    TransferRun run{
        .items = std::move(items),
        .settings = std::move(settings),
        .cancel_event = _cancel_event,
        .events = _events,
        .controller_slot = _xfer_controller,
        .thumbnails = _thumbnail_loader,
        .figures = _run_figures,
        .clock = services_.clock,
        .make_controller = services_.make_controller,
        .make_receipt = services_.make_receipt,
        .local_now = services_.local_now,
        .random_hex8 = services_.random_hex8,
    };
    try {
        start_job("transfer-coordinator", [run = std::move(run)] { coordinate_transfer(run); });
    } catch (...) {
        // No thread, so no outcome will ever arrive: the failure is shown now, not left "preparing".
        const std::exception_ptr failure = std::current_exception();
        _transfer_finished(window_events::TransferDone{
            .summary = std::nullopt, .error = error_text(failure), .failed = {}, .manifest_path = std::nullopt});
        std::rethrow_exception(failure);
    }
}

}  // namespace ky::classic
