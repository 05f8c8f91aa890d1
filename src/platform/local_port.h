#pragma once
// Loopback port facts the local engines need, and the identity of a folder for walks that
// must visit each folder once.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace k4::platform {

// Binds a listener to 127.0.0.1:port and closes it at once. In use only when the bind fails
// with "address in use"; any other failure reads as free. The bind allows reuse, so a
// connection left in TIME_WAIT by a stopped engine does not read as a listening one.
bool loopback_port_in_use(std::uint16_t port);

struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// Of the file or folder a path names, links followed; nothing when it cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace k4::platform
