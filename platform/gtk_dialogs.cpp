#include "platform/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

namespace ky::platform {

bool ask_yes_no(DialogGate& gate, GtkWindow* parent, const std::string& title, const std::string& message,
                const std::function<bool()>& still_asked) {
    if (gate.ended() || !still_asked()) return false;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The question goes with its window, which may be destroyed while it is open: this reference
    // keeps the object until we are done with it.
    g_object_ref(dialog);
    // What the question asks about changes on other threads (a copy ends): it is looked at again
    // now and then, so that a question that no longer applies does not stay over the window.
    struct Check {
        GtkWidget* dialog;
        const std::function<bool()>* still_asked;
        bool done = false;
    } check{dialog, &still_asked};
    const guint checks = g_timeout_add(
        QUESTION_CHECK_MS,
        +[](gpointer data) -> gboolean {
            auto* check = static_cast<Check*>(data);
            if ((*check->still_asked)()) return G_SOURCE_CONTINUE;
            check->done = true;
            gtk_dialog_response(GTK_DIALOG(check->dialog), GTK_RESPONSE_DELETE_EVENT);
            return G_SOURCE_REMOVE;
        },
        &check);
    gint answer = GTK_RESPONSE_NONE;
    {
        const DialogGate::Open open =
            gate.open([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
        answer = gtk_dialog_run(GTK_DIALOG(dialog));
    }
    if (!check.done) g_source_remove(checks);
    // Destroying a dialog that went with its window already does nothing more.
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return answer == GTK_RESPONSE_YES;
}

GtkWidget* show_message(GtkWindow* parent, const std::string& title, const std::string& message) {
    GtkWidget* shown = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                              GTK_BUTTONS_CLOSE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(shown), title.c_str());
    // Close, Escape and the title bar's close button all end it.
    g_signal_connect_swapped(shown, "response", G_CALLBACK(gtk_widget_destroy), shown);
    gtk_widget_show(shown);
    return shown;
}

std::vector<std::string> choose_folder(DialogGate& gate, GtkWindow* parent, const std::string& title,
                                       const std::string& initial) {
    if (gate.ended()) return {};
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    std::error_code error;
    if (!initial.empty() && std::filesystem::is_directory(initial, error))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), initial.c_str());
    std::vector<std::string> chosen;
    gint answer = GTK_RESPONSE_NONE;
    {
        // Hiding ends the chooser's loop with no answer.
        const DialogGate::Open open =
            gate.open([chooser] { gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser)); });
        answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    }
    if (answer == GTK_RESPONSE_ACCEPT) {
        if (char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            chosen.emplace_back(folder);
            g_free(folder);
        }
    }
    g_object_unref(chooser);
    return chosen;
}

}  // namespace ky::platform
