// The reminder's notifications through libnotify against a notification server on a private
// session bus: python3-dbusmock's notification daemon (accepting) and a mock whose Notify
// refuses, plus no server at all.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <memory>

#include "cache/planner.h"
#include "cache_test_support.h"
#include "core/app.h"
#include "core/ids.h"
#include "piped_child.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_page_events.h"
#include "platform/notifier.h"

namespace k4::test {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Asks the bus daemon who owns the name, so it works before the server exists. The pipeline's
// status is that of grep: if gdbus fails there is no "true" to find and the answer is false.
bool name_owned() {
    return run(std::string("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                           "org.freedesktop.DBus.NameHasOwner ") + kName + " 2>/dev/null | grep -q true") == 0;
}

// Runs one mock server for the lifetime of the object. The constructor returns once the server can
// be reached and the destructor once it is gone, so servers can follow one another on the same
// bus.
class NotificationServer {
public:
    enum class Mode { Accepting, Refusing };
    explicit NotificationServer(Mode mode)
        : child_(mode == Mode::Accepting
                     ? std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"}
                     : std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", kName, kPath, kName}) {
        while (!name_owned()) {
            // Waits for the bus name, not for a time; the mock takes a moment to start python.
        }
        if (mode == Mode::Refusing) {
            // Has to come after the wait, since the call is addressed to the mock itself. It adds
            // a Notify with the usual argument types whose body raises an error, so the client
            // receives a refusal instead of an id.
            EXPECT_EQ(run(std::string("gdbus call --session -d ") + kName + " -o " + kPath +
                          " -m org.freedesktop.DBus.Mock.AddMethod '' Notify 'susssasa{sv}i' u "
                          "'raise dbus.exceptions.DBusException(\"refused\", name=\"org.freedesktop.DBus.Error.AccessDenied\")' >/dev/null"),
                      0);
        }
    }
    ~NotificationServer() {
        ::kill(child_.pid(), SIGTERM);
        child_.wait_exit();
        // Without this wait the next server's constructor could still see the old owner and go on
        // before its own mock is up.
        while (name_owned()) {
        }
    }

private:
    PipedChild child_;
};

class PlannerNotifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A private session bus for this process; libnotify reads the address when it first
        // connects.
        bus_ = new PipedChild({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        // The daemon prints its address as its first line, and --nofork keeps it at the pid that
        // TearDownTestSuite signals.
        std::string address = bus_->line();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::kill(bus_->pid(), SIGTERM);
        delete bus_;
    }
    static inline PipedChild* bus_ = nullptr;
};

TEST_F(PlannerNotifyTest, DeliveryFollowsWhatTheNotificationServerAnswers) {
    TempHome home;
    App app(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
    auto planner = std::make_shared<Planner>();
    auto events = std::make_shared<platform::FakePageEvents>();
    app.services().add<platform::PageEvents>(events, "PageEvents");
    auto notifier = platform::make_notifier("晴岚画匣");
    {
        // Sets the scope directly, without the activate command. The braces drop the lock before a
        // reminder cycle needs the store.
        auto s = planner->store.lock();
        s->active_scope = "acct";
    }
    // Adds one unfired item, runs a cycle at the very moment it is due and returns its delivery.
    // Items from earlier calls already have firedAt set, so the cycle passes over them. A delivery
    // still null would make get<std::string>() throw.
    auto fire = [&](std::int64_t due) {
        {
            auto s = planner->store.lock();
            s->items.push_back(Json{{"id", "schedule-" + std::to_string(due)}, {"title", "交稿"}, {"note", ""},
                                    {"dueAt", due}, {"completed", false}, {"revision", 1}, {"firedAt", nullptr},
                                    {"delivery", nullptr}, {"createdAt", 1}, {"updatedAt", 1}});
        }
        planner_reminder_cycle(app, *planner, *notifier, due);
        auto s = planner->store.lock();
        return s->items.back()["delivery"].get<std::string>();
    };

    // The same notifier object serves all three cases, so it has to recover from having no server
    // and from a change of server.
    EXPECT_EQ(fire(2000000000000), "failed") << "no notification server";
    {
        NotificationServer server(NotificationServer::Mode::Accepting);
        EXPECT_EQ(fire(2000000001000), "requested");
    }
    {
        NotificationServer server(NotificationServer::Mode::Refusing);
        EXPECT_EQ(fire(2000000002000), "failed");
    }
    // Reads the file as well, since fire() looks only at memory. The three items pile up in the
    // order of the calls.
    Json stored = parse_json(slurp(planner_folder(app) / (sha256_hex("acct") + ".json")))["items"];
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1]["delivery"], "requested");
    EXPECT_EQ(stored[2]["delivery"], "failed");
}

}  // namespace
}  // namespace k4::test
