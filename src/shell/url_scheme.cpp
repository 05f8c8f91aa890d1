/*
 * Builds the desktop entry text for the program's URL scheme, compares it with the entry on disk
 * and, when the two differ, writes it and asks xdg-mime to make it the default handler.
 * register_url_scheme finds the executable and the user's data folder and passes both to
 * register_url_scheme_in, which does the rest and returns an outcome. Nothing is kept in memory
 * between calls; the stored file is what a later start compares against.
 */
#include "shell/url_scheme.h"

#include <fstream>

#include "core/atomic_file.h"
#include "core/log.h"
#include "platform/os.h"
#include "platform/process_run.h"

namespace k4 {

namespace {

// Exec values: an argument in double quotes, with ", `, $ and \ escaped by a backslash; the
// file format then escapes each backslash once more. A literal % is written %%.
std::string exec_quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        switch (c) {
            // The literal yields two backslashes and a quote. Undoing the file format's escaping
            // leaves one backslash and the quote, and the Exec rules then read a plain quote. A
            // backslash needs four for the same reason: four become two, two become one.
            case '"': out += "\\\\\""; break;
            case '`': out += "\\\\`"; break;
            case '$': out += "\\\\$"; break;
            case '\\': out += "\\\\\\\\"; break;
            case '%': out += "%%"; break;
            default: out.push_back(c);
        }
    }
    return out + "\"";
}

// A missing or unreadable file gives an empty string. An entry is never empty, so that case counts
// as different and leads to a write.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string url_scheme_desktop_entry(const std::filesystem::path& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=晴岚画匣 K4\n"
           "Comment=URL:晴岚画匣 K4\n"
           "Exec=" + exec_quoted(exe.string()) + " %u\n"
           "Icon=applications-graphics\n"
           "NoDisplay=true\n"
           "Terminal=false\n"
           "MimeType=x-scheme-handler/" + std::string(kUrlScheme) + ";\n";
}

UrlSchemeOutcome register_url_scheme_in(const std::filesystem::path& applications_dir, const std::filesystem::path& exe) {
    std::string scheme(kUrlScheme);
    auto fail_with = [&](const std::string& where, const std::string& why) {
        print_err("[url-scheme] 登记 " + scheme + ":// 失败：" + where + " " + why);
        return UrlSchemeOutcome::Failed;
    };
    std::string exe_text = exe.string();
    // A line break in the path would end the Exec line early and add keys of its own.
    if (exe_text.find_first_of("\r\n") != std::string::npos) return fail_with(exe_text, "路径里有换行");
    std::filesystem::path file = applications_dir / std::string(kUrlSchemeDesktopFile);
    std::string entry = url_scheme_desktop_entry(exe);
    if (read_text(file) == entry) return UrlSchemeOutcome::Current;

    std::error_code ec;
    // A directory that already exists is not an error here. The overload with ec reports through
    // it and does not throw for file system errors.
    std::filesystem::create_directories(applications_dir, ec);
    if (ec) return fail_with(applications_dir.string(), ec.message());
    // The entry has to be in place before xdg-mime runs, because that command is given the bare
    // file name and not a path.
    if (auto w = write_file_atomic(file, entry); !w) return fail_with(file.string(), w.error().text);
    auto rc = platform::run_and_wait(
        {"xdg-mime", "default", std::string(kUrlSchemeDesktopFile), "x-scheme-handler/" + scheme},
        std::chrono::seconds(20));
    // Two separate failures: the run gave no exit code at all, or it ended with one other than
    // zero.
    if (!rc) return fail_with("xdg-mime", rc.error());
    if (*rc != 0) return fail_with("xdg-mime", "退出码 " + std::to_string(*rc));
    print_out("[url-scheme] 已登记 " + scheme + "://");
    return UrlSchemeOutcome::Registered;
}

void register_url_scheme() {
    std::filesystem::path exe = platform::executable_path();
    if (exe.empty()) {
        print_err("[url-scheme] 无法取得程序路径");
        return;
    }
    auto data = platform::xdg_data_home();
    if (!data) {
        print_err("[url-scheme] 没有用户数据目录（HOME 与 XDG_DATA_HOME 都没有）");
        return;
    }
    // The outcome can be dropped because register_url_scheme_in has already printed any failure.
    register_url_scheme_in(*data / "applications", exe);
}

}  // namespace k4
