#pragma once
// What the Photoshop link needs of the machine beyond files: the install records that the
// Windows registry holds, starting a program detached, the invoking user of an elevated run,
// and the elevation itself. Linux: the records are text files below an overridable root
// ($K4_MACHINE_REGISTRY, else /etc/lumivander-k4/registry), and elevation is pkexec of the
// same executable.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k4::platform {

enum class RegistryView { Bits64, Bits32 };

// The names of the subkeys of `key` (backslash-separated, below the machine's root), in
// enumeration order, as far as they can be read: at most `max_keys`, and a name longer than
// `max_name_units` - 1 UTF-16 units ends the enumeration as the system call would. Nothing
// when the key cannot be opened.
std::optional<std::vector<std::string>> registry_subkeys(RegistryView view, std::string_view key,
                                                         std::size_t max_keys, std::size_t max_name_units);
// A text value of `key`\`subkey` that fits a buffer of `max_units` UTF-16 units (its ending
// NUL included); nothing when it is missing, not a text or longer.
std::optional<std::string> registry_text(RegistryView view, std::string_view key, std::string_view subkey,
                                         std::string_view value, std::size_t max_units);

// Starts `program` (a full path, no search, no arguments) detached: a session of its own,
// standard streams on the null device, no other descriptor inherited; the child is reaped
// when it ends. The process id, or the system's error text.
std::expected<std::uint32_t, std::string> start_detached(const std::filesystem::path& program);

// The user an elevated run acts for: PKEXEC_UID when pkexec started us, else our own.
std::uint32_t invoking_user();
// The owner of the entry itself (links not followed); nothing when it cannot be read.
std::optional<std::uint32_t> owner_of(const std::filesystem::path& path);
// Hands `path` (not following a link) to `uid` when we run as another user; no-op otherwise.
void give_to_user(const std::filesystem::path& path, std::uint32_t uid);
// Creates the folder exclusively with mode 0700; the system's error text when it cannot.
std::optional<std::string> create_private_dir(const std::filesystem::path& path);

struct ElevationOutcome {
    enum class Kind { Exited, Cancelled, Failed, TimedOut };
    Kind kind = Kind::Failed;
    int exit_code = 0;   // Exited only
    std::string detail;  // Failed only
};

// Runs our own executable with administrator rights and waits for it, at most `limit`; a
// run past the limit is left running (it may still finish its work) and reaped later.
class Elevator {
public:
    virtual ~Elevator() = default;
    virtual ElevationOutcome run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) = 0;
};

// `launcher` is put in front of the program: {"pkexec"} in the program. pkexec's 126 (the
// user dismissed the prompt) is Cancelled, its 127 (not authorised, or it failed) Failed.
std::shared_ptr<Elevator> make_launcher_elevator(std::vector<std::string> launcher = {"pkexec"});

}  // namespace k4::platform
