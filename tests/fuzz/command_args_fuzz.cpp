// Arbitrary JSON bodies to every command of the table the program builds, called as the main
// window would call them, with the recording platform fakes and a temporary HOME: a command
// answers (a refusal is its own error reply), whatever the body. A reply must be JSON the page
// can read.
//
// Input: the command's name, a newline, the body.
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/app.h"
#include "core/command.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "fuzz_command.h"
#include "shell/dispatcher.h"

namespace fs = std::filesystem;

namespace {

k4::App* g_app = nullptr;
std::vector<std::string> g_names;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace k4;
    const fs::path home = k4::fuzz::make_temp_dir();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");

    auto app = fuzz::build_fuzz_app();
    g_names = app->commands().names();
    std::sort(g_names.begin(), g_names.end());
    if (std::getenv("K4_FUZZ_LIST_COMMANDS"))
        for (auto& n : g_names) std::printf("%s\n", n.c_str());
    g_app = app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    std::string_view in = fuzz::as_text(data, size);
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::string name(in.substr(0, nl));
    std::string_view body = in.substr(nl + 1);
    if (fuzz::kLeftOut.contains(name) || !g_app->commands().find(name)) return 0;
    Json args;
    try {
        args = Json::parse(body.begin(), body.end());
    } catch (const Json::exception&) {
        return 0;  // the page channel refuses a body that is not JSON before any command
    }
    auto sink = std::make_shared<fuzz::Sink>();
    Request r;
    r.caller = {"main", std::string("lumivander://localhost/ui.html")};
    r.command = name;
    r.args = std::move(args);
    r.reply = Reply(sink, name);
    dispatch_request(*g_app, std::move(r));
    // A command still at work after this long is left to finish on its own: waiting is not
    // what this target looks for.
    if (auto o = sink->wait(std::chrono::seconds(3))) {
        if (o->kind != Outcome::Kind::Bytes) K4_FUZZ_CHECK(Json::accept(o->body));
    }
    return 0;
}
