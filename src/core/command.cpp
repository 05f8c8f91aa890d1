#include "core/command.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/panic.h"
#include "core/text.h"

namespace k4 {

Reply::Reply(std::shared_ptr<ReplySink> sink, std::string command) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
    state_->command = std::move(command);
}
Reply::Reply(Reply&& o) noexcept : state_(std::move(o.state_)) {}
Reply& Reply::operator=(Reply&& o) noexcept {
    if (this != &o) {
        if (state_ && !state_->done.load()) finish({Outcome::Kind::Reject, dump_json(Json("命令没有回复")), {}});
        state_ = std::move(o.state_);
    }
    return *this;
}
Reply::~Reply() {
    if (state_ && !state_->done.load())
        finish({Outcome::Kind::Reject, dump_json(Json("命令 " + state_->command + " 没有回复")), {}});
}

void Reply::finish(Outcome o) {
    if (!state_) return;
    if (state_->done.exchange(true)) return;
    if (state_->sink) state_->sink->finish(std::move(o));
}

void Reply::resolve(const Json& value) { finish({Outcome::Kind::Json, dump_json(value), "application/json"}); }
void Reply::resolve(const OrderedJson& value) {
    finish({Outcome::Kind::Json, dump_json(value), "application/json"});
}
void Reply::resolve_json_text(std::string text) { finish({Outcome::Kind::Json, std::move(text), "application/json"}); }
void Reply::resolve_bytes(std::string bytes, std::string content_type) {
    finish({Outcome::Kind::Bytes, std::move(bytes), std::move(content_type)});
}
void Reply::reject(const Json& value) { finish({Outcome::Kind::Reject, dump_json(value), "application/json"}); }

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view why) {
    return "命令 " + std::string(command) + " 的参数 " + std::string(key) + " 无效：" + std::string(why);
}
std::string not_found_text(std::string_view command) { return "命令 " + std::string(command) + " 不存在"; }
std::string unmanaged_state_text(std::string_view state) {
    return "状态 " + std::string(state) + " 没有注册";
}


const Json* Args::find(std::string_view key) {
    if (!error_.empty()) return nullptr;
    if (!req_.args.is_object()) return nullptr;
    auto it = req_.args.find(key);
    if (it == req_.args.end()) return nullptr;
    return &*it;
}

void Args::refuse(std::string_view key, std::string_view why) {
    if (error_.empty()) error_ = argument_error_text(req_.command, key, why);
}

std::string Args::text(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty()) return {};
    if (!v || v->is_null()) return refuse(key, "缺少这个参数"), std::string();
    if (!v->is_string()) return refuse(key, "需要文字，收到" + json_type_name(*v)), std::string();
    return v->get<std::string>();
}

std::optional<std::string> Args::opt_text(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty() || !v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return refuse(key, "需要文字，收到" + json_type_name(*v)), std::nullopt;
    return v->get<std::string>();
}

bool Args::boolean(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty()) return false;
    if (!v || v->is_null()) return refuse(key, "缺少这个参数"), false;
    if (!v->is_boolean()) return refuse(key, "需要布尔值，收到" + json_type_name(*v)), false;
    return v->get<bool>();
}

double Args::number(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty()) return 0;
    if (!v || v->is_null()) return refuse(key, "缺少这个参数"), 0.0;
    if (!v->is_number()) return refuse(key, "需要数字，收到" + json_type_name(*v)), 0.0;
    return v->get<double>();
}

namespace {
// A JSON integer from 0 to `max`; fractions (also 2.0, as the reader sees a float) and
// negative numbers are refused.
std::optional<std::uint64_t> as_unsigned(const Json& v, std::uint64_t max) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u <= max ? std::optional(u) : std::nullopt;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}
}  // namespace

std::uint64_t Args::u64(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty()) return 0;
    if (!v || v->is_null()) return refuse(key, "缺少这个参数"), 0;
    auto u = as_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
    if (!u) return refuse(key, "需要非负整数，收到" + json_type_name(*v)), 0;
    return *u;
}

std::uint32_t Args::u32(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty()) return 0;
    if (!v || v->is_null()) return refuse(key, "缺少这个参数"), 0;
    auto u = as_unsigned(*v, std::numeric_limits<std::uint32_t>::max());
    if (!u) return refuse(key, "需要 32 位非负整数，收到" + json_type_name(*v)), 0;
    return static_cast<std::uint32_t>(*u);
}

std::optional<std::uint64_t> Args::opt_u64(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty() || !v || v->is_null()) return std::nullopt;
    auto u = as_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
    if (!u) return refuse(key, "需要非负整数，收到" + json_type_name(*v)), std::nullopt;
    return u;
}

Json Args::value(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty()) return nullptr;
    if (!v) return refuse(key, "缺少这个参数"), Json();
    return *v;
}

std::optional<Json> Args::opt_value(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty() || !v || v->is_null()) return std::nullopt;
    return *v;
}

Json Args::record(std::string_view key) {
    const Json* v = find(key);
    if (!error_.empty()) return Json::object();
    if (!v || v->is_null()) return refuse(key, "缺少这个参数"), Json::object();
    if (!v->is_object()) return refuse(key, "需要对象，收到" + json_type_name(*v)), Json::object();
    return *v;
}

bool Args::rejected(Request& r) {
    if (error_.empty()) return false;
    r.reply.reject_text(error_);
    return true;
}

std::optional<std::string> header_text(const Request& r, std::string_view name) {
    auto it = r.headers.find(std::string(name));
    if (it == r.headers.end()) return std::nullopt;
    for (unsigned char c : it->second)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::nullopt;
    return it->second;
}


std::uint64_t header_u64(const Request& r, std::string_view name) {
    auto it = r.headers.find(std::string(name));
    if (it == r.headers.end()) return 0;
    return parse_decimal_u64(it->second).value_or(0);
}

std::uint64_t header_offset(const Request& r, std::string_view name) {
    auto it = r.headers.find(std::string(name));
    if (it == r.headers.end()) return std::numeric_limits<std::uint64_t>::max();
    return parse_decimal_u64(it->second).value_or(std::numeric_limits<std::uint64_t>::max());
}

void CommandTable::add(std::string name, Runs runs, Handler handler) {
    if (rows_.contains(name)) panic("command registered twice: " + name);
    std::string key = name;
    rows_.emplace(std::move(key), CommandRow{std::move(name), runs, std::move(handler)});
}

const CommandRow* CommandTable::find(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (auto& [k, v] : rows_) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace k4
