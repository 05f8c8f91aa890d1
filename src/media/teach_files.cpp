/*
 * Runs two token flows for the main window. Saving goes from save_begin through save_write, which
 * appends chunk after chunk to a ".part" file, to save_finish, which renames that file to its real
 * name; save_stat looks only at the finished name. Sending goes from send_begin, which reserves a
 * path for another program to write, through send_stat, which tells whether the file is there, and
 * send_read, which returns it piece by piece, to send_clean. Both flows draw numbers from one
 * counter and keep their paths in mutex-guarded maps, and disk work runs with the lock released.
 */
#include "media/teach_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/app.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/desktop.h"
#include "platform/os.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootFolder = "晴岚画匣授课";
constexpr std::string_view kSendArea = "teach-send";
constexpr std::string_view kGuardText = "只能从软件主窗口操作授课文件";
constexpr std::string_view kBadName = "文件名不合规";
constexpr std::string_view kBadSaveToken = "保存令牌无效，重新点一次";
constexpr std::string_view kBadSendToken = "临时文件令牌无效，重新点一次发送";

// Compared in lower case and without the dot. "part" must stay out of this list: save_write adds
// that suffix itself, and a page could otherwise name another download's unfinished file.
constexpr std::array<std::string_view, 30> kSaveExtensions = {
    "jpg", "jpeg", "png", "psd", "psb", "tif", "tiff", "dng", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf",
    "sr2", "orf", "rw2", "raw", "raf", "pef", "srw", "3fr", "fff", "iiq", "x3f", "erf", "mef", "mos", "rwl"};
// Matched exactly after lower-casing, so "JPG" passes but "jpeg" does not.
constexpr std::array<std::string_view, 6> kSendExtensions = {"psd", "psb", "tif", "tiff", "jpg", "png"};

// One counter for both flows; numbers start at 1 in every run and are never reused.
std::atomic<std::uint64_t> g_next_token{1};
// The atomic add gives each caller a different number, and a save token never matches an entry in
// the send map or the other way round.
std::uint64_t take_token() { return g_next_token.fetch_add(1); }

TeachSaveTokens& save_tokens() {
    static TeachSaveTokens t;
    return t;
}
TeachSendTokens& send_tokens() {
    static TeachSendTokens t;
    return t;
}

// The path is copied out so that file work never runs under the lock.
std::optional<fs::path> teach_token_entry(std::uint64_t token) {
    auto& t = save_tokens();
    std::lock_guard l(t.m);
    auto it = t.dirs.find(token);
    if (it == t.dirs.end()) return std::nullopt;
    return it->second;
}
std::optional<fs::path> send_token_entry(std::uint64_t token) {
    auto& t = send_tokens();
    std::lock_guard l(t.m);
    auto it = t.files.find(token);
    if (it == t.files.end()) return std::nullopt;
    return it->second;
}

Json guard_reply() { return error_reply(kGuardText); }

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

// Reads errno at the moment of the call, so nothing that could change it may run between the
// failed system call and this.
std::string errno_reason() { return platform::errno_text(errno); }

// Takes in both control ranges, 0 to 31 and 127 to 159, as well as the path separators and the
// characters Windows forbids in names.
bool is_reserved_folder_char(char32_t c) {
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    switch (c) {
        case U'\\': case U'/': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
            return true;
        default: return false;
    }
}

