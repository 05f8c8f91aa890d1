/*
 * Stores finished videos from the main window on disk, hands dropped music back as bytes and shows
 * the result folder. A save starts in begin, which makes the folder and files its path under a new
 * number; write_file and open_folder look that number up through token_dir, so begin has to come
 * first. read_audio uses no token and relies on the record of dropped files instead. The token map
 * and the counter are the state shared between calls. Each of the four handlers checks the
 * caller's window label before anything else.
 */
#include "media/psd_video.h"

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "core/app.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/text.h"
#include "media/teach_files.h"
#include "platform/desktop.h"
#include "platform/os.h"
#include "shell/file_drops.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootFolder = "修图过程视频";
constexpr std::string_view kSaveGuard = "只能从软件主窗口保存视频";
constexpr std::string_view kBadName = "文件名不合规";
constexpr std::string_view kBadToken = "保存令牌无效，重新点一次「出片」";
constexpr std::string_view kNotMusic = "不是音乐文件（要 mp3 / wav / m4a / aac / flac / ogg）";
constexpr std::array<std::string_view, 7> kMusicExtensions = {"mp3", "wav", "m4a", "aac", "ogg", "oga", "flac"};

// Token → video folder. Its own counter, apart from the course tokens: numbers start at 1 in
// every run and are never reused; nothing removes an entry, so a token lasts the run.
struct PsdVideoTokens {
    std::mutex m;
    std::map<std::uint64_t, fs::path> dirs;
};
// Starting at 1 leaves 0 free to mean "no token": write_file uses it when the header is absent,
// and the lookup then finds nothing.
std::atomic<std::uint64_t> g_next_token{1};

PsdVideoTokens& tokens() {
    static PsdVideoTokens t;
    return t;
}

// The path is copied out so that file work never runs under the lock.
std::optional<fs::path> token_dir(std::uint64_t token) {
    auto& t = tokens();
    std::lock_guard l(t.m);
    auto it = t.dirs.find(token);
    if (it == t.dirs.end()) return std::nullopt;
    return it->second;
}

// Text for replies only. File work uses the stored fs::path, because the lossy conversion may not
// lead back to the same file.
std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

// Calling this twice with the same folder name gives two tokens for one directory, since
// create_directories accepts a folder that is already there.
Json begin(const Request& r, const std::string& folder) {
    if (r.caller.label != "main") return error_reply(kSaveGuard);
    auto root = psd_video_root();
    if (!root) return error_reply(root.error());
    // Unlike a lesson folder there is always a subfolder: a blank name is cleaned like any other.
    fs::path dir = *root / clean_folder_name(folder, "未命名");
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The second !ec keeps an error that is_directory itself reported; only a clean "no" is turned
    // into not_a_directory.
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return error_reply("建文件夹失败：" + ec.message());
    auto token = g_next_token.fetch_add(1);
    {
        // The entry is added only once the folder exists, so a failed begin leaves no token
        // behind.
        auto& t = tokens();
        std::lock_guard l(t.m);
        t.dirs.emplace(token, dir);
    }
    return Json{{"ok", true}, {"token", token}, {"dir", path_text(dir)}};
}

// Token and name come from headers because the body is the file itself. The name check bars "/"
// and a leading dot, so the joined path stays directly inside the token's folder.
Json write_file(const Request& r) {
    if (r.caller.label != "main") return error_reply(kSaveGuard);
    if (!r.raw_body) return error_reply("文件内容必须以二进制发送");
    std::uint64_t token = header_text(r, "token") ? header_u64(r, "token") : 0;
    std::string name = header_text(r, "name").value_or("");
    if (!is_psd_video_file_name(name)) return error_reply(kBadName);
    auto dir = token_dir(token);
    if (!dir) return error_reply(kBadToken);
    fs::path file = *dir / name;
    // A failed write leaves the earlier video of that name (or none), never a half one.
    if (auto w = write_file_atomic(file, r.raw); !w) return error_reply("写文件失败：" + w.error().text);
    return Json{{"ok", true}, {"path", path_text(file)}, {"bytes", r.raw.size()}};
}

