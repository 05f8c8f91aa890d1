#include "platform/tcp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/os.h"

namespace k4::platform {

namespace {
std::string last_error() { return errno_text(errno); }

timeval to_timeval(std::chrono::milliseconds limit) {
    auto ms = limit.count() < 1 ? 1 : limit.count();  // 0 would mean "no time-out"
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

struct AddrList {
    addrinfo* head = nullptr;
    ~AddrList() {
        if (head) ::freeaddrinfo(head);
    }
};

std::expected<void, std::string> resolve(const std::string& host, std::uint16_t port, bool passive, AddrList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head);
    if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
    if (!out.head) return std::unexpected(std::string("no address resolved for ") + host);
    return {};
}
}  // namespace

TcpStream::~TcpStream() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> TcpStream::set_recv_timeout(std::chrono::milliseconds limit) {
    timeval tv = to_timeval(limit);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> TcpStream::set_send_timeout(std::chrono::milliseconds limit) {
    timeval tv = to_timeval(limit);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_error());
    return {};
}

void TcpStream::set_nodelay() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

namespace {
std::expected<std::size_t, std::string> receive(int fd, char* buf, std::size_t cap, int flags) {
    for (;;) {
        ssize_t n = ::recv(fd, buf, cap, flags);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
}
}  // namespace

std::expected<std::size_t, std::string> TcpStream::recv(char* buf, std::size_t cap) { return receive(fd_, buf, cap, 0); }

std::expected<std::size_t, std::string> TcpStream::recv_before(char* buf, std::size_t cap,
                                                              std::chrono::steady_clock::time_point deadline) {
    return receive_before(buf, cap, deadline, 0);
}

std::expected<std::size_t, std::string> TcpStream::peek_before(char* buf, std::size_t cap,
                                                              std::chrono::steady_clock::time_point deadline) {
    return receive_before(buf, cap, deadline, MSG_PEEK);
}

std::expected<std::size_t, std::string> TcpStream::receive_before(char* buf, std::size_t cap,
                                                                 std::chrono::steady_clock::time_point deadline,
                                                                 int flags) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(errno_text(EAGAIN));
    if (auto t = set_recv_timeout(left); !t) return std::unexpected(t.error());
    return receive(fd_, buf, cap, flags);
}

bool TcpStream::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::size_t TcpStream::send_some(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

void TcpStream::shutdown_write() { ::shutdown(fd_, SHUT_WR); }
void TcpStream::shutdown_both() { ::shutdown(fd_, SHUT_RDWR); }

PeerFamily TcpStream::peer_family() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return PeerFamily::Other;
    if (ss.ss_family == AF_INET) return PeerFamily::IPv4;
    if (ss.ss_family == AF_INET6) return PeerFamily::IPv6;
    return PeerFamily::Other;
}

std::size_t TcpStream::bytes_waiting() const {
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

bool TcpStream::peer_closed() const {
    pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    if (!(p.revents & POLLIN)) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

namespace {
struct Reserved {
    std::string host;
    std::uint16_t port = 0;
    int fd = -1;
};
std::mutex g_reserved_lock;
std::vector<Reserved> g_reserved;

int bind_listening(const std::string& host, std::uint16_t port, std::string& error);
}  // namespace

bool reserve_tcp_listener(const std::string& host, std::uint16_t port) {
    std::string error;
    int fd = bind_listening(host, port, error);
    if (fd < 0) return false;
    std::lock_guard l(g_reserved_lock);
    g_reserved.push_back({host, port, fd});
    return true;
}

std::expected<std::unique_ptr<TcpListener>, std::string> TcpListener::bind(const std::string& host, std::uint16_t port) {
    {
        std::lock_guard l(g_reserved_lock);
        for (auto it = g_reserved.begin(); it != g_reserved.end(); ++it) {
            if (it->host != host || it->port != port) continue;
            int fd = it->fd;
            g_reserved.erase(it);
            return std::unique_ptr<TcpListener>(new TcpListener(fd));
        }
    }
    std::string error;
    int fd = bind_listening(host, port, error);
    if (fd < 0) return std::unexpected(error);
    return std::unique_ptr<TcpListener>(new TcpListener(fd));
}

namespace {
int bind_listening(const std::string& host, std::uint16_t port, std::string& error) {
    AddrList list;
    if (auto r = resolve(host, port, true, list); !r) {
        error = r.error();
        return -1;
    }
    error = "no address to bind";
    for (addrinfo* a = list.head; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = last_error();
            continue;
        }
        // Lets a restarted program bind while connections of the previous run sit in
        // TIME_WAIT; a second live listener on the port is still refused.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
        error = last_error();
        ::close(fd);
    }
    return -1;
}
}  // namespace

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint16_t TcpListener::local_port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::expected<std::unique_ptr<TcpStream>, std::string> TcpListener::accept() {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::make_unique<TcpStream>(fd);
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
}

void TcpListener::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::unique_ptr<Doorbell> Doorbell::create() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    return std::unique_ptr<Doorbell>(new Doorbell(fds[0], fds[1]));
}

Doorbell::~Doorbell() {
    ::close(read_);
    ::close(write_);
}

void Doorbell::ring() {
    const char one = 1;
    // A full pipe already holds a ring; nothing more to say.
    while (::write(write_, &one, 1) < 0 && errno == EINTR) {
    }
}

bool Doorbell::wait(std::chrono::milliseconds limit) {
    pollfd p{read_, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0)));
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    char buf[64];
    while (::read(read_, buf, sizeof buf) > 0) {
    }
    return true;
}

std::expected<std::unique_ptr<TcpStream>, std::string> tcp_connect(const std::string& host, std::uint16_t port,
                                                                   std::chrono::milliseconds limit) {
    AddrList list;
    if (auto r = resolve(host, port, false, list); !r) return std::unexpected(r.error());
    addrinfo* a = list.head;
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) return std::unexpected(last_error());
    auto stream = std::make_unique<TcpStream>(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(last_error());
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        while (rc < 0 && errno == EINTR);
        if (rc == 0) return std::unexpected(errno_text(ETIMEDOUT));
        if (rc < 0) return std::unexpected(last_error());
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::unexpected(errno_text(err));
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return stream;
}

}  // namespace k4::platform
