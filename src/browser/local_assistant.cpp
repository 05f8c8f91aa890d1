#include "browser/local_assistant.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/local_port.h"
#include "platform/os.h"
#include "relay/curl_text.h"
#include "setup/setup_window.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReplyCap = 2'097'152;
constexpr std::size_t kErrorCut = 500;
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStartPause = std::chrono::milliseconds(200);

std::string text_of(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_cloud_entry(const Json& entry) {
    return !text_of(entry, "remote_host").empty() || !text_of(entry, "remote_model").empty();
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::u32string chars = utf8_decode(text);
    if (chars.size() <= n) return std::string(text);
    return utf8_encode(std::u32string_view(chars).substr(0, n));
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct Transfer {
    std::string body;
    bool too_large = false;
    bool got_head = false;
    const LocalContext* ctx = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->body.size() + len > kReplyCap) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

std::size_t on_header(char*, std::size_t size, std::size_t n, void* user) {
    static_cast<Transfer*>(user)->got_head = true;
    return size * n;
}

// A dropped action ends the request in flight: its connection closes.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->ctx && t->ctx->aborted() ? 1 : 0;
}

struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

Json runtime_record(const fs::path* exe) {
    return Json{{"ok", true}, {"installed", exe != nullptr}, {"executable", exe ? Json(exe->string()) : Json(nullptr)}};
}

Result<Json> require_running(const Json& record) {
    if (record.value("running", false)) return record;
    std::string message = text_of(record, "message");
    return fail(message.empty() ? "Ollama 尚未运行。" : message);
}

struct Run {
    App& app;
    SetupState& state;
    std::string session;
    LocalContext ctx;

    Status check() { return check_local_session(app, state, session, ctx); }

    Result<Json> open_page(const std::string& uri) {
        auto desktop = app.service<platform::Desktop>();
        if (!desktop) return fail("没有可用的桌面打开方式。");
        if (!desktop->open_uri(uri)) return fail("无法打开网页：" + uri);
        return Json{{"ok", true}};
    }

    Result<Json> start(const Json& record) {
        if (record.value("running", false)) return record;
        if (record.value("occupied", false)) {
            std::string message = text_of(record, "message");
            return fail(message.empty() ? "本机端口被占用。" : message);
        }
        auto exe = find_ollama_exe(ctx.candidates);
        if (!exe) return fail("请先安装官方 Ollama，再重新检测。");
        platform::ChildSpec spec;
        spec.argv = {exe->string(), "serve"};
        spec.cwd = exe->parent_path();
        spec.env = {{"OLLAMA_HOST", "127.0.0.1:11434"}};
        spec.output = platform::ChildOutput::Null;
        spec.own_session = true;
        auto child = platform::ChildProcess::spawn(spec);
        if (!child) return fail(child.error());
        // Every way out but readiness drops `child`, which ends and reaps it.
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline)
                return fail("Ollama 20 秒内未就绪，请检查运行时和本机资源后重试。");
            if (auto ok = check(); !ok) return fail(ok.error());
            auto ended = (*child)->try_wait();
            if (!ended) return fail(ended.error());
            if (*ended) return fail("Ollama 在就绪前退出。");
            Json now = detect_ollama(ctx);
            if (auto ok = check(); !ok) return fail(ok.error());
            if (now.value("running", false)) {
                (*child)->release();
                return now;
            }
            std::this_thread::sleep_for(kStartPause);
        }
    }

    Result<Json> pull(const Json& record, const std::string& model) {
        if (auto running = require_running(record); !running) return running;
        bool confirmed = confirm_model_download(app, model);
        if (auto ok = check(); !ok) return fail(ok.error());
        if (!confirmed) return Json{{"ok", true}, {"cancelled", true}};
        auto reply = ollama_json_request("/api/pull", Json{{"model", model}, {"stream", false}}, 1800, ctx);
        if (!reply) return fail(reply.error());
        if (auto ok = check(); !ok) return fail(ok.error());
        if (text_of(*reply, "status") != "success") return fail("模型下载没有完成，请重新检测后重试。");
        return detect_ollama(ctx);
    }

    Result<Json> test(const Json& record, const std::string& model) {
        if (auto running = require_running(record); !running) return running;
        if (!model_list_has_name(record.value("models", Json::array()), model))
            return fail("该模型不在已安装的本机模型列表中。");
        auto shown = ollama_json_request("/api/show", Json{{"model", model}}, 3, ctx);
        if (!shown) return fail(shown.error());
        if (auto ok = check(); !ok) return fail(ok.error());
        if (is_cloud_entry(*shown)) return fail("该条目指向云模型，不能作为本地聊天助手。");
        Json chat = {{"model", model},
                     {"messages", Json::array({{{"role", "user"}, {"content", "Reply OK."}}})},
                     {"stream", false},
                     {"think", false},
                     {"options", {{"num_predict", 8}}},
                     {"keep_alive", 0}};
        auto answer = ollama_json_request("/api/chat", chat, 120, ctx);
        if (!answer) return fail(answer.error());
        if (auto ok = check(); !ok) return fail(ok.error());
        bool done = answer->is_object() && answer->contains("done") && (*answer)["done"] == true;
        std::string content = answer->is_object() ? text_of(answer->value("message", Json::object()), "content") : "";
        if (!done || trim_unicode(content).empty()) return fail("模型没有返回有效的聊天答复，暂不能启用本地助手。");
        return Json{{"ok", true},
                    {"tested", true},
                    {"config", {{"baseUrl", kOllamaBaseUrl}, {"protocol", "openai"}, {"model", model}, {"apiKey", ""}}}};
    }

    Result<Json> dispatch(const Json& payload) {
        if (auto ok = check(); !ok) return fail(ok.error());
        std::string action = text_of(payload, "action");
        auto settings = app.service<LocalAssistantSettings>();
        LocalAssistantSettings defaults;
        const LocalAssistantSettings& s = settings ? *settings : defaults;
        if (action == "detect") return detect_ollama(ctx);
        if (action == "model-library") return open_page(s.library_page);
        if (action == "download-runtime") return open_page(s.download_page);
        std::string model;
        if (action == "pull" || action == "test") {
            auto name = validate_local_model_name(text_of(payload, "model"));
            if (!name) return fail(name.error());
            model = *name;
        } else if (action != "start") {
            return fail("本地助手操作无效。");
        }
        Json record = detect_ollama(ctx);
        if (auto ok = check(); !ok) return fail(ok.error());
        if (action == "start") return start(record);
        if (action == "pull") return pull(record, model);
        return test(record, model);
    }
};

}  // namespace

