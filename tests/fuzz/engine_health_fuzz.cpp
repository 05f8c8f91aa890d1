// Whatever answers on an engine's port when the program asks it for "/health" (the engine,
// another program that took the port, a half-written reply): the probe reads it over a real
// loopback socket and either finds no engine or a record, and the identity and capability
// checks decide on any record without failing.
//
// Input: the whole reply, as the peer sends it before closing.
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "core/json.h"
#include "engines/engine_runtime.h"
#include "fuzz_check.h"
#include "platform/tcp.h"

namespace {
k4::platform::TcpListener& listener() {
    static auto l = [] {
        auto bound = k4::platform::TcpListener::bind("127.0.0.1", 0);
        K4_FUZZ_CHECK(bound.has_value());
        return std::move(*bound);
    }();
    return *l;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    using namespace k4::engines;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    auto& l = listener();
    std::thread engine([&] {
        auto s = l.accept();
        if (!s) return;
        // The request first, as an engine reads it, then the reply and the close.
        char buf[1024];
        (void)(*s)->set_recv_timeout(std::chrono::seconds(2));
        (void)(*s)->recv(buf, sizeof buf);
        (*s)->send_all(reply);
    });
    auto health = engine_health_probe(l.local_port());
    engine.join();
    if (!health) return 0;
    for (const char* name : {"match", "matting", "unknown"}) {
        (void)check_engine_identity(name, *health, "/opt/k4/engine/match_engine.py", "/opt/k4/models", "launch-1", 4242u);
        (void)check_engine_capabilities(name, *health, "/opt/k4/engine/match_engine.py", "/opt/k4/models", std::nullopt);
    }
    return 0;
}
