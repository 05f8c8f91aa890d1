#pragma once
// Click-through of the main window: the one record of the state last applied to "main"
// (`IgnoreState`), the two operations every owner changes it through, and the page's
// commands. The page, the input guard, free placement, the set-up step, the side screen, the
// setup window and the browser curtain all go through here, so the window is touched only
// when a request differs from what it already has.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace k4 {

class App;
class CommandTable;

enum class Notify { No, Yes };

// Counts every `ignore_set` whose argument was read; never reset. The input guard compares
// it with its own copy to tell whether the page has spoken since its last change.
std::atomic<std::uint64_t>& ignore_request_count();

// Changed (true) or already so (false); failures: "主窗口不存在",
// "设置点击穿透失败: <reason>". With Notify::Yes a change is announced to the page as
// "free-mode:mouse-reset" {ignored, why}.
Result<bool> set_ignore_state(App& app, std::string_view why, bool ignored, Notify notify);
// Forgets the record and applies `ignored` with notice whatever the record said; failures
// are dropped (the record then stays empty, so the next request of any kind gets through).
void reset_ignore_state(App& app, std::string_view why, bool ignored);
// The recorded state; nothing when none is recorded.
std::optional<bool> recorded_ignore_state(App& app);

void register_ignore_state_commands(CommandTable& table);

}  // namespace k4
