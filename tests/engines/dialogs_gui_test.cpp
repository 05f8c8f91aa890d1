// The GTK dialogs on a real display (Xvfb in CI): shown over their owner window from a worker,
// answered by their buttons. Skipped without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "cache/cache_move.h"
#include "cache/cache_root.h"
#include "core/threads.h"
#include "k4_test_support.h"
#include "platform/dialogs.h"

namespace k4 {
namespace {

class GtkDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
        owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* child = gtk_label_new("owner");
        // The window shell marks each window's web view with its label; the dialogs look for it.
        g_object_set_data_full(G_OBJECT(child), "k4-label", g_strdup("main"), g_free);
        gtk_container_add(GTK_CONTAINER(owner), child);
        gtk_widget_show_all(owner);
        dialogs = platform::make_gtk_dialogs();
    }
    void TearDown() override {
        if (owner) gtk_widget_destroy(owner);
    }
    // Runs the main loop until a dialog other than the owner is shown, then hands it to `answer`.
    template <class T>
    T drive(std::future<T> result, const std::function<void(GtkWindow*)>& answer) {
        GtkWindow* shown = nullptr;
        for (int i = 0; i < 2000 && !shown; ++i) {
            while (gtk_events_pending()) gtk_main_iteration();
            GList* tops = gtk_window_list_toplevels();
            for (GList* t = tops; t; t = t->next)
                if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) shown = GTK_WINDOW(t->data);
            g_list_free(tops);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_NE(shown, nullptr) << "no dialog appeared";
        if (shown) answer(shown);
        while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            while (gtk_events_pending()) gtk_main_iteration();
        }
        return result.get();
    }

    GtkWidget* owner = nullptr;
    std::shared_ptr<platform::Dialogs> dialogs;
};

TEST_F(GtkDialogs, AConfirmationOpensOverItsOwnerAndAnswersByItsButton) {
    for (auto [response, want] : {std::pair{GTK_RESPONSE_ACCEPT, platform::DialogAnswer::Confirmed},
                                  std::pair{GTK_RESPONSE_DELETE_EVENT, platform::DialogAnswer::Declined}}) {
        auto result = std::async(std::launch::async, [&] {
            return dialogs->confirm({"main", "停止校色引擎", "正在执行的引擎请求会中断。", "停止", "取消"});
        });
        auto got = drive(std::move(result), [&](GtkWindow* d) {
            EXPECT_EQ(gtk_window_get_transient_for(d), GTK_WINDOW(owner)) << "the dialog is not placed over its owner";
            EXPECT_STREQ(gtk_window_get_title(d), "停止校色引擎");
            GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
            ASSERT_NE(yes, nullptr);
            EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(yes)), "停止");
            gtk_dialog_response(GTK_DIALOG(d), response);
        });
        EXPECT_EQ(got, want);
    }
}

TEST_F(GtkDialogs, AFolderPickerAnswersTheChosenFolder) {
    test::TempHome home;
    // The chooser reads the whole folder around the chosen one: a folder of the test's own
    // home, not the home itself, whose parent is the machine's temporary folder (thousands of
    // entries on a busy machine, read for minutes).
    const std::filesystem::path folder = home.path() / "模型";
    std::filesystem::create_directory(folder);
    auto result = std::async(std::launch::async, [&] {
        return dialogs->pick({.owner = "main", .title = "选择要导入的模型", .kind = platform::PickKind::Folder});
    });
    auto got = drive(std::move(result), [&](GtkWindow* d) {
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), folder.c_str());
        // The chooser selects the folder once it has read the folder around it; an 「打开」
        // before that finds nothing chosen, and the dialog swallows it (the pick then never
        // answers). The user presses it once the folder shows as chosen.
        auto chosen = [&] {
            char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            bool ok = f && folder == f;
            g_free(f);
            return ok;
        };
        for (int i = 0; i < 4000 && !chosen(); ++i) {
            while (gtk_events_pending()) gtk_main_iteration();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!chosen()) {
            ADD_FAILURE() << "the chooser never showed the folder as chosen";
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);  // so that the pick ends
            return;
        }
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, folder);
}

// The cache move asks for its folder over the main window; Escape is the user's "no".
TEST_F(GtkDialogs, TheCacheMovesFolderPickerOpensOverTheMainWindowAndEscapeCancels) {
    test::TempHome home;
    cache::forget_cache_root_memo();
    auto result = std::async(std::launch::async, [&] { return cache::choose_cache_root(dialogs.get(), "main"); });
    auto got = drive(std::move(result), [&](GtkWindow* d) {
        EXPECT_EQ(gtk_window_get_transient_for(d), GTK_WINDOW(owner)) << "the picker is not placed over the main window";
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        // The dialog's own key binding for Escape, as a key press would reach it.
        EXPECT_TRUE(gtk_bindings_activate(G_OBJECT(d), GDK_KEY_Escape, static_cast<GdkModifierType>(0)));
    });
    EXPECT_EQ(got, (Json{{"cancelled", true}, {"error", "CACHE_PICK_CANCELLED"}, {"ok", false}}));
    EXPECT_TRUE(cache::refuse_while_migrating().has_value());
}

}  // namespace
}  // namespace k4
