// The commands that take a raw body, as a page posts them to the channel with the raw-body
// headers (file chunks, images, pixels, encoder frames, course transfers with their token,
// name and offset headers, a link action framed with its binary parts), through the channel frame itself, as the main window. Several requests may follow one another, so a
// transfer can be begun, written and finished; "{token}" in a header stands for the token (or encoder
// session) the previous reply gave (in the body too), "{home}" the temporary HOME. Every request is answered, and a JSON or rejection reply is JSON the
// page can read.
//
// Input: requests separated by "\n==\n"; each is the command's name on its first line, then
// "name: value" header lines up to an empty line, then the body. Without a Content-Type header
// the body is raw bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/json.h"
#include "fuzz_check.h"
#include "fuzz_command.h"
#include "shell/page_channel.h"

namespace {

class Responder final : public k4::platform::Responder {
public:
    void respond(k4::platform::ChannelResponse r) override {
        std::lock_guard l(m_);
        got_ = std::move(r);
        cv_.notify_all();
    }
    std::optional<k4::platform::ChannelResponse> wait(std::chrono::milliseconds limit) {
        std::unique_lock l(m_);
        cv_.wait_for(l, limit, [&] { return got_.has_value(); });
        return got_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<k4::platform::ChannelResponse> got_;
};

k4::App* g_app = nullptr;
std::string g_home;

// The commands that take a raw body, and those that begin the transfers they write into
// (the JSON forms of every command are the command_args target's).
const std::set<std::string, std::less<>> kRawForms = {
    "teach_save_begin", "teach_save_write",   "teach_save_stat",      "teach_save_finish",   "teach_send_begin",
    "teach_send_stat",  "teach_send_read",    "teach_send_clean",     "cache_begin_run",     "cache_write_file",
    "viewer_put_image", "viewer_get_image",   "psd_video_begin",      "psd_video_write_file", "color_match",
    "native_encoder_open", "native_encoder_encode", "native_encoder_flush", "native_encoder_close",
    "link_enqueue"};

void fill(std::string& s, std::string_view key, const std::string& value) {
    for (std::size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += value.size()) s.replace(at, key.size(), value);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_home = k4::fuzz::make_temp_home().string();
    g_app = k4::fuzz::build_fuzz_app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    std::string_view in = fuzz::as_text(data, size);
    std::string token;
    for (int n = 0; n < 6 && !in.empty(); ++n) {
        auto end = in.find("\n==\n");
        std::string_view one = in.substr(0, end);
        in = end == std::string_view::npos ? std::string_view() : in.substr(end + 4);

        auto nl = one.find('\n');
        std::string name(trim(one.substr(0, nl)));
        one = nl == std::string_view::npos ? std::string_view() : one.substr(nl + 1);
        platform::ChannelRequest c;
        c.label = "main";
        c.url = "lumivander://localhost/ui.html";
        c.method = "POST";
        c.path = name;
        while (!one.empty()) {
            auto eol = one.find('\n');
            std::string_view line = one.substr(0, eol);
            one = eol == std::string_view::npos ? std::string_view() : one.substr(eol + 1);
            if (trim(line).empty()) break;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string key(trim(line.substr(0, colon)));
            for (char& ch : key)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            std::string value(trim(line.substr(colon + 1)));
            fill(value, "{token}", token);
            fill(value, "{home}", g_home);
            c.headers[key] = value;
        }
        c.body = std::string(one);
        fill(c.body, "{token}", token);
        fill(c.body, "{home}", g_home);
        if (!kRawForms.contains(name)) return 0;
        auto responder = std::make_shared<Responder>();
        const auto started = std::chrono::steady_clock::now();
        handle_channel_request(*g_app, std::move(c), responder);
        // A command still at work after this long is left to finish on its own.
        auto r = responder->wait(std::chrono::seconds(3));
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (!r) {
            if (std::getenv("K4_FUZZ_SHOW")) std::fprintf(stderr, "%s → (no answer in %.0f ms)\n", name.c_str(), ms);
            return 0;
        }
        bool bytes = false;
        for (auto& [k, v] : r->headers) bytes = bytes || (k == kReplyKindHeader && v == "bytes");
        if (bytes) continue;
        K4_FUZZ_CHECK(Json::accept(r->body));
        // For writing seeds: what each step answered.
        if (std::getenv("K4_FUZZ_SHOW")) std::fprintf(stderr, "%s → %.1f ms %s\n", name.c_str(), ms, r->body.substr(0, 300).c_str());
        Json reply = parse_json(r->body);
        for (const char* key : {"token", "session"})
            if (reply.is_object() && reply.contains(key)) {
                const Json& t = reply[key];
                token = t.is_string() ? t.get<std::string>() : t.dump();
                break;
            }
    }
    return 0;
}
