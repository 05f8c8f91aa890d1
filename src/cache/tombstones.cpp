#include "cache/tombstones.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/cache_fs.h"
#include "cache/cache_root.h"
#include "cache/recycle_bin.h"
#include "core/guarded.h"

namespace k4::cache {

namespace fs = std::filesystem;

namespace {

// FNV-1a: stable across builds and compilers, unlike std::hash, because a journal written by
// one build must be recognised by the next.
std::uint64_t tomb_fnv1a(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The journal's first line names the exact object it continues. After the object is rewritten
// (and the journal is due to go), a journal still there names the old object and is ignored:
// everything it held is in the new one.
std::string journal_header(std::uint64_t object_hash, std::size_t object_bytes) {
    return dump_json(Json{{"journal", 1}, {"object", fmt::format("{:016x}-{}", object_hash, object_bytes)}}) + "\n";
}

std::string tomb_fs_text(const FsError& e) { return e.kind == FsErrorKind::IsLink ? "CACHE_LINK_DENIED" : e.text; }


}  // namespace

class TombstoneStore {
public:
    explicit TombstoneStore(fs::path root) : root_(std::move(root)) {}

    bool contains(const std::string& key) {
        std::lock_guard l(m_);
        revalidate();
        return contains_locked(key);
    }
    bool contains_loaded(const std::string& key) {
        std::lock_guard l(m_);
        return contains_locked(key);
    }
    void look() {
        std::lock_guard l(m_);
        revalidate();
    }
    std::size_t count() {
        std::lock_guard l(m_);
        revalidate();
        return health_ == Health::Invalid ? 0 : entries_.size();
    }
    void hold(const std::string& key) {
        std::lock_guard l(m_);
        held_.insert(key);
    }

