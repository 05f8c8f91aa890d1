#include "cache/planner.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/caller_rules.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "core/threads.h"
#include "platform/notifier.h"
#include "platform/os.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kEarliestDue = 946684800000;   // 2000-01-01 00:00 UTC
constexpr std::int64_t kLatestDue = 4102444800000;    // 2100-01-01 00:00 UTC
constexpr std::size_t kMaxItems = 1000;
constexpr std::size_t kMaxTitle = 160;
constexpr std::size_t kMaxNote = 2000;

constexpr std::string_view kReminderEvent = "planner:reminder";
constexpr std::string_view kNotifyTitle = "晴岚画匣 · 日程到点";

std::atomic<std::uint64_t> g_item_sequence{0};

Json failed(std::string_view message) {
    return Json{{"code", "PLANNER_FAILED"}, {"error", std::string(message)}, {"ok", false}};
}

std::size_t utf16_units(std::string_view s) {
    std::size_t n = 0;
    for (char32_t c : utf8_decode(s)) n += c > 0xFFFF ? 2 : 1;
    return n;
}

// Items whose dueAt is not an integer sort last.
std::int64_t sort_key(const Json& item) {
    if (!item.is_object()) return std::numeric_limits<std::int64_t>::max();
    auto it = item.find("dueAt");
    if (it == item.end() || !it->is_number_integer()) return std::numeric_limits<std::int64_t>::max();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return it->get<std::int64_t>();
}

std::optional<std::int64_t> integer_of(const Json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
}

Json list_reply(const Json& items, const std::string& scope) {
    std::vector<Json> sorted(items.begin(), items.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Json& a, const Json& b) { return sort_key(a) < sort_key(b); });
    return Json{{"items", Json(sorted)}, {"ok", true}, {"scope", scope}};
}

Json field(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? Json() : *it;
}

std::optional<std::string> activate(const App& app, PlannerStore& store, const Json& scope) {
    auto path = planner_scope_check(app, scope);
    if (!path) return path.error();
    Json items = Json::array();
    std::error_code ec;
    auto st = fs::status(*path, ec);
    if (!ec && fs::exists(st)) {
        std::string text;
        if (auto err = platform::read_file_nofollow(*path, text)) return err->text;
        Json doc = parse_json(text);
        if (doc.is_discarded()) return std::string("日程文件读取失败，请保留文件并检查本机存储");
        Json version = field(doc, "version");
        Json list = field(doc, "items");
        if (!version.is_number_integer() || integer_of(version) != 1 || !list.is_array())
            return std::string("日程文件格式不受支持");
        items = std::move(list);
    }
    store.active_scope = scope.get<std::string>();
    store.items = std::move(items);
    store.delivery_unwritten = false;
    return std::nullopt;
}

std::optional<std::string> save(const App& app, PlannerStore& store, const Json& request) {
    Json input = field(request, "item");
    Json* edited = nullptr;
    Json id = field(input, "id");
    if (id.is_string()) {
        for (auto& it : store.items)
            if (field(it, "id").is_string() && field(it, "id").get<std::string>() == id.get<std::string>()) {
                edited = &it;
                break;
            }
        if (!edited) return std::string("日程已不存在，请刷新列表");
    } else if (store.items.size() >= kMaxItems) {
        return std::string("本机日程已达 1000 条，请清理已完成项目");
    }
    auto item = validate_schedule_item(input, edited, utc_now_ms());
    if (!item) return item.error();
    if (edited)
        *edited = std::move(*item);
    else
        store.items.push_back(std::move(*item));
    return planner_store(app, store);
}

}  // namespace

bool is_valid_scope_id(std::string_view scope) {
    if (scope.empty() || scope.size() > 240) return false;
    return std::all_of(scope.begin(), scope.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '~' || c == '-';
    });
}

std::int64_t utc_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

fs::path planner_folder(const App& app) {
    auto base = platform::xdg_config_home();
    return base.value_or(fs::path()) / app.identity().identifier / "planner";
}

std::expected<fs::path, std::string> planner_scope_check(const App& app, const Json& scope) {
    if (!scope.is_string() || !is_valid_scope_id(scope.get<std::string>()))
        return std::unexpected(std::string("日程账号范围无效"));
    if (!platform::xdg_config_home()) return std::unexpected(std::string("无法确定应用数据目录（HOME 未设置）"));
    return planner_folder(app) / (sha256_hex(scope.get<std::string>()) + ".json");
}

