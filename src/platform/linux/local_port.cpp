/*
 * Answers two questions by asking the kernel: whether a loopback TCP port is taken, by a trial
 * bind that is undone at once, and which file a path leads to, by device and inode.
 */
#include "platform/local_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k4::platform {

bool loopback_port_in_use(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // With SO_REUSEADDR, old connections in TIME_WAIT do not make the port look taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool in_use = false;
    // Other bind errors, such as a refused privileged port, do not count as in use.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) in_use = errno == EADDRINUSE;
    ::close(fd);
    return in_use;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link and its target give the same identity.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace k4::platform
