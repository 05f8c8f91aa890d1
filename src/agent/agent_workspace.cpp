#include "agent/agent_workspace.h"

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "core/text.h"
#include "shell/assets.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kWholeFile = ~std::uint64_t{0};

bool is_hex64(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string_view> split_slash(std::string_view s) { return split_on(s, '/'); }

// The relative path as plain names, or nothing when it is not one.
std::optional<fs::path> plain_relative(std::string_view rel) {
    if (rel.empty() || rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
        return std::nullopt;
    auto segs = split_slash(rel);
    // A drive prefix ("C:") is a root on the target system, never a name below the workspace.
    const auto& first = segs.front();
    if (first.size() >= 2 && first[1] == ':' &&
        ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z')))
        return std::nullopt;
    fs::path out;
    for (auto seg : segs) {
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
        out /= fs::path(std::string(seg));
    }
    return out;
}

Status check_root_and_ancestors(const fs::path& root) {
    fs::path p = root;
    for (;;) {
        if (auto s = check_not_link(p); !s) return s;
        fs::path up = p.parent_path();
        if (up.empty() || up == p) break;
        p = up;
    }
    return {};
}

// The path below an already checked root: one walk that refuses a link anywhere on the way and
// looks at the last component's own type, as a check of every partial path would.
Result<WorkspacePath> validate_below(const fs::path& root, std::string_view rel, FileStat& st) {
    auto plain = plain_relative(rel);
    if (!plain) return fail("AGENT_WORKSPACE_PATH_INVALID");
    if (auto e = agent_fs()->stat(root, *plain, st)) return fail(workspace_io_text(*e));
    if (st.type == FileType::Symlink) return fail("AGENT_WORKSPACE_LINK");
    return WorkspacePath{root, *plain};
}
Result<WorkspacePath> validate_below(const fs::path& root, std::string_view rel) {
    FileStat st;
    return validate_below(root, rel, st);
}

// Reads a file below the root; nothing for a missing one.
Result<std::optional<std::string>> read_optional(const WorkspacePath& p) {
    std::string bytes;
    if (auto e = agent_fs()->read(p.root, p.rel, bytes, kWholeFile)) {
        if (std::errc(e->code) == std::errc::no_such_file_or_directory) return std::optional<std::string>();
        return fail(workspace_io_text(*e));
    }
    return std::optional<std::string>(std::move(bytes));
}

Result<std::string> dump_pretty(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        return fail("AGENT_WORKSPACE_STATE_INVALID");
    }
}

bool rename_may_clear(const FsError& e) {
    // Another program holding the target (a scanner, an editor) refuses it for a moment.
    auto c = std::errc(e.code);
    return c == std::errc::permission_denied || c == std::errc::operation_not_permitted ||
           c == std::errc::device_or_resource_busy;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Where an embedded page file stands in the program's own tree: "/ui.html" is "ui-pure/ui.html".
std::string official_path_of(std::string_view key) {
    while (!key.empty() && key.front() == '/') key.remove_prefix(1);
    return "ui-pure/" + std::string(key);
}

}  // namespace

std::vector<OfficialFile> list_official_ui_assets(const AssetTable& table) {
    std::vector<OfficialFile> out;
    for (const AssetEntry& e : table.entries()) {
        std::string path = official_path_of(e.key);
        if (!is_allowed_ui_asset_path(path)) continue;
        auto bytes = table.get(e.key);
        if (!bytes) continue;  // an entry that does not unpack is served as missing too
        out.push_back(OfficialFile{std::move(path), std::move(*bytes)});
    }
    return out;
}

std::vector<OfficialFile> list_official_ui_asset_hashes(const AssetTable& table) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<OfficialFile> out;
    for (const AssetEntry& e : table.entries()) {
        std::string path = official_path_of(e.key);
        if (!is_allowed_ui_asset_path(path)) continue;
        std::string hex;
        for (unsigned char c : e.sha256) {
            hex.push_back(digits[c >> 4]);
            hex.push_back(digits[c & 15]);
        }
        out.push_back(OfficialFile{std::move(path), {}, std::move(hex), &e});
    }
    return out;
}

std::string file_identity_text(const FileStat& st) {
    return fmt::format("{}:{}:{}:{}:{}", st.dev, st.ino, st.size, st.mtime_ns, st.ctime_ns);
}

bool is_allowed_ui_asset_path(std::string_view path) {
    if (path.size() < 8 || !starts_with(path, "ui-pure/")) return false;
    for (unsigned char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '/' || c == '-';
        if (!ok) return false;
    }
    auto segs = split_slash(path);
    for (auto seg : segs)
        if (seg.empty() || seg == "." || seg == ".." || seg == "node_modules") return false;
    std::string_view name = segs.back();
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    if (ext != "html" && ext != "js" && ext != "css" && ext != "json" && ext != "svg") return false;
    if (name == "main.js" || name == "package.json" || name == "package-lock.json") return false;
    if (name.size() >= 10 && name.substr(name.size() - 10) == "preload.js") return false;
    return true;
}

std::string workspace_io_text(const FsError& e) {
    if (is_link_error(e)) return "AGENT_WORKSPACE_LINK";
    return "AGENT_WORKSPACE_IO:" + std::string(platform::io_error_kind(e.code));
}

Status check_not_link(const fs::path& path) {
    FileStat st;
    if (auto e = agent_fs()->lstat(path, st)) return fail(workspace_io_text(*e));
    if (st.type == FileType::Symlink) return fail("AGENT_WORKSPACE_LINK");
    return {};
}

Result<WorkspacePath> validate_workspace_path(const fs::path& root, std::string_view rel, FileStat& st) {
    if (!plain_relative(rel)) return fail("AGENT_WORKSPACE_PATH_INVALID");
    if (auto s = check_root_and_ancestors(root); !s) return std::unexpected(s.error());
    return validate_below(root, rel, st);
}

Result<WorkspacePath> validate_workspace_path(const fs::path& root, std::string_view rel) {
    FileStat st;
    return validate_workspace_path(root, rel, st);
}

namespace {

Status write_checked(const WorkspacePath& target, std::string_view bytes, Durability durability) {
    auto fsys = agent_fs();
    fs::path parent = target.rel.parent_path();
    if (target.full().parent_path().empty()) return fail("AGENT_WORKSPACE_PATH_INVALID");
    if (!parent.empty())
        if (auto e = fsys->make_dirs(target.root, parent)) return fail(workspace_io_text(*e));
    fs::path tmp = parent / ("tmp-" + uuid_v4());
    FileSync sync = durability == Durability::Flushed ? FileSync::Yes : FileSync::No;
    if (auto e = fsys->write_new(target.root, tmp, bytes, sync)) return fail(workspace_io_text(*e));

    static constexpr std::array<std::uint32_t, 5> kWaits = {10, 20, 40, 80, 100};
    std::uint64_t first = fsys->monotonic_ms();
    for (std::size_t retry = 0;; ++retry) {
        auto e = fsys->rename(target.root, tmp, target.rel);
        if (!e) break;
        bool again = rename_may_clear(*e) && retry < kWaits.size() &&
                     fsys->monotonic_ms() - first + kWaits[retry] < 400;
        if (!again) {
            (void)fsys->unlink(target.root, tmp);
            return fail(workspace_io_text(*e));
        }
        fsys->sleep_ms(kWaits[retry]);
    }
    // The new name is durable once its folder is; a deferred write leaves that to the caller's
    // file-system flush.
    if (durability == Durability::Flushed) (void)fsys->sync_dir(target.root, parent);
    return {};
}

Result<Json> read_json_checked(const WorkspacePath& p) {
    std::string bytes;
    if (auto e = agent_fs()->read(p.root, p.rel, bytes, kWholeFile)) return fail(workspace_io_text(*e));
    Json j = parse_json(bytes);
    if (j.is_discarded()) return fail("AGENT_WORKSPACE_STATE_INVALID");
    return j;
}

Status write_json_checked(const WorkspacePath& p, const Json& value) {
    auto text = dump_pretty(value);
    if (!text) return std::unexpected(text.error());
    return write_checked(p, *text, Durability::Flushed);
}

}  // namespace

Status write_workspace_file(const fs::path& root, std::string_view rel, std::string_view bytes, Durability durability) {
    auto target = validate_workspace_path(root, rel);
    if (!target) return std::unexpected(target.error());
    return write_checked(*target, bytes, durability);
}

Status flush_workspace_files(const fs::path& root, const std::vector<fs::path>& files,
                             const std::vector<fs::path>& removed_from) {
    if (files.empty() && removed_from.empty()) return {};
    auto fsys = agent_fs();
    std::set<fs::path> folders(removed_from.begin(), removed_from.end());
    for (const auto& r : files) folders.insert(r.parent_path());
    std::vector<std::pair<bool, fs::path>> work;  // (is a folder, path below the root)
    for (const auto& r : files) work.emplace_back(false, r);
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::optional<FsError> first;
    auto run = [&](std::size_t end) {
        for (std::size_t i; (i = next++) < end;) {
            const auto& [folder, rel] = work[i];
            auto e = folder ? fsys->sync_dir(root, rel) : fsys->sync_file(root, rel);
            if (e) {
                std::lock_guard l(m);
                if (!first) first = *e;
            }
        }
    };
    // The files first, then the folders holding their new names.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            work.clear();
            next = 0;
            for (const auto& f : folders) work.emplace_back(true, f);
        }
        std::size_t n = work.size();
        std::size_t threads = std::min<std::size_t>(16, n);
        std::vector<std::thread> pool;
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run, n);
        run(n);
        for (auto& t : pool) t.join();
        if (first) return fail(workspace_io_text(*first));
    }
    return {};
}

