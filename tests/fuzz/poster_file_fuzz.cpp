// The poster file read back from Documents, which the user or another program may have left
// in any state: read and stat answer (a refusal is their own reply) with JSON the page can
// read, and a text read from it is written back and then read back unchanged.
//
// Input: the file's bytes.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "fuzz_check.h"
#include "fuzz_command.h"
#include "media/poster_file.h"
#include "shell/dispatcher.h"

namespace fs = std::filesystem;

namespace {
k4::App* g_app = nullptr;

k4::Json poster(const k4::Json& args) {
    using namespace k4;
    auto sink = std::make_shared<fuzz::Sink>();
    Request r;
    r.caller = {"main", std::string("lumivander://localhost/ui.html")};
    r.command = "poster_file";
    r.args = args;
    r.reply = Reply(sink, r.command);
    dispatch_request(*g_app, std::move(r));
    auto o = sink->wait(std::chrono::seconds(10));
    K4_FUZZ_CHECK(o.has_value());
    K4_FUZZ_CHECK(Json::accept(o->body));
    return parse_json(o->body);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    k4::fuzz::make_temp_home();
    g_app = k4::fuzz::build_fuzz_app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    auto path = poster_file_path();
    K4_FUZZ_CHECK(path.has_value());
    fs::create_directories(path->parent_path());
    {
        std::ofstream out(*path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)poster(Json{{"op", "stat"}});
    Json read = poster(Json{{"op", "read"}});
    if (read.value("ok", false) && read.value("exists", false)) {
        const std::string text = read.value("text", "");
        K4_FUZZ_CHECK(text == fuzz::as_text(data, size));
        Json wrote = poster(Json{{"op", "write"}, {"text", text}});
        K4_FUZZ_CHECK(wrote.value("ok", false));
        K4_FUZZ_CHECK(poster(Json{{"op", "read"}}).value("text", "") == text);
    }
    return 0;
}
