#pragma once
// The two local engines: their table, folders, the path rule, the process-wide locks, Python
// discovery, the engine protocol's probes and checks, and the start and stop of the engine
// processes this run owns. The page commands are registered by register_engine_commands.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/json.h"
#include "platform/child_process.h"
#include "platform/dialogs.h"

namespace k4 {
class App;
class CommandTable;
}  // namespace k4

namespace k4::engines {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- the table

struct EngineSpec {
    std::string_view name;
    std::string_view script;  // in the "engine" resource folder
    std::uint16_t port;
    std::string_view version;
};
inline constexpr EngineSpec kEngines[] = {
    {"match", "match_server.py", 37893, "1.0.0"},
    {"matting", "multi_engine_server.py", 37894, "2.1.0-multi"},
};
const EngineSpec* engine_script_for(std::string_view name);

// ---- time: every wait of the engine operations goes through this clock, so tests of the
// long time-outs (45 s readiness, 6 s shutdown, 8 s probes) run on virtual time.

class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual Clock::time_point now() = 0;
    virtual void sleep(milliseconds d) = 0;
};
EngineClock& real_engine_clock();

// ---- folders, computed on each use

// The executable's folder, or $K4_RESOURCE_DIR when set; "." when neither can be told.
fs::path engine_dir();
// The folder of the cache settings file; the resource folder when that has no parent.
fs::path engine_local_data_dir();
fs::path managed_engine_dir();
fs::path engine_logs_dir();

// The comparison form of a path: its canonical form (links resolved), or the path unchanged
// when it cannot be resolved. On Linux paths compare byte for byte: "/data/Models" and
// "/data/models" are two folders on a case-sensitive file system.
std::string strip_verbatim_prefix(const fs::path& p);
bool same_models_dir(const fs::path& a, const fs::path& b);
// Component by component, ignoring empty components (a trailing separator, doubled slashes).
bool same_path_components(const fs::path& a, const fs::path& b);
bool path_inside(const fs::path& inner, const fs::path& root);
std::string display_path(const fs::path& p);

// ---- manager operation slots (one per manager script)

class OperationSlot {
public:
    // A new operation id, or `busy_text` when another change is registered.
    std::expected<std::string, std::string> begin(std::string_view busy_text);
    bool request_cancel();
    bool cancel_requested(const std::string& id);
    void end(const std::string& id);

private:
    std::mutex m_;
    std::optional<std::string> id_;
    bool cancel_ = false;
};

// ---- what a run of the program owns

struct RunningEngine {
    std::unique_ptr<platform::ChildProcess> child;
    fs::path script;
    fs::path models;
    std::string launch_id;
    fs::path log;
    std::string token;  // memory only: never logged, shown or written
};

// The process-wide engine state: none of it is a managed state of the application.
class EngineHost {
public:
    explicit EngineHost(EngineClock& clock = real_engine_clock()) : clock(clock) {}

    EngineClock& clock;
    // Where the not-found text of Python discovery sends the user.
    std::string python_download_page = "https://www.python.org/downloads/";

    // One engine operation at a time; taken by try-lock only.
    std::optional<std::unique_lock<std::mutex>> busy_guard();
    std::timed_mutex start_lock;
    Guarded<std::map<std::string, RunningEngine>> running;
    OperationSlot environment_slot;
    OperationSlot model_slot;

    std::mutex python_mutex;
    std::optional<fs::path> python_cache;

    // Raised at exit (and before an update is installed): starts and manager runs end.
    std::atomic<bool> stopping{false};

    // Manager runs in flight, so the exit can wait until their children are gone.
    void run_began();
    void run_ended();
    bool wait_runs_idle(milliseconds limit);

    // Unix seconds of the first engine launch of this run, fixed then.
    std::int64_t parent_started();

private:
    std::mutex busy_;
    std::mutex runs_m_;
    std::condition_variable runs_cv_;
    int runs_ = 0;
    std::once_flag started_once_;
    std::int64_t started_ = 0;
};

inline constexpr std::string_view kBusyText = "图像引擎正在启动或环境正在变更，请等待完成。";
inline constexpr std::string_view kMainOnlyText = "引擎操作仅允许软件主窗口调用。";
inline constexpr std::string_view kForeignText =
    "端口上的服务不属于本软件版本或本次启动；请检查设置中的引擎与端口，不会自动关闭其它程序。";
inline constexpr std::string_view kExitingText = "软件正在退出，已停止本次启动。";
inline constexpr std::uint16_t kMatchPort = 37893, kMattingPort = 37894;

// ---- Python discovery

std::expected<fs::path, std::string> find_python3(EngineHost& host);

// ---- the engine protocol

bool probe_local_port(std::uint16_t port);
// Either engine port (37893, 37894) in use.
bool engine_ports_in_use();
std::optional<Json> engine_health_probe(std::uint16_t port);
std::expected<void, std::string> check_engine_identity(std::string_view engine, const Json& health,
                                                       const fs::path& script, const fs::path& models,
                                                       const std::optional<std::string>& launch_id,
                                                       std::optional<std::uint32_t> pid);
std::expected<void, std::string> check_engine_capabilities(std::string_view engine, const Json& health,
                                                           const fs::path& script, const fs::path& models,
                                                           const std::optional<std::string>& launch_id);
// True when the engine accepted "/shutdown" with this token.
bool send_engine_shutdown(std::uint16_t port, const std::string& token);
std::string new_engine_token();

// ---- start and stop

struct StartFolders {
    fs::path resource, managed, models, logs;
};
// The blocking work of `engine_start`; the reply object.
Json engine_start_work(EngineHost& host, const StartFolders& folders, std::optional<std::string> which);
// The stop of one engine this run started, without a dialog; the reply object.
Json engine_stop_task(EngineHost& host, std::string_view engine, const fs::path& resource, const fs::path& logs);
// Exit and update installation: stops "matting" then "match", ends manager runs, shows nothing.
void stop_managed_engines(EngineHost& host);

// ---- what the blocking work of a command needs of its calling window

struct CallerWindow {
    std::string label;
    std::shared_ptr<platform::Dialogs> dialogs;  // none: every confirmation is declined
    std::function<bool()> still_main;            // the main-window check, asked again now
    platform::DialogAnswer confirm(const std::string& title, const std::string& message, const std::string& yes,
                                   const std::string& no) const;
    std::optional<fs::path> pick(const std::string& title, platform::PickKind kind) const;
};
// For a request from `caller`: its window's label, the dialog service, and a check that asks
// the window shell on the main loop for the window's current page.
CallerWindow caller_window(App& app, const std::string& label);

// ---- commands

void register_engine_commands(CommandTable& table);
// The engine state as a service, the stop of the engines as an exit action.
void install_engines(App& app);

}  // namespace k4::engines
