#pragma once
// H.264 and AAC encoders for pages whose web view has none that work (WebKitGTK here: its
// VideoEncoder ends the web process, its AudioEncoder knows no AAC). They speak in the terms
// of the pages' WebCodecs: timestamps in microseconds, "avc" chunks (length-prefixed NAL
// units) with an avcC record as the decoder description, raw AAC frames with their
// AudioSpecificConfig. Linux: libavcodec with libx264 and its own AAC encoder
// (linux/av_encoder.cpp); nothing outside this folder sees the library.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace k4::platform {

struct EncodedChunk {
    bool key = false;
    std::int64_t timestamp = 0;  // µs
    std::int64_t duration = 0;   // µs
    std::string data;
};
using Chunks = std::expected<std::vector<EncodedChunk>, std::string>;

struct VideoEncoderConfig {
    unsigned width = 0, height = 0;  // even, 16 .. 4096
    std::uint64_t bitrate = 0;       // bit/s
    double framerate = 30;
};

class VideoEncoderSession {
public:
    virtual ~VideoEncoderSession() = default;
    // One frame of width·height RGBA pixels, rows top down. A key frame asked for is an IDR
    // frame; the encoder adds none of its own within 10 s. Returns what came out meanwhile.
    virtual Chunks encode(std::string_view rgba, std::int64_t timestamp, std::int64_t duration, bool key) = 0;
    // Everything still inside the encoder.
    virtual Chunks flush() = 0;
    // The avcC record (AVCDecoderConfigurationRecord).
    virtual std::string description() const = 0;
};

struct AudioEncoderConfig {
    unsigned sample_rate = 48000;
    unsigned channels = 2;
    std::uint64_t bitrate = 0;  // bit/s
};

class AudioEncoderSession {
public:
    virtual ~AudioEncoderSession() = default;
    // `frames` samples per channel, planar 32-bit float (channel 0's block first). The
    // timestamp of the first block is where the stream starts; later ones follow on.
    virtual Chunks encode(std::string_view planar, std::size_t frames, std::int64_t timestamp) = 0;
    virtual Chunks flush() = 0;
    // The AudioSpecificConfig.
    virtual std::string description() const = 0;
};

// False where the web view's own encoders are missing or unusable: pages then take these.
bool web_view_encodes_media();

// H.264 High profile, level 4.0, at the bit rate asked.
std::expected<std::unique_ptr<VideoEncoderSession>, std::string> open_h264_encoder(const VideoEncoderConfig& config);
// AAC-LC.
std::expected<std::unique_ptr<AudioEncoderSession>, std::string> open_aac_encoder(const AudioEncoderConfig& config);

}  // namespace k4::platform
