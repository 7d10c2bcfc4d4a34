#pragma once
// The modal dialogs of a GTK window. GTK thread only; each runs a nested main loop until the user
// has answered, so the window's other work goes on meanwhile. Each is open at `gate` while it
// runs, which can cancel it; once the gate's dialogs have ended, none opens and each answers as
// if cancelled.

#include <functional>
#include <string>
#include <vector>

#include "platform/dialog_gate.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace ky::platform {

// A question with Yes and No buttons over `parent` (may be null); true for Yes. Closing the
// dialog counts as No. `still_asked` is asked as the question opens and every QUESTION_CHECK while
// it is open: once it answers false, the question no longer applies and goes (or never opens),
// answered No.
bool ask_yes_no(DialogGate& gate, GtkWindow* parent, const std::string& title, const std::string& message,
                const std::function<bool()>& still_asked);
inline constexpr unsigned QUESTION_CHECK_MS = 200;

// A plain message with a Close button over `parent`, not modal: it runs no loop of its own and
// returns at once. It goes when the person closes it, or with `parent`; the caller may destroy it
// sooner. Answers the message's window, which GTK owns.
GtkWidget* show_message(GtkWindow* parent, const std::string& title, const std::string& message);

// The desktop's folder chooser over `parent` (may be null), opened at `initial` when that folder
// exists: the chosen folder, or none when cancelled.
std::vector<std::string> choose_folder(DialogGate& gate, GtkWindow* parent, const std::string& title,
                                       const std::string& initial);

}  // namespace ky::platform
