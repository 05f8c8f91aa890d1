// Any bytes a peer sends the bridge, cut into receives of random sizes, end either in a
// request the bridge goes on to serve or in the refusal it answers with: the head block and
// body limits hold, a body is exactly the bytes that followed the head, and nothing waits
// once the peer has closed.
//
// The first input byte chooses the sizes of the receives; the rest is what the peer sends,
// then it closes its side.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>

#include "core/json.h"
#include "fuzz_check.h"
#include "link/bridge_http.h"
#include "link/bridge_server.h"
#include "link/link_state.h"

namespace {

// Bodies are read only up to this size: past it, the check is that the announced length
// stays within the bridge's limit (the reader reserves the announced length at once, which
// the limit bounds).
constexpr std::uint64_t kReadBodyUpTo = 1u << 20;

k4::BridgeHandler& handler() {
    static k4::BridgeHandler* h = [] {
        auto link = std::make_shared<k4::LinkState>();
        // A token the seeds and the dictionary know, so that inputs reach the routes that read
        // a body.
        link->session.token = "k4-fuzz-token";
        k4::BridgeEnv env;
        env.link = link;
        env.wall_ms = [t = link->session.issued_at_ms] { return t; };
        env.print_line = [](std::string_view) {};
        return new k4::BridgeHandler(std::move(env));
    }();
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    if (size == 0) return 0;
    const unsigned split = data[0];
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

    int fds[2];
    K4_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    // Each piece is sent once the reader has taken the one before, so the reader sees the cuts.
    std::atomic<bool> reader_done{false};
    std::thread peer([fd = fds[1], bytes, split, &reader_done] {
        std::size_t at = 0;
        unsigned step = split | 1;
        while (at < bytes.size()) {
            std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + (step % 97) * ((split >> 6) + 1));
            step = step * 1103515245u + 12345u;
            ssize_t w = ::send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
            if (w <= 0) break;
            at += static_cast<std::size_t>(w);
            int waiting = 0;
            // Bounded: a reader busy elsewhere (or done) takes the rest as one piece.
            for (int spins = 0; spins < 200 && !reader_done.load() && ::ioctl(fd, TIOCOUTQ, &waiting) == 0 && waiting > 0;
                 ++spins)
                sched_yield();
        }
        ::shutdown(fd, SHUT_WR);
    });

    platform::TcpStream stream(fds[0]);
    TransportLimits limits;
    limits.header_timeout = std::chrono::seconds(5);
    limits.body_timeout = std::chrono::seconds(5);
    auto head = read_request_head(stream, limits);
    if (head) {
        K4_FUZZ_CHECK(head->content_length <= kBodyLimit);
        K4_FUZZ_CHECK(!head->request.method.empty() && !head->request.target.empty());
        const std::size_t head_end = bytes.find("\r\n\r\n");
        K4_FUZZ_CHECK(head_end != std::string_view::npos && head_end + 4 <= kHeaderBlockLimit);
        auto screened = handler().screen(head->request);
        if (auto* route = std::get_if<BridgeRoute>(&screened);
            route && route_reads_body(*route) && head->content_length <= kReadBodyUpTo) {
            const std::string_view sent_body = bytes.substr(head_end + 4);
            auto body = read_request_body(stream, *head, limits);
            if (body) {
                K4_FUZZ_CHECK(head->request.body.size() == head->content_length);
                K4_FUZZ_CHECK(sent_body.substr(0, head->content_length) == head->request.body);
                // A result or an event goes on as the bridge serves it (a poll would wait).
                BridgeReply reply = handler().serve(*route, head->request);
                if (!reply.prewritten) K4_FUZZ_CHECK(!write_bridge_json_response(reply.status, reply.body).empty());
            } else {
                K4_FUZZ_CHECK(sent_body.size() < head->content_length);
            }
        } else if (auto* reply = std::get_if<BridgeReply>(&screened); reply && !reply->prewritten) {
            // The refusal must be writable as the bridge writes it.
            K4_FUZZ_CHECK(!write_bridge_json_response(reply->status, reply->body).empty());
        }
    } else {
        // A refusal is sent as the bridge's error record.
        K4_FUZZ_CHECK(!head.error().empty());
        K4_FUZZ_CHECK(!write_bridge_json_response("400 Bad Request", bridge_error(head.error())).empty());
    }
    // Unblocks the peer when the reader stopped before taking everything.
    reader_done.store(true);
    stream.shutdown_both();
    peer.join();
    ::close(fds[1]);
    return 0;
}
