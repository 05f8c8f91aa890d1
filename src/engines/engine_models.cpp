/*
 * Picks the folder that holds the model files, builds the model manager's command lines and
 * carries a models request from the window to a JSON reply. engine_models_body steers: status,
 * catalog and cancel go straight to a catalogue run, while import and download first take the
 * host's busy guard, then an operation id from host.model_slot, and hold both until they return.
 * That id lets a cancel, arriving as a separate request, reach the operation in progress. Ports,
 * window and cancel flag are checked again after the dialogs, before the change run starts.
 */
#include "engines/engine_models.h"

#include <set>

#include "core/app.h"
#include "core/caller_rules.h"
#include "core/executors.h"
#include "core/paths.h"
#include "core/text.h"
#include "engines/engine_environment.h"
#include "platform/desktop.h"
#include "platform/local_port.h"

namespace k4::engines {

// ---- the models folder

namespace {

// Looks at the last extension alone: "a.PT" counts, "a.pt.part" does not.
bool is_model_file(const fs::path& p) {
    static const std::set<std::string> kinds = {".pt", ".bin", ".pth", ".onnx", ".model", ".safetensors"};
    return kinds.contains(ascii_lower(p.extension().string()));
}

// Depth-first search that stops at the first hit. The folder's identity goes into seen before its
// entries are read, so a link back to a parent returns false at once instead of recursing without
// end. A folder that cannot be identified or opened counts as holding no model.
bool search_models(const fs::path& folder, std::set<platform::FileIdentity>& seen) {
    auto id = platform::file_identity(folder);
    if (!id || !seen.insert(*id).second) return false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        std::error_code tec;
        if (it->is_directory(tec)) {
            if (search_models(it->path(), seen)) return true;
        } else if (is_model_file(it->path())) {
            return true;
        }
    }
    return false;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

bool dir_has_model_files(const fs::path& folder) {
    std::set<platform::FileIdentity> seen;
    return search_models(folder, seen);
}

fs::path engine_models_dir() {
    fs::path res = engine_dir();
    // A bundled folder wins only if it holds a model; an empty one is passed over. The fallback
    // below is returned without a check, so callers must cope with a folder that does not exist
    // yet.
    for (auto& c : {res / "engine/models", res / "../Resources/engine/models"})
        if (dir_has_model_files(c)) return c;
    auto parent = cache_settings_path().parent_path();
    return parent.empty() ? fs::path("models") : parent / "models";
}

// ---- replies and command lines

Json model_error_reply(const fs::path& root, std::string_view text) {
    return Json{{"ok", false}, {"root", display_path(root)}, {"models", Json::object()}, {"operation", nullptr},
                {"error", std::string(text)}};
}

// Builds the arguments that follow the script. For a download with operation "x" the result is
// --root R --action download --operation x, plus --manifest when that file exists; models_task
// then appends its own options.
std::vector<std::string> model_manager_argv(const fs::path& root, std::string_view action,
                                            const std::optional<std::string>& operation) {
    std::vector<std::string> a = {"--root", root.string(), "--action", std::string(action)};
    if (operation) a.insert(a.end(), {"--operation", *operation});
    fs::path manifest = root / "model-downloads.remote.json";
    if (is_file(manifest)) a.insert(a.end(), {"--manifest", manifest.string()});
    return a;
}

// Prefers the interpreter of the managed environment, which sits beside the models folder: models
// "/d/models" gives "/d/managed-engine". If that environment is not ready, its error text is
// dropped and find_python3 decides. A bare "models" has no parent and is refused.
std::expected<fs::path, std::string> model_manager_python(EngineHost& host, const fs::path& resource, const fs::path& models) {
    fs::path parent = models.parent_path();
    if (parent.empty()) return std::unexpected(std::string("模型目录无效。"));
    fs::path env_root = parent / "managed-engine";
    if (auto managed = read_runtime_ready(environment_status(host, resource, env_root), env_root)) return *managed;
    return find_python3(host);
}

std::string model_confirm_message(bool download, const std::string& name, const Json& entry, const std::string& chosen) {
    if (!download)
        return "导入 " + name + "？\n来源：" + chosen + "\n将验证并复制所选模型到软件模型目录；已存在的同名模型会被替换，其它模型不会删除。";
    Json d = entry.is_object() && entry.contains("download") ? entry["download"] : Json();
    std::uint64_t size = 0;
    if (d.is_object() && d.contains("bytes")) {
        const Json& b = d["bytes"];
        // Only a non-negative integer is shown as the size; a negative, fractional or missing
        // value reads as 0.
        if (b.is_number_unsigned()) size = b.get<std::uint64_t>();
        else if (b.is_number_integer() && b.get<std::int64_t>() >= 0) size = static_cast<std::uint64_t>(b.get<std::int64_t>());
    }
    std::string sources;
    // An array in urls takes precedence and is listed one address per line, skipping entries that
    // are not strings; url is read when urls is absent or not an array.
    if (d.is_object() && d.contains("urls") && d["urls"].is_array()) {
        for (auto& u : d["urls"]) {
            if (!u.is_string()) continue;
            if (!sources.empty()) sources += "\n";
            sources += u.get<std::string>();
        }
    } else if (d.is_object() && d.contains("url") && d["url"].is_string()) {
        sources = d["url"].get<std::string>();
    }
    return "下载 " + name + "？\n大小：" + std::to_string(size) + " 字节\n来源：" + sources +
           "\n将使用随包清单的 SHA-256 验证下载；已存在的同名模型会被替换，其它模型不会删除。";
}

// ---- the runs

namespace {

// Runs the script once and folds both failure kinds, a missing script and a failed run, into
// model_error_reply. op is set for import and download and empty for catalogue runs.
Json run_model_manager(EngineHost& host, const fs::path& python, const fs::path& resource, const fs::path& root,
                       std::vector<std::string> args, const std::optional<std::string>& op, std::chrono::seconds deadline) {
    fs::path script = resource / std::string(kModelManager.script);
    if (!is_file(script)) return model_error_reply(root, kModelManager.missing_text);
    ManagerRun run;
    run.kind = &kModelManager;
    run.interpreter = python;
    run.script = script;
    run.cwd = resource;
    run.root = root;
    run.args = std::move(args);
    run.operation = op;
    run.slot = &host.model_slot;
    // The cancel run carries the same operation id, which ties it to the run it is meant to end.
    if (op) run.cancel_args = model_manager_argv(root, "cancel", op);
    run.deadline = deadline;
    auto report = run_manager(host, run);
    if (!report.reply) return model_error_reply(root, report.reply.error());
    return *report.reply;
}

// Also serves the status action. It passes no operation id, so it needs no open slot and can be
// asked for while an import or download is under way.
Json catalog_task(EngineHost& host, const fs::path& resource, const fs::path& root) {
    auto python = model_manager_python(host, resource, root);
    if (!python) return model_error_reply(root, python.error());
    return run_model_manager(host, *python, resource, root, model_manager_argv(root, "catalog", std::nullopt), std::nullopt,
                             std::chrono::seconds(30));
}

// Reads the catalogue again so the reply shows the current state; the cancelled flag is added even
// when that run fails.
Json cancelled_reply(EngineHost& host, const fs::path& resource, const fs::path& root) {
    Json c = catalog_task(host, resource, root);
    c["cancelled"] = true;
    return c;
}

Json models_task(EngineHost& host, const fs::path& resource, const fs::path& root, const std::string& action,
                 const std::string& model, const std::string& chosen, const std::string& op) {
    if (action != "import" && action != "download") return model_error_reply(root, "模型管理操作无效。");
    auto python = model_manager_python(host, resource, root);
    if (!python) return model_error_reply(root, python.error());
    // Finding the interpreter may run child processes and take seconds; a cancel that came in
    // meanwhile is honoured here, before the change run starts.
    if (host.model_slot.cancel_requested(op)) return cancelled_reply(host, resource, root);
    auto args = model_manager_argv(root, action, op);
    args.insert(args.end(), {"--model", model});
    if (action == "import") args.insert(args.end(), {"--source", chosen});
    args.push_back("--overwrite");
    return run_model_manager(host, *python, resource, root, std::move(args), op, std::chrono::seconds(3660));
}

}  // namespace

Json engine_models_body(EngineHost& host, const CallerWindow& caller, const fs::path& resource, const fs::path& root,
                        const std::string& action, const std::string& model) {
    if (action == "status" || action == "catalog") return catalog_task(host, resource, root);
    // Handled before the busy guard: the import or download to be cancelled holds that guard, so
    // asking for it here would refuse the cancel. request_cancel returns false when no operation
    // is open.
    if (action == "cancel") {
        bool requested = host.model_slot.request_cancel();
        Json c = catalog_task(host, resource, root);
        c["cancelRequested"] = requested;
        return c;
    }
    if (action != "import" && action != "download") return model_error_reply(root, "模型管理操作无效。");

    auto guard = host.busy_guard();
    if (!guard) return model_error_reply(root, kBusyText);
    auto op = host.model_slot.begin(kModelManager.busy_text);
    if (!op) return model_error_reply(root, op.error());
    // Closes the slot on each way out, exceptions included. It is declared after guard, so it is
    // destroyed first and the slot is free again by the time another request can get the guard.
    struct End {
        OperationSlot& slot;
        std::string id;
        ~End() { slot.end(id); }
    } end{host.model_slot, *op};
    auto cancelled = [&] { return host.model_slot.cancel_requested(*op); };

    if (engine_ports_in_use()) return model_error_reply(root, "图像引擎端口正在使用，请先退出引擎后再导入或下载模型。");
    Json catalog = catalog_task(host, resource, root);
    if (catalog.value("ok", Json()) != true) return catalog;
    Json entry;
    if (catalog.contains("models") && catalog["models"].is_object() && catalog["models"].contains(model))
        entry = catalog["models"][model];
    if (!entry.is_object()) return model_error_reply(root, "请选择有效的模型。");
    if (cancelled()) return cancelled_reply(host, resource, root);

    bool download = action == "download";
    std::string chosen;
    if (download) {
        Json d = entry.value("download", Json());
        if (!d.is_object() || d.value("available", Json()) != true) {
            Json reason = d.is_object() ? d.value("reason", Json()) : Json();
            return model_error_reply(root, reason.is_string() ? reason.get<std::string>()
                                                              : std::string("随包清单尚未提供可信下载地址，请手工导入模型。"));
        }
    } else {
        // A non-empty dir in the entry selects the folder picker; otherwise a single file is
        // picked.
        Json dir = entry.value("dir", Json());
        bool folder = dir.is_string() && !dir.get<std::string>().empty();
        // A copy is relabelled so the dialog goes to the "main" window; caller keeps its own
        // label, and still_main stays bound to that one.
        CallerWindow main_window = caller;
        main_window.label = "main";
        auto picked = main_window.pick("选择要导入的模型", folder ? platform::PickKind::Folder : platform::PickKind::File);
        if (!picked) return cancelled_reply(host, resource, root);
        chosen = picked->string();
    }
    if (cancelled()) return cancelled_reply(host, resource, root);
    Json name = entry.value("name", Json());
    std::string display = name.is_string() ? name.get<std::string>() : model;
    CallerWindow main_window = caller;
    main_window.label = "main";
    if (main_window.confirm(download ? "下载模型" : "导入模型", model_confirm_message(download, display, entry, chosen), "继续",
                            "取消") != platform::DialogAnswer::Confirmed)
        return cancelled_reply(host, resource, root);
    // The dialogs may have been open for a long time, so the cancel flag, the window and the ports
    // are all checked again before the change run.
    if (cancelled()) return cancelled_reply(host, resource, root);
    if (!caller.still_main()) return model_error_reply(root, "主窗口已经关闭，模型操作已停止。");
    if (engine_ports_in_use()) return model_error_reply(root, "图像引擎端口正在使用，请先退出引擎后重试。");
    return models_task(host, resource, root, action, model, chosen, *op);
}

void register_model_commands(CommandTable& table) {
    table.add("engine_models", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        std::string action = a.text("action");
        auto model = a.opt_text("model");
        if (a.rejected(r)) return;
        fs::path root = engine_models_dir();
        if (!is_app_origin_caller(r.caller)) return r.reply.resolve(model_error_reply(root, "模型操作仅允许软件主窗口调用。"));
        auto host = app.service<EngineHost>();
        if (!host) return r.reply.resolve(model_error_reply(root, "模型管理失败: 引擎状态不可用"));
        fs::path resource = engine_dir();
        CallerWindow caller = caller_window(app, r.caller.label);
        Json reply;
        try {
            reply = run_blocking(app.exec(),
                                 [&] { return engine_models_body(*host, caller, resource, root, action, model.value_or("")); });
        } catch (const std::exception& e) {
            reply = model_error_reply(root, std::string("模型管理失败: ") + e.what());
        }
        r.reply.resolve(reply);
    });

    table.add("open_models_dir", Runs::Main, [](App& app, Request& r) {
        if (r.caller.label != "main") return r.reply.resolve(error_reply(kMainOnlyText));
        fs::path dir = engine_models_dir();
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return r.reply.resolve(error_reply("建不了模型目录: " + ec.message()));
        // The path may hold bytes that are not valid UTF-8, which JSON text cannot carry.
        std::string text = utf8_lossy(dir.string());
        auto desktop = app.service<platform::Desktop>();
        if (!desktop || !desktop->show_folder(dir))
            return r.reply.resolve(Json{{"ok", false}, {"dir", text}, {"error", "打不开文件夹: 文件管理器没有启动"}});
        r.reply.resolve(Json{{"ok", true}, {"dir", text}});
    });
}

}  // namespace k4::engines
