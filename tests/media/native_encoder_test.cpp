// The main page's stand-in encoders through the real dispatcher: H.264 chunks in "avc" form
// with key frames exactly where asked and an avcC description, AAC-LC frames laid from the
// first block's time with their AudioSpecificConfig, the chunk body's layout, and refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "core/app.h"
#include "core/executors.h"
#include "k4_test_support.h"
#include "media/native_encoder.h"
#include "platform/fake/fake_event_loop.h"
#include "shell/dispatcher.h"

namespace k4::test {
namespace {

// Times are whole microseconds, as the tests' frame arithmetic shows; data holds this chunk's own
// bytes, cut out of the reply.
struct Chunk {
    std::string type;
    std::int64_t timestamp = 0, duration = 0;
    std::string data;
};
// description_b64 stays empty when the reply's JSON has no "description", and the tests rely on
// that to tell which replies carry one.
struct Body {
    std::vector<Chunk> chunks;
    std::string description_b64;
};

// The reply's layout: a big-endian length, that much JSON, the chunks' bytes in order.
Body parse_body(const std::string& raw) {
    Body b;
    EXPECT_GE(raw.size(), 4u);
    // Each byte goes through uint8_t first because char may be signed, and a byte of 0x80 or more
    // would otherwise sign-extend and spoil the sum. Bytes 00 00 01 2C give n = 300, so the JSON
    // fills offsets 4 to 303 and the first chunk starts at 304.
    std::size_t n = (std::size_t(std::uint8_t(raw[0])) << 24) | (std::size_t(std::uint8_t(raw[1])) << 16) |
                    (std::size_t(std::uint8_t(raw[2])) << 8) | std::uint8_t(raw[3]);
    Json head = parse_json(raw.substr(4, n));
    EXPECT_EQ(head["ok"], true) << head.dump();
    if (head.contains("description")) b.description_b64 = head["description"].get<std::string>();
    // The JSON lists only sizes, not offsets, so each chunk's place is the running sum of those
    // before it. The chunks must therefore be read in the order listed.
    std::size_t at = 4 + n;
    for (auto& c : head["chunks"]) {
        Chunk k{c["type"], c["timestamp"], c["duration"], raw.substr(at, c["size"].get<std::size_t>())};
        at += k.data.size();
        b.chunks.push_back(std::move(k));
    }
    // Bytes left over that no chunk claims fail here.
    EXPECT_EQ(at, raw.size());
    return b;
}

// Collects six bits per character and emits a byte whenever eight are ready. "EZA=" gives 4, 25,
// 0: after Z there are 12 bits, so 0x11 comes out and 4 bits stay; after A there are 10, so 0x90
// comes out. Decoding stops at the first character outside the alphabet, here the padding, and the
// 2 spare bits are dropped.
std::string base64_decode(const std::string& s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : s) {
        int v = val(c);
        if (v < 0) break;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// The NAL unit types of an "avc" chunk; empty when the lengths do not add up to the chunk.
std::vector<int> nal_types(const std::string& chunk) {
    std::vector<int> types;
    std::size_t at = 0;
    while (at + 4 <= chunk.size()) {
        std::size_t len = (std::size_t(std::uint8_t(chunk[at])) << 24) | (std::size_t(std::uint8_t(chunk[at + 1])) << 16) |
                          (std::size_t(std::uint8_t(chunk[at + 2])) << 8) | std::uint8_t(chunk[at + 3]);
        // A unit needs at least its header byte, so length zero is refused. Start-code framing is
        // normally caught here too: 00 00 00 01 reads as a length of 1, and the next four payload
        // bytes then make an absurd length.
        if (len == 0 || at + 4 + len > chunk.size()) return {};
        // The type is the low five bits of the NAL header: 0x65 gives 5, 0x67 gives 7.
        types.push_back(std::uint8_t(chunk[at + 4]) & 0x1F);
        at += 4 + len;
    }
    // One to three stray bytes at the end are too few for a length and make the whole chunk count
    // as malformed.
    if (at != chunk.size()) return {};
    return types;
}

// Every test gets its own App on a fake event loop, so sessions opened in one test do not reach
// another.
class NativeEncoder : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
        install_native_encoders(*app);
        register_native_encoder_commands(app->commands());
    }
    // Turns the dispatcher's reply into a return value: the sink is shared between this function
    // and the Reply, and wait gives up after 30 seconds. The Reply is built before the request is
    // moved away, since it needs the command's name.
    Outcome call(Request r) {
        std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
        r.reply = Reply(sink, r.command);
        dispatch_request(*app, std::move(r));
        return sink->wait(std::chrono::seconds(30));
    }
    // label is the window the request claims to come from; the refusal test passes "viewer".
    Outcome json(const std::string& command, Json args, const std::string& label = "main") {
        return call(make_request(command, std::move(args), label));
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A reply without a
    // session yields 0, which the encoding tests check before going on.
    std::uint64_t open(Json args) {
        auto o = json("native_encoder_open", std::move(args));
        auto reply = parse_json(o.body);
        EXPECT_EQ(reply["ok"], true) << o.body;
        return reply.value("session", std::uint64_t{0});
    }
    Outcome push(std::uint64_t session, std::string bytes, Headers extra, const std::string& label = "main") {
        auto r = make_request("native_encoder_encode", Json(), label);
        r.raw_body = true;
        r.raw = std::move(bytes);
        r.headers = std::move(extra);
        // Set after extra is copied in, so the session argument wins over any "session" header
        // given there.
        r.headers["session"] = std::to_string(session);
        return call(std::move(r));
    }
    std::unique_ptr<App> app;
};

// A moving gradient, so that every frame differs and the encoder has real work.
std::string frame_pixels(unsigned w, unsigned h, int f) {
    // Four bytes per pixel with no row padding: 96 by 64 makes 24576 bytes.
    std::string px(std::size_t(w) * h * 4, '\0');
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            auto* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = char((x * 4 + f * 3) & 0xFF);
            p[1] = char((y * 5 + f) & 0xFF);
            p[2] = char(((x ^ y) + f * 7) & 0xFF);
            p[3] = char(0xFF);
        }
    return px;
}

TEST_F(NativeEncoder, H264ChunksAreAvcFormKeyedExactlyWhereAskedAndCarryTheirAvcC) {
    const unsigned w = 96, h = 64;
    auto s = open({{"kind", "video"}, {"codec", "avc1.640028"}, {"width", w}, {"height", h}, {"bitrate", 14000000}, {"framerate", 30}});
    ASSERT_NE(s, 0u);
    std::vector<Chunk> all;
    std::string description;
    // 130 frames put keys at 0, 60 and 120, so the last group is cut short by the flush.
    for (int f = 0; f < 130; ++f) {
        // Rounded from the frame number, not summed from durations: frame 2 is at 66667, while two
        // durations of 33333 would give 66666.
        auto ts = static_cast<std::int64_t>(std::llround(f * 1000000.0 / 30));
        auto o = push(s, frame_pixels(w, h, f), {{"timestamp", std::to_string(ts)}, {"duration", "33333"}, {"key", f % 60 == 0 ? "1" : "0"}});
        ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
        auto b = parse_body(o.body);
        for (auto& c : b.chunks) all.push_back(c);
        if (!b.description_b64.empty()) description = base64_decode(b.description_b64);
    }
    // An encoder may hold frames back, so the count is complete only after the flush.
    auto o = json("native_encoder_flush", {{"session", s}});
    ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
    for (auto& c : parse_body(o.body).chunks) all.push_back(c);

    ASSERT_EQ(all.size(), 130u);
    for (std::size_t f = 0; f < all.size(); ++f) {
        // The index in all doubles as the frame number, so this also requires output in input
        // order.
        EXPECT_EQ(all[f].type, f % 60 == 0 ? "key" : "delta") << "frame " << f;
        EXPECT_EQ(all[f].timestamp, std::llround(f * 1000000.0 / 30)) << "frame " << f;
        EXPECT_EQ(all[f].duration, 33333);
        auto types = nal_types(all[f].data);
        ASSERT_FALSE(types.empty()) << "frame " << f << " is not length-prefixed";
        // Type 5 is an IDR slice; the bitstream itself must agree with the chunk's label.
        bool idr = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_EQ(idr, f % 60 == 0) << "frame " << f;
        // The parameter sets live in the description only.
        EXPECT_EQ(std::count_if(types.begin(), types.end(), [](int t) { return t == 7 || t == 8; }), 0);
    }
    // avcC: version 1, High profile (100), level 4.0, 4-byte lengths, one SPS and one PPS.
    ASSERT_GE(description.size(), 11u);
    EXPECT_EQ(std::uint8_t(description[0]), 1);
    EXPECT_EQ(std::uint8_t(description[1]), 100);
    EXPECT_EQ(std::uint8_t(description[3]), 40);
    // Six reserved one bits, then the length size minus one: 3 means four bytes, the prefix
    // nal_types reads.
    EXPECT_EQ(std::uint8_t(description[4]), 0xFF);
    // Three reserved one bits, then an SPS count of 1. Its two-byte length follows, so the SPS
    // itself begins at byte 8.
    EXPECT_EQ(std::uint8_t(description[5]), 0xE1);
    EXPECT_EQ(std::uint8_t(description[8]) & 0x1F, 7);

    EXPECT_EQ(parse_json(json("native_encoder_close", {{"session", s}}).body)["ok"], true);
    auto after = json("native_encoder_flush", {{"session", s}});
    EXPECT_EQ(after.kind, Outcome::Kind::Reject);
    EXPECT_EQ(parse_json(after.body), "编码会话已经结束了，重新出片");
}

TEST_F(NativeEncoder, AacFramesFollowOnFromTheFirstBlockWithTheirAudioSpecificConfig) {
    auto s = open({{"kind", "audio"}, {"codec", "mp4a.40.2"}, {"sampleRate", 48000}, {"numberOfChannels", 2}, {"bitrate", 192000}});
    ASSERT_NE(s, 0u);
    std::vector<Chunk> all;
    std::string description;
    // 4800 samples are 100 ms but not a multiple of 1024, so AAC frames have to span block
    // borders.
    const std::size_t block = 4800;
    for (int b = 0; b < 10; ++b) {
        std::string planar(block * 2 * sizeof(float), '\0');
        auto* f = reinterpret_cast<float*>(planar.data());
        for (std::size_t i = 0; i < block; ++i) {
            // Time runs on from block to block, which keeps both tones free of jumps at the
            // borders.
            double t = double(b * block + i) / 48000;
            f[i] = float(0.4 * std::sin(2 * M_PI * 440 * t));
            // Planar layout: the second channel's 4800 floats follow the whole first channel.
            // Different tones keep the two distinct.
            f[block + i] = float(0.4 * std::sin(2 * M_PI * 660 * t));
        }
        auto ts = std::to_string(std::llround(b * block * 1000000.0 / 48000));
        auto o = push(s, std::move(planar), {{"timestamp", ts}, {"frames", std::to_string(block)}});
        ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
        auto body = parse_body(o.body);
        for (auto& c : body.chunks) all.push_back(c);
        if (!body.description_b64.empty()) description = base64_decode(body.description_b64);
    }
    auto o = json("native_encoder_flush", {{"session", s}});
    ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
    for (auto& c : parse_body(o.body).chunks) all.push_back(c);

    // AAC-LC (object type 2), 48 kHz (index 3), two channels (the encoder may add its
    // explicit no-SBR signal after that).
    EXPECT_EQ(description.substr(0, 2), std::string("\x11\x90", 2));
    // One second of sound, plus the encoder's priming frame and the last partial one.
    ASSERT_GE(all.size(), 47u);
    // 48000 / 1024 is 46.875, so the sound alone needs 47 frames; the bounds leave room for two
    // more.
    ASSERT_LE(all.size(), 49u);
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        EXPECT_EQ(c.type, "key");
        EXPECT_EQ(c.timestamp, expected);
        // Every frame is 1024 samples long but the last, which ends with the sound.
        if (i + 1 < all.size()) EXPECT_NEAR(double(c.duration), 1024e6 / 48000, 1.0);
        else EXPECT_LE(double(c.duration), 1024e6 / 48000 + 1);
        EXPECT_FALSE(c.data.empty());
        // Chained from the reported duration, so gaps and overlaps both fail. A frame lasts
        // 21333.33 microseconds, hence the tolerance of one above.
        expected = c.timestamp + c.duration;
    }
}

