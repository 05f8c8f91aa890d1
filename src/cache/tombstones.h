#pragma once
// Tombstones: runs the recycle bin took away (or purged checkpoints) stay out of sight and are
// never written again, even by a page that still holds a token or a stale task for them. One
// compact JSON object under the cache root, keyed "<project key>/<runId>".
//
// Every cache write and read asks, so the answer must not cost more as tombstones pile up: the
// file is read once into memory and read again only when it is no longer the file seen (its
// identity changed). Once the file is large, a change is appended to a journal beside it
// instead of rewriting the whole object, and the object is rewritten only when the journal has
// grown to half its size, so a change costs the same at any count. The object stays the
// complete record whenever no journal is there; a journal holds only changes made since the
// object it names was written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <memory>

#include "core/json.h"
#include "core/result.h"

namespace k4::cache {

inline constexpr const char* kTombstonesName = ".lumivander-tombstones.json";
inline constexpr const char* kTombstonesJournalName = ".lumivander-tombstones.journal";
// Below this size of the object a change rewrites it whole (a reader of the file alone then
// sees everything); above it changes go to the journal.
inline constexpr std::size_t kTombstonesJournalFrom = 64 * 1024;

std::filesystem::path tombstones_path();
std::string tombstone_key(std::string_view project, std::string_view run_id);

// A missing, unreadable or unparsable file means no run is tombstoned.
bool is_run_tombstoned(std::string_view project, std::string_view run_id);
// The same check against the file of a given root (a write token names its run folder, and
// the root may have been chosen afresh since).
bool is_run_tombstoned_in(const std::filesystem::path& root, std::string_view project, std::string_view run_id);

class TombstoneStore;

// One look at the file for a walk over many runs (listing, usage report): each run's check is
// then a lookup in memory.
class TombstoneSnapshot {
public:
    static TombstoneSnapshot load(const std::filesystem::path& root);
    bool contains(std::string_view project, std::string_view run_id) const;

private:
    std::shared_ptr<TombstoneStore> store_;
};

// Sets the run's key to the value, or removes it when there is none. A file that exists but
// cannot be read or is not a JSON object is never replaced (its entries would be lost): the
// update fails instead.
Status write_tombstones(std::string_view project, std::string_view run_id, std::optional<std::string> value);

// A purge in this run of the program: a page may still hold the run's task, so its tombstone
// must outlive the pruning below until the program ends.
void hold_tombstone_for_this_run(std::string_view project, std::string_view run_id);

// Drops the tombstones nothing needs any more: a run whose recycle-bin entry was purged (or
// is gone) and a purged checkpoint, when no folder is at the run's place. Pages rebuild their
// tasks from the listing at every start, so only a task held since before the purge could still
// write such a run, and a purge in this run of the program holds its tombstone. Keeps every
// tombstone whose run is still in the bin or whose state cannot be read. Returns how many were
// dropped.
Result<std::size_t> prune_tombstones(const std::filesystem::path& root);

// How many tombstones the root holds (benchmarks and tests).
std::size_t tombstone_count(const std::filesystem::path& root);

// Forgets what is held in memory, as a new start of the program would (tests).
void forget_tombstones_in_memory();

}  // namespace k4::cache