// Answers through r.reply itself, as success is raw bytes and not Json. The checks run from cheap
// to costly, and the file is opened only after its type and size are accepted.
void read_audio(App& app, Request& r, const std::string& path) {
    if (r.caller.label != "main") return r.reply.reject_text("只能从软件主窗口读音乐");
    if (!is_music_path(path)) return r.reply.reject_text(kNotMusic);
    // Only what the user dropped on the main window in this run: otherwise any page script
    // could read any file with a music extension.
    if (!was_dropped(app, "main", path)) return r.reply.reject_text("读不到这个文件：不是拖进来的文件");
    platform::FileStat st;
    if (auto e = platform::stat_path(path, true, st)) return r.reply.reject_text("读不到这个文件：" + e->text);
    // stat_path reports a missing file as a type and not as an error, so it needs its own test to
    // give the usual "no such file" text.
    if (st.type == platform::FileType::Missing) return r.reply.reject_text("读不到这个文件：" + platform::errno_text(ENOENT));
    // Must come before the open: opening a named pipe for reading would block until something
    // writes to it.
    if (st.type != platform::FileType::Regular) return r.reply.reject_text("拖进来的不是文件");
    // Tested before the buffer is allocated, since the whole file is held in memory.
    if (st.size > kPsdVideoMusicLimit) return r.reply.reject_text("音乐文件太大（超过 300MB）");
    std::ifstream in(path, std::ios::binary);
    if (!in) return r.reply.reject_text("读文件失败：" + platform::errno_text(errno));
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    // The size from the earlier stat is what gets read. A file that shrank since then fails the
    // count below, and one that grew fails the peek after it; an empty file passes both and
    // resolves to no bytes.
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uint64_t>(in.gcount()) != st.size) return r.reply.reject_text("读文件失败：文件比预期短");
    // A file that grew since the size check still may not pass the limit.
    if (in.peek() != std::char_traits<char>::eof()) return r.reply.reject_text("音乐文件太大（超过 300MB）");
    r.reply.resolve_bytes(std::move(bytes));
}

Json open_folder(App& app, const Request& r, std::uint64_t token) {
    if (r.caller.label != "main") return error_reply("只能从软件主窗口打开文件夹");
    auto dir = token_dir(token);
    if (!dir) return error_reply("这次出片的文件夹记录已失效");
    std::error_code ec;
    // The token outlives the folder, which may have been deleted since begin, so the disk is asked
    // again.
    if (!fs::is_directory(*dir, ec)) return error_reply("文件夹已经不在了");
    auto desktop = app.service<platform::Desktop>();
    if (!desktop || !desktop->show_folder(*dir)) return error_reply("无法启动文件管理器（xdg-open）");
    return Json{{"ok", true}, {"path", path_text(*dir)}};
}

}  // namespace

bool is_psd_video_file_name(std::string_view name) {
    if (name.empty() || name.size() > 80 || name.front() == '.') return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    // "Cover.PNG" becomes "cover.png", and its last 4 of 9 bytes match ".png". The length test in
    // the loop keeps the subtraction from wrapping on names shorter than the extension.
    std::string lower = ascii_lower(name);
    for (std::string_view ext : {".mp4", ".png", ".json"})
        if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
    return false;
}

// Judges the text alone and never looks at the disk. The leading "/" also guarantees that rfind
// below finds a slash.
bool is_music_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    auto slash = path.rfind('/');
    std::string_view file = path.substr(slash + 1);
    auto dot = file.rfind('.');
    // Only the last component counts: "/a.mp3/song" has no dot there and is refused, as is
    // "/music/.mp3", whose only dot is its first character. "/music/song.MP3" goes on with "MP3".
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = file.substr(dot + 1);
    if (!is_valid_utf8(ext)) return false;
    std::string lower = ascii_lower(ext);
    for (auto e : kMusicExtensions)
        if (lower == e) return true;
    return false;
}

Result<fs::path> psd_video_root() {
    auto desk = platform::xdg_desktop_dir();
    if (!desk) return fail("找不到桌面文件夹：XDG_DESKTOP_DIR 和 HOME 都没有设置");
    return *desk / std::string(kRootFolder);
}

// Handlers with named arguments stop when Args rejects them, before any file work. The write
// command has no Args step, as write_file reads its headers itself.
void register_psd_video_commands(CommandTable& table) {
    table.add("psd_video_begin", Runs::Main, [](App&, Request& r) {
        Args a(r);
        auto folder = a.text("folder");
        if (a.rejected(r)) return;
        r.reply.resolve(begin(r, folder));
    });
    table.add("psd_video_write_file", Runs::Main, [](App&, Request& r) { r.reply.resolve(write_file(r)); });
    table.add("psd_video_read_audio", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        auto path = a.text("path");
        if (a.rejected(r)) return;
        read_audio(app, r, path);
    });
    table.add("psd_video_open_folder", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        auto token = a.u64("token");
        if (a.rejected(r)) return;
        r.reply.resolve(open_folder(app, r, token));
    });
}

}  // namespace k4
