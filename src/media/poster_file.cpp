#include "media/poster_file.h"

#include <functional>
#include <system_error>

#include "core/app.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/os.h"
#include "presets/user_folders.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPosterFolder = "海报面板";
constexpr std::string_view kPosterName = "当前海报.json";
constexpr std::uint64_t kMiB = 1'048'576;

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

Json failure(std::string_view code, std::optional<std::string> message = std::nullopt) {
    Json j = error_reply(code);
    if (message) j["message"] = std::move(*message);
    return j;
}

Json mtime_of(const platform::FileStat& st) { return st.mtime_ms < 0 ? Json(nullptr) : Json(st.mtime_ms); }

// What tells one state of the file from another without reading it. The time alone does not:
// the file system's clock moves in ticks of a few milliseconds, and a file saved from outside
// within the tick of the panel's own save carried the same time, so the panel never loaded it.
// A rename over the file (how the panel and most editors save) gives it another inode, a write
// in place another size or change time.
std::string version_of(const platform::FileStat& st) {
    return std::to_string(st.dev) + "-" + std::to_string(st.ino) + "-" + std::to_string(st.size) + "-" +
           std::to_string(st.mtime_ns) + "-" + std::to_string(st.ctime_ns);
}

// The version of what is at the name now; empty when no regular file is there.
std::string current_version(const fs::path& file) {
    platform::FileStat st;
    if (platform::stat_path(file, false, st) || st.type != platform::FileType::Regular) return {};
    return version_of(st);
}

// The file is only ever replaced by a rename, which puts a regular file in place of a link
// rather than writing through it; so a link at the name is not read through either.
Json read_op(const fs::path& file) {
    platform::FileStat st;
    if (auto e = platform::stat_path(file, false, st); !e && st.type == platform::FileType::Missing)
        return Json{{"ok", true}, {"exists", false}, {"path", path_text(file)}};
    // The version is taken before the text: a file replaced in between then reads as changed
    // at the next look and is read again, never as seen with text older than it.
    std::string text;
    if (auto e = platform::read_file_nofollow(file, text))
        return failure("POSTER_FILE_READ_FAILED", "读不了 " + path_text(file) + "：" + e->text);
    if (!is_valid_utf8(text))
        return failure("POSTER_FILE_READ_FAILED", "读不了 " + path_text(file) + "：内容不是 UTF-8 文本");
    return Json{{"ok", true}, {"exists", true}, {"mtime", mtime_of(st)}, {"text", std::move(text)},
                {"version", version_of(st)}, {"path", path_text(file)}};
}

Json stat_op(const fs::path& file) {
    platform::FileStat st;
    auto e = platform::stat_path(file, false, st);
    if (e || st.type != platform::FileType::Regular) return Json{{"ok", true}, {"exists", false}, {"path", path_text(file)}};
    return Json{{"ok", true}, {"exists", true}, {"mtime", mtime_of(st)}, {"size", st.size}, {"version", version_of(st)},
                {"path", path_text(file)}};
}

// With `if_version` (the version the page last looked at, empty for no file) the text
// replaces only that: a file saved from outside while the page's write was on its way is left
// as it is, and the reply says so, for the page to load it instead of writing over it.
Json write_op(const fs::path& file, const std::optional<std::string>& text, const std::optional<std::string>& if_version) {
    if (!text) return failure("POSTER_FILE_EMPTY", "没有要写的内容");
    if (text->size() > kPosterFileLimit)
        return failure("POSTER_FILE_TOO_BIG", "海报文件 " + std::to_string(text->size() / kMiB) + " MB，超过上限 300 MB");
    std::string found;
    auto current = [&] {
        if (!if_version) return true;
        found = current_version(file);
        return found == *if_version;
    };
    auto w = replace_file_if(file, *text, current);
    if (!w) return failure("POSTER_FILE_WRITE_FAILED", w.error());
    if (!w->replaced) {
        Json j{{"ok", true}, {"written", false}, {"exists", !found.empty()}, {"path", path_text(file)}};
        if (!found.empty()) j["version"] = found;
        return j;
    }
    return Json{{"ok", true}, {"written", true}, {"mtime", mtime_of(w->stat)}, {"version", version_of(w->stat)},
                {"path", path_text(file)}};
}

