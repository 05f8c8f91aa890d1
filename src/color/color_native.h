#pragma once
// `color_match`: the pages' one road to the native colour pipeline. Two RGBA
// images travel in one raw body with a JSON "meta" header; the reply is one
// binary record (information block, corrected image, optional base image).
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.h"

namespace k4 {

void register_color_commands(CommandTable& table);

namespace color_native {

// One whole job after the header was parsed: size checks, the process-wide
// colour lock, conversion, pipeline and reply assembly. Returns the reply bytes
// or the failure text.
std::expected<std::string, std::string> run_color_job(const std::string& body, const nlohmann::json& meta);

}  // namespace color_native
}  // namespace k4
