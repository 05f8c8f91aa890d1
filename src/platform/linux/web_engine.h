#pragma once
// How the web views paint, as prepare_web_engine settled it (linux/ only).
namespace k4::platform {
// No GPU render node: painting and compositing would both run on the processor (llvmpipe).
bool web_engine_without_gpu();
// The rasteriser threads the processor's GL (llvmpipe) is given where there is no GPU, for the
// number of processors the program may run on.
unsigned software_gl_threads(unsigned cpus);
}  // namespace k4::platform
