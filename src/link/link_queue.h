#pragma once
// The link queue: Photoshop actions the pages send, waiting for the plug-in's next poll.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture_files.h"
#include "core/json.h"
#include "core/result.h"
#include "link/link_state.h"

namespace k4 {

class App;
class CommandTable;

// The 79 action names the plug-in runs, as one JSON array text in their fixed order.
const std::string& photoshop_action_whitelist();
bool is_whitelisted_action(std::string_view action);

// Validates, queues and wakes the waiting polls. The error is the reply's `error` text. The
// queue keeps the only copy of `params` (a layer's megabytes of Base64): the command returned
// for the reply's summary carries none.
Result<LinkCommand> enqueue_link_command(LinkState& link, std::string_view action, Json params);

// The byte form of `link_enqueue`'s body, for actions that carry images: the JSON text's
// length (4 bytes, little-endian), the JSON text {"payload": {...}, "binary": [{"pointer":
// "/params/...", "bytes": N} | {"pointer": ..., "capture": id}, ...]}, then the images' bytes
// one after another. The plug-in's protocol wants each image as Base64 text inside its JSON, so
// that text is made here, at the place each pointer names; the page sends bytes and never makes
// or copies the text itself. A part that names a file the program keeps (a colour job's
// result) carries no bytes: the file is read here, and one no longer kept fails with
// kCaptureGone, so that the page sends its bytes instead.
Result<Json> link_payload_from_bytes(std::string_view body, const CaptureFiles* kept = nullptr);

// The files the link keeps by id (captures, then the colour jobs' files), as the other areas
// reach them.
CaptureFiles link_kept_files(std::shared_ptr<LinkState> link);

// {requestId, action, createdAt}: the "link:queued" payload and the enqueue reply's command.
Json link_command_summary(const LinkCommand& c);
// {requestId, action, params, createdAt}, as the plug-in receives it; the second takes the
// params over from a command the poll has taken off the queue.
Json link_command_wire(const LinkCommand& c);
Json link_command_wire(LinkCommand&& c);

// The status record with absent texts as null.
Json bridge_status_json(const BridgeStatus& s);
// The `link_status` reply.
Json link_status_reply(LinkState& link);

inline constexpr std::uint64_t kMinPollMs = 20;
inline constexpr std::uint64_t kMaxPollMs = 2000;
std::uint64_t clamp_poll_ms(std::uint64_t value);

}  // namespace k4
