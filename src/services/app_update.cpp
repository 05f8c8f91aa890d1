#include "services/app_update.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/app.h"
#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/command.h"
#include "core/log.h"
#include "platform/os.h"
#include "services/minisign.h"
#include "services/update_http.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBothDown = "两处更新服务器都连不上，可能是这台电脑的网络问题：";
constexpr std::size_t kManifestMax = std::size_t{4} << 20;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The feed's versions are semantic versions: a core triple that must be numeric, then an
// optional pre-release and build. Any difference in them counts as another version.
struct FeedVersion {
    VersionTriplet core{};
    std::string pre, build;
    bool operator==(const FeedVersion&) const = default;
};

std::optional<FeedVersion> parse_feed_version(std::string_view text) {
    text = trim_ascii(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    FeedVersion v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || (i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
        if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return v;
}

std::string checked_at_now() {
    const std::uint64_t ms = now_unix_ms();
    std::string t = rfc3339_local(ms);
    // Only as many fraction digits as the time needs.
    if (ms % 1000 == 0) {
        if (auto dot = t.find('.'); dot != std::string::npos) t.erase(dot, 4);
    }
    return t;
}

UpdateGet feed_request(std::chrono::milliseconds limit) {
    UpdateGet g;
    g.accept = "application/json";
    g.limit = limit;
    g.max_body = kManifestMax;
    return g;
}

struct ProbeResult {
    bool reached = false;   // some endpoint answered 2xx
    bool answered = false;  // some endpoint answered at all
    std::vector<std::string> entries;
};

ProbeResult probe(const std::vector<std::string>& endpoints, const UpdaterSettings& s) {
    ProbeResult r;
    for (const auto& ep : endpoints) {
        auto a = update_http_get(ep, feed_request(s.probe_limit));
        if (!a) {
            r.entries.push_back(ep + " 连不上（" + a.error() + "）");
            continue;
        }
        if (a->status >= 200 && a->status <= 299) {
            r.reached = true;
            return r;
        }
        r.answered = true;
        r.entries.push_back(ep + " 回 " + std::to_string(a->status));
    }
    return r;
}

// One manifest as the feed served it, against the running version.
std::expected<std::optional<UpdateRelease>, std::string> read_update_manifest(std::string_view body,
                                                                             const FeedVersion& current) {
    Json m = Json::parse(body.begin(), body.end(), nullptr, false);
    if (m.is_discarded() || !m.is_object()) return std::unexpected("更新清单不是有效的 JSON");
    UpdateRelease rel;
    rel.raw = m;
    auto text_of = [&](const Json& j, const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    rel.version = text_of(m, "version");
    auto published = parse_feed_version(rel.version);
    if (!published) return std::unexpected("更新清单的版本号无效：" + rel.version);
    rel.notes = text_of(m, "notes");
    rel.pub_date = text_of(m, "pub_date");
    if (*published == current) return std::optional<UpdateRelease>();
    const std::string target(platform::kUpdateTarget);
    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object() || !platforms->contains(target) ||
        !(*platforms)[target].is_object())
        return std::unexpected("更新清单里没有 " + target + " 的安装包");
    const Json& entry = (*platforms)[target];
    rel.url = text_of(entry, "url");
    rel.signature = text_of(entry, "signature");
    if (rel.url.empty() || rel.signature.empty())
        return std::unexpected("更新清单里 " + target + " 的地址或签名缺失");
    return std::optional<UpdateRelease>(std::move(rel));
}

// The feed itself: the endpoints in order, the first usable manifest decides. No update is
// an empty value; a failure is the last endpoint's error.
std::expected<std::optional<UpdateRelease>, std::string> fetch_release(const std::vector<std::string>& endpoints,
                                                                        const UpdaterSettings& s) {
    auto current = parse_feed_version(s.current_version);
    if (!current) return std::unexpected("本程序的版本号无效：" + s.current_version);
    std::string last = "没有可用的更新地址";
    for (const auto& ep : endpoints) {
        auto a = update_http_get(ep, feed_request(s.feed_limit));
        if (!a) {
            last = ep + "：" + a.error();
            continue;
        }
        if (a->status == 204) return std::optional<UpdateRelease>();
        if (a->status < 200 || a->status > 299) {
            last = ep + "：服务器回 " + std::to_string(a->status);
            continue;
        }
        auto read = read_update_manifest(a->body, *current);
        if (!read) {
            last = ep + "：" + read.error();
            continue;
        }
        return read;
    }
    return std::unexpected(last);
}

// The program's own rule: mandatory only for a newer version, so a stale mirror or a
// replayed manifest (it is not signed) cannot force a downgrade.
bool is_mandatory(const UpdateRelease& rel, const std::string& current) {
    const auto running = parse_version_triplet(current);
    if (parse_version_triplet(rel.version) <= running) return false;
    if (auto it = rel.raw.find("mandatory"); it != rel.raw.end() && it->is_boolean() && it->get<bool>()) return true;
    if (auto it = rel.raw.find("min_version"); it != rel.raw.end() && it->is_string())
        return running < parse_version_triplet(it->get<std::string>());
    return false;
}

std::vector<std::string> feed_endpoints(const UpdaterSettings& s) {
    if (platform::env("K4_UPDATE_TEST").value_or("") == "1") {
        if (auto ep = platform::env("K4_UPDATE_ENDPOINT"); ep && !ep->empty()) return {*ep};
    }
    return s.endpoints;
}

}  // namespace

std::expected<std::optional<UpdateRelease>, std::string> read_update_manifest(std::string_view body,
                                                                             std::string_view current_version) {
    auto current = parse_feed_version(current_version);
    if (!current) return std::unexpected("本程序的版本号无效：" + std::string(current_version));
    return read_update_manifest(body, *current);
}

VersionTriplet parse_version_triplet(std::string_view text) {
    text = trim_ascii(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    VersionTriplet out{};
    for (int i = 0; i < 3; ++i) {
        auto cut = text.find_first_of(".-+");
        std::string_view part = text.substr(0, cut);
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        out[i] = (ec == std::errc() && p == part.data() + part.size() && !part.empty()) ? v : 0;
        if (cut == std::string_view::npos) break;
        text = text.substr(cut + 1);
    }
    return out;
}

std::string detect_install_kind(const UpdaterSettings& settings) {
    if (platform::env("K4_UPDATE_TEST").value_or("") == "1") return "installed";
    if (!settings.executable.empty()) {
        std::error_code ec;
        if (fs::is_regular_file(settings.executable.parent_path() / platform::kInstallMarker, ec)) return "installed";
    }
    return "portable";
}

Json app_update_status_json(const UpdateData& d, const UpdaterSettings& settings) {
    return Json{
        {"ok", true},
        {"phase", d.phase.empty() ? std::string("idle") : d.phase},
        {"current", settings.current_version},
        {"version", d.version},
        {"notes", d.notes},
        {"mandatory", d.mandatory},
        {"received", d.received},
        {"total", d.total ? Json(*d.total) : Json(nullptr)},
        {"error", d.error},
        {"source", d.source},
        {"checkedAt", d.checked_at},
        {"kind", detect_install_kind(settings)},
    };
}

Json app_update_check(App& app, const std::shared_ptr<UpdateState>& state, const UpdaterSettings& settings) {
    const std::string kind = detect_install_kind(settings);
    {
        auto d = state->data.lock();
        if (d->phase == "checking" || d->phase == "downloading") return app_update_status_json(*d, settings);
        d->phase = "checking";
        d->error.clear();
    }
    const auto endpoints = feed_endpoints(settings);

    std::optional<std::optional<UpdateRelease>> found;  // set: the feed answered
    std::string failure;
    auto p = probe(endpoints, settings);
    if (p.reached) {
        auto r = fetch_release(endpoints, settings);
        if (r) found = std::move(*r);
        else failure = "检查更新失败：" + r.error();
    } else if (p.answered) {
        // A server that answers but serves no feed is a failure, not "no update".
        failure = "检查更新失败：" + join(p.entries, "；");
    } else {
        failure = std::string(kBothDown) + join(p.entries, "；");
    }

    std::optional<UpdateRelease> to_download;
    Json status;
    {
        auto d = state->data.lock();
        d->checked_at = checked_at_now();
        if (!found) {
            d->phase = "error";
            d->error = failure;
        } else if (!*found) {
            d->phase = "latest";
            d->ready.reset();
        } else {
            UpdateRelease& rel = **found;
            d->version = rel.version;
            d->notes = rel.notes;
            d->mandatory = is_mandatory(rel, settings.current_version);
            if (kind == "portable") {
                d->phase = "manual";
            } else if (d->ready && d->ready->release.version == rel.version) {
                d->phase = "ready";
            } else {
                d->phase = "downloading";
                d->received = 0;
                d->total.reset();
                to_download = std::move(rel);
            }
        }
        status = app_update_status_json(*d, settings);
    }
    if (to_download) {
        app.exec().tasks.post([state, settings, rel = std::move(*to_download)]() mutable {
            download_update_task(state, settings, std::move(rel));
        });
    }
    return status;
}

std::vector<std::string> update_candidates(const UpdateRelease& release) {
    std::vector<std::string> out{release.url};
    auto mirrors = release.raw.find("mirrors");
    if (mirrors == release.raw.end() || !mirrors->is_object()) return out;
    auto list = mirrors->find(std::string(platform::kUpdateTarget));
    if (list == mirrors->end() || !list->is_array()) return out;
    for (const auto& m : *list) {
        if (!m.is_string()) continue;
        auto text = m.get<std::string>();
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
}

void download_update_task(const std::shared_ptr<UpdateState>& state, const UpdaterSettings& settings,
                          UpdateRelease release) {
    std::vector<std::string> failures;
    for (const auto& candidate : update_candidates(release)) {
        if (!is_update_address(candidate)) {
            failures.push_back(candidate + "：地址无效");
            continue;
        }
        {
            auto d = state->data.lock();
            d->source = candidate;
            d->received = 0;
            d->total.reset();
        }
        std::string bytes;
        UpdateGet g;
        g.accept = "application/octet-stream";
        g.limit = settings.download_limit;
        g.max_body = static_cast<std::size_t>(settings.package_max);
        g.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
            // One allocation of the announced size keeps the peak near one package.
            if (bytes.empty() && total && *total <= settings.package_max) bytes.reserve(static_cast<std::size_t>(*total));
            bytes.append(chunk);
            auto d = state->data.lock();
            d->received += chunk.size();
            d->total = total;
            return true;
        };
        auto a = update_http_get(candidate, g);
        std::string why;
        if (!a) why = a.error();
        else if (a->status < 200 || a->status > 299) why = "Download request failed with status: " + std::to_string(a->status);
        else if (auto v = minisign_verify(bytes, release.signature, settings.public_key); !v) why = v.error();
        if (!why.empty()) {
            log_line("[更新] " + candidate + " 下载失败: " + why);
            failures.push_back(candidate + "：" + why);
            continue;
        }
        UpdateRelease kept = release;
        kept.url = candidate;
        auto d = state->data.lock();
        d->phase = "ready";
        d->ready = ReadyUpdate{std::move(kept), std::move(bytes)};
        return;
    }
    auto d = state->data.lock();
    d->phase = "error";
    d->error = "新版本下载失败：" + join(failures, "；");
}

Json app_update_install(const std::shared_ptr<UpdateState>& state, const UpdaterSettings& settings) {
    std::optional<ReadyUpdate> ready;
    {
        auto d = state->data.lock();
        ready = std::move(d->ready);
        d->ready.reset();
    }
    if (!ready) return error_reply("APP_UPDATE_NOT_READY");

    std::string why;
    if (settings.executable.empty()) {
        why = "找不到正在运行的程序文件";
    } else {
        if (settings.before_install) settings.before_install();
        // The verified bytes themselves are what lands on disk, beside the executable first
        // and then renamed over it, so a crash leaves the old or the new program, never half.
        if (auto w = write_file_atomic(settings.executable, ready->bytes, 0755); !w) why = w.error().text;
    }
    if (!why.empty()) {
        auto d = state->data.lock();
        d->phase = "error";
        d->error = "安装新版本失败：" + why;
        d->ready = std::move(ready);
        return error_reply("APP_UPDATE_INSTALL_FAILED: " + why);
    }
    log_line("[更新] 已装上 " + ready->release.version + "，重新启动");
    if (settings.restart_into) settings.restart_into(settings.executable);
    return Json{{"ok", true}};
}

void install_app_update(App& app, UpdaterSettings settings) {
    app.services().add(std::make_shared<UpdaterSettings>(std::move(settings)), "UpdaterSettings");
}

void register_app_update_commands(CommandTable& table) {
    auto parts = [](App& app, Request& r) -> std::pair<std::shared_ptr<UpdateState>, std::shared_ptr<UpdaterSettings>> {
        if (r.caller.label != "main") {
            r.reply.resolve(error_reply("UPDATE_CALLER_DENIED"));
            return {};
        }
        auto state = require_state<UpdateState>(app, r, "UpdateState");
        if (!state) return {};
        auto settings = app.service<UpdaterSettings>();
        if (!settings) {
            r.reply.reject_text(unmanaged_state_text("UpdaterSettings"));
            return {};
        }
        return {state, settings};
    };
    table.add("app_update_check", Runs::Task, [parts](App& app, Request& r) {
        auto [state, settings] = parts(app, r);
        if (state) r.reply.resolve(app_update_check(app, state, *settings));
    });
    table.add("app_update_status", Runs::Main, [parts](App& app, Request& r) {
        auto [state, settings] = parts(app, r);
        if (!state) return;
        auto d = state->data.lock();
        r.reply.resolve(app_update_status_json(*d, *settings));
    });
    table.add("app_update_install", Runs::Main, [parts](App& app, Request& r) {
        auto [state, settings] = parts(app, r);
        if (state) r.reply.resolve(app_update_install(state, *settings));
    });
}

}  // namespace k4
