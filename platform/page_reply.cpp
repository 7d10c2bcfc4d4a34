#include "platform/page_reply.h"

#include <webkit2/webkit2.h>

#include <utility>

namespace ky::platform {

// What an answer needs on the GTK thread; the reply is released there, where WebKit's objects live.
struct PageReply::Held {
    std::shared_ptr<DialogGate> gate;
    ViewOf view;
    WebKitScriptMessageReply* reply;
    bool past_dialogs;  // answered while a dialog is open too
    ~Held() { webkit_script_message_reply_unref(reply); }
};

namespace {

constexpr const char* NO_ANSWER = "Kestrelyn did not answer this call.";
constexpr const char* NOT_JSON = "Kestrelyn's answer was not valid JSON.";
constexpr const char* NO_PAGE = "Kestrelyn's answer could not reach the page.";

using HeldRef = std::shared_ptr<PageReply::Held>;

struct Answer {
    HeldRef held;
    std::string json;
};

void return_value(HeldRef held, std::string json);

// The probe's result is a value of the context WebKit takes an answer's value from, alive for as
// long as this callback runs (WebKit has just used it, and drops it only once idle): the answer's
// value is made in it, handed over and let go here, and the probe with it.
void probed(GObject* view, GAsyncResult* outcome, gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    GError* error = nullptr;
    JSCValue* probe = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), outcome, &error);
    if (!probe) {
        g_clear_error(&error);
        webkit_script_message_reply_return_error_message(answer->held->reply, NO_PAGE);
        return;
    }
    DialogGate& gate = *answer->held->gate;
    if (gate.dialog_open() && !answer->held->past_dialogs) {
        // A dialog opened while the probe ran: the answer waits for it to close, and probes again.
        g_object_unref(probe);
        gate.run_or_hold(
            [held = std::move(answer->held), json = std::move(answer->json)] { return_value(held, json); });
        return;
    }
    JSCContext* context = jsc_value_get_context(probe);
    if (JSCValue* value = jsc_value_new_from_json(context, answer->json.c_str())) {
        webkit_script_message_reply_return_value(answer->held->reply, value);
        g_object_unref(value);
    } else {
        jsc_context_clear_exception(context);  // WebKit's context as it was
        webkit_script_message_reply_return_error_message(answer->held->reply, NOT_JSON);
    }
    g_object_unref(probe);
}

// GTK thread, no dialog open (or a read's answer): runs the probe, whose callback gives the answer.
void return_value(HeldRef held, std::string json) {
    WebKitWebView* view = held->view();
    if (!view) {
        webkit_script_message_reply_return_error_message(held->reply, NO_PAGE);
        return;
    }
    webkit_web_view_evaluate_javascript(view, "null", -1, nullptr, nullptr, nullptr, probed,
                                        new Answer{std::move(held), std::move(json)});
}

// Carries `held` to the GTK thread and answers there, once no dialog is open (a read's at once).
// A loop that has ended drops the work, and the page with it.
void send(std::unique_ptr<PageReply::Held> held, bool ok, std::string text) {
    const std::shared_ptr<DialogGate> gate = held->gate;
    const bool past_dialogs = held->past_dialogs;
    auto work = [held = HeldRef(std::move(held)), ok, text = std::move(text)] {
        if (ok)
            return_value(held, text);
        else
            webkit_script_message_reply_return_error_message(held->reply, text.c_str());
    };
    if (past_dialogs)
        gate->post_past(std::move(work));
    else
        gate->post(std::move(work));
}

}  // namespace

PageReply::PageReply(std::shared_ptr<DialogGate> gate, ViewOf view, WebKitScriptMessageReply* reply,
                     bool past_dialogs)
    : held_(
          new Held{std::move(gate), std::move(view), webkit_script_message_reply_ref(reply), past_dialogs}) {}

PageReply::PageReply(PageReply&&) noexcept = default;

PageReply::~PageReply() {
    if (held_) send(std::move(held_), false, NO_ANSWER);
}

void PageReply::answer(const std::string& json) {
    if (held_) send(std::move(held_), true, json);
}

void PageReply::fail(const std::string& message) {
    if (held_) send(std::move(held_), false, message);
}

}  // namespace ky::platform
