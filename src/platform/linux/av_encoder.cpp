// The encoders behind platform/media_encoder.h on Debian's ffmpeg libraries: libx264 through
// libavcodec for H.264, libavcodec's own AAC encoder, swscale for RGBA → YUV 4:2:0.
#include "platform/media_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>

namespace k4::platform {

namespace {

// The ffmpeg libraries are opened on the first export, not at every start: with the codec
// libraries they bring they are more than thirty of the program's shared libraries, each
// loaded, relocated and initialised before the program's first line ran (the bridge's port,
// the windows and the pages all waited for them).
struct AvLibraries {
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
    decltype(&::sws_freeContext) sws_freeContext = nullptr;
    decltype(&::av_log_set_level) av_log_set_level = nullptr;
    decltype(&::av_strerror) av_strerror = nullptr;
    decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::av_d2q) av_d2q = nullptr;
    decltype(&::av_opt_set) av_opt_set = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
    decltype(&::sws_getContext) sws_getContext = nullptr;
    decltype(&::sws_setColorspaceDetails) sws_setColorspaceDetails = nullptr;
    decltype(&::sws_getCoefficients) sws_getCoefficients = nullptr;
    decltype(&::av_frame_make_writable) av_frame_make_writable = nullptr;
    decltype(&::sws_scale) sws_scale = nullptr;
    decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    decltype(&::avcodec_find_encoder) avcodec_find_encoder = nullptr;
    decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
    decltype(&::av_channel_layout_copy) av_channel_layout_copy = nullptr;
    decltype(&::av_frame_unref) av_frame_unref = nullptr;
};

template <typename Fn>
bool bind_symbol(void* lib, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(::dlsym(lib, name));
    return slot != nullptr;
}

// The loaded libraries, or the reason they could not be loaded; loaded once.
const std::expected<AvLibraries, std::string>& av_libraries() {
    static const std::expected<AvLibraries, std::string> loaded = []() -> std::expected<AvLibraries, std::string> {
        // The sonames of the versions the headers describe. A symbol is looked up through the
        // library's handle, which also searches what it depends on (libavutil for both).
        const std::string codec_name = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
        const std::string sws_name = "libswscale.so." + std::to_string(LIBSWSCALE_VERSION_MAJOR);
        void* codec = ::dlopen(codec_name.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* sws = codec ? ::dlopen(sws_name.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!sws) {
            const char* why = ::dlerror();
            return std::unexpected(std::string("这台电脑的 ffmpeg 库打不开") + (why ? std::string("：") + why : std::string()));
        }
        AvLibraries a;
        bool ok = true;
        ok = bind_symbol(codec, "avcodec_free_context", a.avcodec_free_context) && ok;
        ok = bind_symbol(codec, "avcodec_find_encoder_by_name", a.avcodec_find_encoder_by_name) && ok;
        ok = bind_symbol(codec, "avcodec_alloc_context3", a.avcodec_alloc_context3) && ok;
        ok = bind_symbol(codec, "avcodec_open2", a.avcodec_open2) && ok;
        ok = bind_symbol(codec, "avcodec_send_frame", a.avcodec_send_frame) && ok;
        ok = bind_symbol(codec, "avcodec_receive_packet", a.avcodec_receive_packet) && ok;
        ok = bind_symbol(codec, "avcodec_find_encoder", a.avcodec_find_encoder) && ok;
        ok = bind_symbol(codec, "av_frame_free", a.av_frame_free) && ok;
        ok = bind_symbol(codec, "av_packet_free", a.av_packet_free) && ok;
        ok = bind_symbol(codec, "av_log_set_level", a.av_log_set_level) && ok;
        ok = bind_symbol(codec, "av_strerror", a.av_strerror) && ok;
        ok = bind_symbol(codec, "av_d2q", a.av_d2q) && ok;
        ok = bind_symbol(codec, "av_opt_set", a.av_opt_set) && ok;
        ok = bind_symbol(codec, "av_frame_alloc", a.av_frame_alloc) && ok;
        ok = bind_symbol(codec, "av_packet_alloc", a.av_packet_alloc) && ok;
        ok = bind_symbol(codec, "av_frame_get_buffer", a.av_frame_get_buffer) && ok;
        ok = bind_symbol(codec, "av_frame_make_writable", a.av_frame_make_writable) && ok;
        ok = bind_symbol(codec, "av_packet_unref", a.av_packet_unref) && ok;
        ok = bind_symbol(codec, "av_channel_layout_default", a.av_channel_layout_default) && ok;
        ok = bind_symbol(codec, "av_channel_layout_copy", a.av_channel_layout_copy) && ok;
        ok = bind_symbol(codec, "av_frame_unref", a.av_frame_unref) && ok;
        ok = bind_symbol(sws, "sws_freeContext", a.sws_freeContext) && ok;
        ok = bind_symbol(sws, "sws_getContext", a.sws_getContext) && ok;
        ok = bind_symbol(sws, "sws_setColorspaceDetails", a.sws_setColorspaceDetails) && ok;
        ok = bind_symbol(sws, "sws_getCoefficients", a.sws_getCoefficients) && ok;
        ok = bind_symbol(sws, "sws_scale", a.sws_scale) && ok;
        if (!ok) return std::unexpected("这台电脑的 ffmpeg 库版本不对（缺少编码用的函数）");
        return a;
    }();
    return loaded;
}

// Only reached once an encoder opened, which needs the libraries.
const AvLibraries& av() { return *av_libraries(); }

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { av().sws_freeContext(s); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Scaler = std::unique_ptr<SwsContext, SwsFree>;

// The libraries' own progress and statistics lines would fill the program's log on every export.
void quiet_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { av().av_log_set_level(AV_LOG_ERROR); });
}

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av().av_strerror(err, buf, sizeof buf);
    return buf;
}

