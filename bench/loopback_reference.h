#pragma once
// The reference the bridge benchmarks measure against: the same bytes over a plain loopback
// socket into one buffer, read by a thread as a peer would.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/os.h"
#include "platform/tcp.h"

namespace k4::bench {

inline void raw_loopback_transfer(const std::string& body) {
    auto listener = std::move(*platform::TcpListener::bind("127.0.0.1", 0));
    std::thread reader([&] {
        auto c = listener->accept();
        std::string got;
        got.reserve(body.size());
        // The same large-page advice the bridge gives its body, so that the ratio does not
        // measure page faults.
        platform::prefer_large_pages(got.data(), body.size());
        char buf[65536];
        for (;;) {
            auto n = (*c)->recv(buf, sizeof buf);
            if (!n || *n == 0) break;
            got.append(buf, *n);
        }
        benchmark::DoNotOptimize(got.data());
    });
    auto c = std::move(*platform::tcp_connect("127.0.0.1", listener->local_port(), std::chrono::seconds(2)));
    c->send_all(body);
    c->shutdown_write();
    reader.join();
}

}  // namespace k4::bench
