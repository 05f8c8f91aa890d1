#pragma once
// The engine models folder (`engine_models_dir`, `open_models_dir`) and the model manager
// command `engine_models` (catalogue, cancel, import and download through the manager runner).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engines/engine_runtime.h"

namespace k4::engines {

// resource/engine/models, then resource/../Resources/engine/models when either holds a
// model file at any depth, else the local data folder's "models". Never creates a folder.
fs::path engine_models_dir();
// A model file (pt, bin, pth, onnx, model, safetensors, any letter case) anywhere below; each
// folder is visited once, so a link loop ends.
bool dir_has_model_files(const fs::path& folder);

Json model_error_reply(const fs::path& root, std::string_view text);
std::vector<std::string> model_manager_argv(const fs::path& root, std::string_view action,
                                            const std::optional<std::string>& operation);
std::expected<fs::path, std::string> model_manager_python(EngineHost& host, const fs::path& resource,
                                                          const fs::path& models);
// The confirmation text of an import or download.
std::string model_confirm_message(bool download, const std::string& name, const Json& entry,
                                  const std::string& chosen);

Json engine_models_body(EngineHost& host, const CallerWindow& caller, const fs::path& resource,
                        const fs::path& root, const std::string& action, const std::string& model);

}  // namespace k4::engines
