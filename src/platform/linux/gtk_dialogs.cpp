// Native dialogs on GTK 3: shown on the main loop, answered to the waiting worker through a
// promise. The owner is found among the toplevel windows by the label the window shell puts
// on each web view, and GTK centres the dialog over it.
#include <gtk/gtk.h>

#include <future>

#include "platform/dialogs.h"
#include <functional>

namespace k4::platform {

namespace {

GtkWidget* find_labelled(GtkWidget* w, const std::string& label) {
    if (const char* l = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "k4-label")); l && label == l) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* hit = nullptr;
    for (GList* k = kids; k && !hit; k = k->next) hit = find_labelled(GTK_WIDGET(k->data), label);
    g_list_free(kids);
    return hit;
}

GtkWindow* owner_window(const std::string& label) {
    if (label.empty()) return nullptr;
    GList* tops = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* t = tops; t && !found; t = t->next)
        if (find_labelled(GTK_WIDGET(t->data), label)) found = GTK_WINDOW(t->data);
    g_list_free(tops);
    return found;
}

void place_over(GtkWidget* dlg, GtkWindow* owner) {
    if (owner) {
        gtk_window_set_transient_for(GTK_WINDOW(dlg), owner);
        gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER_ON_PARENT);
        // The card surface may be kept above; the dialog must not open behind it.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(owner));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE)) gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    } else {
        gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
    }
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
}

// Always queued to the main loop, never run on the calling worker: GTK belongs to the main
// thread even while the main loop happens not to hold its context.
void on_main_loop(std::move_only_function<void()> fn) {
    auto* job = new std::move_only_function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::move_only_function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::move_only_function<void()>*>(p); });
}

template <class T>
struct Pending {
    std::promise<T> promise;
};

class GtkDialogs final : public Dialogs {
public:
    DialogAnswer confirm(const ConfirmRequest& rq) override {
        auto* pending = new Pending<DialogAnswer>;
        auto answer = pending->promise.get_future();
        on_main_loop([rq, pending] {
            GtkWindow* owner = owner_window(rq.owner);
            GtkWidget* dlg = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                                    GTK_BUTTONS_NONE, "%s", rq.message.c_str());
            gtk_window_set_title(GTK_WINDOW(dlg), rq.title.c_str());
            gtk_dialog_add_button(GTK_DIALOG(dlg), rq.cancel.c_str(), GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dlg), rq.confirm.c_str(), GTK_RESPONSE_ACCEPT);
            gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
            place_over(dlg, owner);
            g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                auto* pd = static_cast<Pending<DialogAnswer>*>(p);
                pd->promise.set_value(response == GTK_RESPONSE_ACCEPT ? DialogAnswer::Confirmed : DialogAnswer::Declined);
                delete pd;
                gtk_widget_destroy(GTK_WIDGET(d));
            }), pending);
            gtk_widget_show_all(dlg);
        });
        return answer.get();
    }

    std::optional<std::filesystem::path> pick(const PickRequest& rq) override {
        auto* pending = new Pending<std::optional<std::filesystem::path>>;
        auto answer = pending->promise.get_future();
        on_main_loop([rq, pending] {
            GtkWindow* owner = owner_window(rq.owner);
            bool folder = rq.kind == PickKind::Folder;
            GtkWidget* dlg = gtk_file_chooser_dialog_new(
                rq.title.c_str(), owner, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                "取消", GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
            gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dlg), TRUE);
            if (!folder && !rq.filter_extension.empty()) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, rq.filter_name.c_str());
                gtk_file_filter_add_pattern(filter, ("*." + rq.filter_extension).c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), filter);  // the chooser takes it
            }
            place_over(dlg, owner);
            g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                auto* pd = static_cast<Pending<std::optional<std::filesystem::path>>*>(p);
                std::optional<std::filesystem::path> chosen;
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                        chosen = std::filesystem::path(name);
                        g_free(name);
                    }
                }
                pd->promise.set_value(std::move(chosen));
                delete pd;
                gtk_widget_destroy(GTK_WIDGET(d));
            }), pending);
            gtk_widget_show_all(dlg);
        });
        return answer.get();
    }
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace k4::platform
