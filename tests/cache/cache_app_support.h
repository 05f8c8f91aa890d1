#pragma once
// A real application handle with the cache commands, its overlay state and a recording
// desktop, driven through the same dispatcher every transport uses.
#include <memory>

#include "cache/overlay_state.h"
#include "cache/run_cache.h"
#include "cache_test_support.h"
#include "core/app.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_event_loop.h"
#include "shell/dispatcher.h"

namespace k4::test {

class CacheAppFixture : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
        overlay = std::make_shared<OverlayState>();
        app->states().add(overlay, "OverlayState");
        desktop = std::make_shared<platform::FakeDesktop>();
        app->services().add<platform::Desktop>(desktop, "Desktop");
        register_cache_commands(app->commands());
    }
    void TearDown() override {
        app.reset();
        CacheFixture::TearDown();
    }

    Outcome call(const std::string& command, Json args, const std::string& label = "main") {
        std::shared_ptr<CaptureSink> sink;
        auto r = make_request(command, std::move(args), label, std::string("lumivander://localhost/ui.html"), &sink);
        dispatch_request(*app, std::move(r));
        return sink->wait();
    }
    Json json(const std::string& command, Json args, const std::string& label = "main") {
        auto o = call(command, std::move(args), label);
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << command << ": " << o.body;
        return parse_json(o.body);
    }

    Json begin(const std::string& project, const std::string& run) {
        return json("cache_begin_run", {{"project", project}, {"runId", run}});
    }
    std::uint64_t token(const std::string& project, const std::string& run) {
        Json j = begin(project, run);
        EXPECT_EQ(j["ok"], true) << j.dump();
        return j.value("token", std::uint64_t{0});
    }

    // A raw-body write as the page sends it: bytes as the body, token and name as headers.
    Json write(std::optional<std::string> token_header, std::optional<std::string> name, std::string bytes,
               bool raw = true) {
        std::shared_ptr<CaptureSink> sink;
        auto r = make_request("cache_write_file", raw ? Json(nullptr) : Json::object(), "main",
                              std::string("lumivander://localhost/ui.html"), &sink);
        r.raw_body = raw;
        r.raw = std::move(bytes);
        if (token_header) r.headers["token"] = *token_header;
        if (name) r.headers["name"] = *name;
        dispatch_request(*app, std::move(r));
        return parse_json(sink->wait().body);
    }
    Json write(std::uint64_t tok, const std::string& name, std::string bytes) {
        return write(std::to_string(tok), name, std::move(bytes));
    }

    Json write_meta(const std::string& project, const std::string& run, Json meta) {
        return json("cache_write_meta", {{"project", project}, {"runId", run}, {"meta", std::move(meta)}});
    }

    std::string read(const std::string& project, const std::string& run, const std::string& name) {
        auto o = call("cache_read_file", {{"project", project}, {"runId", run}, {"name", name}});
        EXPECT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
        return o.body;
    }

    std::unique_ptr<App> app;
    std::shared_ptr<OverlayState> overlay;
    std::shared_ptr<platform::FakeDesktop> desktop;
};

}  // namespace k4::test
