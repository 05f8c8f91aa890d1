/*
 * Gives the main page native H.264 and AAC encoding through four commands over a table of
 * sessions. Opening creates a platform encoder, puts it in the table and replies with an id;
 * encode and flush look that id up, run the encoder and answer with one binary body; close takes
 * the entry out. Two locks divide the work: the table's lock covers lookups and idle times, and a
 * session's own mutex covers its encoder, so a long encode does not block other streams. The
 * service must be installed first, or opening is refused and no id is found.
 */
#include "media/native_encoder.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"
#include "platform/media_encoder.h"

namespace k4 {

namespace {

constexpr std::string_view kGuard = "只能从软件主窗口编码视频";
constexpr std::string_view kNoSession = "编码会话已经结束了，重新出片";
// Each session holds an encoder's frame buffers (a few hundred MB for H.264 at full HD): a page
// gets a handful, and the ones nobody touched for a while go first.
constexpr std::size_t kMaxSessions = 4;
constexpr std::uint64_t kIdleMs = 120'000;

struct Session {
    std::mutex m;  // one request of a stream at a time, in the order they take it
    // Opening a session sets exactly one of these two; encode and flush take a session without
    // video to be audio.
    std::unique_ptr<platform::VideoEncoderSession> video;
    std::unique_ptr<platform::AudioEncoderSession> audio;
    // Once the session is in the table, this is read and written under the table's lock, not under
    // m.
    std::uint64_t used_ms = 0;
};

struct NativeEncoders {
    Guarded<std::map<std::uint64_t, std::shared_ptr<Session>>> sessions;
    std::atomic<std::uint64_t> next{1};
};

// Three bytes become four characters, and a short last group is padded with '='. The single byte
// 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
    }
    return out;
}

// A lookup counts as use and postpones the idle limit. The caller gets shared ownership, so a
// session closed or evicted during an encode lives until that request lets go of it.
std::shared_ptr<Session> find_session(App& app, std::uint64_t id) {
    auto enc = app.service<NativeEncoders>();
    if (!enc) return nullptr;
    auto all = enc->sessions.lock();
    auto it = all->find(id);
    if (it == all->end()) return nullptr;
    it->second->used_ms = monotonic_ms();
    return it->second;
}

// The chunks as one body: their facts as JSON up front, their bytes after it, so that no
// encoded byte passes through JSON.
std::string chunk_body(const platform::EncodedChunk* first, std::size_t count, const std::string& description) {
    Json list = Json::array();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& c = first[i];
        // The sizes are the only boundaries between chunks: with sizes 10 and 20, the second
        // begins 10 bytes after the JSON ends. The list and the bytes appended below must
        // therefore keep the same order.
        list.push_back({{"type", c.key ? "key" : "delta"}, {"timestamp", c.timestamp}, {"duration", c.duration}, {"size", c.data.size()}});
        bytes += c.data.size();
    }
    Json head{{"ok", true}, {"chunks", list}};
    if (!description.empty()) head["description"] = base64(description);
    std::string text = dump_json(head);
    std::string out;
    out.reserve(4 + text.size() + bytes);
    // High byte first: a JSON text of 300 bytes (0x12C) is announced as 00 00 01 2C.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((text.size() >> shift) & 0xFF));
    out += text;
    for (std::size_t i = 0; i < count; ++i) out += first[i].data;
    return out;
}

// A call that yields no chunks is still a success, with an empty list in its body. Failures reject
// with plain text, since a resolved reply here is binary.
void answer(Request& r, const platform::Chunks& chunks, const std::string& description) {
    if (!chunks) return r.reply.reject_text(chunks.error());
    r.reply.resolve_bytes(chunk_body(chunks->data(), chunks->size(), description));
}

