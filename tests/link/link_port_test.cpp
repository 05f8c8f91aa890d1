// The program's own port 37889: this suite and the suites that start the program bind it, one
// at a time (they share a resource lock in CTest).
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "shell/setup_step.h"

namespace k4 {
namespace {

TEST(LinkPortTest, SetUpStepBindsTheProgramPortAndAnswersTheSingleInstanceProbe) {
    test::TempHome home;
    App app(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
    auto link = std::make_shared<LinkState>();
    app.states().add(link, "LinkState");
    install_link(app);
    app.run_setup_hooks(SetupSlot::LinkBridge);
    ASSERT_TRUE(link->listener_running.load()) << "port 37889 is taken on this machine";

    // The probe of the next start, byte for byte.
    auto reply = test::raw_http(kBridgePort, "GET /k5/status HTTP/1.1\r\nHost: 127.0.0.1:37889\r\nConnection: close\r\n\r\n");
    EXPECT_NE(reply.body.find("link-validation"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.json()["port"], 37889);
    // The next start's set-up step knocks where this bridge listens, and knows it for ours.
    EXPECT_EQ(probe_running_instance(SetupOptions{}.probe_port), ProbeResult::OurInstance)
        << "a second start would not see the running program and open a second window";

    // A second bind in the same run fails and says so; the first listener keeps answering.
    auto again = start_link_bridge(app);
    EXPECT_FALSE(again);
    EXPECT_FALSE(link->listener_running.load());
    EXPECT_EQ(test::raw_http(kBridgePort, "GET /k5/status HTTP/1.1\r\n\r\n").status, "200 OK");
}

}  // namespace
}  // namespace k4