std::expected<Json, std::string> validate_schedule_item(const Json& input, const Json* edited, std::int64_t now) {
    auto text_of = [&](const char* key) {
        Json v = field(input, key);
        return v.is_string() ? trim_unicode(v.get<std::string>()) : std::string();
    };
    std::string title = text_of("title");
    std::string note = text_of("note");
    Json due_value = field(input, "dueAt");
    if (!due_value.is_number_integer()) return std::unexpected(std::string("请选择有效的提醒时间"));
    std::size_t title_units = utf16_units(title);
    if (title_units < 1 || title_units > kMaxTitle || utf16_units(note) > kMaxNote)
        return std::unexpected(std::string("请填写 1–160 字的标题，备注不能超过 2000 字"));
    auto due = integer_of(due_value);
    if (!due || *due < kEarliestDue || *due > kLatestDue) return std::unexpected(std::string("请选择有效的提醒时间"));
    bool completed = field(input, "completed") == Json(true);

    bool rearm = true;
    if (edited) {
        auto stored_due = integer_of(field(*edited, "dueAt"));
        bool was_completed = field(*edited, "completed") == Json(true);
        rearm = !stored_due || *stored_due != *due || (was_completed && !completed);
    }
    std::uint64_t revision = 0;
    if (edited) {
        Json r = field(*edited, "revision");
        if (auto v = integer_of(r); v && *v >= 0) revision = static_cast<std::uint64_t>(*v);
        else if (r.is_number_unsigned()) revision = r.get<std::uint64_t>();
    }
    if (rearm) ++revision;

    Json item;
    item["id"] = edited ? field(*edited, "id")
                        : Json("schedule-" + std::to_string(now) + "-" + std::to_string(g_item_sequence.fetch_add(1)));
    item["title"] = title;
    item["note"] = note;
    item["dueAt"] = *due;
    item["completed"] = completed;
    item["revision"] = revision;
    item["firedAt"] = rearm || !edited ? Json() : field(*edited, "firedAt");
    item["delivery"] = rearm || !edited ? Json() : field(*edited, "delivery");
    item["createdAt"] = edited ? field(*edited, "createdAt") : Json(now);
    item["updatedAt"] = now;
    return item;
}

std::optional<std::string> planner_store(const App& app, const PlannerStore& store) {
    if (!store.active_scope) return std::string("日程账号未激活");
    auto path = planner_scope_check(app, Json(*store.active_scope));
    if (!path) return path.error();
    fs::path folder = path->parent_path();
    if (folder.empty()) return std::string("日程目录无效");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ec.message();
    fs::path tmp = *path;
    tmp.replace_extension(".json.tmp");
    fs::remove(tmp, ec);
    std::string bytes = dump_json(Json{{"items", store.items}, {"version", 1}});
    if (auto err = platform::write_new_file_synced(tmp, bytes)) return err->text;
    if (auto err = platform::rename_replace(tmp, *path)) {
        fs::remove(tmp, ec);
        return "日程保存失败：" + err->text;
    }
    // The rename is durable only once the folder entry is.
    (void)platform::fsync_directory(folder);
    return std::nullopt;
}

Json planner_request(App& app, Planner& planner, const Caller& caller, const Json& input) {
    if (!is_main_ui_caller(caller))
        return Json{{"code", "PLANNER_CALLER_DENIED"}, {"error", "日程操作只能由主界面发起"}, {"ok", false}};
    Json op = field(input, "op");
    if (op == Json("quit")) {
        app.request_exit(0);
        return Json{{"ok", true}};
    }
    Json scope = field(input, "scope");
    if (!scope.is_string() || !is_valid_scope_id(scope.get<std::string>())) return failed("日程账号范围无效");
    const std::string scope_text = scope.get<std::string>();

    auto store = planner.store.lock();
    if (op == Json("activate")) {
        if (auto err = activate(app, *store, scope)) return failed(*err);
        return list_reply(store->items, scope_text);
    }
    if (!store->active_scope || *store->active_scope != scope_text) return failed("账号已切换，请重新打开日程");
    Json rollback = store->items;
    std::optional<std::string> err;
    if (op == Json("list")) {
    } else if (op == Json("save")) {
        err = save(app, *store, input);
    } else if (op == Json("remove")) {
        if (field(input, "confirm") != Json(true)) return failed("删除日程需要确认");
        Json id = field(input, "id");
        Json kept = Json::array();
        for (auto& it : store->items)
            if (!(field(it, "id") == id)) kept.push_back(it);
        store->items = std::move(kept);
        err = planner_store(app, *store);
    } else {
        return failed("不支持的日程操作");
    }
    if (err) {
        store->items = std::move(rollback);
        return failed(*err);
    }
    // Whatever delivery states were waiting for a write are on disk now too.
    store->delivery_unwritten = false;
    return list_reply(store->items, scope_text);
}