// ---- H.264 bitstream forms: libx264 hands out Annex B (start codes); the pages' muxer wants
// what a WebCodecs encoder gives in "avc" format: 4-byte lengths before each NAL unit and the
// parameter sets in an avcC record.

std::vector<std::string_view> annexb_units(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    auto start_code = [&](std::size_t at) -> std::size_t {
        if (at + 3 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1) return 3;
        if (at + 4 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 0 && s[at + 3] == 1) return 4;
        return 0;
    };
    while (i < s.size()) {
        if (std::size_t n = start_code(i)) {
            if (start != std::string_view::npos) {
                std::size_t end = i;
                // The zero before a four-byte start code belongs to it, not to the unit.
                while (end > start && s[end - 1] == 0) --end;
                if (end > start) out.push_back(s.substr(start, end - start));
            }
            i += n;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != std::string_view::npos && start < s.size()) out.push_back(s.substr(start));
    return out;
}

void put_u32(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}
void put_u16(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

int nal_type(std::string_view unit) { return unit.empty() ? -1 : static_cast<unsigned char>(unit[0]) & 0x1F; }

// The access unit without the parameter sets (those live in the description).
std::string length_prefixed(std::string_view annexb) {
    std::string out;
    out.reserve(annexb.size() + 16);
    for (auto unit : annexb_units(annexb)) {
        int t = nal_type(unit);
        if (t == 7 || t == 8 || t == 9) continue;  // SPS, PPS, access unit delimiter
        put_u32(out, unit.size());
        out.append(unit);
    }
    return out;
}

std::string avcc_record(std::string_view annexb) {
    std::vector<std::string_view> sps, pps;
    for (auto unit : annexb_units(annexb)) {
        if (nal_type(unit) == 7) sps.push_back(unit);
        if (nal_type(unit) == 8) pps.push_back(unit);
    }
    if (sps.empty() || pps.empty() || sps[0].size() < 4) return {};
    std::string out;
    out.push_back(1);
    out.push_back(sps[0][1]);  // profile_idc
    out.push_back(sps[0][2]);  // constraint flags
    out.push_back(sps[0][3]);  // level_idc
    out.push_back(static_cast<char>(0xFF));  // 4-byte lengths
    out.push_back(static_cast<char>(0xE0 | (sps.size() & 0x1F)));
    for (auto s : sps) {
        put_u16(out, s.size());
        out.append(s);
    }
    out.push_back(static_cast<char>(pps.size()));
    for (auto p : pps) {
        put_u16(out, p.size());
        out.append(p);
    }
    int profile = static_cast<unsigned char>(sps[0][1]);
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        // 8-bit 4:2:0, as this encoder is set up; no SPS extensions.
        out.push_back(static_cast<char>(0xFC | 1));
        out.push_back(static_cast<char>(0xF8));
        out.push_back(static_cast<char>(0xF8));
        out.push_back(0);
    }
    return out;
}

class X264Session final : public VideoEncoderSession {
public:
    static std::expected<std::unique_ptr<VideoEncoderSession>, std::string> open(const VideoEncoderConfig& c) {
        if (c.width < 16 || c.height < 16 || c.width > 4096 || c.height > 4096 || c.width % 2 || c.height % 2)
            return std::unexpected("画面尺寸不对（宽高要是 16 到 4096 之间的偶数）");
        if (!(c.framerate > 0 && c.framerate <= 240)) return std::unexpected("帧率不对");
        if (!av_libraries()) return std::unexpected(av_libraries().error());
        quiet_library_log();
        const AVCodec* codec = av().avcodec_find_encoder_by_name("libx264");
        if (!codec) return std::unexpected("这台电脑的 ffmpeg 没有 H.264 编码器（libx264）");
        auto s = std::unique_ptr<X264Session>(new X264Session);
        s->ctx_.reset(av().avcodec_alloc_context3(codec));
        if (!s->ctx_) return std::unexpected("编码器内存不够");
        AVCodecContext* ctx = s->ctx_.get();
        ctx->width = static_cast<int>(c.width);
        ctx->height = static_cast<int>(c.height);
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->framerate = av().av_d2q(c.framerate, 100000);
        ctx->time_base = av_inv_q(ctx->framerate);
        ctx->bit_rate = static_cast<std::int64_t>(c.bitrate);
        ctx->max_b_frames = 0;  // decode order = presentation order, as a WebCodecs encoder gives it
        ctx->gop_size = static_cast<int>(std::lround(c.framerate * 10));
        ctx->profile = FF_PROFILE_H264_HIGH;
        ctx->level = 40;
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ctx->colorspace = AVCOL_SPC_BT709;
        ctx->color_primaries = AVCOL_PRI_BT709;
        ctx->color_trc = AVCOL_TRC_BT709;
        ctx->color_range = AVCOL_RANGE_MPEG;
        av().av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
        av().av_opt_set(ctx->priv_data, "profile", "high", 0);
        // A key frame asked for is an IDR frame, and the encoder places none of its own at
        // scene changes: key frames stay exactly where the page put them.
        av().av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
        av().av_opt_set(ctx->priv_data, "x264-params", "scenecut=0", 0);
        if (int e = av().avcodec_open2(ctx, codec, nullptr); e < 0) return std::unexpected("H.264 编码器打不开：" + av_text(e));
        s->frame_.reset(av().av_frame_alloc());
        s->packet_.reset(av().av_packet_alloc());
        if (!s->frame_ || !s->packet_) return std::unexpected("编码器内存不够");
        s->frame_->format = ctx->pix_fmt;
        s->frame_->width = ctx->width;
        s->frame_->height = ctx->height;
        if (int e = av().av_frame_get_buffer(s->frame_.get(), 0); e < 0) return std::unexpected("编码器内存不够：" + av_text(e));
        s->scaler_.reset(av().sws_getContext(ctx->width, ctx->height, AV_PIX_FMT_RGBA, ctx->width, ctx->height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!s->scaler_) return std::unexpected("颜色转换打不开");
        // Full-range RGB in, BT.709 limited-range YUV out, as the stream says it is.
        av().sws_setColorspaceDetails(s->scaler_.get(), av().sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 av().sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
        if (ctx->extradata && ctx->extradata_size > 0)
            s->description_ = avcc_record({reinterpret_cast<const char*>(ctx->extradata), static_cast<std::size_t>(ctx->extradata_size)});
        return std::unique_ptr<VideoEncoderSession>(std::move(s));
    }

    Chunks encode(std::string_view rgba, std::int64_t timestamp, std::int64_t duration, bool key) override {
        AVCodecContext* ctx = ctx_.get();
        if (rgba.size() != static_cast<std::size_t>(ctx->width) * ctx->height * 4)
            return std::unexpected("这一帧的大小跟编码器对不上");
        if (int e = av().av_frame_make_writable(frame_.get()); e < 0) return std::unexpected("编码器内存不够：" + av_text(e));
        const std::uint8_t* src[1] = {reinterpret_cast<const std::uint8_t*>(rgba.data())};
        const int stride[1] = {ctx->width * 4};
        av().sws_scale(scaler_.get(), src, stride, 0, ctx->height, frame_->data, frame_->linesize);
        frame_->pts = next_pts_++;
        frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        stamps_[frame_->pts] = {timestamp, duration};
        if (int e = av().avcodec_send_frame(ctx, frame_.get()); e < 0) return std::unexpected("H.264 编码失败：" + av_text(e));
        return drain();
    }

    Chunks flush() override {
        if (!flushed_) {
            flushed_ = true;
            if (int e = av().avcodec_send_frame(ctx_.get(), nullptr); e < 0) return std::unexpected("H.264 编码收尾失败：" + av_text(e));
        }
        return drain();
    }

    std::string description() const override { return description_; }

private:
    X264Session() = default;

    Chunks drain() {
        std::vector<EncodedChunk> out;
        for (;;) {
            int e = av().avcodec_receive_packet(ctx_.get(), packet_.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
            if (e < 0) return std::unexpected("H.264 编码失败：" + av_text(e));
            std::string_view bytes(reinterpret_cast<const char*>(packet_->data), static_cast<std::size_t>(packet_->size));
            if (description_.empty()) description_ = avcc_record(bytes);
            EncodedChunk c;
            c.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
            if (auto it = stamps_.find(packet_->pts); it != stamps_.end()) {
                c.timestamp = it->second.first;
                c.duration = it->second.second;
                stamps_.erase(it);
            }
            c.data = length_prefixed(bytes);
            av().av_packet_unref(packet_.get());
            out.push_back(std::move(c));
        }
        return out;
    }

    CodecContext ctx_;
    Frame frame_;
    Packet packet_;
    Scaler scaler_;
    std::int64_t next_pts_ = 0;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> stamps_;  // pts → page time, duration
    std::string description_;
    bool flushed_ = false;
};

class AacSession final : public AudioEncoderSession {
public:
    static std::expected<std::unique_ptr<AudioEncoderSession>, std::string> open(const AudioEncoderConfig& c) {
        if (c.channels < 1 || c.channels > 2) return std::unexpected("声道数不对（只支持单声道和立体声）");
        if (c.sample_rate < 8000 || c.sample_rate > 96000) return std::unexpected("采样率不对");
        if (!av_libraries()) return std::unexpected(av_libraries().error());
        quiet_library_log();
        const AVCodec* codec = av().avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return std::unexpected("这台电脑的 ffmpeg 没有 AAC 编码器");
        auto s = std::unique_ptr<AacSession>(new AacSession);
        s->ctx_.reset(av().avcodec_alloc_context3(codec));
        if (!s->ctx_) return std::unexpected("编码器内存不够");
        AVCodecContext* ctx = s->ctx_.get();
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = static_cast<int>(c.sample_rate);
        av().av_channel_layout_default(&ctx->ch_layout, static_cast<int>(c.channels));
        ctx->bit_rate = static_cast<std::int64_t>(c.bitrate);
        ctx->profile = FF_PROFILE_AAC_LOW;
        ctx->time_base = AVRational{1, ctx->sample_rate};
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (int e = av().avcodec_open2(ctx, codec, nullptr); e < 0) return std::unexpected("AAC 编码器打不开：" + av_text(e));
        s->channels_ = c.channels;
        s->frame_size_ = ctx->frame_size > 0 ? static_cast<std::size_t>(ctx->frame_size) : 1024;
        s->pending_.resize(c.channels);
        s->frame_.reset(av().av_frame_alloc());
        s->packet_.reset(av().av_packet_alloc());
        if (!s->frame_ || !s->packet_) return std::unexpected("编码器内存不够");
        if (ctx->extradata && ctx->extradata_size > 0)
            s->description_.assign(reinterpret_cast<const char*>(ctx->extradata), static_cast<std::size_t>(ctx->extradata_size));
        return std::unique_ptr<AudioEncoderSession>(std::move(s));
    }

    Chunks encode(std::string_view planar, std::size_t frames, std::int64_t timestamp) override {
        if (planar.size() != frames * channels_ * sizeof(float)) return std::unexpected("这段声音的大小跟声道数对不上");
        if (!started_) {
            started_ = true;
            start_ = timestamp;
        }
        for (unsigned ch = 0; ch < channels_; ++ch) {
            auto& p = pending_[ch];
            std::size_t at = p.size();
            p.resize(at + frames);
            std::memcpy(p.data() + at, planar.data() + ch * frames * sizeof(float), frames * sizeof(float));
        }
        std::vector<EncodedChunk> out;
        while (pending_[0].size() >= frame_size_) {
            if (auto r = send(frame_size_, out); !r) return std::unexpected(r.error());
        }
        return out;
    }

    Chunks flush() override {
        std::vector<EncodedChunk> out;
        if (flushed_) return out;
        flushed_ = true;
        if (!pending_[0].empty())
            if (auto r = send(pending_[0].size(), out); !r) return std::unexpected(r.error());
        if (int e = av().avcodec_send_frame(ctx_.get(), nullptr); e < 0) return std::unexpected("AAC 编码收尾失败：" + av_text(e));
        if (auto r = drain(out); !r) return std::unexpected(r.error());
        return out;
    }

    std::string description() const override { return description_; }

private:
    AacSession() = default;

    std::expected<void, std::string> send(std::size_t n, std::vector<EncodedChunk>& out) {
        AVFrame* f = frame_.get();
        av().av_frame_unref(f);
        f->format = AV_SAMPLE_FMT_FLTP;
        f->nb_samples = static_cast<int>(n);
        f->sample_rate = ctx_->sample_rate;
        if (int e = av().av_channel_layout_copy(&f->ch_layout, &ctx_->ch_layout); e < 0) return std::unexpected("编码器内存不够");
        if (int e = av().av_frame_get_buffer(f, 0); e < 0) return std::unexpected("编码器内存不够：" + av_text(e));
        for (unsigned ch = 0; ch < channels_; ++ch) {
            auto& p = pending_[ch];
            std::memcpy(f->data[ch], p.data(), n * sizeof(float));
            p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
        }
        f->pts = samples_in_;
        samples_in_ += static_cast<std::int64_t>(n);
        if (int e = av().avcodec_send_frame(ctx_.get(), f); e < 0) return std::unexpected("AAC 编码失败：" + av_text(e));
        return drain(out);
    }

    // The encoder's packets lead its input by its priming delay; the stream is laid from the
    // first block's timestamp on, one frame length after the other, as a WebCodecs encoder
    // numbers them.
    std::expected<void, std::string> drain(std::vector<EncodedChunk>& out) {
        for (;;) {
            int e = av().avcodec_receive_packet(ctx_.get(), packet_.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
            if (e < 0) return std::unexpected("AAC 编码失败：" + av_text(e));
            std::int64_t samples = packet_->duration > 0 ? packet_->duration : static_cast<std::int64_t>(frame_size_);
            EncodedChunk c;
            c.key = true;
            c.timestamp = start_ + samples_out_ * 1000000 / ctx_->sample_rate;
            samples_out_ += samples;
            c.duration = start_ + samples_out_ * 1000000 / ctx_->sample_rate - c.timestamp;
            c.data.assign(reinterpret_cast<const char*>(packet_->data), static_cast<std::size_t>(packet_->size));
            av().av_packet_unref(packet_.get());
            out.push_back(std::move(c));
        }
        return {};
    }

    CodecContext ctx_;
    Frame frame_;
    Packet packet_;
    unsigned channels_ = 2;
    std::size_t frame_size_ = 1024;
    std::vector<std::vector<float>> pending_;
    bool started_ = false;
    bool flushed_ = false;
    std::int64_t start_ = 0;
    std::int64_t samples_in_ = 0;
    std::int64_t samples_out_ = 0;
    std::string description_;
};

}  // namespace

// Measured on WebKitGTK 2.50 with GStreamer 1.22 (base, good, ugly and libav plug-ins): its
// VideoEncoder ends the web process or reports H.264 unsupported, and even constructing an
// EncodedVideoChunk ends it; its AudioEncoder has no AAC.
bool web_view_encodes_media() { return false; }

std::expected<std::unique_ptr<VideoEncoderSession>, std::string> open_h264_encoder(const VideoEncoderConfig& config) {
    return X264Session::open(config);
}

std::expected<std::unique_ptr<AudioEncoderSession>, std::string> open_aac_encoder(const AudioEncoderConfig& config) {
    return AacSession::open(config);
}

}  // namespace k4::platform
