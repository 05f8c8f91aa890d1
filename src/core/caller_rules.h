#pragma once
// The origin rules commands use to decide whether the calling page may use them: pure
// functions of the calling web view's label and current page address.
#include <optional>
#include <string_view>

#include "core/command.h"
#include "core/json.h"

namespace k4 {

// The asset origin the shell serves the embedded pages under.
inline constexpr std::string_view kAssetScheme = "lumivander";
inline constexpr std::string_view kAssetHost = "lumivander.localhost";
inline constexpr std::string_view kAppOrigin = "lumivander://localhost";

// Label "main" and the application's own origin, any path.
bool is_app_origin_caller(const Caller& caller);
// Label "main", path exactly "/ui.html", no explicit port, the application's own origin.
bool is_main_ui_caller(const Caller& caller);

// The shell's platform commands ("<area>|<operation>") under the same caller rules as the
// named ones, once the grant has let the window's page call them at all: the refusal code,
// or nothing when the window may run the command with these arguments.
// - "tutorial" shows the sandboxed practice copy of the main page: only closing itself.
// - "setup" only reads its own window's size, closes it and drags it.
// - The other child windows act on their own window as the grant allows, but may send only
//   the page events their page sends the main window ("viewer:nav", "l4:action"): an event
//   such as "link:result" from them would be taken by the main page for the back end's own.
// Window operations always act on the caller's own window, so no label reaches another.
std::optional<std::string_view> platform_caller_refusal(std::string_view label, std::string_view command,
                                                        const Json& args);

}  // namespace k4
