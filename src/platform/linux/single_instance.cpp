#include "platform/single_instance.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>


namespace k4::platform {

namespace {
// An abstract socket name: nothing on disk, so a crashed instance leaves nothing stale.
sockaddr_un address_for(const std::string& name, socklen_t& len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string full = name + "-" + std::to_string(::getuid());
    std::size_t n = std::min(full.size(), sizeof(a.sun_path) - 2);
    a.sun_path[0] = '\0';
    std::memcpy(a.sun_path + 1, full.data(), n);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return a;
}

std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
    std::string msg = cwd;
    msg.push_back('\0');
    for (auto& a : args) {
        msg += a;
        msg.push_back('\0');
    }
    return msg;
}

class SocketGuard final : public SingleInstance {
public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard() override {
        // The listener thread is detached and ends with the process.
    }
    void listen(OnSecond on_second) override {
        int fd = fd_;
        std::thread([fd, on_second = std::move(on_second)] {
            for (;;) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                std::string msg;
                char buf[4096];
                for (;;) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0 || msg.size() > (1u << 20)) break;
                    msg.append(buf, static_cast<std::size_t>(n));
                }
                ::write(c, "ok", 2);
                ::close(c);
                std::vector<std::string> parts;
                std::size_t s = 0;
                for (std::size_t i = 0; i < msg.size(); ++i)
                    if (msg[i] == '\0') {
                        parts.push_back(msg.substr(s, i - s));
                        s = i + 1;
                    }
                if (parts.empty()) continue;
                std::string cwd = parts.front();
                parts.erase(parts.begin());
                try {
                    on_second(std::move(parts), std::move(cwd));
                } catch (...) {
                }
            }
        }).detach();
    }

private:
    int fd_;
};
}  // namespace

SingleInstanceResult acquire_single_instance(const std::string& name, const std::vector<std::string>& args) {
    SingleInstanceResult out;
    socklen_t len = 0;
    sockaddr_un addr = address_for(name, len);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
        out.guard = std::make_unique<SocketGuard>(fd);
        return out;
    }
    ::close(fd);
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return out;
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        char cwd[4096];
        std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        std::string msg = encode(args, here);
        ::write(c, msg.data(), msg.size());
        ::shutdown(c, SHUT_WR);
        char ack[4];
        (void)::read(c, ack, sizeof ack);
        out.handed_over = true;
    }
    ::close(c);
    return out;
}

}  // namespace k4::platform
