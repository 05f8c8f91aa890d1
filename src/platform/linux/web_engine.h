#pragma once
#include <string>
#include <vector>

// How the web views paint, as prepare_web_engine settled it (linux/ only).
namespace k4::platform {
// No GPU render node: painting and compositing would both run on the processor (llvmpipe).
bool web_engine_without_gpu();
// The rasteriser threads the processor's GL (llvmpipe) is given where there is no GPU, for the
// number of processors the program may run on.
unsigned software_gl_threads(unsigned cpus);
// The fontconfig configuration the web processes are given: the system's own (`system_config`,
// a file) and an alias that draws Noto Sans CJK SC for the pages' 'OPPO Sans' where the machine
// has no font of that name.
std::string ui_font_alias_config(const std::string& system_config);
// Every family name of the fonts installed here (fontconfig's, aliases not included); none when
// fontconfig does not start. Any thread.
std::vector<std::string> installed_font_families();
// The engine's feature that gives each panel of a page that scrolls a compositor layer of its
// own; transparent windows without a GPU run with it off (see the window shell).
inline constexpr const char* kOverflowLayersFeature = "AsyncOverflowScrolling";
// Whether this build of the engine still has a feature of that name (a switch on a name it no
// longer knows changes nothing).
bool web_engine_has_feature(const char* identifier);
}  // namespace k4::platform
