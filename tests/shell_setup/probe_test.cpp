// The already-running probe of the bridge port, against scripted peers on real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/tcp.h"
#include "shell/setup_step.h"

namespace k4 {
namespace {

using namespace std::chrono_literals;

// A peer that accepts one connection, reads the request and then plays its script: each
// step is a chunk to send and the pause after it.
class ScriptedPeer {
public:
    struct Step {
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };
    explicit ScriptedPeer(std::vector<Step> script, bool close_at_end = true) {
        auto l = platform::TcpListener::bind("127.0.0.1", 0);
        EXPECT_TRUE(l.has_value());
        listener_ = std::move(*l);
        port_ = listener_->local_port();
        thread_ = std::thread([this, script = std::move(script), close_at_end] {
            auto c = listener_->accept();
            if (!c) return;
            (void)(*c)->set_recv_timeout(2000ms);
            char buf[512];
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                auto n = (*c)->recv(buf, sizeof buf);
                if (!n || *n == 0) break;
                req.append(buf, *n);
            }
            request_ = req;
            for (auto& s : script) {
                if (!s.bytes.empty()) (*c)->send_all(s.bytes);
                std::this_thread::sleep_for(s.pause);
            }
            if (!close_at_end) std::this_thread::sleep_for(3s);
        });
    }
    ~ScriptedPeer() {
        listener_->shutdown();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    const std::string& request() const { return request_; }

private:
    std::unique_ptr<platform::TcpListener> listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string request_;
};

struct ProbeCase {
    std::string name;
    std::vector<ScriptedPeer::Step> script;
    ProbeResult want;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, FindsTheMarkerOnlyWithinFourReads) {
    ScriptedPeer peer(GetParam().script);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_running_instance(peer.port()), GetParam().want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_EQ(peer.request(), probe_request(peer.port()));
}

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
const std::string kFiller(1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    ::testing::Values(
        ProbeCase{"OneChunk", {{kHead + R"({"ok":true,"bridgeVersion":"8.0.0-link-validation"})"}}, ProbeResult::OurInstance},
        ProbeCase{"MarkerSplitOverTwoReads", {{kHead + "8.0.0-link-val", 150ms}, {"idation\"}"}}, ProbeResult::OurInstance},
        ProbeCase{"ForeignAnswer", {{kHead + "{\"ok\":true,\"server\":\"other\"}"}}, ProbeResult::ForeignPeer},
        ProbeCase{"MarkerAfterFourReads",
                  {{kFiller, 120ms}, {kFiller, 120ms}, {kFiller, 120ms}, {kFiller, 120ms}, {"link-validation"}},
                  ProbeResult::ForeignPeer},
        ProbeCase{"MarkerPastTheFirst4096Bytes", {{std::string(4096, 'y') + "link-validation"}}, ProbeResult::ForeignPeer},
        ProbeCase{"ClosesAtOnce", {}, ProbeResult::ForeignPeer}),
    [](const auto& info) { return info.param.name; });

TEST(ProbeSilentPeer, AcceptsButNeverAnswersDelaysTheStartByOneReadTimeOut) {
    ScriptedPeer peer({{"", 1200ms}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_running_instance(peer.port()), ProbeResult::ForeignPeer);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 800ms);
    EXPECT_LT(took, 2000ms) << "a silent peer held the start longer than the read time-out";
}

TEST(ProbeNoPeer, AClosedPortMeansNoOtherInstance) {
    std::uint16_t port;
    {
        auto l = platform::TcpListener::bind("127.0.0.1", 0);
        ASSERT_TRUE(l.has_value());
        port = (*l)->local_port();
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_running_instance(port), ProbeResult::NoPeer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
}

// The bridge port taken at the very start: a client connects at once, its request waits, and the
// bridge's later bind receives that same listener and answers it; the port cannot be taken twice.
TEST(ReservedBridgePort, ConnectsAtOnceAndIsServedByTheLaterBind) {
    std::uint16_t port;
    {
        auto l = platform::TcpListener::bind("127.0.0.1", 0);
        ASSERT_TRUE(l.has_value());
        port = (*l)->local_port();
    }
    ASSERT_TRUE(platform::reserve_tcp_listener("127.0.0.1", port));
    EXPECT_FALSE(platform::reserve_tcp_listener("127.0.0.1", port)) << "a second listener on the port";
    auto early = platform::tcp_connect("127.0.0.1", port, 500ms);
    ASSERT_TRUE(early.has_value()) << "the port answers before any server runs";
    ASSERT_TRUE((*early)->send_all("early"));

    auto listener = platform::TcpListener::bind("127.0.0.1", port);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    EXPECT_EQ((*listener)->local_port(), port);
    auto accepted = (*listener)->accept();
    ASSERT_TRUE(accepted.has_value());
    (void)(*accepted)->set_recv_timeout(2000ms);
    char buf[16] = {};
    auto n = (*accepted)->recv(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), "early") << "the request made before the server ran reaches it";
}

TEST(AlreadyRunningNotice, HasThreeParagraphs) {
    std::string t = already_running_text();
    EXPECT_EQ(t.substr(0, t.find("\n\n")), "晴岚画匣已经开着一个了。");
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4);
}

}  // namespace
}  // namespace k4