Result<Json> read_workspace_json(const fs::path& root, std::string_view rel) {
    auto p = validate_workspace_path(root, rel);
    if (!p) return std::unexpected(p.error());
    return read_json_checked(*p);
}

Status write_workspace_json(const fs::path& root, std::string_view rel, const Json& value) {
    auto text = dump_pretty(value);
    if (!text) return std::unexpected(text.error());
    return write_workspace_file(root, rel, *text);
}

Result<Json> read_upgrade_report(const fs::path& root) {
    auto report = read_workspace_json(root, kUpgradeReportFile);
    if (!report) return report;
    // Keys can only be set on an object; any other value is no report this program wrote.
    if (!report->is_object()) return fail("AGENT_WORKSPACE_STATE_INVALID");
    (*report)["ok"] = true;
    (*report)["available"] = true;
    (*report)["root"] = root.string();
    return report;
}

std::string workspace_build_hash(std::string_view version, const std::map<std::string, std::string>& official) {
    std::string text(version);
    text.push_back('\n');
    for (const auto& [path, hash] : official) {
        text += path;
        text.push_back('\0');
        text += hash;
        text.push_back('\n');
    }
    return sha256_hex(text);
}

std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    CivilTime c = civil_from_unix_ms(secs * 1000, 0);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (frac != 0) {
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
        else out += fmt::format(".{:09}", frac);
    }
    return out + "+00:00";
}

