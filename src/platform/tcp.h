#pragma once
// Plain TCP sockets for the loopback peers whose every byte is a contract (the Photoshop
// bridge and its probe). Blocking calls with per-socket time-outs; no event loop involved.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace k4::platform {

enum class PeerFamily { IPv4, IPv6, Other };

class TcpStream {
public:
    explicit TcpStream(int fd) : fd_(fd) {}
    ~TcpStream();
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Both return the system's error text on failure.
    std::expected<void, std::string> set_recv_timeout(std::chrono::milliseconds limit);
    std::expected<void, std::string> set_send_timeout(std::chrono::milliseconds limit);
    void set_nodelay();

    // Bytes received (0: the peer closed its side), or the system's error text; a receive
    // time-out is an error too.
    std::expected<std::size_t, std::string> recv(char* buf, std::size_t cap);
    // The same, but waiting no later than `deadline` in all: a passed deadline is the
    // system's receive time-out text, as a time-out of `recv` would be.
    std::expected<std::size_t, std::string> recv_before(char* buf, std::size_t cap,
                                                        std::chrono::steady_clock::time_point deadline);
    // As recv_before, but the bytes stay in the system's buffer (bytes_waiting still counts
    // them) until a receive takes them.
    std::expected<std::size_t, std::string> peek_before(char* buf, std::size_t cap,
                                                        std::chrono::steady_clock::time_point deadline);
    // Writes everything; false on the first error.
    bool send_all(std::string_view bytes);
    // Writes what the system takes without waiting; the number of bytes written.
    std::size_t send_some(std::string_view bytes);

    void shutdown_write();
    // Safe from another thread while this one is blocked in recv: the recv returns.
    void shutdown_both();

    PeerFamily peer_family() const;
    // Bytes received by the system and not read yet (0 when unknown).
    std::size_t bytes_waiting() const;
    // True once the peer has closed or reset its side: nothing it could still read would
    // reach it. Does not wait and reads nothing.
    bool peer_closed() const;

private:
    std::expected<std::size_t, std::string> receive_before(char* buf, std::size_t cap,
                                                           std::chrono::steady_clock::time_point deadline, int flags);
    int fd_;
};

class TcpListener {
public:
    // Resolves host:port and binds the first address that accepts, listening with the
    // system's largest backlog. The error is the last attempt's, or the resolver's.
    // A listener reserved earlier for the same host and port (reserve_tcp_listener) is handed
    // over instead of a new one.
    static std::expected<std::unique_ptr<TcpListener>, std::string> bind(const std::string& host, std::uint16_t port);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t local_port() const;
    std::expected<std::unique_ptr<TcpStream>, std::string> accept();
    // Makes a blocked accept return with an error (used to stop a server in tests).
    void shutdown();

private:
    explicit TcpListener(int fd) : fd_(fd) {}
    int fd_;
};

// Binds host:port now, ahead of the server that will serve it: from here on a client's connect
// succeeds and its request waits in the backlog until the server's accept loop takes it, and no
// other process can take the port meanwhile. The next TcpListener::bind of the same host and
// port receives this listener. False (and nothing reserved) when the port cannot be bound.
bool reserve_tcp_listener(const std::string& host, std::uint16_t port);

// Wakes one waiting thread through a pipe. The system hands such a wake-up to the thread
// with the waker's hint that it is about to wait itself, so the woken thread usually runs at
// once on the waker's core; a condition variable's wake-up goes to the sleeper's own, idle
// core and costs several loopback round trips on a virtual machine.
class Doorbell {
public:
    // Null when the system has no descriptors to spare.
    static std::unique_ptr<Doorbell> create();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Any thread; rings that are not waited for yet are kept until the next wait.
    void ring();
    // True when rung within `limit` (the rings so far are used up).
    bool wait(std::chrono::milliseconds limit);

private:
    Doorbell(int r, int w) : read_(r), write_(w) {}
    int read_, write_;
};

// Connects with a time-out on the connection attempt itself.
std::expected<std::unique_ptr<TcpStream>, std::string> tcp_connect(const std::string& host, std::uint16_t port,
                                                                   std::chrono::milliseconds limit);

}  // namespace k4::platform
