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

// The image-file form ("form": "png"): the service's answer and the reference as PNG files in
// one body, the answer's anti-truncation turn taken off here, the reference stretched to the
// answer's size; the reply's information block is followed by the corrected image, the answer
// as turned back (with "wantRaw") and the base, each a PNG, their lengths in the block.
std::expected<std::string, std::string> run_color_png_job(const std::string& body, const nlohmann::json& meta);

}  // namespace color_native
}  // namespace k4
