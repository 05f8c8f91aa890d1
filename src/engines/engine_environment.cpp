/*
 * Serves the engine_environment command by running a Python manager script as a child process and
 * turning its output into a JSON reply. The handler passes engine_environment_body() to the
 * blocking pool; a change takes the busy guard and an operation slot, asks the user, and then goes
 * through environment_task() and run_environment_manager() to run_manager(). There supervise()
 * runs the child with a reader thread beside it, and the text it collects is extracted and
 * validated. A cancel arrives as a separate command that marks the slot, which the running change
 * polls.
 */
#include "engines/engine_environment.h"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/app.h"
#include "core/caller_rules.h"
#include "core/executors.h"
#include "core/text.h"

namespace k4::engines {

// The closing flag decides which fields validate_manager_reply() asks for: `ready` and `state`
// here, a `models` object for the model manager.
const ManagerKind kEnvironmentManager{
    "独立图像环境",
    "engine/managed_environment.py",
    "独立图像环境管理文件缺失，请重新安装软件。",
    "独立图像环境返回的状态不完整。",
    "独立图像环境返回的数据过大。",
    "独立图像环境仍在变更中。",
    true,
};
const ManagerKind kModelManager{
    "模型管理",
    "engine/model_manager.py",
    "模型管理文件缺失，请重新安装软件。",
    "模型管理返回的状态不完整。",
    "模型管理返回的数据过大。",
    "模型管理仍在进行。",
    false,
};

namespace {

constexpr std::string_view kTooLarge = "管理器返回的数据过大。";
constexpr std::string_view kTimedOut = "管理器操作超时，已停止本次进程，请检查日志后重试。";

// The reader of the child's output: it keeps draining the pipe past the cap, so the child
// never blocks on a full pipe, and it drops what does not fit.
struct Pump {
    // Set by the reader thread and polled by supervise(), which then stops the child.
    std::atomic<bool> overflow{false};
    // Set by supervise() once the child is done with; the reader looks at it only on an idle read,
    // so output still waiting in the pipe is collected first.
    std::atomic<bool> give_up{false};
    // This and the two fields below are not atomic: the reader writes them and supervise() reads
    // them only after join().
    std::string collected;
    std::optional<std::string> read_error;
    bool abnormal = false;
};

// Runs on its own thread, where an escaping exception would end the whole process, so it is caught
// and left as a flag.
void pump_child_output(platform::ChildProcess& child, Pump& p) {
    try {
        std::vector<char> buf(8192);
        for (;;) {
            auto r = child.read_output(buf.data(), buf.size(), milliseconds(100));
            if (!r) {
                p.read_error = r.error();
                return;
            }
            if (r->status == platform::ReadStatus::End) return;
            if (r->status == platform::ReadStatus::Idle) {
                // The child has ended, but something it started may still hold the pipe.
                if (p.give_up) return;
                continue;
            }
            // Once the flag is set, later chunks are dropped even if they would fit, so
            // `collected` is an unbroken start of the output. A total of exactly the cap is still
            // accepted.
            if (p.overflow || p.collected.size() + r->bytes > kManagerOutputCap) {
                p.overflow = true;
                continue;
            }
            p.collected.append(buf.data(), r->bytes);
        }
    } catch (...) {
        p.abnormal = true;
    }
}

// The two parts are independent: `exit` can be set beside an error, and good output still needs
// its exit code judged by run_manager().
struct Supervised {
    std::expected<std::string, std::string> output;
    std::optional<platform::ChildExit> exit;
};

// One supervised child: started, polled every 50 ms, stopped on overflow, deadline or exit.
// `each_pass` runs while the child is still running (the cancel runs of a change).
Supervised supervise(EngineHost& host, const fs::path& interpreter, const fs::path& script, const fs::path& cwd,
                     const std::vector<std::string>& args, std::chrono::seconds deadline_after,
                     const std::function<void()>& each_pass) {
    platform::ChildSpec spec;
    // -I keeps the user's site packages and the script's own folder off Python's import path; -u
    // turns off output buffering, so text reaches the pipe as it is written.
    spec.argv = {interpreter.string(), "-I", "-u", script.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = cwd;
    spec.env = {{"PYTHONUTF8", "1"}};
    spec.output = platform::ChildOutput::Pipe;
    auto spawned = platform::ChildProcess::spawn(spec);
    if (!spawned) return {std::unexpected(spawned.error()), std::nullopt};
    auto& child = **spawned;
    if (!child.has_pipe()) return {std::unexpected(std::string("管理器输出管道不可用。")), std::nullopt};

    Pump pump;
    // The thread borrows `child` and `pump` from this frame, so from here on the loop leaves by
    // break and each return comes after join().
    std::thread reader([&] { pump_child_output(child, pump); });
    auto deadline = host.clock.now() + deadline_after;
    std::optional<std::string> failure;
    std::optional<platform::ChildExit> exit;
    for (;;) {
        if (pump.overflow) {
            failure = std::string(kTooLarge);
            break;
        }
        // At exit a manager run ends as on a time-out: no child outlives the program.
        if (host.clock.now() >= deadline || host.stopping) {
            failure = std::string(kTimedOut);
            break;
        }
        // Two layers: the outer one fails when the child could not be asked, the inner one is
        // empty while it still runs.
        auto w = child.try_wait();
        if (!w) {
            failure = w.error();
            break;
        }
        if (*w) {
            exit = *w;
            break;
        }
        // Runs on this thread, so the time it takes puts off the next overflow, deadline and exit
        // checks.
        if (each_pass) each_pass();
        host.clock.sleep(milliseconds(50));
    }
    if (failure) {
        (void)child.terminate();
        // Gives the stopped child up to 500 x 10 ms, about 5 seconds, to go. The exit seen here is
        // not stored, so a failed run reports no exit.
        for (int i = 0; i < 500; ++i) {
            auto w = child.try_wait();
            if (!w || *w) break;
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    // Has to come before join(): a process started by the child may keep the pipe open, and the
    // reader would then idle without end.
    pump.give_up = true;
    reader.join();
    // When several things went wrong, a reader problem is reported ahead of the reason the loop
    // stopped.
    if (pump.abnormal) return {std::unexpected(std::string("管理器输出读取失败。")), exit};
    if (pump.read_error) return {std::unexpected(*pump.read_error), exit};
    if (failure) return {std::unexpected(*failure), exit};
    // The reader can pass the cap while draining what a finished child left behind, after the
    // loop's last look at the flag.
    if (pump.overflow) return {std::unexpected(std::string(kTooLarge)), exit};
    return {std::move(pump.collected), exit};
}

// Pairs run_began() with run_ended() on each way out of run_manager(), exceptions included.
struct RunCounter {
    EngineHost& host;
    explicit RunCounter(EngineHost& h) : host(h) { host.run_began(); }
    ~RunCounter() { host.run_ended(); }
};

// The error_code form makes a missing or unreachable path answer false instead of throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// Tries the output as one JSON text, then its lines from last to first, taking the first that is
// an object. For the three lines `loading`, `{"ok":true}` and `done`, the whole does not parse,
// `done` is skipped and the middle line is returned. JSON that is no object can come back from the
// first step; validate_manager_reply() refuses it.
std::expected<Json, std::string> extract_manager_reply(std::string_view output, const ManagerKind& kind) {
    if (output.size() > kManagerOutputCap) return std::unexpected(std::string(kind.too_large_text));
    Json whole = parse_json(output);
    if (!whole.is_discarded()) return whole;
    // `lines` holds views into this string, so it has to stay unchanged and alive while they are
    // used.
    std::string text = utf8_lossy(output);
    std::vector<std::string_view> lines;
    for (std::size_t from = 0;;) {
        auto nl = text.find('\n', from);
        lines.push_back(std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = trim_unicode(*it);
        if (line.empty() || line.front() != '{') continue;
        Json v = parse_json(line);
        if (!v.is_discarded() && v.is_object()) return v;
    }
    std::string trimmed = trim_unicode(text);
    if (trimmed.empty())
        return std::unexpected(std::string(kind.label) +
                               "未返回有效状态（管理脚本没有任何输出，可能没启动起来，或者被安全软件拦了）。");
    auto chars = utf8_decode(trimmed);
    // Cut by code points rather than bytes, so the quoted start does not end inside a character.
    if (chars.size() > 160) chars.resize(160);
    return std::unexpected(std::string(kind.label) + "未返回有效状态。脚本输出的开头是：" + utf8_encode(chars));
}

// Checks the shape, not the outcome: a reply with `ok` false passes when its fields are there, so
// the script's own refusal reaches the caller.
std::expected<Json, std::string> validate_manager_reply(const Json& v, const ManagerKind& kind, const fs::path& root) {
    auto incomplete = std::unexpected(std::string(kind.incomplete_text));
    if (!v.is_object()) return incomplete;
    auto has = [&](const char* key, Json::value_t t) {
        auto it = v.find(key);
        return it != v.end() && it->type() == t;
    };
    if (!has("ok", Json::value_t::boolean) || !has("root", Json::value_t::string)) return incomplete;
    if (kind.environment) {
        if (!has("ready", Json::value_t::boolean) || !has("state", Json::value_t::string)) return incomplete;
    } else if (!has("models", Json::value_t::object)) {
        return incomplete;
    }
    // The script has to name the folder it was run for; a reply about another folder counts as
    // incomplete.
    if (!same_path_components(fs::path(v["root"].get<std::string>()), root)) return incomplete;
    return v;
}

RunReport run_manager(EngineHost& host, const ManagerRun& run) {
    RunCounter counting(host);
    RunReport report;
    // The first attempt may follow a request at once; later ones wait 300 ms after the last.
    auto last_cancel = host.clock.now() - std::chrono::seconds(1);
    std::function<void()> each_pass;
    // Without both an operation and a slot `each_pass` stays empty and the run cannot be
    // cancelled; a status run is such a case.
    if (run.operation && run.slot) {
        each_pass = [&] {
            if (!run.slot->cancel_requested(*run.operation)) return;
            if (host.clock.now() - last_cancel < milliseconds(300)) return;
            report.cancel_runs.push_back(host.clock.now());
            // Its output and outcome do not matter; only its effect on the running script.
            (void)supervise(host, run.interpreter, run.script, run.cwd, run.cancel_args, std::chrono::seconds(15), {});
            // Taken again once the cancel run is over, so even one that lasted 2 seconds is
            // followed by a 300 ms pause.
            last_cancel = host.clock.now();
        };
    }
    auto done = supervise(host, run.interpreter, run.script, run.cwd, run.args, run.deadline, each_pass);
    if (!done.output) {
        report.reply = std::unexpected(done.output.error());
        return report;
    }
    auto value = extract_manager_reply(*done.output, *run.kind);
    if (!value) {
        report.reply = std::unexpected(value.error());
        return report;
    }
    auto valid = validate_manager_reply(*value, *run.kind, run.root);
    if (!valid) {
        report.reply = std::unexpected(valid.error());
        return report;
    }
    // A success printed before a crash is not a success (a progress line can look like one).
    if (done.exit && !done.exit->clean() && (*valid)["ok"] == true) {
        // Only a claimed success is overruled. A reply with `ok` false is kept after a bad exit,
        // since it carries the script's own error.
        report.reply = std::unexpected(fmt::format("{}异常退出（退出码 {}），本次结果不作数。", run.kind->label, done.exit->code));
        return report;
    }
    report.reply = std::move(*valid);
    return report;
}

// ---- the environment

Json environment_error_reply(const fs::path& root, std::string_view text) {
    // With `ready` false and a text in `error`, read_runtime_ready() refuses this reply and hands
    // on that same text.
    return Json{{"ok", false}, {"state", "error"}, {"ready", false}, {"python", nullptr},
                {"root", display_path(root)}, {"error", std::string(text)}};
}

std::vector<std::string> environment_manager_argv(const fs::path& resource, const fs::path& root,
                                                  std::string_view action, std::string_view accel,
                                                  const std::optional<std::string>& operation) {
    std::vector<std::string> a = {"--root", root.string(), "--requirements", (resource / "engine/requirements.txt").string(),
                                  "--action", std::string(action), "--accel", std::string(accel)};
    if (operation) a.insert(a.end(), {"--operation", *operation});
    return a;
}

namespace {

Json run_environment_manager(EngineHost& host, const fs::path& python, const fs::path& resource, const fs::path& root,
                             std::string_view action, std::string_view accel, const std::optional<std::string>& op,
                             std::chrono::seconds deadline) {
    fs::path script = resource / std::string(kEnvironmentManager.script);
    // Both files are looked for before any child starts, so an incomplete installation gets its
    // own message instead of a Python error.
    if (!is_file(script) || !is_file(resource / "engine/requirements.txt"))
        return environment_error_reply(root, kEnvironmentManager.missing_text);
    ManagerRun run;
    run.kind = &kEnvironmentManager;
    run.interpreter = python;
    run.script = script;
    run.cwd = resource;
    run.root = root;
    run.args = environment_manager_argv(resource, root, action, accel, op);
    run.operation = op;
    run.slot = &host.environment_slot;
    // Carries the same operation id as the change it is meant to stop.
    if (op) run.cancel_args = environment_manager_argv(resource, root, "cancel", "off", op);
    run.deadline = deadline;
    auto report = run_manager(host, run);
    if (!report.reply) return environment_error_reply(root, report.reply.error());
    return *report.reply;
}

Json cancelled_before_start(const fs::path& root) {
    // `ok` stays true: a cancel the user asked for is not reported as an error.
    return Json{{"ok", true}, {"state", "cancelled"}, {"ready", false}, {"python", nullptr},
                {"root", display_path(root)}, {"cancelled", true}};
}

Json environment_task(EngineHost& host, const fs::path& resource, const fs::path& root, const std::string& action,
                      const std::string& op, const std::string& accel) {
    if (host.environment_slot.cancel_requested(op)) return cancelled_before_start(root);
    auto python = find_python3(host);
    if (!python) return environment_error_reply(root, python.error());
    // Asked again because the cancel may have come during the search for Python. From here on the
    // polling in run_manager() takes over.
    if (host.environment_slot.cancel_requested(op)) return cancelled_before_start(root);
    std::chrono::seconds deadline(30);
    // Changes that install or remove packages get 21 minutes, or 40 with "cuda"; any other action,
    // "removeaccel" included, keeps the 30 seconds.
    if (action == "prepare" || action == "remove") deadline = std::chrono::seconds(accel == "cuda" ? 2400 : 1260);
    return run_environment_manager(host, *python, resource, root, action, accel, op, deadline);
}

struct Confirmation {
    const char* title;
    const char* message;
    const char* yes;
};

Confirmation confirmation_for(const std::string& action, const std::string& accel) {
    // Has to come before the plain "prepare" case, which would match as well and leave the larger
    // download unmentioned.
    if (action == "prepare" && accel == "cuda")
        return {"准备环境并开启加速",
                "将在 K4 固定目录创建独立 Python 环境，联网安装基础依赖 + CUDA 版 PyTorch（约 3GB），不修改系统 Python，不下载模型权重。现有模型文件不会删除。",
                "准备"};
    if (action == "prepare")
        return {"准备独立图像环境",
                "将在 K4 固定目录创建独立 Python 环境，联网安装 CPU 基础依赖，不修改系统 Python，不下载模型权重。现有模型文件不会删除。",
                "准备"};
    if (action == "remove")
        return {"移除独立图像环境", "仅移除 K4 管理的独立 Python 环境和基础依赖。不会移除系统 Python，也不会删除现有模型文件。", "移除"};
    // Reached for "removeaccel", the one other action engine_environment_body() lets through to
    // here.
    return {"关闭加速",
            "将拆掉加速包（CUDA 版 PyTorch 以及它带进来的几个库），环境回到只用处理器的状态。基础依赖和所有模型文件都保留。",
            "关闭加速"};
}

Json environment_command(EngineHost& host, const fs::path& resource, const fs::path& root, const std::string& action) {
    if (action == "status") return environment_status(host, resource, root);
    if (action == "cancel") {
        // Only marks the slot and answers at once; the running change notices on a later pass.
        // With nothing to cancel, the caller gets the current status instead.
        if (host.environment_slot.request_cancel())
            return Json{{"ok", true}, {"state", "cancelling"}, {"ready", false}, {"python", nullptr}, {"root", display_path(root)}};
        return environment_status(host, resource, root);
    }
    return environment_error_reply(root, "独立图像环境操作无效。");
}

}  // namespace

// Takes neither the busy guard nor a slot, so it can be asked while a change is under way.
Json environment_status(EngineHost& host, const fs::path& resource, const fs::path& root) {
    auto python = find_python3(host);
    if (!python) return environment_error_reply(root, python.error());
    return run_environment_manager(host, *python, resource, root, "status", "off", std::nullopt, std::chrono::seconds(30));
}

// Turns a status reply into the interpreter's path, or into the text to show. The reply alone is
// not enough: the path must be absolute and name an existing file.
std::expected<fs::path, std::string> read_runtime_ready(const Json& s, const fs::path& root) {
    constexpr std::string_view unusable = "独立图像环境的 Python 不可用，请重新准备环境。";
    // A missing key yields null, which is not equal to true, so absent or wrongly typed fields
    // mean not ready instead of throwing.
    bool ready = s.is_object() && s.value("ok", Json()) == true && s.value("ready", Json()) == true &&
                 s.value("state", Json()) == "ready";
    if (!ready) {
        if (s.is_object() && s.contains("error") && s["error"].is_string()) return std::unexpected(s["error"].get<std::string>());
        return std::unexpected(std::string("独立图像环境尚未就绪，请先在设置中准备环境。"));
    }
    std::string text = s.contains("python") && s["python"].is_string() ? s["python"].get<std::string>() : std::string();
    fs::path python(text);
    if (text.empty() || !python.is_absolute() || !is_file(python)) return std::unexpected(std::string(unusable));
    if (path_inside(python, root)) return python;
    // An interpreter outside the managed folder counts only with its own readiness record.
    std::string marker;
    // The record sits beside the interpreter: /opt/py/bin/python3 needs
    // /opt/py/bin/.k4-runtime-ready.json with `ready` true.
    fs::path mp = python.parent_path() / ".k4-runtime-ready.json";
    if (!is_file(mp)) return std::unexpected(std::string(unusable));
    std::ifstream in(mp, std::ios::binary);
    marker.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that could not be read leaves the text empty, which does not parse and is refused
    // below.
    Json m = parse_json(marker);
    if (m.is_discarded() || !m.is_object() || m.value("ready", Json()) != true) return std::unexpected(std::string(unusable));
    return python;
}

Json engine_environment_body(EngineHost& host, const CallerWindow& caller, const fs::path& resource, const fs::path& root,
                             const std::string& action, const std::string& accel) {
    if (action != "prepare" && action != "remove" && action != "removeaccel")
        return environment_command(host, resource, root, action);

    // Held until this function returns, so also while the dialog is open and the script runs.
    auto guard = host.busy_guard();
    if (!guard) return environment_error_reply(root, kBusyText);
    auto op = host.environment_slot.begin(kEnvironmentManager.busy_text);
    if (!op) return environment_error_reply(root, op.error());
    // Ends the operation on each return below, a declined dialog included. Declared after `guard`,
    // it is destroyed first, so the slot is free before the guard goes.
    struct End {
        OperationSlot& slot;
        std::string id;
        ~End() { slot.end(id); }
    } end{host.environment_slot, *op};

    bool removeaccel = action == "removeaccel";
    // The acceleration removal stops this run's engines itself, after the user agreed.
    if (!removeaccel && engine_ports_in_use())
        return environment_error_reply(root, "图像引擎端口正在使用。请先退出运行中的引擎，再变更独立环境；软件不会关闭其它进程。");
    auto c = confirmation_for(action, accel);
    if (caller.confirm(c.title, c.message, c.yes, "取消") != platform::DialogAnswer::Confirmed) {
        // A refusal still answers with the real current status, only marked as cancelled.
        Json status = environment_status(host, resource, root);
        status["cancelled"] = true;
        return status;
    }
    // The window may have closed while the dialog was open, so it is checked again before anything
    // is changed.
    if (!caller.still_main()) return environment_error_reply(root, "主窗口已经关闭，环境操作已停止。");
    if (removeaccel) {
        // The results are ignored because the port check below decides whether the engines are
        // gone.
        for (const char* name : {"matting", "match"}) (void)engine_stop_task(host, name, resource, engine_logs_dir());
        auto until = host.clock.now() + std::chrono::seconds(20);
        while (engine_ports_in_use() && host.clock.now() < until) host.clock.sleep(milliseconds(250));
    }
    // Covers two cases: an engine started while the dialog was open, and engines still holding
    // their ports after the 20 seconds.
    if (engine_ports_in_use()) return environment_error_reply(root, "图像引擎端口正在使用，请先退出引擎后重试。");
    return environment_task(host, resource, root, action, *op, accel);
}

void register_environment_command(CommandTable& table) {
    table.add("engine_environment", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        std::string action = a.text("action");
        auto accel = a.opt_text("accel");
        if (a.rejected(r)) return;
        fs::path root = managed_engine_dir();
        if (!is_app_origin_caller(r.caller)) return r.reply.resolve(environment_error_reply(root, kMainOnlyText));
        // A missing `accel` counts as "off"; anything but the two known words is refused before a
        // service is looked up.
        std::string choice = accel.value_or("off");
        if (choice != "off" && choice != "cuda") return r.reply.resolve(environment_error_reply(root, "不认识的加速档请求。"));
        auto host = app.service<EngineHost>();
        if (!host) return r.reply.resolve(environment_error_reply(root, "独立图像环境检查失败: 引擎状态不可用"));
        fs::path resource = engine_dir();
        CallerWindow caller = caller_window(app, r.caller.label);
        Json reply;
        try {
            // Capturing by reference works because run_blocking() returns only after the body has
            // ended. An exception from the body comes back through the future and becomes an error
            // reply, so the request is still answered.
            reply = run_blocking(app.exec(), [&] { return engine_environment_body(*host, caller, resource, root, action, choice); });
        } catch (const std::exception& e) {
            reply = environment_error_reply(root, std::string("独立图像环境检查失败: ") + e.what());
        }
        r.reply.resolve(reply);
    });
}

}  // namespace k4::engines