bool LocalContext::aborted() const { return task && task->aborted(); }

std::vector<fs::path> default_ollama_candidates() {
    std::vector<fs::path> out;
    if (auto home = platform::env("HOME"); home && !home->empty()) out.push_back(fs::path(*home) / ".local/bin/ollama");
    out.push_back("/usr/local/bin/ollama");
    return out;
}

std::optional<fs::path> find_ollama_exe(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        std::error_code ec;
        auto st = fs::status(c, ec);
        if (ec || !fs::is_regular_file(st)) continue;
        using fs::perms;
        if ((st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) == perms::none) continue;
        return c;
    }
    return std::nullopt;
}

Result<Json> ollama_json_request(std::string_view path, const std::optional<Json>& body, long timeout_seconds,
                                 const LocalContext& ctx) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlHandle c;
    if (!c.h) return fail("本机运行时连接失败：无法创建 HTTP 客户端");
    Transfer t;
    t.ctx = &ctx;
    std::string url = std::string(kOllamaOrigin) + std::string(path);
    std::string text = body ? dump_json(*body) : std::string();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
    // The runtime is on this machine: a system proxy must not see or reroute its traffic.
    curl_easy_setopt(c.h, CURLOPT_PROXY, "");
    curl_easy_setopt(c.h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
    if (body) {
        c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
        curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
        curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, text.c_str());
        curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    }
    CURLcode rc = curl_easy_perform(c.h);
    if (t.too_large) return fail("本机运行时响应过大。");
    if (rc != CURLE_OK) {
        // The user reads what it means; libcurl's English goes to the log.
        log_line("local_assistant " + std::string(path) + " " + curl_log_text(rc, errbuf));
        std::string why = curl_failure_detail(rc, "");
        if (!t.got_head) return fail("本机运行时连接失败：" + why);
        return fail("本机运行时的回应没读完：" + why);
    }
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    Json reply = parse_json(t.body);
    if (reply.is_discarded()) return fail("本机运行时返回了无效数据。");
    bool has_error = reply.is_object() && reply.contains("error") && reply["error"].is_string();
    if (status < 200 || status > 299 || has_error) {
        std::string error = has_error ? reply["error"].get<std::string>() : std::string("本机运行时请求失败。");
        return fail(first_chars(error, kErrorCut));
    }
    return reply;
}

Json detect_ollama(const LocalContext& ctx) {
    auto exe = find_ollama_exe(ctx.candidates);
    Json record = runtime_record(exe ? &*exe : nullptr);
    std::string reason;
    auto version = ollama_json_request("/api/version", std::nullopt, 3, ctx);
    if (!version) {
        reason = version.error();
    } else if (std::string v = text_of(*version, "version"); v.empty()) {
        reason = "11434 端口不是可识别的 Ollama 运行时。";
    } else {
        auto tags = ollama_json_request("/api/tags", std::nullopt, 3, ctx);
        if (!tags) {
            reason = tags.error();
        } else if (!tags->is_object() || !(*tags).contains("models") || !(*tags)["models"].is_array()) {
            reason = "11434 端口没有返回有效的 Ollama 模型列表。";
        } else {
            record["running"] = true;
            record["version"] = v;
            record["models"] = list_local_models((*tags)["models"]);
            record["baseUrl"] = kOllamaBaseUrl;
            return record;
        }
    }
    bool occupied = platform::loopback_port_in_use(kOllamaPort);
    record["running"] = false;
    record["occupied"] = occupied;
    record["models"] = Json::array();
    if (occupied) record["message"] = "11434 端口响应异常：" + reason;
    else if (!exe) record["message"] = "未检测到 Ollama。本地聊天助手暂不可用，可安装后重新检测或跳过。";
    else record["message"] = "Ollama 已安装，尚未运行。";
    return record;
}