void planner_reminder_cycle(App& app, Planner& planner, platform::Notifier& notifier, std::int64_t now,
                            const PlannerWriter& write) {
    struct Marked {
        Json item;
    };
    std::vector<Marked> marked;
    std::string scope;
    std::vector<std::string> failures;
    {
        auto store = planner.store.lock();
        if (!store->active_scope) return;
        scope = *store->active_scope;
        if (store->delivery_unwritten) {
            if (auto err = write(app, *store)) failures.push_back(*err);
            else store->delivery_unwritten = false;
        }
        std::vector<std::size_t> due;
        for (std::size_t i = 0; i < store->items.size(); ++i) {
            const Json& it = store->items[i];
            if (!it.is_object() || field(it, "completed") == Json(true) || !field(it, "firedAt").is_null()) continue;
            auto at = integer_of(field(it, "dueAt"));
            if (at && now >= *at) due.push_back(i);
        }
        if (!due.empty()) {
            Json copy = store->items;
            for (auto i : due) {
                store->items[i]["firedAt"] = now;
                store->items[i]["delivery"] = "pending";
            }
            if (auto err = write(app, *store)) {
                store->items = std::move(copy);
                failures.push_back(*err);
            } else {
                for (auto i : due) marked.push_back({store->items[i]});
            }
        }
    }
    for (auto& f : failures) app.emit("main", std::string(kReminderEvent), Json{{"code", "PLANNER_FAILED"}, {"error", f}});
    if (marked.empty()) return;

    // Outside the lock: a slow notification server must not hold up the page's requests.
    for (auto& m : marked) {
        Json title = field(m.item, "title");
        auto shown = notifier.show(std::string(kNotifyTitle), title.is_string() ? title.get<std::string>() : "日程提醒");
        m.item["delivery"] = shown ? "requested" : "failed";
        app.emit("main", std::string(kReminderEvent), Json{{"item", m.item}, {"scope", scope}});
    }

    std::optional<std::string> err;
    {
        auto store = planner.store.lock();
        // An account switch or a save while we notified: those items are no longer ours.
        if (!store->active_scope || *store->active_scope != scope) return;
        bool changed = false;
        for (auto& m : marked) {
            for (auto& it : store->items) {
                if (!it.is_object() || field(it, "id") != field(m.item, "id")) continue;
                if (field(it, "revision") != field(m.item, "revision") || field(it, "firedAt") != field(m.item, "firedAt"))
                    continue;
                it["delivery"] = m.item["delivery"];
                changed = true;
                break;
            }
        }
        if (!changed) return;
        err = write(app, *store);
        store->delivery_unwritten = err.has_value();
    }
    if (err) app.emit("main", std::string(kReminderEvent), Json{{"code", "PLANNER_FAILED"}, {"error", *err}});
}

void planner_reminder_thread(App& app, std::shared_ptr<Planner> planner) {
    auto notifier = app.service<platform::Notifier>();
    if (!notifier) {
        notifier = std::shared_ptr<platform::Notifier>(platform::make_notifier(app.identity().product_name));
        app.services().add<platform::Notifier>(notifier, "Notifier");
    }
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    app.on_exit([stopping] { stopping->store(true); });
    bool started = spawn_named_thread("planner-reminders", [&app, planner, notifier, stopping] {
        while (!stopping->load()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (stopping->load()) break;
            planner_reminder_cycle(app, *planner, *notifier, utc_now_ms());
        }
    });
    if (!started) print_err("[日程] 提醒线程无法启动");
}

void register_planner_commands(CommandTable& table) {
    table.add("planner_request", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        Json input = a.value("input");
        if (a.rejected(r)) return;
        auto planner = require_state<Planner>(app, r, "Planner");
        if (!planner) return;
        r.reply.resolve(planner_request(app, *planner, r.caller, input));
    });
}

void install_planner(App& app) {
    app.add_setup_hook(SetupSlot::PlannerReminders, [](App& a) {
        auto planner = a.state<Planner>();
        if (planner) planner_reminder_thread(a, planner);
    });
}

}  // namespace k4
