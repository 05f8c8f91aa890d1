#pragma once
// The command channel as every transport sees it (the web views' "ipc" scheme, the test page
// host's HTTP): a request from a page becomes a command request for the dispatcher, or one
// of the shell's platform commands ("__k4/<area>/<operation>"), and its reply goes back as
// an HTTP-like response. Pages not showing the app origin are refused before anything runs.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "platform/window_shell.h"

namespace k4 {

// The reply kind header the page API reads (exposed to CORS).
inline constexpr std::string_view kReplyKindHeader = "X-K4-Reply";

// "lumivander://localhost/…" with no port and no user part: the only addresses whose
// pages reach the channel.
bool is_app_origin_page(const std::optional<std::string>& url);

// Status, type and kind header of a finished reply: 200 for a resolve (JSON or bytes),
// 400 for a rejection with its JSON value as the body.
platform::ChannelResponse channel_response(const Outcome& outcome);

// Runs one channel request on the main thread; the responder may be answered from any
// thread later.
void handle_channel_request(App& app, platform::ChannelRequest request, std::shared_ptr<platform::Responder> responder);

// A platform command of the shell ("window|close"), after the grant check passed.
void run_platform_command(App& app, const std::string& label, const std::string& command, const Json& args,
                          Reply reply);

}  // namespace k4