namespace {

struct Record {
    std::string path;
    WorkspacePath copy_path;
    bool current = false;                   // a file of this build
    const std::string* content = nullptr;   // its official content
    std::optional<std::string> official;    // its official hash
    std::optional<std::string> modified;    // the copy's hash at start
    std::optional<std::string> previous;    // the hash the previous state recorded
    std::string status;
    std::optional<std::string> archived;    // the copy's bytes, kept only to archive them
    std::optional<WorkspacePath> missing_baseline;
    WorkspacePath baseline_path;
    FileStat copy_stat, baseline_stat;
    bool copy_written = false, baseline_written = false;  // by step 8 of this start
    const OfficialFile* file = nullptr;
};

// The identities the previous reconciliation recorded, each with the hash of the bytes the
// file then held. A file that still has its identity still has those bytes, unless it was
// changed within the same tick of the clock as the identity was taken: an identity as new
// as the state file that recorded it is not trusted (the rule git applies to its index).
class KnownFiles {
public:
    KnownFiles(const Json* previous, std::int64_t state_ctime_ns) : state_ctime_ns_(state_ctime_ns) {
        if (!previous) return;
        auto ids = previous->find("identities");
        if (ids != previous->end() && ids->is_object()) ids_ = &*ids;
    }
    // The hash of the file's bytes when its identity says they are the ones recorded.
    std::optional<std::string> hash(const std::string& rel, const FileStat& st) const {
        if (!ids_ || st.type != FileType::Regular || st.ctime_ns >= state_ctime_ns_) return std::nullopt;
        auto it = ids_->find(rel);
        if (it == ids_->end() || !it->is_string()) return std::nullopt;
        const std::string& v = it->get_ref<const std::string&>();
        std::string id = file_identity_text(st);
        if (v.size() != id.size() + 65 || v.compare(0, id.size(), id) != 0 || v[id.size()] != ' ') return std::nullopt;
        std::string h = v.substr(id.size() + 1);
        if (!is_hex64(Json(h))) return std::nullopt;
        return h;
    }

private:
    const Json* ids_ = nullptr;
    std::int64_t state_ctime_ns_ = 0;
};

std::optional<std::string> official_content(const OfficialFile& f) {
    if (!f.packed) return f.content;
    return unpack_asset(*f.packed);
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool valid_state(const Json& j) {
    if (!j.is_object()) return false;
    auto schema = j.find("schema");
    if (schema == j.end() || !schema->is_string() || schema->get_ref<const std::string&>() != kWorkspaceSchema)
        return false;
    auto files = j.find("files");
    if (files == j.end() || !files->is_object()) return false;
    auto build = j.find("build");
    return build != j.end() && is_hex64(*build);
}

std::string decide(const Record& r) {
    if (!r.modified) return "official";
    if (r.previous ? *r.modified == *r.previous : *r.modified == *r.official) return "official";
    if (*r.modified == *r.official) return "official-equivalent";
    if (!r.previous) return "disabled-conflict";
    if (*r.previous == *r.official) return "retained";
    return "disabled-conflict";
}

}  // namespace

Result<std::shared_ptr<const WorkspaceState>> load_workspace_state(const fs::path& root, std::string_view version,
                                                                   const std::vector<OfficialFile>& official) {
    auto fsys = agent_fs();
    // 1. The root and every folder above it hold no link; then the root exists.
    auto state_path = validate_workspace_path(root, kWorkspaceStateFile);
    if (!state_path) return std::unexpected(state_path.error());
    if (auto e = fsys->create_dirs(root)) return fail(workspace_io_text(*e));

    // 2. The official file map and the build hash.
    std::map<std::string, std::string> map;
    std::map<std::string, const OfficialFile*> files;
    for (const auto& f : official) {
        map[f.path] = f.sha256.empty() ? sha256_hex(f.content) : f.sha256;
        files[f.path] = &f;
    }
    const std::string build = workspace_build_hash(version, map);

    // 3. The previous state.
    std::optional<Json> previous;
    FileStat state_stat;
    {
        auto text = read_optional(*state_path);
        if (!text) return std::unexpected(text.error());
        if (*text) {
            Json j = parse_json(**text);
            if (j.is_discarded() || !valid_state(j)) return fail("AGENT_WORKSPACE_STATE_INVALID");
            previous = std::move(j);
            if (auto e = fsys->stat(root, state_path->rel, state_stat)) return fail(workspace_io_text(*e));
        }
    }
    const Json* previous_files = previous ? &(*previous)["files"] : nullptr;
    const KnownFiles known(previous ? &*previous : nullptr, state_stat.ctime_ns);

    // 4. Every official file: its copy, the previous record and its baseline. A copy or a
    // baseline the previous start recorded, still as it was then, is not read again.
    std::vector<Record> records;
    records.reserve(map.size());
    for (const auto& [path, hash] : map) {
        Record r;
        r.path = path;
        r.current = true;
        r.file = files[path];
        r.official = hash;
        auto cp = validate_below(root, path, r.copy_stat);
        if (!cp) return std::unexpected(cp.error());
        r.copy_path = *cp;
        std::optional<std::string> bytes;
        if (r.copy_stat.type != FileType::Missing) {
            if (auto h = known.hash(path, r.copy_stat)) {
                r.modified = *h;
            } else {
                auto copy = read_optional(r.copy_path);
                if (!copy) return std::unexpected(copy.error());
                if (*copy) r.modified = sha256_hex(**copy);
                bytes = std::move(*copy);
            }
        }
        if (previous_files) {
            auto it = previous_files->find(path);
            if (it != previous_files->end() && it->is_string()) r.previous = it->get<std::string>();
        }
        r.status = decide(r);
        if (r.status.starts_with("disabled")) {
            if (!bytes) {
                auto copy = read_optional(r.copy_path);
                if (!copy) return std::unexpected(copy.error());
                bytes = std::move(*copy);
            }
            // Changed since its identity was taken after all: archive what is there.
            if (!bytes) return fail("AGENT_WORKSPACE_IO:NotFound");
            if (sha256_hex(*bytes) != *r.modified) r.modified = sha256_hex(*bytes);
            r.archived = std::move(*bytes);
        }
        auto baseline = validate_below(root, "baselines/" + build + "/" + path, r.baseline_stat);
        if (!baseline) return std::unexpected(baseline.error());
        r.baseline_path = *baseline;
        if (r.baseline_stat.type == FileType::Missing) {
            r.missing_baseline = *baseline;
        } else if (auto h = known.hash(baseline->rel.generic_string(), r.baseline_stat)) {
            if (*h != hash) return fail("AGENT_WORKSPACE_BASELINE_CORRUPT");
        } else {
            auto base_bytes = read_optional(*baseline);
            if (!base_bytes) return std::unexpected(base_bytes.error());
            if (*base_bytes) {
                if (sha256_hex(**base_bytes) != hash) return fail("AGENT_WORKSPACE_BASELINE_CORRUPT");
            } else {
                r.missing_baseline = *baseline;
            }
        }
        records.push_back(std::move(r));
    }

    // 5. Files of the previous build this one no longer has.
    if (previous_files) {
        for (auto it = previous_files->begin(); it != previous_files->end(); ++it) {
            const std::string& path = it.key();
            if (map.contains(path) || !is_allowed_ui_asset_path(path)) continue;
            auto cp = validate_below(root, path);
            if (!cp) return std::unexpected(cp.error());
            auto copy = read_optional(*cp);
            if (!copy) return std::unexpected(copy.error());
            if (!*copy) continue;
            Record r;
            r.path = path;
            r.copy_path = *cp;
            r.modified = sha256_hex(**copy);
            if (it->is_string()) r.previous = it->get<std::string>();
            r.status = r.previous && *r.previous == *r.modified ? "official-removed" : "disabled-removed";
            if (r.status == "disabled-removed") r.archived = std::move(**copy);
            records.push_back(std::move(r));
        }
    }

    // 6. Archives of the changed copies taken out of service, and the report's items.
    Json items = Json::array();
    std::vector<fs::path> archived;
    for (auto& r : records) {
        if (r.status.starts_with("disabled")) {
            std::string archive = "disabled/" + build + "/" + *r.modified + "/" + r.path;
            if (auto s = write_workspace_file(root, archive, *r.archived, Durability::Deferred); !s)
                return std::unexpected(s.error());
            r.archived.reset();
            archived.push_back(fs::path(archive));
            items.push_back(Json{{"path", r.path}, {"status", r.status}, {"baselineHash", opt_json(r.previous)},
                                 {"modifiedHash", opt_json(r.modified)}, {"officialHash", opt_json(r.official)},
                                 {"archive", archive}});
        } else if (r.status == "retained") {
            items.push_back(Json{{"path", r.path}, {"status", r.status}, {"baselineHash", opt_json(r.previous)},
                                 {"modifiedHash", opt_json(r.modified)}, {"officialHash", opt_json(r.official)}});
        }
    }
    // An archive must be on the disk before anything replaces the copy it saves.
    if (auto s = flush_workspace_files(root, archived); !s) return std::unexpected(s.error());

    // 7. The report, with the archives an earlier start of this build reported.
    auto report_path = validate_below(root, kUpgradeReportFile);
    if (!report_path) return std::unexpected(report_path.error());
    {
        auto text = read_optional(*report_path);
        if (!text) return std::unexpected(text.error());
        if (*text) {
            Json earlier = parse_json(**text);
            if (earlier.is_discarded()) return fail("AGENT_WORKSPACE_STATE_INVALID");
            auto b = earlier.is_object() ? earlier.find("build") : earlier.end();
            auto f = earlier.is_object() ? earlier.find("files") : earlier.end();
            if (b != earlier.end() && b->is_string() && b->get_ref<const std::string&>() == build &&
                f != earlier.end() && f->is_array()) {
                for (const Json& item : *f) {
                    if (!item.is_object()) continue;
                    auto st = item.find("status");
                    if (st == item.end() || !st->is_string() || !st->get_ref<const std::string&>().starts_with("disabled"))
                        continue;
                    if (*st == "disabled-removed") {
                        auto bh = item.find("baselineHash");
                        auto mh = item.find("modifiedHash");
                        if (bh != item.end() && bh->is_string() && mh != item.end() && *bh == *mh) continue;
                    }
                    Json path = item.contains("path") ? item["path"] : Json();
                    bool duplicate = false;
                    for (const Json& have : items)
                        if ((have.contains("path") ? have["path"] : Json()) == path && have["status"] == *st) duplicate = true;
                    if (!duplicate) items.push_back(item);
                }
            }
        }
    }
    Json report = {{"schema", kUpgradeSchema},
                   {"version", std::string(version)},
                   {"build", build},
                   {"previousVersion", previous && previous->contains("version") ? (*previous)["version"] : Json(nullptr)},
                   {"changedBuild", !(previous && (*previous)["build"] == build)},
                   {"checkedAt", rfc3339_utc_offset(std::chrono::system_clock::now())},
                   {"files", std::move(items)}};
    if (auto s = write_json_checked(*report_path, report); !s) return std::unexpected(s.error());

    // 8. Baselines that were missing, copies that must follow the build, copies of files the
    // build no longer has.
    std::vector<fs::path> written, emptied;
    for (auto& r : records) {
        if (r.current) {
            bool baseline = r.missing_baseline.has_value();
            bool copy = r.status != "retained" && (!r.modified || *r.modified != *r.official);
            if (!baseline && !copy) continue;
            // An entry that does not unpack is a build fault; it is served as missing too.
            auto content = official_content(*r.file);
            if (!content) continue;
            if (baseline) {
                if (auto s = write_checked(*r.missing_baseline, *content, Durability::Deferred); !s)
                    return std::unexpected(s.error());
                written.push_back(r.missing_baseline->rel);
                r.baseline_written = true;
            }
            if (copy) {
                if (auto s = write_checked(r.copy_path, *content, Durability::Deferred); !s)
                    return std::unexpected(s.error());
                written.push_back(r.copy_path.rel);
                r.copy_written = true;
            }
        } else {
            if (auto e = fsys->unlink(root, r.copy_path.rel)) return fail(workspace_io_text(*e));
            emptied.push_back(r.copy_path.rel.parent_path());
        }
    }
    // The state names these copies: it must not reach the disk before them.
    if (auto s = flush_workspace_files(root, written, emptied); !s) return std::unexpected(s.error());

    // The identity of every copy and baseline as this start leaves it, for the next start and
    // for the page source.
    Json identities = Json::object();
    std::map<std::string, std::pair<std::string, std::int64_t>> same_as_official;  // identity, change time
    auto identity_of = [&](const WorkspacePath& p, FileStat& st) -> Status {
        if (auto e = fsys->stat(root, p.rel, st)) return fail(workspace_io_text(*e));
        return {};
    };
    for (auto& r : records) {
        if (!r.current) continue;
        if (r.baseline_written)
            if (auto s = identity_of(r.baseline_path, r.baseline_stat); !s) return std::unexpected(s.error());
        const bool rewritten = r.copy_written;
        if (rewritten)
            if (auto s = identity_of(r.copy_path, r.copy_stat); !s) return std::unexpected(s.error());
        if (r.baseline_stat.type == FileType::Regular)
            identities[r.baseline_path.rel.generic_string()] = file_identity_text(r.baseline_stat) + " " + *r.official;
        if (r.copy_stat.type != FileType::Regular) continue;
        const std::string& held = rewritten ? *r.official : *r.modified;
        identities[r.path] = file_identity_text(r.copy_stat) + " " + held;
        if (held == *r.official) same_as_official[r.path] = {file_identity_text(r.copy_stat), r.copy_stat.ctime_ns};
    }

    // 9. The state of this reconciliation.
    Json files_json = Json::object();
    for (const auto& [path, hash] : map) files_json[path] = hash;
    Json state = {{"schema", kWorkspaceSchema}, {"version", std::string(version)}, {"build", build},
                  {"files", files_json}, {"identities", std::move(identities)}};
    if (auto s = write_json_checked(*state_path, state); !s) return std::unexpected(s.error());
    // A copy changed in the same tick of the file clock as the state was written would keep
    // its identity: only older ones are served unread.
    FileStat written_state;
    if (auto e = fsys->stat(root, state_path->rel, written_state)) return fail(workspace_io_text(*e));
    std::map<std::string, std::string> unchanged;
    for (auto& [path, id] : same_as_official)
        if (id.second < written_state.ctime_ns) unchanged[path] = std::move(id.first);

    auto out = std::make_shared<WorkspaceState>();
    out->root = root;
    out->version = std::string(version);
    out->build = build;
    out->official = std::move(map);
    out->unchanged = std::move(unchanged);
    return std::shared_ptr<const WorkspaceState>(std::move(out));
}

}  // namespace k4
