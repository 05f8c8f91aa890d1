#pragma once
// The descriptor walk behind every link-refusing primitive (linux/os.cpp and
// linux/beneath.cpp): one openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the
// kernel lacks it, one O_NOFOLLOW openat per component; and the write loop and the stat
// record both use.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace k4::platform {
struct FileStat;
}

namespace k4::platform::detail {

bool plain_name(const std::string& name);
// Opens `parts` (plain names) below the open folder `dir`; the descriptor, or a negative errno
// (-ELOOP for a link anywhere on the way).
int open_no_links(int dir, const std::vector<std::string>& parts, int flags, mode_t mode);
std::vector<std::string> parts_of(const std::filesystem::path& rel);
// The trusted folder itself, opened as a directory (following links: it was checked by name).
int open_base(const std::filesystem::path& base);
// Writes all of `bytes` to `fd`, again after an interrupted call; 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);
// The record of a stat result: its type, the size of a regular file, the times and the
// identity (device, inode), by which callers tell a file left alone from one rewritten.
void fill_file_stat(const struct stat& st, FileStat& out);

}  // namespace k4::platform::detail