void open(App& app, Request& r) {
    Args a(r);
    auto kind = a.text("kind");
    auto codec = a.text("codec");
    if (a.rejected(r)) return;
    if (r.caller.label != "main") return r.reply.resolve(error_reply(kGuard));
    auto enc = app.service<NativeEncoders>();
    if (!enc) return r.reply.resolve(error_reply("这个版本的软件没有本机编码器"));
    auto s = std::make_shared<Session>();
    if (kind == "video") {
        // The fields of one kind are read only in its own branch, so an audio request need not
        // carry a width or height.
        Args v(r);
        platform::VideoEncoderConfig c;
        c.width = v.u32("width");
        c.height = v.u32("height");
        c.bitrate = v.u64("bitrate");
        c.framerate = v.number("framerate");
        if (v.rejected(r)) return;
        if (!codec.starts_with("avc1.")) return r.reply.resolve(error_reply("本机编码器只会 H.264（avc1），不会 " + codec));
        // The encoder is opened before the table is locked, so a slow or failed opening neither
        // holds up other sessions nor evicts one.
        auto opened = platform::open_h264_encoder(c);
        if (!opened) return r.reply.resolve(error_reply(opened.error()));
        s->video = std::move(*opened);
    } else if (kind == "audio") {
        Args v(r);
        platform::AudioEncoderConfig c;
        c.sample_rate = v.u32("sampleRate");
        c.channels = v.u32("numberOfChannels");
        c.bitrate = v.u64("bitrate");
        if (v.rejected(r)) return;
        if (codec != "mp4a.40.2") return r.reply.resolve(error_reply("本机编码器只会 AAC-LC（mp4a.40.2），不会 " + codec));
        auto opened = platform::open_aac_encoder(c);
        if (!opened) return r.reply.resolve(error_reply(opened.error()));
        s->audio = std::move(*opened);
    } else {
        return r.reply.resolve(error_reply("kind 只能是 video 或 audio"));
    }
    s->used_ms = monotonic_ms();
    std::shared_ptr<Session> dropped;  // freed outside the table's lock
    // Ids count up from 1 and are not handed out again, so a page holding the id of a dropped
    // session gets the "ended" error, not another stream's encoder.
    std::uint64_t id = enc->next.fetch_add(1);
    {
        auto all = enc->sessions.lock();
        std::uint64_t now = monotonic_ms();
        for (auto it = all->begin(); it != all->end();) {
            // Sessions idle for exactly 120,000 ms stay; at 120,001 they go. This sweep runs when
            // a session is opened, not on a timer.
            if (now - it->second->used_ms > kIdleMs) it = all->erase(it);
            else ++it;
        }
        // If four are still left after the sweep, the least recently used makes room, even when it
        // is not idle. Doing this before the insertion keeps the table at four or fewer.
        if (all->size() >= kMaxSessions) {
            auto oldest = all->begin();
            for (auto it = all->begin(); it != all->end(); ++it)
                if (it->second->used_ms < oldest->second->used_ms) oldest = it;
            dropped = oldest->second;
            all->erase(oldest);
        }
        all->emplace(id, s);
    }
    r.reply.resolve(Json{{"ok", true}, {"session", id}});
}

void encode(App& app, Request& r) {
    if (r.caller.label != "main") return r.reply.reject_text(kGuard);
    if (!r.raw_body) return r.reply.reject_text("画面和声音必须以二进制发送");
    auto s = find_session(app, header_u64(r, "session"));
    if (!s) return r.reply.reject_text(kNoSession);
    auto timestamp = static_cast<std::int64_t>(header_u64(r, "timestamp"));
    // Taken after the table's lock has been released, so waiting for a busy stream does not stop
    // lookups of the others.
    std::lock_guard l(s->m);
    if (s->video) {
        auto duration = static_cast<std::int64_t>(header_u64(r, "duration"));
        // Only the exact text "1" asks for a key frame; a missing header means no.
        bool key = header_text(r, "key").value_or("") == "1";
        auto chunks = s->video->encode(r.raw, timestamp, duration, key);
        // The description is read after encoding and still under the session's mutex, so one that
        // becomes known during this call goes out with its chunks.
        return answer(r, chunks, s->video->description());
    }
    auto frames = header_u64(r, "frames");
    auto chunks = s->audio->encode(r.raw, static_cast<std::size_t>(frames), timestamp);
    answer(r, chunks, s->audio->description());
}

void flush(App& app, Request& r) {
    Args a(r);
    auto id = a.u64("session");
    if (a.rejected(r)) return;
    if (r.caller.label != "main") return r.reply.reject_text(kGuard);
    auto s = find_session(app, id);
    if (!s) return r.reply.reject_text(kNoSession);
    std::lock_guard l(s->m);
    if (s->video) return answer(r, s->video->flush(), s->video->description());
    answer(r, s->audio->flush(), s->audio->description());
}

// Closing does not flush: a page that wants the encoder's remaining output must flush first. An
// unknown or already closed id also gets ok, so closing twice does no harm.
void close(App& app, Request& r) {
    Args a(r);
    auto id = a.u64("session");
    if (a.rejected(r)) return;
    if (r.caller.label != "main") return r.reply.resolve(error_reply(kGuard));
    // Declared outside the locked block, so that if this is the last reference the encoder is
    // destroyed after the table is unlocked.
    std::shared_ptr<Session> gone;
    if (auto enc = app.service<NativeEncoders>()) {
        auto all = enc->sessions.lock();
        if (auto it = all->find(id); it != all->end()) {
            gone = it->second;
            all->erase(it);
        }
    }
    r.reply.resolve(Json{{"ok", true}});
}

}  // namespace

// Serialising the word as JSON supplies its quotes, so the line is valid script:
// window.__K4_ENCODERS__ = "native";
std::string page_encoders_prelude() {
    return "window.__K4_ENCODERS__ = " + dump_json(Json(platform::web_view_encodes_media() ? "web" : "native")) + ";\n";
}

// A repeated call keeps the existing service, and with it the open sessions and the id counter.
void install_native_encoders(App& app) {
    if (!app.service<NativeEncoders>()) app.services().add(std::make_shared<NativeEncoders>(), "NativeEncoders");
}

void register_native_encoder_commands(CommandTable& table) {
    table.add("native_encoder_open", Runs::Task, open);
    table.add("native_encoder_encode", Runs::Task, encode);
    table.add("native_encoder_flush", Runs::Task, flush);
    table.add("native_encoder_close", Runs::Task, close);
}

}  // namespace k4
