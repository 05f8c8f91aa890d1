#pragma once
// The local chat model behind the assistant: the Ollama runtime on 127.0.0.1:11434 found on
// disk, detected, started, given a model after the user confirms the download, and tested with
// a short chat. Reached only through the setup window's "local-assistant" operation; every step
// is bound to the setup session that asked for it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace k4 {

class App;
class LocalAssistantTask;
struct SetupState;

inline constexpr std::string_view kOllamaOrigin = "http://127.0.0.1:11434";
inline constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr std::uint16_t kOllamaPort = 11434;
inline constexpr std::string_view kLocalStoppedText = "本地助手准备已停止。";
inline constexpr std::string_view kModelNameRefusal = "请选择本机聊天模型；不接受云模型、路径或下载网址。";

// Settings a test puts in the app's services; the program runs with the defaults.
struct LocalAssistantSettings {
    std::string download_page = "https://ollama.com/download";
    std::string library_page = "https://ollama.com/library";
    // Where the runtime program may be, first found wins; empty: the user's own programs
    // folder, then the system-wide one.
    std::vector<std::filesystem::path> candidates;
};

// What a run needs to see: the candidate list and, while it waits on the runtime, whether
// its task was dropped (the relay's abort).
struct LocalContext {
    std::vector<std::filesystem::path> candidates;
    const LocalAssistantTask* task = nullptr;
    bool aborted() const;
};

std::vector<std::filesystem::path> default_ollama_candidates();
std::optional<std::filesystem::path> find_ollama_exe(const std::vector<std::filesystem::path>& candidates);

// One request to the runtime: a GET without a body, a JSON POST with one. No proxy, no
// redirects, the whole request within `timeout_seconds`, replies capped at 2 MiB.
Result<Json> ollama_json_request(std::string_view path, const std::optional<Json>& body, long timeout_seconds,
                                 const LocalContext& ctx = {});

Json detect_ollama(const LocalContext& ctx);

bool is_valid_model_tag(std::string_view tag);
Result<std::string> validate_local_model_name(std::string_view text);
Json list_local_models(const Json& models);
bool model_list_has_name(const Json& rows, std::string_view name);

bool confirm_model_download(App& app, const std::string& model);
Status check_local_session(App& app, SetupState& state, std::string_view session, const LocalContext& ctx);

// Runs one action {session, action, model} to its end: a reply object or a failure text.
Result<Json> local_assistant_action(App& app, SetupState& state, const Json& payload, const LocalAssistantTask* task = nullptr);

// Hands the action to the setup window's relay (start-up).
void install_local_assistant(App& app);

}  // namespace k4
