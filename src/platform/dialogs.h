#pragma once
// Native dialogs owned by a window: a message with two buttons, and a file or folder picker.
// Both block the calling worker until the user answers, so they are called from the blocking
// pool, never from the main thread (the GTK implementation shows them on the main loop and
// lets GTK place them over their owner). Tests and the test page host use the scripted fake
// (fake/fake_dialogs.h).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace k4::platform {

struct ConfirmRequest {
    std::string owner;  // label of the owning window; none found: the dialog has no owner
    std::string title;
    std::string message;
    std::string confirm;  // the confirming button's label
    std::string cancel;   // the other button's label
};

enum class DialogAnswer { Confirmed, Declined };  // closing the dialog declines

enum class PickKind { File, Folder };
struct PickRequest {
    std::string owner;
    std::string title;
    PickKind kind = PickKind::File;
    // One file filter (files only): its name and the extension without the dot; none when empty.
    std::string filter_name;
    std::string filter_extension;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual DialogAnswer confirm(const ConfirmRequest& request) = 0;
    // The chosen path, or nothing when the user dismissed the picker.
    virtual std::optional<std::filesystem::path> pick(const PickRequest& request) = 0;
};

// GTK dialogs (needs the GTK main loop running; see window_shell.h).
std::shared_ptr<Dialogs> make_gtk_dialogs();

}  // namespace k4::platform
