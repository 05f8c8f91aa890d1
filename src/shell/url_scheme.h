#pragma once
// Links with the URL scheme "lumivander-k4" start the program: a desktop entry that handles
// the scheme, made the user's default handler with xdg-mime. Rewritten only when the entry
// differs from what this executable needs; a start through the scheme is a second start
// and only brings the running instance forward.
#include <filesystem>
#include <string>
#include <string_view>

namespace k4 {

inline constexpr std::string_view kUrlScheme = "lumivander-k4";
inline constexpr std::string_view kUrlSchemeDesktopFile = "lumivander-k4-url-handler.desktop";

// The desktop entry for an executable path; the path is quoted for the Exec key.
std::string url_scheme_desktop_entry(const std::filesystem::path& exe);

enum class UrlSchemeOutcome { Current, Registered, Failed };

// Checks and, when needed, writes the entry under `applications_dir` and runs xdg-mime.
// Prints "[url-scheme] 已登记 lumivander-k4://" after a registration and "[url-scheme] …"
// on standard error after a failure; nothing when the registration is current.
UrlSchemeOutcome register_url_scheme_in(const std::filesystem::path& applications_dir, const std::filesystem::path& exe);

// The body of the set-up step's URL-scheme thread: this executable, the user's data folder.
void register_url_scheme();

}  // namespace k4
