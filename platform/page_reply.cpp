#include "platform/page_reply.h"

#include <webkit2/webkit2.h>

namespace ky::platform {

// The references, released on the GTK thread, where WebKit's objects live.
struct PageReply::Held {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~Held() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

namespace {

constexpr const char* NO_ANSWER = "Kestrelyn did not answer this call.";

// Carries `held` to the GTK thread and answers there, once no dialog is open. A loop that has ended
// drops the work, and the page with it.
void send(DialogGate& gate, std::unique_ptr<PageReply::Held> held, bool ok, std::string text) {
    gate.post([held = std::shared_ptr<PageReply::Held>(std::move(held)), ok, text = std::move(text)] {
        if (ok) {
            JSCValue* value = jsc_value_new_from_json(held->context, text.c_str());
            if (value) {
                webkit_script_message_reply_return_value(held->reply, value);
                g_object_unref(value);
                return;
            }
            webkit_script_message_reply_return_error_message(held->reply,
                                                             "Kestrelyn's answer was not valid JSON.");
            return;
        }
        webkit_script_message_reply_return_error_message(held->reply, text.c_str());
    });
}

}  // namespace

PageReply::PageReply(std::shared_ptr<DialogGate> gate, WebKitScriptMessageReply* reply, JSCContext* context)
    : gate_(std::move(gate)),
      held_(new Held{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))}) {}

PageReply::PageReply(PageReply&&) noexcept = default;

PageReply::~PageReply() {
    if (held_) send(*gate_, std::move(held_), false, NO_ANSWER);
}

void PageReply::answer(const std::string& json) {
    if (held_) send(*gate_, std::move(held_), true, json);
}

void PageReply::fail(const std::string& message) {
    if (held_) send(*gate_, std::move(held_), false, message);
}

}  // namespace ky::platform
