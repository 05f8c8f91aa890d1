// The assistant's flight recorder on disk: one file of JSON lines per day, never parsed or read
// back here, the last 30 days kept.
#include <algorithm>
#include <system_error>
#include <vector>

#include "agent/agent_access.h"
#include "core/paths.h"
#include "platform/os.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

Json trace_error(std::string_view error) { return Json{{"ok", false}, {"error", std::string(error)}}; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// Starting a new day: the oldest day files beyond 29 go, so the new one makes 30.
void keep_recent_days(const fs::path& dir) {
    std::vector<std::string> days;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() >= 10 && name.ends_with(".jsonl") && is_trace_day(std::string_view(name).substr(0, 10)))
            days.push_back(std::move(name));
    }
    if (ec) return;
    std::sort(days.begin(), days.end());
    for (std::size_t i = 0; days.size() - i > kTraceDaysKept - 1; ++i) {
        std::error_code ignored;
        fs::remove(dir / days[i], ignored);
    }
}

}  // namespace

bool is_trace_day(std::string_view day) {
    if (day.size() != 10) return false;
    for (std::size_t i = 0; i < day.size(); ++i) {
        if (i == 4 || i == 7) {
            if (day[i] != '-') return false;
        } else if (!digit(day[i])) {
            return false;
        }
    }
    return true;
}

fs::path agent_trace_path() {
    fs::path data = local_data_dir();
    return data.empty() ? fs::path("agent-trace") : data / "agent-trace";
}

Json agent_trace_append(const fs::path& dir, std::string_view label, std::string_view day, std::string_view line) {
    if (label != "main") return trace_error("AGENT_TRACE_CALLER_DENIED");
    if (!is_trace_day(day)) return trace_error("AGENT_TRACE_BAD_DAY");
    if (line.empty() || line.size() > kTraceLineMax || line.find('\n') != std::string_view::npos || line.front() != '{')
        return trace_error("AGENT_TRACE_BAD_LINE");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return trace_error(ec.message());
    const fs::path file = dir / (std::string(day) + ".jsonl");
    platform::FileStat st;
    if (auto e = platform::stat_path(file, false, st); e || st.type == platform::FileType::Missing) {
        keep_recent_days(dir);
    } else if (st.type != platform::FileType::Regular) {
        // A link or folder under a day's name is no file of ours to append to.
        return trace_error(platform::errno_text(EINVAL));
    } else if (st.size > kTraceFileMax) {
        return trace_error("AGENT_TRACE_FULL");
    }
    // Line and line feed in one write, so concurrent appenders never split a record.
    std::string record(line);
    record.push_back('\n');
    if (auto e = platform::append_file(file, record)) return trace_error(e->text);
    return Json{{"ok", true}};
}

void register_agent_trace_commands(CommandTable& table) {
    table.add("agent_trace_append", Runs::Main, [](App&, Request& r) {
        Args a(r);
        std::string day = a.text("day");
        std::string line = a.text("line");
        if (a.rejected(r)) return;
        r.reply.resolve(agent_trace_append(agent_trace_path(), r.caller.label, day, line));
    });
    table.add("agent_trace_path", Runs::Main, [](App&, Request& r) { r.reply.resolve(Json(agent_trace_path().string())); });
}

}  // namespace k4
