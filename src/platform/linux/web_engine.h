#pragma once
// How the web views paint, as prepare_web_engine settled it (linux/ only).
namespace k4::platform {
// No GPU render node: painting and compositing would both run on the processor (llvmpipe).
bool web_engine_without_gpu();
}  // namespace k4::platform
