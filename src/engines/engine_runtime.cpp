/*
 * Starts, identifies and stops the image engines, which are child processes answering HTTP on
 * loopback ports, and holds the folder, path, slot and Python lookups that go with them.
 * engine_start_work gives a new child a launch id and a token, waits until its health answer shows
 * the right identity and usable abilities, then stores it in host.running; engine_stop_task checks
 * the answering process against that record before it signals a live child. Locks are taken in the
 * order busy guard, start_lock, running map. On exit host.stopping is raised first so that a start
 * in progress gives up its child.
 */
#include "engines/engine_runtime.h"

#include <fmt/format.h>

#include <future>
#include <thread>

#include "core/app.h"
#include "core/caller_rules.h"
#include "core/executors.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engines/engine_environment.h"
#include "engines/engine_models.h"
#include "platform/local_port.h"
#include "platform/os.h"
#include "platform/tcp.h"
#include "platform/window_shell.h"

namespace k4::engines {

// ---- the table

const EngineSpec* engine_script_for(std::string_view name) {
    // Exact, case-sensitive match. The result points into kEngines, is not owned by the caller,
    // and is null for an unknown name.
    for (auto& e : kEngines)
        if (e.name == name) return &e;
    return nullptr;
}

// ---- clock

namespace {
class SteadyEngineClock final : public EngineClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep(milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

EngineClock& real_engine_clock() {
    static SteadyEngineClock clock;
    return clock;
}

// ---- folders

fs::path engine_dir() {
    if (auto v = platform::env("K4_RESOURCE_DIR"); v && !v->empty()) return fs::path(*v);
    auto exe = platform::executable_path();
    if (exe.empty() || !exe.has_parent_path()) return fs::path(".");
    return exe.parent_path();
}

fs::path engine_local_data_dir() {
    auto parent = cache_settings_path().parent_path();
    return parent.empty() ? engine_dir() : parent;
}

fs::path managed_engine_dir() { return engine_local_data_dir() / "managed-engine"; }
fs::path engine_logs_dir() { return engine_local_data_dir() / "engine-logs"; }

// Resolves links and relative parts, which needs the path to exist; a path that cannot be resolved
// comes back as written. same_models_dir therefore matches two spellings of an existing folder,
// but missing ones only when their text is equal.
std::string strip_verbatim_prefix(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p.string() : c.string();
}

bool same_models_dir(const fs::path& a, const fs::path& b) { return strip_verbatim_prefix(a) == strip_verbatim_prefix(b); }

namespace {
// Drops empty and "." parts, so "a/./b/" and "a/b" both give a, b. A ".." stays as it is, and the
// root "/" is a part of its own, so "/a" and "a" differ.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (auto& c : p) {
        auto s = c.string();
        if (!s.empty() && s != ".") out.push_back(s);
    }
    return out;
}
}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool path_inside(const fs::path& inner, const fs::path& root) {
    auto i = components(inner), r = components(root);
    // Besides answering for a shorter path, this keeps std::equal from reading past the end of i.
    // Whole parts are compared: "/d/models2" is not inside "/d/models", while a folder is inside
    // itself.
    if (r.size() > i.size()) return false;
    return std::equal(r.begin(), r.end(), i.begin());
}

std::string display_path(const fs::path& p) { return p.string(); }

// ---- slots

std::expected<std::string, std::string> OperationSlot::begin(std::string_view busy_text) {
    std::string id = uuid_v4();
    std::lock_guard l(m_);
    // One operation at a time: a second one gets busy_text rather than waiting. Clearing cancel_
    // below keeps a cancel meant for the previous operation from stopping this one.
    if (id_) return std::unexpected(std::string(busy_text));
    id_ = id;
    cancel_ = false;
    return id;
}

// Takes no id, since it aims at whichever operation is open; with none open nothing is recorded,
// so the request cannot hit a later operation.
bool OperationSlot::request_cancel() {
    std::lock_guard l(m_);
    if (!id_) return false;
    cancel_ = true;
    return true;
}

bool OperationSlot::cancel_requested(const std::string& id) {
    std::lock_guard l(m_);
    return id_ && *id_ == id && cancel_;
}

void OperationSlot::end(const std::string& id) {
    std::lock_guard l(m_);
    // The id must match, so a late call from a finished operation cannot close its successor.
    if (id_ && *id_ == id) id_.reset();
}

// ---- host

std::optional<std::unique_lock<std::mutex>> EngineHost::busy_guard() {
    // Returns at once instead of queuing. The lock moves to the caller inside the optional and is
    // released with it, which must happen on the thread that took it, as std::mutex requires.
    std::unique_lock l(busy_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return l;
}

void EngineHost::run_began() {
    std::lock_guard l(runs_m_);
    ++runs_;
}

void EngineHost::run_ended() {
    std::lock_guard l(runs_m_);
    --runs_;
    runs_cv_.notify_all();
}

bool EngineHost::wait_runs_idle(milliseconds limit) {
    std::unique_lock l(runs_m_);
    // The predicate handles a count that is already 0 and spurious wake-ups; false means runs were
    // still active at the limit.
    return runs_cv_.wait_for(l, limit, [&] { return runs_ == 0; });
}

std::int64_t EngineHost::parent_started() {
    // The time is taken once, at the first call, in seconds since the epoch, so engines started
    // through this host all get the same value.
    std::call_once(started_once_, [&] {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        started_ = s < 0 ? 0 : s;
    });
    return started_;
}

// ---- Python discovery

namespace {

// Prints the base interpreter, so a virtual environment leads to the Python beneath it. Versions
// outside 3.10 up to but not including 4.0 print an empty line: (3, 9) fails, (3, 12) passes. The
// empty path is then turned down because it is not absolute.
constexpr const char* kPythonProbe =
    "import sys; print(getattr(sys, '_base_executable', sys.executable) if (3, 10) <= sys.version_info[:2] < (4, 0) else '')";

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// One candidate command: its printed path when it exited 0 with an existing absolute file.
std::optional<fs::path> probe_python(EngineHost& host, std::vector<std::string> argv) {
    argv.insert(argv.end(), {"-I", "-c", kPythonProbe});
    platform::ChildSpec spec;
    spec.argv = std::move(argv);
    spec.output = platform::ChildOutput::Pipe;
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) return std::nullopt;
    auto& c = **child;
    std::string out;
    char buf[4096];
    auto deadline = host.clock.now() + std::chrono::seconds(8);
    std::optional<platform::ChildExit> ended;
    bool eof = false;
    for (;;) {
        // The pipe is drained on each pass, so a chatty interpreter cannot block on it.
        while (!eof) {
            auto r = c.read_output(buf, sizeof buf, milliseconds(0));
            if (!r || r->status == platform::ReadStatus::End) eof = true;
            else if (r->status == platform::ReadStatus::Idle) break;
            else if (out.size() < 65536) out.append(buf, r->bytes);
        }
        auto w = c.try_wait();
        if (!w) return std::nullopt;
        if (*w) {
            ended = *w;
            break;
        }
        if (host.clock.now() >= deadline) return std::nullopt;  // the handle terminates and reaps it
        host.clock.sleep(milliseconds(50));
    }
    // The child may have left bytes in the pipe just before it ended. An idle read of 100 ms also
    // ends this loop, so a silent grandchild holding the pipe open does not stall it.
    while (!eof) {
        auto r = c.read_output(buf, sizeof buf, milliseconds(100));
        if (!r || r->status != platform::ReadStatus::Data) break;
        if (out.size() < 65536) out.append(buf, r->bytes);
    }
    if (!ended->clean()) return std::nullopt;
    fs::path p(trim_unicode(utf8_lossy(out)));
    if (!p.is_absolute() || !is_file(p)) return std::nullopt;
    return p;
}

}  // namespace

std::expected<fs::path, std::string> find_python3(EngineHost& host) {
    {
        // The lock covers the cache alone, not the probes, which can take about 8 seconds each.
        // Two threads may therefore search at once, and the later result stays. The file is
        // checked again so a removed Python leads to a new search.
        std::lock_guard l(host.python_mutex);
        if (host.python_cache && is_file(*host.python_cache)) return *host.python_cache;
    }
    std::optional<fs::path> found;
    auto res = engine_dir();
    // A bundled interpreter is taken without a version probe; the commands after it are tried in
    // order, and the first that passes wins.
    for (auto& p : {res / "engine/python/bin/python3", res / "../Resources/engine/python/bin/python3"})
        if (!found && is_file(p)) found = p;
    if (!found) found = probe_python(host, {"py", "-3"});
    if (!found) found = probe_python(host, {"python"});
    if (!found) found = probe_python(host, {"python3"});
    if (!found)
        return std::unexpected("没找到 Python 3.10 或更新的 Python 3。请从 " + host.python_download_page +
                               " 安装官方 Python 后重试；推荐 3.11 或 3.12，不会自动下载 Python。");
    std::lock_guard l(host.python_mutex);
    host.python_cache = *found;
    return *found;
}

// ---- protocol

bool probe_local_port(std::uint16_t port) { return platform::loopback_port_in_use(port); }

bool engine_ports_in_use() { return probe_local_port(kMatchPort) || probe_local_port(kMattingPort); }

// Any failure, from no connection to bad JSON, gives nothing, so callers cannot tell the causes
// apart. The receive timeout applies to each read, not to the whole answer.
std::optional<Json> engine_health_probe(std::uint16_t port) {
    auto s = platform::tcp_connect("127.0.0.1", port, milliseconds(600));
    if (!s) return std::nullopt;
    auto& stream = **s;
    if (!stream.set_recv_timeout(milliseconds(200)) || !stream.set_send_timeout(milliseconds(200))) return std::nullopt;
    if (!stream.send_all("GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return std::nullopt;
    constexpr std::size_t cap = 262'144;
    std::string answer;
    char buf[8192];
    // HTTP/1.0 with Connection: close lets the end of the stream mark the end of the body, so no
    // length header is parsed. The smaller read near the cap keeps answer at 262144 bytes or less.
    while (answer.size() < cap) {
        auto n = stream.recv(buf, std::min(sizeof buf, cap - answer.size()));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        answer.append(buf, *n);
    }
    if (answer.size() < 4) return std::nullopt;
    auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string_view head(answer.data(), end);
    if (!is_valid_utf8(head)) return std::nullopt;
    auto first = head.substr(0, head.find("\r\n"));
    if (first.find(" 200 ") == std::string_view::npos) return std::nullopt;
    Json body = parse_json(std::string_view(answer).substr(end + 4));
    if (body.is_discarded()) return std::nullopt;
    return body;
}

namespace {

// The JSON library stores signed and unsigned integers as different kinds, so 5 may arrive as
// either; fractions and negatives give nothing.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

bool text_equals(const Json& obj, const char* key, std::string_view want) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get<std::string>() == want;
}

bool is_true(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Ties a health answer to the expected engine, version and script, and to the launch id and pid
// when they are given. Without a launch id, an engine from another run of the same script passes,
// which engine_start_work relies on for reuse.
std::expected<void, std::string> check_engine_identity(std::string_view engine, const Json& health,
                                                       const fs::path& script, const fs::path& models,
                                                       const std::optional<std::string>& launch_id,
                                                       std::optional<std::uint32_t> pid) {
    const EngineSpec* spec = engine_script_for(engine);
    if (!spec) return std::unexpected(std::string("不认识的引擎"));
    auto foreign = std::unexpected(std::string(kForeignText));
    if (!health.is_object() || !is_true(health, "ok") || !text_equals(health, "engine", engine) ||
        !text_equals(health, "version", spec->version))
        return foreign;
    auto s = health.find("script");
    if (s == health.end() || !s->is_string() || !same_models_dir(fs::path(s->get<std::string>()), script)) return foreign;
    if (launch_id && !text_equals(health, "launchId", *launch_id)) return foreign;
    if (pid) {
        auto p = health.find("pid");
        if (p == health.end() || non_negative_integer(*p) != std::optional<std::uint64_t>(*pid)) return foreign;
    }
    if (engine == "matting") {
        auto m = health.find("modelsDir");
        if (m == health.end() || !m->is_string() || !same_models_dir(fs::path(m->get<std::string>()), models))
            return std::unexpected(std::string("运行中的引擎使用了不同模型目录；请关闭该引擎后，从本软件重新启动。"));
    }
    return {};
}

std::expected<void, std::string> check_engine_capabilities(std::string_view engine, const Json& health,
                                                           const fs::path& script, const fs::path& models,
                                                           const std::optional<std::string>& launch_id) {
    if (auto id = check_engine_identity(engine, health, script, models, launch_id, std::nullopt); !id) return id;
    auto caps = health.find("caps");
    if (caps == health.end() || !caps->is_object() || !is_true(*caps, "numpy") ||
        !(is_true(*caps, "pil") || is_true(*caps, "cv2")))
        return std::unexpected(std::string("引擎缺少 numpy 或图像解码依赖；请按随包 engine/README-runtime.md 安装后重试。"));
    bool usable = false;
    // match needs a tier of at least 2; otherwise one positive integer in tiers is enough, so
    // {"a": 0, "b": 1} is usable.
    if (engine == "match") {
        auto t = health.find("tier");
        usable = t != health.end() && non_negative_integer(*t).value_or(0) > 1;
    } else if (auto t = health.find("tiers"); t != health.end() && t->is_object()) {
        for (auto& v : *t)
            if (non_negative_integer(v).value_or(0) > 0) usable = true;
    }
    if (!usable) return std::unexpected(std::string("引擎没有可用能力；请检查模型文件、配套解码器和运行依赖，再从设置重新启动。"));
    return {};
}

bool send_engine_shutdown(std::uint16_t port, const std::string& token) {
    if (port == 0 || token.empty()) return false;
    auto s = platform::tcp_connect("127.0.0.1", port, milliseconds(400));
    if (!s) return false;
    auto& stream = **s;
    if (!stream.set_recv_timeout(milliseconds(500)) || !stream.set_send_timeout(milliseconds(500))) return false;
    std::string rq = fmt::format("GET /shutdown HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Engine-Token: {}\r\nConnection: close\r\n\r\n",
                                 port, token);
    if (!stream.send_all(rq)) return false;
    char buf[256];
    auto n = stream.recv(buf, sizeof buf);
    if (!n) return false;
    auto text = utf8_decode(utf8_lossy(std::string_view(buf, *n)));
    std::string head = utf8_lossy(std::string_view(buf, *n));
    // "HTTP/1.1 200" has 12 characters, so a shorter first read counts as a refusal, and
    // engine_stop_task then terminates the child. A single read is made and the rest ignored.
    return text.size() >= 12 && (head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0);
}

// A UUID's text has 32 hex digits once its hyphens are dropped, so two give 64 characters.
std::string new_engine_token() {
    std::string t;
    for (int i = 0; i < 2; ++i)
        for (char c : uuid_v4())
            if (c != '-') t.push_back(c);
    return t;
}

// ---- start

namespace {

Json pid_of(const Json& health) {
    if (health.is_object())
        if (auto p = health.find("pid"); p != health.end()) return *p;
    return nullptr;
}

std::string engine_key(const fs::path& resource, std::string_view engine) {
    return display_path(resource) + ":" + std::string(engine);
}

// Waits for the child's end on the engine clock; nothing when it still runs at the limit.
std::expected<bool, std::string> wait_exit(EngineHost& host, platform::ChildProcess& child, milliseconds limit) {
    // The child is checked before the deadline, so even a limit of 0 looks once. True means ended,
    // false still running, and an error that its state could not be read.
    auto deadline = host.clock.now() + limit;
    for (;;) {
        auto w = child.try_wait();
        if (!w) return std::unexpected(w.error());
        if (*w) return true;
        if (host.clock.now() >= deadline) return false;
        host.clock.sleep(milliseconds(50));
    }
}

}  // namespace

Json engine_start_work(EngineHost& host, const StartFolders& f, std::optional<std::string> which) {
    auto guard = host.busy_guard();
    if (!guard) return error_reply(kBusyText);

    // The status check runs a script and can be slow, so it is done before start_lock is taken.
    Json status = environment_status(host, f.resource, f.managed);
    auto python = read_runtime_ready(status, f.managed);
    if (!python) return error_reply(python.error());

    std::string name = which.value_or("match");
    // Held until the function returns, through a readiness wait of up to about 45 seconds;
    // engine_stop_task reads the held lock as a start under way.
    std::unique_lock start(host.start_lock);
    if (host.stopping) return error_reply(kExitingText);
    const EngineSpec* spec = engine_script_for(name);
    if (!spec) return error_reply("不认识的引擎: " + name);
    fs::path script = f.resource / "engine" / std::string(spec->script);
    if (!is_file(script)) return error_reply("找不到引擎脚本: " + display_path(script));

    if (probe_local_port(spec->port)) {
        Json health = engine_health_probe(spec->port).value_or(Json(nullptr));
        // No launch id: an engine of an earlier run, or one started by hand from the same
        // script, is reused; this run still cannot stop it.
        auto ok = check_engine_capabilities(name, health, script, f.models, std::nullopt);
        if (!ok) return error_reply(ok.error());
        return Json{{"ok", true}, {"alreadyRunning", true}, {"pid", pid_of(health)}, {"health", health}};
    }

    fs::path log = f.logs / (name + "-startup.log");
    std::unique_ptr<platform::ChildProcess> child;
    // Handles failures once the log path is known: it ends a child that was already spawned and
    // names the log in the reply. Before the spawn child is null and there is nothing to end.
    auto failed = [&](const std::string& reason) {
        if (child) {
            (void)child->terminate();
            child.reset();  // reaps it
        }
        return Json{{"ok", false}, {"error", reason + " 启动日志: " + display_path(log)}, {"logFile", display_path(log)}};
    };

    if (!python->is_absolute() || !is_file(*python)) return failed("独立图像环境的 Python 不可用，请重新准备环境。");
    std::error_code ec;
    fs::create_directories(f.logs, ec);
    if (ec) return failed(ec.message());

    // The child gets the launch id through its environment and must repeat it in its health
    // answer, which tells it from another process on the port; the token is kept in the record and
    // sent with a later shutdown request.
    std::string launch_id = uuid_v4();
    std::string token = new_engine_token();
    platform::ChildSpec cs;
    // -E and -s keep the user's Python variables and site packages out, and -u writes output
    // unbuffered, so lines reach the log even if the engine dies early. Since -E ignores PYTHON*
    // variables, UTF-8 mode comes from -X utf8; PYTHONUTF8 can matter only to Python processes
    // started further down. Interpreter options must stand before the script, the script's own
    // after it.
    cs.argv = {python->string(), "-E", "-s", "-X", "utf8", "-u", script.string()};
    if (name == "matting") cs.argv.insert(cs.argv.end(), {"--models", f.models.string()});
    cs.cwd = f.resource;
    cs.env = {{"PYTHONUTF8", "1"},
              {"LUMIVANDER_ENGINE_LAUNCH_ID", launch_id},
              {"LUMIVANDER_ENGINE_PARENT_PID", std::to_string(platform::process_id())},
              {"LUMIVANDER_ENGINE_PARENT_STARTED", std::to_string(host.parent_started())},
              {"LUMIVANDER_ENGINE_TOKEN", token}};
    cs.output = platform::ChildOutput::File;
    cs.output_file = log;
    if (host.stopping) return error_reply(kExitingText);
    auto spawned = platform::ChildProcess::spawn(cs);
    if (!spawned) return failed(spawned.error());
    child = std::move(*spawned);
    log_line(fmt::format("[引擎] 启动 {} pid {}", name, child->pid()));

    Json health;
    auto deadline = host.clock.now() + std::chrono::seconds(45);
    for (;;) {
        // The exit raises the stop flag: a start must not leave an engine behind that no
        // later run can stop.
        if (host.stopping) return failed(std::string(kExitingText));
        if (host.clock.now() >= deadline)
            return failed("引擎在 45 秒内未就绪；请检查启动日志、Python 依赖和模型文件后重试。");
        auto w = child->try_wait();
        if (!w) return failed(w.error());
        if (*w) return failed("引擎在就绪前退出，请检查启动日志中的依赖或模型错误。");
        if (auto answer = engine_health_probe(spec->port)) {
            // Here the launch id is demanded, so an answer from some other process fails the start
            // at once instead of passing for the child.
            auto ok = check_engine_capabilities(name, *answer, script, f.models, launch_id);
            if (!ok) return failed(ok.error());
            health = std::move(*answer);
            break;
        }
        host.clock.sleep(milliseconds(200));
    }

    Json reply = {{"ok", true}, {"launcher", "managed"}, {"pid", pid_of(health)}, {"health", health},
                  {"logFile", display_path(log)}};
    // Ownership of the child moves into the record below, so child is empty afterwards and failed
    // could no longer end the process.
    auto map = host.running.lock();
    // A record of an engine of this run that has since died is replaced; its process has
    // already ended and was reaped when the record goes.
    (*map)[engine_key(f.resource, name)] = RunningEngine{std::move(child), script, f.models, launch_id, log, token};
    return reply;
}

// ---- stop

Json engine_stop_task(EngineHost& host, std::string_view engine, const fs::path& resource, const fs::path& logs) {
    // A start can hold this lock for as long as its readiness wait, so a stop answers at once
    // rather than queue behind it.
    std::unique_lock start(host.start_lock, std::try_to_lock);
    if (!start.owns_lock()) return error_reply("图像引擎仍在启动，请等待启动检查完成。");
    const EngineSpec* spec = engine_script_for(engine);
    if (!spec) return error_reply("不认识的引擎。");
    // Held to the end, because the iterator and rec point into the map; the two exit waits below
    // can keep it locked for about 11 seconds.
    auto map = host.running.lock();
    auto it = map->find(engine_key(resource, engine));
    if (it == map->end()) {
        Json health = engine_health_probe(spec->port).value_or(Json(nullptr));
        return Json{{"ok", false},
                    {"error", "本次软件未创建该引擎进程，不能代为停止。请手动退出之前或其它程序启动的引擎后重试。"},
                    {"pid", pid_of(health)},
                    {"logFile", display_path(logs / (std::string(engine) + "-startup.log"))}};
    }
    RunningEngine& rec = it->second;
    // pid and log are copied because stopped erases the record and reports them afterwards.
    std::uint32_t pid = rec.child->pid();
    std::string log = display_path(rec.log);
    auto fail = [&](const std::string& text) { return Json{{"ok", false}, {"error", text}, {"pid", pid}, {"logFile", log}}; };
    auto stopped = [&] {
        map->erase(it);
        log_line(fmt::format("[引擎] 已停止 {} pid {}", engine, pid));
        return Json{{"ok", true}, {"stopped", true}, {"pid", pid}, {"logFile", log}};
    };

    if (auto w = rec.child->try_wait(); w && *w) {
        map->erase(it);
        return Json{{"ok", true}, {"alreadyStopped", true}, {"pid", pid}, {"logFile", log}};
    }
    auto health = engine_health_probe(spec->port);
    if (!health) return fail("无法读取本次引擎的身份信息，未发送停止信号。");
    // Both the launch id and the pid must match the record; otherwise the process on the port is
    // not taken for this child and nothing is sent.
    if (auto id = check_engine_identity(engine, *health, rec.script, rec.models, rec.launch_id, pid); !id) return fail(id.error());

    // A polite request comes first, with 6 seconds to leave; if it is refused or the time runs
    // out, the child is terminated and given 5 more.
    if (send_engine_shutdown(spec->port, rec.token)) {
        auto gone = wait_exit(host, *rec.child, milliseconds(6000));
        if (!gone) return fail(gone.error());
        if (*gone) return stopped();
    }
    if (auto t = rec.child->terminate(); !t) return fail(t.error());
    auto gone = wait_exit(host, *rec.child, milliseconds(5000));
    if (!gone) return fail(gone.error());
    if (!*gone) return fail("未能确认本次引擎已退出，请检查该进程后重试。");
    return stopped();
}

void stop_managed_engines(EngineHost& host) {
    host.stopping = true;
    // A start in progress sees the flag at its next readiness pass and ends its child.
    if (host.start_lock.try_lock_for(std::chrono::seconds(3))) host.start_lock.unlock();
    fs::path resource = engine_dir(), logs = engine_logs_dir();
    for (const char* name : {"matting", "match"}) {
        Json r = engine_stop_task(host, name, resource, logs);
        if (!r.value("ok", false))
            log_line(fmt::format("[引擎] 退出时没能停止 {}: {}", name, r.value("error", std::string())));
    }
    // What the identity check refused to stop is still this run's own child: its unreaped
    // handle cannot name another process, and it must not outlive the program.
    {
        auto map = host.running.lock();
        map->clear();
    }
    // Gives manager runs up to 5 seconds to finish; the exit goes on either way.
    host.wait_runs_idle(std::chrono::seconds(5));
}

// ---- the calling window

platform::DialogAnswer CallerWindow::confirm(const std::string& title, const std::string& message, const std::string& yes,
                                             const std::string& no) const {
    // Without a dialog service nobody can agree, so the answer is no and the caller stops.
    if (!dialogs) return platform::DialogAnswer::Declined;
    return dialogs->confirm({label, title, message, yes, no});
}

std::optional<fs::path> CallerWindow::pick(const std::string& title, platform::PickKind kind) const {
    if (!dialogs) return std::nullopt;
    return dialogs->pick({label, title, kind});
}

CallerWindow caller_window(App& app, const std::string& label) {
    CallerWindow w;
    w.label = label;
    w.dialogs = app.service<platform::Dialogs>();
    App* a = &app;
    // Runs the window check on the main loop and waits for it, so call it from another thread: the
    // main loop could not get to the posted check while waiting here. No answer in 5 seconds
    // counts as closed.
    w.still_main = [a, label] {
        auto shell = a->service<platform::WindowShell>();
        if (!shell) return false;
        // Shared, because the posted check may run after the wait has timed out and this function
        // has returned.
        auto result = std::make_shared<std::promise<bool>>();
        auto answer = result->get_future();
        // Window state belongs to the main loop.
        a->post_main([shell, label, result] {
            bool ok = shell->exists(label) && is_app_origin_caller(Caller{label, shell->page_url(label)});
            result->set_value(ok);
        });
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
        return answer.get();
    };
    return w;
}

// ---- commands

namespace {

// Turns an exception from the work into an error reply with the command's prefix, so the request
// still gets an answer.
template <class Work>
Json blocking_reply(App& app, std::string_view failure_prefix, Work work) {
    try {
        return run_blocking(app.exec(), work);
    } catch (const std::exception& e) {
        return error_reply(std::string(failure_prefix) + e.what());
    } catch (...) {
        return error_reply(std::string(failure_prefix) + "未知错误");
    }
}

}  // namespace

void register_environment_command(CommandTable& table);
void register_model_commands(CommandTable& table);
void register_system_profile_command(CommandTable& table);

void register_engine_commands(CommandTable& table) {
    table.add("engine_start", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        auto which = a.opt_text("which");
        if (a.rejected(r)) return;
        if (!is_app_origin_caller(r.caller)) return r.reply.resolve(error_reply(kMainOnlyText));
        auto host = app.service<EngineHost>();
        if (!host) return r.reply.resolve(error_reply("引擎启动检查失败: 引擎状态不可用"));
        StartFolders f{engine_dir(), managed_engine_dir(), engine_models_dir(), engine_logs_dir()};
        r.reply.resolve(blocking_reply(app, "引擎启动检查失败: ", [&] { return engine_start_work(*host, f, which); }));
    });

    table.add("engine_stop", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        auto which = a.opt_text("which");
        if (a.rejected(r)) return;
        if (!is_app_origin_caller(r.caller)) return r.reply.resolve(error_reply(kMainOnlyText));
        auto host = app.service<EngineHost>();
        if (!host) return r.reply.resolve(error_reply("停止引擎失败: 引擎状态不可用"));
        fs::path resource = engine_dir(), logs = engine_logs_dir();
        CallerWindow caller = caller_window(app, r.caller.label);
        r.reply.resolve(blocking_reply(app, "停止引擎失败: ", [&]() -> Json {
            // Taken before the dialog and held while it is open, so no other guarded operation
            // starts in the meantime.
            auto guard = host->busy_guard();
            if (!guard) return error_reply(kBusyText);
            std::string name = which.value_or("match");
            if (name != "match" && name != "matting") return error_reply("不认识的引擎。");
            auto answer = caller.confirm(name == "match" ? "停止校色引擎" : "停止抠像引擎",
                                         "正在执行的引擎请求会中断。仅停止身份已核实的本次子进程，不会删除环境或模型，也不会关闭其它程序启动的服务。",
                                         "停止", "取消");
            if (answer != platform::DialogAnswer::Confirmed) return Json{{"ok", false}, {"cancelled", true}};
            if (!caller.still_main()) return error_reply("主窗口已经关闭，停止操作已取消。");
            return engine_stop_task(*host, name, resource, logs);
        }));
    });

    register_environment_command(table);
    register_model_commands(table);
    register_system_profile_command(table);
}

void install_engines(App& app) {
    // The exit handler keeps its own share of the host, so the host is still alive when the
    // engines are stopped.
    auto host = std::make_shared<EngineHost>();
    app.services().add<EngineHost>(host, "EngineHost");
    app.on_exit([host] { stop_managed_engines(*host); });
}

}  // namespace k4::engines