// Text made only of white space ends with b equal to e and gives an empty string.
std::u32string trim_spaces(std::u32string s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_unicode_space(s[b])) ++b;
    while (e > b && is_unicode_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The application's own local data folder: $XDG_DATA_HOME joined with the identifier.
Result<fs::path> send_area(const App& app) {
    auto home = platform::xdg_data_home();
    if (!home) return fail("找不到缓存文件夹：XDG_DATA_HOME 和 HOME 都没有设置");
    return *home / app.identity().identifier / std::string(kSendArea);
}

// Closes the descriptor on every early return; -1 means there is nothing to close. A copy would
// close the same number twice, so keep it a plain local.
struct FileHandle {
    int fd = -1;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes the whole chunk at `offset` of the part file. Offset 0 starts the file afresh; any
// other offset must be exactly where the part file ends, so a chunk sent twice or out of order
// changes nothing.
std::optional<std::string> write_part(const fs::path& part, std::uint64_t offset, std::string_view body) {
    FileHandle f;
    // The part file is never reached through a link: a name in the lesson folder is ours.
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (offset == 0 ? O_CREAT | O_TRUNC : 0);
    // A later chunk opens without O_CREAT, so if the first chunk never arrived the open fails and
    // no file with a hole at its start appears. The mode matters only when the file is created.
    f.fd = ::open(part.c_str(), flags, 0644);
    if (f.fd < 0) return errno_reason();
    if (offset != 0) {
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return errno_reason();
        // With 8388608 bytes already in the part file, only offset 8388608 is accepted. Sending
        // the first chunk again is the exception: offset 0 skips this test and restarts the
        // download.
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != offset) return "位置对不上";
    }
    std::size_t done = 0;
    // pwrite may take fewer bytes than asked, so the loop goes on from what was written. An empty
    // chunk at offset 0 skips the loop and leaves an empty part file.
    while (done < body.size()) {
        auto n = ::pwrite(f.fd, body.data() + done, body.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_reason();
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed by hand because a delayed write error may surface only here. The handle is set to -1
    // on both paths; otherwise the destructor would close the number again, and by then it could
    // belong to another open file.
    if (::close(f.fd) != 0) {
        f.fd = -1;
        return errno_reason();
    }
    f.fd = -1;
    return std::nullopt;
}

// Turns the two page-supplied texts into a directory and binds it to a token. A blank root means
// the default below Documents; a relative one is refused, since it would depend on the program's
// working folder.
Json save_begin(const Request& r, const std::string& root_arg, const std::string& folder_arg) {
    if (!require_main_window_for_teach(r)) return guard_reply();
    fs::path root;
    std::string trimmed = trim_unicode(root_arg);
    if (!trimmed.empty()) {
        // The user's own download location; below it everything stays confined.
        if (trimmed.front() != '/') return error_reply("保存位置要是完整路径（比如 D:\\授课）");
        root = fs::path(trimmed);
    } else {
        auto def = teach_root_dir();
        if (!def) return error_reply(def.error());
        root = *def;
    }
    fs::path dir = root;
    // A blank folder saves straight into the root. Otherwise the cleaned name is a single
    // component: ".." loses its dots, comes out empty and becomes the fallback, so it cannot climb
    // out of the root.
    if (!trim_unicode(folder_arg).empty()) dir /= clean_folder_name(folder_arg, "未分类");
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The last !ec keeps an error from is_directory itself from being replaced by not_a_directory.
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return error_reply("建文件夹失败：" + ec.message());
    auto token = take_token();
    {
        // Registered only after the folder is known to exist, so each save token started out with
        // a real directory.
        auto& t = save_tokens();
        std::lock_guard l(t.m);
        t.dirs.emplace(token, dir);
    }
    return Json{{"ok", true}, {"token", token}, {"dir", path_text(dir)}};
}

Json save_write(const Request& r) {
    if (!require_main_window_for_teach(r)) return guard_reply();
    if (!r.raw_body) return error_reply("文件内容必须以二进制发送");
    std::uint64_t token = header_text(r, "token") ? header_u64(r, "token") : 0;
    // An absent offset becomes the largest value and not 0, because 0 would truncate a download in
    // progress. No part file has that size, so write_part refuses it.
    std::uint64_t offset = header_text(r, "offset") ? header_offset(r, "offset") : UINT64_MAX;
    std::string name = header_text(r, "name").value_or("");
    // Checked before the name is joined to the folder; without "/" in it the path cannot leave the
    // token's directory.
    if (!is_teach_file_name(name)) return error_reply(kBadName);
    if (r.raw.size() > kTeachChunkLimit) return error_reply("一次最多写 8MB");
    auto dir = teach_token_entry(token);
    if (!dir) return error_reply(kBadSaveToken);
    if (auto e = write_part(*dir / (name + ".part"), offset, r.raw)) return error_reply("写文件失败：" + *e);
    // The reply gives the end of the part file, which is the next offset to send: 1000 bytes
    // written at 8388608 give 8389608.
    return Json{{"ok", true}, {"got", offset + r.raw.size()}};
}

// An unfinished download counts as absent, because the ".part" name is not looked at.
Json save_stat(const Request& r, std::uint64_t token, const std::string& name) {
    if (!require_main_window_for_teach(r)) return guard_reply();
    if (!is_teach_file_name(name)) return error_reply(kBadName);
    auto dir = teach_token_entry(token);
    if (!dir) return error_reply(kBadSaveToken);
    fs::path file = *dir / name;
    platform::FileStat st;
    // stat_path returns an error when it fails, hence the negation. A failed stat, a missing file
    // and a directory of that name all come out as "exists": false, with the path the file would
    // have.
    if (!platform::stat_path(file, true, st) && st.type == platform::FileType::Regular)
        return Json{{"ok", true}, {"exists", true}, {"size", st.size}, {"path", path_text(file)}};
    return Json{{"ok", true}, {"exists", false}, {"path", path_text(file)}};
}

// Call after the last chunk. Both names lie in the same folder, so the rename stays within one
// file system and needs no copying. A second call fails, as the part file is gone by then.
Json save_finish(const Request& r, std::uint64_t token, const std::string& name) {
    if (!require_main_window_for_teach(r)) return guard_reply();
    if (!is_teach_file_name(name)) return error_reply(kBadName);
    auto dir = teach_token_entry(token);
    if (!dir) return error_reply(kBadSaveToken);
    fs::path file = *dir / name;
    fs::path part = *dir / (name + ".part");
    // One rename replaces the old file: until it succeeds the old file stays, and when it
    // fails both the old file and the download are left as they were.
    if (::rename(part.c_str(), file.c_str()) != 0) return error_reply("收尾失败：" + errno_reason());
    return Json{{"ok", true}, {"path", path_text(file)}};
}

Json open_folder(App& app, const Request& r, std::uint64_t token) {
    if (!require_main_window_for_teach(r)) return guard_reply();
    auto dir = teach_token_entry(token);
    std::error_code ec;
    // An unknown token and a deleted folder get the same answer; the token test comes first
    // because *dir is valid only when it holds a value.
    if (!dir || !fs::is_directory(*dir, ec)) return error_reply("这个文件夹已经不在了");
    auto desktop = app.service<platform::Desktop>();
    if (!desktop || !desktop->show_folder(*dir)) return error_reply("无法启动文件管理器（xdg-open）");
    return Json{{"ok", true}, {"path", path_text(*dir)}};
}

// Only reserves a path. The file itself is not created here, so send_stat reports an error until
// another program has saved it.
Json send_begin(App& app, const Request& r, const std::string& ext_arg) {
    if (!require_main_window_for_teach(r)) return guard_reply();
    std::string ext = ascii_lower(ext_arg);
    bool known = false;
    // The extension goes into the file name below, so this exact match also keeps separators and
    // dots out of the path.
    for (auto e : kSendExtensions) known = known || ext == e;
    if (!known) return error_reply("只能另存成 PSD / PSB / TIFF / JPG / PNG");
    auto area = send_area(app);
    if (!area) return error_reply(area.error());
    // From here on the number is used up, whatever the outcome.
    auto token = take_token();
    // Token 7 with "PSD" gives the folder "s7" and the file "ps-7.psd" in it. Numbers start over
    // in each run, so the folder may already exist; it has to be removed before it is created, or
    // send_stat could report an old document as the new one.
    fs::path dir = *area / ("s" + std::to_string(token));
    // A folder left by an earlier run under the same number; removed without following links.
    (void)platform::remove_tree_nofollow(dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return error_reply("建临时文件夹失败：" + ec.message());
    fs::path file = dir / ("ps-" + std::to_string(token) + "." + ext);
    {
        auto& t = send_tokens();
        std::lock_guard l(t.m);
        t.files[token] = file;
    }
    return Json{{"ok", true}, {"token", token}, {"path", path_text(file)}};
}

Json send_stat(const Request& r, std::uint64_t token) {
    if (!require_main_window_for_teach(r)) return guard_reply();
    auto file = send_token_entry(token);
    if (!file) return error_reply(kBadSendToken);
    platform::FileStat st;
    if (platform::stat_path(*file, true, st) || st.type != platform::FileType::Regular)
        return error_reply("PS 还没把文档存出来（或者存失败了）");
    return Json{{"ok", true}, {"size", st.size}, {"path", path_text(*file)}};
}

// Failures are rejections and not Json error replies, because a success resolves to raw bytes.
void send_read(Request& r, std::uint64_t token, std::uint64_t offset, std::uint64_t length) {
    if (r.caller.label != "main") return r.reply.reject_text("只能从软件主窗口读授课文件");
    if (length < 1 || length > kTeachChunkLimit) return r.reply.reject_text("一次最多读 8MB");
    auto file = send_token_entry(token);
    if (!file) return r.reply.reject_text(kBadSendToken);
    FileHandle f;
    f.fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return r.reply.reject_text("读不到临时文件：" + errno_reason());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return r.reply.reject_text(errno_reason());
    auto size = static_cast<std::uint64_t>(st.st_size);
    // An offset equal to the size is refused too, so a reader must stop at the size from
    // send_stat; an empty file cannot be read at all. The test also keeps size - offset below from
    // wrapping.
    if (offset >= size) return r.reply.reject_text("读的位置超过文件大小了");
    // The last piece is cut to what is left: for a 10485760-byte file, offset 8388608 and length
    // 8388608 give 2097152 bytes.
    std::string out(static_cast<std::size_t>(std::min(size - offset, length)), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = ::pread(f.fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return r.reply.reject_text("读临时文件失败：" + errno_reason());
        // The file got shorter after fstat. Without this exit the loop would never end, as done
        // would stop growing.
        if (n == 0) return r.reply.reject_text("读临时文件失败：文件比预期短");
        done += static_cast<std::size_t>(n);
    }
    r.reply.resolve_bytes(std::move(out));
}

// An unknown token is a success, so cleaning twice does no harm. The entry is taken out under the
// lock and the folder removed after it, so later lookups already fail while the files are being
// deleted.
Json send_clean(const Request& r, std::uint64_t token) {
    if (!require_main_window_for_teach(r)) return guard_reply();
    std::optional<fs::path> file;
    {
        auto& t = send_tokens();
        std::lock_guard l(t.m);
        if (auto it = t.files.find(token); it != t.files.end()) {
            file = it->second;
            t.files.erase(it);
        }
    }
    // A link planted in the send folder is removed as a link; its target is never touched.
    if (file) (void)platform::remove_tree_nofollow(file->parent_path());
    return Json{{"ok", true}};
}

}  // namespace

bool is_teach_file_name(std::string_view name) {
    if (name.empty() || name.size() > 80 || name.front() == '.') return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    // Only the last extension counts: "a.jpg.part" is judged by "part" and refused, "a.part.jpg"
    // by "jpg" and accepted.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext = ascii_lower(name.substr(dot + 1));
    for (auto e : kSaveExtensions)
        if (ext == e) return true;
    return false;
}

// Works on code points, so multi-byte characters are never cut in half. " ..a/b?. " becomes "
// ..a_b_. " after the replacement and "a_b_" after trimming.
std::string clean_folder_name(std::string_view raw, std::string_view fallback) {
    std::u32string s = utf8_decode(raw);
    // Done before trimming, so a tab at the edge turns into "_" and stays, while an ordinary space
    // there is removed.
    for (auto& c : s)
        if (is_reserved_folder_char(c)) c = U'_';
    s = trim_spaces(std::move(s));
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] == U'.') ++b;
    while (e > b && s[e - 1] == U'.') --e;
    // Trimmed a second time because removing the dots can bare new spaces: ". x ." is " x " at
    // this point.
    s = trim_spaces(s.substr(b, e - b));
    // Counts characters and not bytes: 80 Chinese characters take 240 bytes in UTF-8.
    if (s.size() > 80) s.resize(80);
    if (s.empty()) return std::string(fallback);
    return utf8_encode(s);
}

Result<fs::path> teach_root_dir() {
    auto docs = platform::xdg_documents_dir();
    if (!docs) return fail("找不到「文档」文件夹：XDG_DOCUMENTS_DIR 和 HOME 都没有设置");
    return *docs / std::string(kRootFolder);
}

bool require_main_window_for_teach(const Request& r) { return r.caller.label == "main"; }

// Handlers that take named arguments return when Args rejects them, before any token is looked up
// or file touched.
void register_teach_commands(CommandTable& table) {
    table.add("teach_default_root", Runs::Main, [](App&, Request& r) {
        auto root = teach_root_dir();
        r.reply.resolve(root ? Json{{"ok", true}, {"path", path_text(*root)}} : error_reply(root.error()));
    });
    table.add("teach_save_begin", Runs::Main, [](App&, Request& r) {
        Args a(r);
        auto root = a.text("root");
        auto folder = a.text("folder");
        if (a.rejected(r)) return;
        r.reply.resolve(save_begin(r, root, folder));
    });
    // No Args here: the body is the chunk itself, so save_write takes token, offset and name from
    // the headers.
    table.add("teach_save_write", Runs::Main, [](App&, Request& r) { r.reply.resolve(save_write(r)); });
    table.add("teach_save_stat", Runs::Main, [](App&, Request& r) {
        Args a(r);
        auto token = a.u64("token");
        auto name = a.text("name");
        if (a.rejected(r)) return;
        r.reply.resolve(save_stat(r, token, name));
    });
    table.add("teach_save_finish", Runs::Main, [](App&, Request& r) {
        Args a(r);
        auto token = a.u64("token");
        auto name = a.text("name");
        if (a.rejected(r)) return;
        r.reply.resolve(save_finish(r, token, name));
    });
    table.add("teach_open_folder", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        auto token = a.u64("token");
        if (a.rejected(r)) return;
        r.reply.resolve(open_folder(app, r, token));
    });
    table.add("teach_send_begin", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        auto ext = a.text("ext");
        if (a.rejected(r)) return;
        r.reply.resolve(send_begin(app, r, ext));
    });
    table.add("teach_send_stat", Runs::Main, [](App&, Request& r) {
        Args a(r);
        auto token = a.u64("token");
        if (a.rejected(r)) return;
        r.reply.resolve(send_stat(r, token));
    });
    table.add("teach_send_read", Runs::Main, [](App&, Request& r) {
        Args a(r);
        auto token = a.u64("token");
        auto offset = a.u64("offset");
        auto length = a.u64("length");
        if (a.rejected(r)) return;
        send_read(r, token, offset, length);
    });
    table.add("teach_send_clean", Runs::Main, [](App&, Request& r) {
        Args a(r);
        auto token = a.u64("token");
        if (a.rejected(r)) return;
        r.reply.resolve(send_clean(r, token));
    });
}

}  // namespace k4