TEST_F(NativeEncoder, RefusesWhatItCannotEncodeAndOtherWindows) {
    auto reply = [&](Json args, const std::string& label = "main") { return parse_json(json("native_encoder_open", std::move(args), label).body); };
    // Accepted as it stands from the main window; the refused video cases each change one thing in
    // it.
    Json video{{"kind", "video"}, {"codec", "avc1.640028"}, {"width", 64}, {"height", 64}, {"bitrate", 1000000}, {"framerate", 30}};
    EXPECT_EQ(reply(video, "viewer"), (Json{{"ok", false}, {"error", "只能从软件主窗口编码视频"}}));
    Json vp8 = video;
    vp8["codec"] = "vp8";
    EXPECT_EQ(reply(vp8)["error"], "本机编码器只会 H.264（avc1），不会 vp8");
    Json odd = video;
    odd["width"] = 65;
    EXPECT_EQ(reply(odd)["error"], "画面尺寸不对（宽高要是 16 到 4096 之间的偶数）");
    Json opus{{"kind", "audio"}, {"codec", "opus"}, {"sampleRate", 48000}, {"numberOfChannels", 2}, {"bitrate", 128000}};
    EXPECT_EQ(reply(opus)["error"], "本机编码器只会 AAC-LC（mp4a.40.2），不会 opus");

    auto s = open(video);
    // A 64 by 64 frame needs 16384 bytes. Encode refusals arrive as a Reject holding a JSON
    // string, unlike open's object with "ok" and "error".
    auto short_frame = push(s, std::string(100, '\0'), {{"timestamp", "0"}, {"duration", "33333"}});
    EXPECT_EQ(short_frame.kind, Outcome::Kind::Reject);
    EXPECT_EQ(parse_json(short_frame.body), "这一帧的大小跟编码器对不上");
    // The frame is full size and the session is open, so the window label is what gets refused:
    // knowing a session number is not enough.
    auto foreign = push(s, frame_pixels(64, 64, 0), {{"timestamp", "0"}}, "viewer");
    EXPECT_EQ(parse_json(foreign.body), "只能从软件主窗口编码视频");
}

}  // namespace
}  // namespace k4::test
