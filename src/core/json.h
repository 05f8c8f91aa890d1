#pragma once
// JSON as every command, file and protocol record uses it. `Json` keeps object keys sorted,
// which is the reply convention; `OrderedJson` is for fixed records that keep declaration order.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace k4 {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text. Strings that are not valid UTF-8 (a file name from disk, bytes from a peer)
// are written with replacement characters instead of throwing in the middle of a reply.
inline std::string dump_json(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_json(const OrderedJson& j) {
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
inline std::string dump_json_pretty(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Parses without exceptions; a discarded value means the text was not JSON.
inline Json parse_json(std::string_view text) {
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

// The kind of a value in the words argument errors use ("文字", "整数"…).
inline std::string json_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "布尔值";
        case Json::value_t::string: return "文字";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "整数";
        case Json::value_t::number_float: return "小数";
        case Json::value_t::array: return "数组";
        case Json::value_t::object: return "对象";
        default: return "其他";
    }
}

// {"ok": false, "error": code} — the reply most refusals resolve with.
inline Json error_reply(std::string_view error) {
    return Json{{"ok", false}, {"error", std::string(error)}};
}

}  // namespace k4
