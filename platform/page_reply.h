#pragma once
// The answer to one message that the page posted to the web view's message handler: it settles
// the page's promise with a JSON value, or rejects it with a message. It may be answered from any
// thread; the answer is carried to the GTK thread, through the window's dialog gate (never inside
// an open dialog's loop). Only the first answer counts; a reply dropped unanswered rejects the
// promise.

#include <memory>
#include <string>

#include "platform/dialog_gate.h"

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace ky::platform {

class PageReply {
  public:
    // GTK thread: keeps references to the reply and to the context its value is made in.
    PageReply(std::shared_ptr<DialogGate> gate, WebKitScriptMessageReply* reply, JSCContext* context);
    PageReply(PageReply&&) noexcept;
    PageReply& operator=(PageReply&&) = delete;
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    ~PageReply();

    // Settles the promise with the value of this JSON text. Any thread.
    void answer(const std::string& json);
    // Rejects the promise with `message`. Any thread.
    void fail(const std::string& message);

    struct Held;

  private:
    std::shared_ptr<DialogGate> gate_;
    std::unique_ptr<Held> held_;  // null once answered
};

}  // namespace ky::platform