Json poster_file(const Request& r, const std::string& op, const std::optional<std::string>& text,
                 const std::optional<std::string>& if_version) {
    // Refused before anything about the user's folders is looked up.
    if (r.caller.label != "main") return failure("POSTER_FILE_CALLER_DENIED");
    auto file = poster_file_path();
    if (!file) return failure("POSTER_FILE_NO_DOCUMENTS", file.error());
    if (op == "read") return read_op(*file);
    if (op == "stat") return stat_op(*file);
    if (op == "write") return write_op(*file, text, if_version);
    return failure("POSTER_FILE_BAD_OP");
}

}  // namespace

Result<fs::path> poster_file_path() {
    auto root = presets::documents_product_root();
    if (!root) return fail(root.error());
    return *root / std::string(kPosterFolder) / std::string(kPosterName);
}

fs::path poster_temp_path(const fs::path& target) {
    auto p = target;
    p += ".tmp";
    return p;
}

Status write_json_atomically(const fs::path& target, std::string_view bytes) {
    auto r = replace_file_if(target, bytes, {});
    if (!r) return fail(r.error());
    return {};
}

Result<Replacement> replace_file_if(const fs::path& target, std::string_view bytes, const std::function<bool()>& current) {
    fs::path folder = target.parent_path();
    if (folder.empty()) return fail("没有上级文件夹");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail("建不了文件夹 " + path_text(folder) + "：" + platform::errno_text(ec.value()));
    fs::path tmp = poster_temp_path(target);
    // A temporary file left by an earlier failed write is stale; the fresh one is created
    // exclusively, so a link planted at its name is never written through.
    fs::remove(tmp, ec);
    if (auto e = platform::write_new_file_synced(tmp, bytes))
        return fail("写不进 " + path_text(tmp) + "：" + e->text);
    Replacement done;
    (void)platform::stat_path(tmp, false, done.stat);
    // Asked once the new text is on disk, just before the rename: the slow part (writing and
    // syncing) lies before the look, so little time is left for a change to slip in after it.
    if (current && !current()) {
        fs::remove(tmp, ec);
        done.replaced = false;
        return done;
    }
    if (auto e = platform::rename_replace(tmp, target)) {
        fs::remove(tmp, ec);
        return fail("换不了正式文件（可能被别的程序占着）：" + e->text);
    }
    (void)platform::fsync_directory(folder);
    // The rename gave the file a new change time. Read back only while it is still ours: a
    // file put there since keeps another inode, and the temporary file's own stat, which no
    // longer matches what is there, has it looked at again.
    if (platform::FileStat now; !platform::stat_path(target, false, now) && now.dev == done.stat.dev && now.ino == done.stat.ino)
        done.stat = now;
    return done;
}

std::optional<std::int64_t> file_mtime_ms(const fs::path& path) {
    platform::FileStat st;
    if (platform::stat_path(path, false, st) || st.type == platform::FileType::Missing) return std::nullopt;
    if (st.mtime_ms < 0) return std::nullopt;
    return st.mtime_ms;
}

void register_poster_commands(CommandTable& table) {
    table.add("poster_file", Runs::Main, [](App&, Request& r) {
        Args a(r);
        auto op = a.text("op");
        // Up to 300 MiB: the text is moved out of the arguments, not copied, once the frame's
        // own check has passed it.
        std::optional<std::string> text;
        if (auto* t = r.args.is_object() && r.args.contains("text") ? &r.args["text"] : nullptr; t && t->is_string())
            text = std::move(t->get_ref<std::string&>());
        else
            (void)a.opt_text("text");
        auto if_version = a.opt_text("ifVersion");
        if (a.rejected(r)) return;
        r.reply.resolve(poster_file(r, op, text, if_version));
    });
}

}  // namespace k4