bool is_valid_model_tag(std::string_view tag) {
    for (char c : tag)
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

Result<std::string> validate_local_model_name(std::string_view text) {
    std::string name = trim_unicode(text);
    auto refuse = [] { return fail(std::string(kModelNameRefusal)); };
    if (name.empty() || name.size() > 120) return refuse();
    if (!ascii_alnum(name.front())) return refuse();
    if (name.find("..") != std::string::npos) return refuse();
    auto pieces = split_on(name, ':');
    if (pieces.size() > 2) return refuse();
    for (auto p : pieces)
        if (p.empty()) return refuse();
    for (char c : pieces[0])
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return refuse();
    if (pieces.size() == 2 && !is_valid_model_tag(pieces[1])) return refuse();
    std::string lower = ascii_lower(name);
    std::size_t from = 0;
    for (std::size_t i = 0; i <= lower.size(); ++i) {
        if (i == lower.size() || lower[i] == ':' || lower[i] == '_' || lower[i] == '-') {
            if (std::string_view(lower).substr(from, i - from) == "cloud") return refuse();
            from = i + 1;
        }
    }
    return name;
}

Json list_local_models(const Json& models) {
    Json rows = Json::array();
    if (!models.is_array()) return rows;
    for (const auto& entry : models) {
        if (!entry.is_object() || is_cloud_entry(entry)) continue;
        std::string raw = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>()
                                                                                 : text_of(entry, "model");
        auto name = validate_local_model_name(raw);
        if (!name) continue;
        std::uint64_t size = 0;
        if (auto it = entry.find("size"); it != entry.end() && it->is_number_integer()) {
            if (it->is_number_unsigned()) size = it->get<std::uint64_t>();
            else if (it->get<std::int64_t>() >= 0) size = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
        std::string parameters = entry.contains("details") ? text_of(entry["details"], "parameter_size") : "";
        rows.push_back(Json{{"name", *name}, {"size", size}, {"parameters", parameters}});
    }
    return rows;
}

bool model_list_has_name(const Json& rows, std::string_view name) {
    if (!rows.is_array()) return false;
    for (const auto& r : rows)
        if (text_of(r, "name") == name) return true;
    return false;
}

bool confirm_model_download(App& app, const std::string& model) {
    auto dialogs = app.service<platform::Dialogs>();
    if (!dialogs) return false;
    platform::ConfirmRequest rq;
    rq.owner = find_setup_window(app).value_or("");
    rq.title = "下载本地聊天模型";
    rq.message = "下载模型 " + model +
                 "？\nOllama 将联网下载模型到它自己的模型目录，可能占用数 GB 磁盘空间；具体大小由所选版本决定。"
                 "下载后还需本机测试，不会自动改用云模型。";
    rq.confirm = "下载";
    rq.cancel = "取消";
    return dialogs->confirm(rq) == platform::DialogAnswer::Confirmed;
}

Status check_local_session(App& app, SetupState&, std::string_view session, const LocalContext& ctx) {
    if (ctx.aborted() || !setup_session_matches(app, session)) return fail(std::string(kLocalStoppedText));
    return {};
}

Result<Json> local_assistant_action(App& app, SetupState& state, const Json& payload, const LocalAssistantTask* task) {
    auto settings = app.service<LocalAssistantSettings>();
    LocalContext ctx;
    ctx.candidates = settings && !settings->candidates.empty() ? settings->candidates : default_ollama_candidates();
    ctx.task = task;
    Run run{app, state, text_of(payload, "session"), ctx};
    auto out = run.dispatch(payload);
    // A request cut short by the abort reports the client's text; the user asked to stop.
    if (!out && ctx.aborted()) return fail(std::string(kLocalStoppedText));
    return out;
}

void install_local_assistant(App& app) {
    auto state = app.state<SetupState>();
    if (!state) return;
    *state->local_action.lock() = [](App& a, const Json& payload, LocalAssistantTask& task) -> Result<Json> {
        auto s = a.state<SetupState>();
        if (!s) return fail(std::string(kLocalStoppedText));
        return local_assistant_action(a, *s, payload, &task);
    };
}

}  // namespace k4
