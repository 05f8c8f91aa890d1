#pragma once
#include <cstdint>

namespace k4 {

// The port the Photoshop plug-in is built against. The link bridge listens on it and the next
// start's single-instance probe knocks on it: one definition, so the two cannot drift apart.
inline constexpr std::uint16_t kBridgePort = 37889;

}  // namespace k4
