#pragma once
// The setup window "setup": the first-run setup and the guide drawn over the main window's
// monitor while the main window is locked. The main page owns every decision and the whole
// view model; this area keeps the current session with its pending view model, opens, places
// and closes the window, relays the view model one way ("setup:data") and the user's actions
// the other ("setup:action"), tells the main page when a session ends ("setup:closed"), and
// runs the local-assistant actions of a session one at a time.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/window_shell.h"

namespace k4 {

class App;
class CommandTable;

inline constexpr std::string_view kSetupPage = "setup/setup-window.html";

// The abort handle of one local-assistant run. The action may poll `aborted` between steps
// to stop early; the relay answers "stopped" at once either way.
class LocalAssistantTask {
public:
    void abort();
    bool aborted() const { return aborted_.load(); }
    // Called once by the runner with the action's outcome.
    void finish(Result<Json> outcome);
    // Waits for the outcome or the abort, whichever comes first; nothing after an abort.
    std::optional<Result<Json>> wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> aborted_{false};
    std::optional<Result<Json>> outcome_;
};

struct LocalAssistantRun {
    std::string run_id;
    std::shared_ptr<LocalAssistantTask> task;
};

// The local-assistant action: the request's payload {session, action, model}; a reply object,
// or a failure text. Runs on the blocking pool and may take half an hour (a model download).
using LocalAssistantAction = std::function<Result<Json>(App&, const Json& payload, LocalAssistantTask& task)>;

struct SetupState {
    // Held by every setup_request operation but "local-assistant" from its first check to its
    // reply (and by the blocking-error window while it closes the setup window), so an "open"
    // waiting for the old window to go is never overtaken by an "update" or a "close".
    std::mutex operation_lock;
    // The last view model the main page gave; null when no session. Its "session" is the
    // current session, its "required" marks a first-run session.
    Guarded<Json> pending;
    Guarded<std::map<std::string, LocalAssistantRun>> local_runs;
    // The current session is embedded in the main window's settings: no window exists for it.
    std::atomic<bool> attached{false};
    // The window has stepped aside: the topmost policy leaves it alone.
    std::atomic<bool> yielded{false};
    // The session the live window was built for; its close and destroy events act on it.
    Guarded<std::string> window_session;
    // Set by the local-assistant area at start-up; without it every run fails with its text.
    Guarded<LocalAssistantAction> local_action;
};

// A window labelled "setup" exists.
bool is_setup_window_open(App& app);
// The label to own native dialogs with when the setup window exists.
std::optional<std::string> find_setup_window(App& app);
// The setup window exists or an embedded session runs, and its session is `session`.
bool setup_session_matches(App& app, std::string_view session);
// The setup window exists for `session` and that session is a first-run one.
bool setup_session_required(App& app, std::string_view session);
// Aborts the session's local-assistant run, if any.
void remove_setup_session(App& app, std::string_view session);
// The end of a session: the main window is given back its input, focus and place on top,
// and the main page hears "setup:closed". A stale session ends nothing.
void setup_window_close(App& app, std::string_view session);
// Destroys the window (no close guard) and returns once it is gone; never on the main thread.
Status close_setup_webview(App& app);
// Ends the current session and its window.
Status close_setup_window(App& app);
bool setup_yielded(App& app);

// The setup window's share of the window events (main thread). Nothing when `label` is not
// "setup", else whether a close may go on.
std::optional<bool> on_setup_close_requested(App& app, const std::string& label);
void on_setup_window_event(App& app, const std::string& label, platform::WindowEvent event);

void register_setup_commands(CommandTable& table);

}  // namespace k4
