#pragma once
// A monitor's identity from its EDID block.
#include <cstddef>
#include <string>
#include <utility>

namespace k4::platform {

// Maker and product code in hex ("DEL40F4") and the monitor-name descriptor; empty texts when
// the block is not an EDID block, "" for a name it does not carry.
std::pair<std::string, std::string> edid_identity(const unsigned char* edid, std::size_t size);

}  // namespace k4::platform
