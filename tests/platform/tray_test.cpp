// The tray against a StatusNotifier watcher on a private session bus (python3-dbusmock's mock
// of org.kde.StatusNotifierWatcher): where a host shows items the indicator is made and
// registers its item with the watcher; without a host, or without a watcher, there is no tray
// and the caller is told why. The indicator library is opened only when a tray is made.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "piped_child.h"
#include "platform/tray.h"
#include "platform/window_shell.h"

namespace k4::test {
namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";

GDBusConnection* bus() {
    static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return c;
}

bool name_owned() {
    GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
    }
    return owned;
}

// A call to the mock's own interface; false when it failed.
bool mock(const char* method, GVariant* args, GVariant** reply = nullptr) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus(), kName, kPath, "org.freedesktop.DBus.Mock", method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (err) {
        ADD_FAILURE() << method << ": " << err->message;
        g_error_free(err);
        return false;
    }
    if (reply) *reply = r;
    else g_variant_unref(r);
    return true;
}

// The watcher, saying whether a host is registered to show the items.
class Watcher {
public:
    explicit Watcher(bool host)
        : child_({"/usr/bin/python3", "-m", "dbusmock", "--session", kName, kPath, kName}) {
        while (!name_owned()) {
            // Waits for the bus name, not for a time; the mock takes a moment to start python.
        }
        mock("AddProperty", g_variant_new("(ssv)", kName, "IsStatusNotifierHostRegistered", g_variant_new_boolean(host)));
        mock("AddProperty", g_variant_new("(ssv)", kName, "ProtocolVersion", g_variant_new_int32(0)));
        mock("AddMethod", g_variant_new("(sssss)", kName, "RegisterStatusNotifierItem", "s", "", ""));
    }
    ~Watcher() {
        ::kill(child_.pid(), SIGTERM);
        child_.wait_exit();
        while (name_owned()) {
        }
    }

    // How many items registered themselves so far.
    std::size_t registrations() {
        GVariant* calls = nullptr;
        if (!mock("GetMethodCalls", g_variant_new("(s)", "RegisterStatusNotifierItem"), &calls)) return 0;
        GVariant* list = g_variant_get_child_value(calls, 0);
        const std::size_t n = g_variant_n_children(list);
        g_variant_unref(list);
        g_variant_unref(calls);
        return n;
    }

private:
    PipedChild child_;
};

bool indicator_library_loaded() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libayatana-appindicator3") != std::string::npos) return true;
    return false;
}

platform::TraySpec spec() {
    return {"k4-tray-test", "画匣", "", {{"show", "显示主窗口"}, {"quit", "退出"}}};
}

class TrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A private session bus for this process, before anything connects to one.
        bus_ = new PipedChild({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        const std::string address = bus_->line();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::kill(bus_->pid(), SIGTERM);
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        if (!platform::gtk_available()) GTEST_SKIP() << "no display";
    }
    static inline PipedChild* bus_ = nullptr;
};

// One suite, in this order: the cases without a tray come first, so the library's absence
// until the first tray is seen.
TEST_F(TrayTest, WithoutAWatcherOrAHostThereIsNoTrayAndTheReasonIsSaid) {
    {
        auto tray = platform::make_tray(spec(), [](const std::string&) {});
        ASSERT_FALSE(tray);
        EXPECT_EQ(tray.error(), "桌面没有 StatusNotifier 托盘");
    }
    {
        Watcher watcher(false);
        auto tray = platform::make_tray(spec(), [](const std::string&) {});
        ASSERT_FALSE(tray);
        EXPECT_EQ(tray.error(), "托盘服务没有登记显示端");
        EXPECT_EQ(watcher.registrations(), 0u);
    }
    EXPECT_FALSE(indicator_library_loaded()) << "no tray was made, yet the indicator library is loaded";
}

TEST_F(TrayTest, WithAHostTheItemIsMadeAndRegisteredWithTheWatcher) {
    Watcher watcher(true);
    auto tray = platform::make_tray(spec(), [](const std::string&) {});
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_TRUE(indicator_library_loaded());
    // The indicator registers from the main loop once it has seen the watcher.
    while (watcher.registrations() == 0) g_main_context_iteration(nullptr, FALSE);
    tray->reset();
}

}  // namespace
}  // namespace k4::test