    Status set(const std::string& key, const std::optional<std::string>& value) {
        std::lock_guard l(m_);
        revalidate();
        if (auto st = writable(); !st) return st;
        // The record goes to disk first and memory follows, so memory never claims what the
        // disk does not hold.
        std::optional<std::string> old;
        if (auto it = entries_.find(key); it != entries_.end()) old = it->second;
        auto apply = [&](const std::optional<std::string>& v) {
            if (v) entries_[key] = *v;
            else entries_.erase(key);
        };
        std::optional<std::string> text;
        std::string record;
        try {
            if (value) text = dump_json(Json(*value));
            record = value ? dump_json(Json::array({"+", key, *value})) : dump_json(Json::array({"-", key}));
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        apply(text);
        Status written;
        if (journal_ == Journal::None && object_bytes_ < kTombstonesJournalFrom) {
            written = rewrite_object(nullptr);
        } else if (journal_ == Journal::Valid) {
            written = append_record(record);
        } else {
            // No journal yet for a large object, or one left over from an object since
            // rewritten: a fresh journal, made whole in one rename, takes its place.
            written = start_journal(record);
        }
        if (!written) {
            apply(old);
            return written;
        }
        // Set by this run of the program, so a page of this run may know the run: the pruning
        // leaves it alone until the next start.
        if (value) held_.insert(key);
        if (journal_ == Journal::Valid && journal_bytes_ > std::max(kTombstonesJournalFrom, object_bytes_ / 2)) {
            // Every change is already on disk in the journal: a failed rewrite loses nothing.
            (void)rewrite_object(nullptr);
        }
        return {};
    }

    struct Candidate {
        std::string key, value;
    };
    Result<std::vector<Candidate>> candidates() {
        std::lock_guard l(m_);
        revalidate();
        if (auto st = writable(); !st) return fail(st.error());
        std::vector<Candidate> out;
        for (const auto& [k, v] : entries_)
            if (!held_.contains(k)) out.push_back({k, v});
        return out;
    }
    Result<std::size_t> drop(const std::vector<Candidate>& chosen) {
        std::lock_guard l(m_);
        revalidate();
        if (auto st = writable(); !st) return fail(st.error());
        std::unordered_set<std::string> gone;
        for (const auto& c : chosen) {
            auto it = entries_.find(c.key);
            // Held meanwhile, or changed since it was chosen: it stays.
            if (it == entries_.end() || it->second != c.value || held_.contains(c.key)) continue;
            gone.insert(c.key);
        }
        if (gone.empty()) return std::size_t{0};
        if (auto st = rewrite_object(&gone); !st) return fail(st.error());
        for (const auto& k : gone) entries_.erase(k);
        return gone.size();
    }

private:
    enum class Health { Ok, Unreadable, Invalid };
    enum class Journal { None, Valid, Stale };

    bool contains_locked(const std::string& key) const {
        if (health_ == Health::Invalid) return false;
        return entries_.contains(key);
    }

    Status writable() const {
        if (health_ == Health::Invalid) return fail("CACHE_TOMBSTONES_INVALID");
        if (health_ == Health::Unreadable) return fail(error_);
        return {};
    }

    fs::path object_path() const { return root_ / kTombstonesName; }
    fs::path journal_path() const { return root_ / kTombstonesJournalName; }

    void note_identities() {
        auto fsys = cache_fs_shared();
        auto o = fsys->identity(object_path());
        auto j = fsys->identity(journal_path());
        if (o && j) {
            object_id_ = *o;
            journal_id_ = *j;
        } else {
            loaded_ = false;  // look again next time
        }
    }

    // Reads the files again when they are not the ones read last.
    void revalidate() {
        auto fsys = cache_fs_shared();
        auto o = fsys->identity(object_path());
        auto j = fsys->identity(journal_path());
        if (!o || !j) {
            unreadable(tomb_fs_text(!o ? o.error() : j.error()));
            return;
        }
        if (loaded_ && *o == object_id_ && *j == journal_id_) return;
        reload(*o, *j);
    }

    void unreadable(std::string error) {
        health_ = Health::Unreadable;
        error_ = std::move(error);
        entries_.clear();
        loaded_ = false;
    }

    void reload(const FileIdentity& o, const FileIdentity& j) {
        auto fsys = cache_fs_shared();
        entries_.clear();
        health_ = Health::Ok;
        error_.clear();
        journal_ = Journal::None;
        journal_bytes_ = 0;
        journal_torn_ = false;
        object_bytes_ = 0;
        object_hash_ = tomb_fnv1a("");
        std::string text;
        if (o.kind != EntryKind::Missing) {
            if (auto e = fsys->read(root_, kTombstonesName, text)) {
                if (e->kind != FsErrorKind::NotFound) return unreadable(tomb_fs_text(*e));
                text.clear();
            } else {
                Json parsed = parse_json(text);
                if (parsed.is_discarded() || !parsed.is_object()) {
                    // Stays so until the file changes: no need to parse it again at every check.
                    health_ = Health::Invalid;
                    loaded_ = true;
                    object_id_ = o;
                    journal_id_ = j;
                    return;
                }
                entries_.reserve(parsed.size());
                for (auto& [k, v] : parsed.items()) entries_.emplace(k, dump_json(v));
            }
        }
        object_bytes_ = text.size();
        object_hash_ = tomb_fnv1a(text);
        if (j.kind != EntryKind::Missing) {
            std::string journal;
            if (auto e = fsys->read(root_, kTombstonesJournalName, journal)) {
                if (e->kind != FsErrorKind::NotFound) return unreadable(tomb_fs_text(*e));
            } else {
                replay(journal);
            }
        }
        loaded_ = true;
        object_id_ = o;
        journal_id_ = j;
    }

    void replay(std::string_view journal) {
        const std::string header = journal_header(object_hash_, object_bytes_);
        journal_bytes_ = journal.size();
        if (!journal.starts_with(header)) {
            journal_ = Journal::Stale;
            return;
        }
        journal_ = Journal::Valid;
        std::size_t pos = header.size();
        while (pos < journal.size()) {
            std::size_t end = journal.find('\n', pos);
            if (end == std::string_view::npos) {
                // A record cut short by a crash: it never counted, and the next record must
                // not be glued onto it.
                journal_torn_ = true;
                break;
            }
            Json rec = parse_json(journal.substr(pos, end - pos));
            pos = end + 1;
            if (!rec.is_array() || rec.size() < 2 || !rec[0].is_string() || !rec[1].is_string()) continue;
            const std::string op = rec[0].get<std::string>();
            std::string key = rec[1].get<std::string>();
            if (op == "+" && rec.size() == 3) entries_[std::move(key)] = dump_json(rec[2]);
            else if (op == "-") entries_.erase(key);
        }
    }

    std::string serialize(const std::unordered_set<std::string>* without) const {
        std::vector<const std::pair<const std::string, std::string>*> sorted;
        sorted.reserve(entries_.size());
        for (const auto& e : entries_)
            if (!without || !without->contains(e.first)) sorted.push_back(&e);
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        std::string out = "{";
        for (auto* e : sorted) {
            if (out.size() > 1) out.push_back(',');
            out += dump_json(Json(e->first));
            out.push_back(':');
            out += e->second;
        }
        out.push_back('}');
        return out;
    }

    // The whole object, then the journal goes: killed between the two, the journal left behind
    // names the old object and is ignored.
    Status rewrite_object(const std::unordered_set<std::string>* without) {
        std::string text;
        try {
            text = serialize(without);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        if (auto st = write_file_atomic(object_path(), text); !st) return st;
        object_bytes_ = text.size();
        object_hash_ = tomb_fnv1a(text);
        if (journal_ != Journal::None) {
            auto fsys = cache_fs_shared();
            if (!fsys->remove(journal_path())) {
                (void)fsys->sync_dir(root_);
                journal_ = Journal::None;
                journal_bytes_ = 0;
                journal_torn_ = false;
            } else {
                journal_ = Journal::Stale;
            }
        }
        note_identities();
        return {};
    }

    Status start_journal(const std::string& record) {
        std::string text = journal_header(object_hash_, object_bytes_) + record + "\n";
        if (auto st = write_file_atomic(journal_path(), text); !st) return st;
        journal_ = Journal::Valid;
        journal_bytes_ = text.size();
        journal_torn_ = false;
        note_identities();
        return {};
    }

    Status append_record(const std::string& record) {
        std::string line = (journal_torn_ ? "\n" : "") + record + "\n";
        if (auto e = cache_fs_shared()->append(root_, kTombstonesJournalName, line)) return fail(tomb_fs_text(*e));
        journal_bytes_ += line.size();
        journal_torn_ = false;
        note_identities();
        return {};
    }

    std::mutex m_;
    const fs::path root_;
    bool loaded_ = false;
    FileIdentity object_id_, journal_id_;
    Health health_ = Health::Ok;
    std::string error_;
    // key -> the value as compact JSON text, so the object is written back as it was read.
    std::unordered_map<std::string, std::string> entries_;
    std::size_t object_bytes_ = 0;
    std::uint64_t object_hash_ = 0;
    Journal journal_ = Journal::None;
    std::size_t journal_bytes_ = 0;
    bool journal_torn_ = false;
    std::unordered_set<std::string> held_;
};

namespace {

Guarded<std::map<std::string, std::shared_ptr<TombstoneStore>>> g_stores;

std::shared_ptr<TombstoneStore> store_for(const fs::path& root) {
    fs::path normal = root.lexically_normal();
    while (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    auto stores = g_stores.lock();
    auto& s = (*stores)[normal.string()];
    if (!s) s = std::make_shared<TombstoneStore>(normal);
    return s;
}

std::string record_text(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the bin entry `id` can still give its run back; any doubt says it can.
bool entry_may_restore(CacheFs& fsys, const fs::path& root, const std::string& id) {
    const fs::path entry = root / kTrashName / id;
    auto info = fsys.lstat(entry);
    if (!info) return true;
    if (info->kind == EntryKind::Missing) return false;
    std::string text;
    if (auto e = fsys.read(entry, kManifestName, text)) return true;
    const std::string status = record_text(parse_json(text), "status");
    return !(status == "purged" || status == "aborted" || status == "restored");
}

// Whether the tombstone of `key` (value `value`) is still needed; any doubt keeps it.
bool still_needed(CacheFs& fsys, const fs::path& root, const std::string& key, const std::string& value,
                  std::unordered_map<std::string, bool>& entries_seen) {
    auto slash = key.find('/');
    if (slash == std::string::npos) return true;
    const std::string project = key.substr(0, slash), run_id = key.substr(slash + 1);
    if (!check_cache_path_segment(project) || !check_cache_path_segment(run_id)) return true;
    // Something at the run's place (a folder written back by an old token, say) stays hidden.
    auto place = fsys.lstat(root / project / run_id);
    if (!place || place->kind != EntryKind::Missing) return true;
    Json v = parse_json(value);
    if (!v.is_string()) return false;
    const std::string id = v.get<std::string>();
    if (id.empty() || !check_cache_path_segment(id)) return false;
    auto seen = entries_seen.find(id);
    if (seen == entries_seen.end()) seen = entries_seen.emplace(id, entry_may_restore(fsys, root, id)).first;
    // Only a run that can never come back out of the bin loses its tombstone.
    return seen->second;
}

}  // namespace

fs::path tombstones_path() { return resolve_cache_root() / kTombstonesName; }

std::string tombstone_key(std::string_view project, std::string_view run_id) {
    std::string key(project);
    key.push_back('/');
    key.append(run_id);
    return key;
}

bool is_run_tombstoned(std::string_view project, std::string_view run_id) {
    return is_run_tombstoned_in(resolve_cache_root(), project, run_id);
}

bool is_run_tombstoned_in(const fs::path& root, std::string_view project, std::string_view run_id) {
    return store_for(root)->contains(tombstone_key(project, run_id));
}

TombstoneSnapshot TombstoneSnapshot::load(const fs::path& root) {
    TombstoneSnapshot s;
    s.store_ = store_for(root);
    s.store_->look();
    return s;
}

bool TombstoneSnapshot::contains(std::string_view project, std::string_view run_id) const {
    return store_ && store_->contains_loaded(tombstone_key(project, run_id));
}

Status write_tombstones(std::string_view project, std::string_view run_id, std::optional<std::string> value) {
    return store_for(resolve_cache_root())->set(tombstone_key(project, run_id), value);
}

void hold_tombstone_for_this_run(std::string_view project, std::string_view run_id) {
    store_for(resolve_cache_root())->hold(tombstone_key(project, run_id));
}

Result<std::size_t> prune_tombstones(const fs::path& root) {
    // A move copies the root as it is; a change now would stop it as a changed source.
    if (auto st = refuse_while_migrating(); !st) return fail(st.error());
    auto store = store_for(root);
    auto all = store->candidates();
    if (!all) return fail(all.error());
    auto fsys = cache_fs_shared();
    std::vector<TombstoneStore::Candidate> chosen;
    std::unordered_map<std::string, bool> entries_seen;
    for (auto& c : *all)
        if (!still_needed(*fsys, root, c.key, c.value, entries_seen)) chosen.push_back(std::move(c));
    return store->drop(chosen);
}

std::size_t tombstone_count(const fs::path& root) { return store_for(root)->count(); }

void forget_tombstones_in_memory() { g_stores.lock()->clear(); }

}  // namespace k4::cache
