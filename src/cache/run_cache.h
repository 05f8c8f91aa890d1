#pragma once
// The run cache's commands: opening a run for writing with a one-use token, writing its files
// and its meta.json (deleted results stay deleted), reading files back, listing every run,
// the usage report, opening the folder and the root path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace k4 {
class App;
class CommandTable;
struct OverlayState;
struct Request;
namespace platform {
class Desktop;
}

void register_cache_commands(CommandTable& table);
// Start-up work: the tidy-up of temporary files that a crash left behind, off the main thread.
void install_cache(App& app);
}  // namespace k4

namespace k4::cache {

// A page bug must not be able to fill memory through one write.
inline constexpr std::size_t kMaxWriteFileBytes = std::size_t{512} * 1024 * 1024;

// Changes of one run's folder happen one at a time. The page's writes (a file with its fsync can
// take most of a second on a busy disk, and the main thread runs every window) go to the
// blocking pool on a lane of their run, answered in the order the page sent them; the recycle
// bin and the checkpoint purge, on the main thread, hold the same lane's lock, so a check (is
// the run deleted, is this result deleted) and the change it allows are never split by another.
struct RunLane;
class RunFolderLock {
public:
    explicit RunFolderLock(const std::filesystem::path& run_dir);

private:
    std::shared_ptr<RunLane> lane_;
    std::unique_lock<std::mutex> lock_;
};
// Runs `job` on the blocking pool after the run's earlier writes, with the run's lock held.
// The lock of the run a request's project and runId name; none when they name none (the
// request is then refused before any folder is touched).
std::optional<RunFolderLock> lock_requested_run(const Json& request);
void post_run_write(App& app, const std::filesystem::path& run_dir, std::move_only_function<void()> job);

Json begin_run(OverlayState& overlay, const std::string& project, const std::string& run_id);
Json write_run_file(OverlayState& overlay, const Request& r, std::size_t max_bytes = kMaxWriteFileBytes);
// The run folder a write token was issued for, without using the token up.
std::optional<std::filesystem::path> peek_write_token(OverlayState& overlay, std::uint64_t token);
Json write_run_meta(const std::string& project, const std::string& run_id, const Json& meta);
// The file's bytes; empty on every failure.
std::string read_run_file(const std::string& project, const std::string& run_id, const std::string& name);

// Keeps the results the recycle bin deleted: old deleted shots replace the new ones at their
// index, and the deleted indexes of both are united. Runs only when both hold a "shots" array.
void merge_run_meta(const Json& old_meta, Json& new_meta);
// true/false when the shot is an object with a boolean "deleted"; none otherwise.
std::optional<bool> read_deleted_flag(const Json* shot);
// n of "output_<n>.png" / "thumb_<n>.jpg" (n ≥ 1); none for every other name.
std::optional<std::uint64_t> result_number(std::string_view name);

Json list_cache_runs(const std::filesystem::path& root);

Json usage_report(const Json& request);
std::string run_day_label(const std::filesystem::path& run_dir, std::string_view run_id);

Json open_cache_folder(platform::Desktop* desktop, std::string_view caller_label, const std::string& project,
                       const std::string& run_id);

}  // namespace k4::cache
