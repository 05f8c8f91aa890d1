#pragma once
// The pages' video writer encodes with the web view's WebCodecs where they work; where the
// platform layer says they do not, the main page gets these commands in their place (its
// shim offers the VideoEncoder / AudioEncoder calls on top of them):
//
//   native_encoder_open   {kind "video", codec "avc1.*", width, height, bitrate, framerate}
//                         {kind "audio", codec "mp4a.40.2", sampleRate, numberOfChannels, bitrate}
//                         → {ok, session}
//   native_encoder_encode raw body: one RGBA frame, or planar 32-bit float samples; headers
//                         "session", "timestamp" (µs), "duration" (µs), "key" ("1"), "frames"
//   native_encoder_flush  {session}
//                         both → bytes: a big-endian 32-bit length, that much UTF-8 JSON
//                         {ok, description (base64, once known), chunks [{type "key"|"delta",
//                         timestamp, duration, size}]}, then the chunks' bytes back to back
//   native_encoder_close  {session} → {ok}
//
// A session serves one stream; one request of it runs at a time. Sessions left open by a page
// that went away are closed once idle for two minutes.
#include <string>

#include "core/app.h"

namespace k4 {

// The line a page's document-start script begins with, telling the page API which encoders
// its pages use: "native" (the shell's for H.264 and AAC) unless the web view's own work ("web").
std::string page_encoders_prelude();

void install_native_encoders(App& app);
void register_native_encoder_commands(CommandTable& table);

}  // namespace k4
