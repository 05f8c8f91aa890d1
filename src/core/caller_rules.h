#pragma once
// The origin rules commands use to decide whether the calling page may use them: pure
// functions of the calling web view's label and current page address.
#include <string_view>

#include "core/command.h"

namespace k4 {

// The asset origin the shell serves the embedded pages under.
inline constexpr std::string_view kAssetScheme = "lumivander";
inline constexpr std::string_view kAssetHost = "lumivander.localhost";
inline constexpr std::string_view kAppOrigin = "lumivander://localhost";

// Label "main" and the application's own origin, any path.
bool is_app_origin_caller(const Caller& caller);
// Label "main", path exactly "/ui.html", no explicit port, the application's own origin.
bool is_main_ui_caller(const Caller& caller);

}  // namespace k4
