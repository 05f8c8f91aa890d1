#include "services/perf_log.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/app.h"
#include "core/clock.h"
#include "core/paths.h"
#include "platform/os.h"

namespace k4 {

namespace {
std::mutex g_perf_mutex;

void prune_day_files(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.size() == 16 && name.ends_with(".jsonl")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; names.size() - i > kPerfKeepOlderDays; ++i) {
        std::error_code e2;
        std::filesystem::remove(dir / names[i], e2);
    }
}
}  // namespace

std::filesystem::path perf_log_dir() {
    auto settings = cache_settings_path();
    if (!settings.has_parent_path()) return "perf-log";
    return settings.parent_path() / "perf-log";
}

Status perf_log_append_line_in(const std::filesystem::path& dir, std::string_view line, std::uint64_t now_ms) {
    if (line.empty() || line.size() > kPerfLineMax || line.find('\n') != std::string_view::npos || line[0] != '{')
        return fail("PERF_LOG_BAD_LINE");
    std::unique_lock lock(g_perf_mutex);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    auto file = dir / (local_day(now_ms) + ".jsonl");
    std::error_code size_ec;
    auto size = std::filesystem::file_size(file, size_ec);
    if (size_ec) {
        // The day's first line: a new day file is about to start, so the oldest go.
        prune_day_files(dir);
    } else if (size > kPerfDayCap) {
        return fail("PERF_LOG_FULL");
    }
    std::string bytes(line);
    bytes.push_back('\n');
    if (auto e = platform::append_file(file, bytes)) return fail(e->text);
    return {};
}

Status perf_log_append_line(std::string_view line) { return perf_log_append_line_in(perf_log_dir(), line, now_unix_ms()); }

void register_perf_log_commands(CommandTable& table) {
    table.add("perf_log_append", Runs::Task, [](App&, Request& r) {
        Args a(r);
        std::string line = a.text("line");
        if (a.rejected(r)) return;
        if (r.caller.label != "main") return r.reply.resolve(error_reply("PERF_LOG_CALLER_DENIED"));
        auto st = perf_log_append_line(line);
        if (!st) return r.reply.resolve(error_reply(st.error()));
        r.reply.resolve(Json{{"ok", true}});
    });
    table.add("perf_log_path", Runs::Main, [](App&, Request& r) { r.reply.resolve(Json(perf_log_dir().string())); });
}

}  // namespace k4
