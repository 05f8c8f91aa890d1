#pragma once
// The run cache's commands: opening a run for writing with a one-use token, writing its files
// and its meta.json (deleted results stay deleted), reading files back, listing every run,
// the usage report, opening the folder and the root path.
#include <cstdint>
#include <filesystem>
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

Json begin_run(OverlayState& overlay, const std::string& project, const std::string& run_id);
Json write_run_file(OverlayState& overlay, const Request& r, std::size_t max_bytes = kMaxWriteFileBytes);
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
