#pragma once
// The answer to one message that the page posted to the web view's message handler: it settles
// the page's promise with a JSON value, or rejects it with a message. It may be answered from any
// thread; the answer is carried to the GTK thread, through the window's dialog gate (never inside
// an open dialog's loop, except the answer to a read, which changes nothing in the program). Only
// the first answer counts; a reply dropped unanswered rejects the promise.
//
// It keeps WebKit's reply object alone, never a JavaScript context or value. WebKit makes the
// values it hands out (the message, a script's result) in one JavaScript context of its own, the
// only one it takes an answer's value from, and drops that context by a timer once it has been
// idle for 10 s: a reference kept for a slow call (a folder chosen at leisure) would then be the
// last one, and releasing it would destroy the JavaScript engine under WebKit. So a value is made
// only when the answer is given, inside the callback of a tiny script run in the view, in the
// context that WebKit hands that script's result out in, and let go before the callback returns.

#include <functional>
#include <memory>
#include <string>

#include "platform/dialog_gate.h"

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitWebView WebKitWebView;

namespace ky::platform {

class PageReply {
  public:
    // The view the page lives in, or null once it is gone. GTK thread.
    using ViewOf = std::function<WebKitWebView*()>;

    // GTK thread: keeps a reference to the reply. The answer to a read (`past_dialogs`) is given
    // while a dialog is open too; every other waits for the dialogs to close.
    PageReply(std::shared_ptr<DialogGate> gate, ViewOf view, WebKitScriptMessageReply* reply,
              bool past_dialogs = false);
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
    std::unique_ptr<Held> held_;  // null once answered
};

}  // namespace ky::platform
