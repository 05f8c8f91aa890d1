/*
 * Builds an App whose event loop, window shell, screen and desktop are fakes, sends it requests
 * and reads back replies, emitted events and window labels. The constructor registers services and
 * states first, then installs the capture area and creates the window "main". A request goes
 * through dispatch_request into a sink; the call helpers wait there for the outcome and then drain
 * the loop, before the test looks at the fakes. Tests script those fakes through the pointers the
 * fixture keeps. Free helpers decode PNG and base64 data and build an EDID block.
 */
#pragma once
// An App with the capture area over the recording window shell and a synthetic screen;
// commands go through the real dispatcher.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <thread>

#include "capture/snip.h"
#include "core/app.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_screen_capture.h"
#include "platform/fake/fake_window_shell.h"
#include "shell/dispatcher.h"
#include "shell/window_events.h"
#include "shell/topmost.h"
#include "shell/ui_scale.h"
#include "shell/window_states.h"
#include "capture/sidescreen.h"
#include "capture/capture_glass.h"
#include "platform/fake/fake_desktop_windows.h"

namespace k4::test {

struct DecodedPng {
    unsigned width = 0, height = 0;
    bool rgb_without_alpha = false;
    std::string rgb;
};

// A picture that libpng cannot read comes back as the empty struct with width 0, at either stage,
// so callers check the width before they index rgb.
inline DecodedPng decode_png(const std::string& bytes) {
    DecodedPng out;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return out;
    // Taken from the file's own format before the next line replaces it with the format asked for;
    // the other way round it would be true for every picture.
    out.rgb_without_alpha = img.format == PNG_FORMAT_RGB;
    img.format = PNG_FORMAT_RGB;
    out.width = img.width;
    out.height = img.height;
    out.rgb.assign(PNG_IMAGE_SIZE(img), '\0');
    if (!png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr)) out = {};
    return out;
}

// A minimal EDID block: maker "LMV", product 0x1234, the name "K4 TEST".
inline std::vector<unsigned char> edid_fixture(bool with_name = true) {
    std::vector<unsigned char> e(128, 0);
    const unsigned char header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    std::copy(header, header + 8, e.begin());
    // Three letters of five bits each, with A as 1: L = 12, M = 13, V = 22 gives 0x31B6, stored
    // high byte first. The product below goes low byte first.
    unsigned maker = (('L' - 'A' + 1) << 10) | (('M' - 'A' + 1) << 5) | ('V' - 'A' + 1);
    e[8] = static_cast<unsigned char>(maker >> 8);
    e[9] = static_cast<unsigned char>(maker & 0xff);
    e[10] = 0x34;
    e[11] = 0x12;
    e[18] = 1, e[19] = 4;
    // The first descriptor is a timing; the name sits in the second.
    e[54] = 0x01;
    // Descriptors are 18 bytes long from offset 54, so the second starts at 72. Its tag 0xFC marks
    // a monitor name, whose 13 bytes end with a newline and are padded with spaces.
    if (with_name) {
        const char name[13] = {'K', '4', ' ', 'T', 'E', 'S', 'T', '\n', ' ', ' ', ' ', ' ', ' '};
        e[72 + 3] = 0xFC;
        std::copy(name, name + 13, e.begin() + 72 + 5);
    }
    // The last byte brings the sum of all 128 to a multiple of 256. The outer remainder turns 256
    // into 0 when the first 127 already add up to one.
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += e[std::size_t(i)];
    e[127] = static_cast<unsigned char>((256 - sum % 256) % 256);
    return e;
}

// Collects six bits a character and emits a byte whenever eight are there. "TQ==" gives 19 and 16,
// so 1232 in twelve bits; 1232 >> 4 is 77, 'M', and the four bits left over are dropped.
inline std::string decode_base64(const std::string& text) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        auto at = abc.find(c);
        if (at == std::string::npos) return "(not base64)";
        acc = acc << 6 | unsigned(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xff));
        }
    }
    return out;
}

class CaptureFixture : public ::testing::Test {
public:
    CaptureFixture() {
        auto l = std::make_unique<platform::FakeEventLoop>();
        // Kept before the move, since App then owns the loop; the pointer is good only while app
        // lives.
        loop = l.get();
        app = std::make_unique<App>(AppIdentity{}, std::move(l));
        shell = std::make_shared<platform::FakeWindowShell>();
        shell->close_destroys = true;
        shell->on_event = [this](const std::string& label, platform::WindowEvent e) { on_window_event(*app, label, e); };
        // One shell object serves both interfaces, so emitted events and window calls are recorded
        // in the same place.
        app->services().add<platform::PageEvents>(shell, "PageEvents");
        app->services().add<platform::WindowShell>(shell, "WindowShell");
        screen = std::make_shared<platform::FakeScreenCapture>();
        app->services().add<platform::ScreenCapture>(screen, "ScreenCapture");
        desktop = std::make_shared<platform::FakeDesktopScript>();
        app->services().add(std::make_shared<platform::DesktopWindowsFactory>(platform::fake_desktop_factory(desktop)),
                            "DesktopWindows");
        app->services().add(std::make_shared<Topmost>(), "Topmost");
        app->services().add(ui_scale, "UiScaleState");
        app->states().add(free_mode, "FreeModeState");
        register_snip_commands(app->commands());
        register_sidescreen_commands(app->commands());
        register_capture_glass_commands(app->commands());
        install_capture(*app);
        platform::WindowOptions o;
        o.label = "main";
        shell->create_window(o);
    }

    // The raw outcome, for commands that answer with bytes.
    Outcome call_raw(const std::string& command, Json args, const std::string& label = "main") {
        std::shared_ptr<CaptureSink> sink;
        dispatch_request(*app, make_request(command, std::move(args), label, "lumivander://localhost/ui.html", &sink));
        Outcome o = sink->wait();
        loop->drain();
        return o;
    }
    // A rejection comes back as {"rejected": reason}, so a test can compare it like any reply.
    // Labels other than main send the snip page's address, whereas call_raw sends main's page for
    // every label.
    Json call(const std::string& command, Json args = Json::object(), const std::string& label = "main") {
        std::shared_ptr<CaptureSink> sink;
        std::string page = label == "main" ? "lumivander://localhost/ui.html"
                                           : "lumivander://localhost/capture/snip-window.html";
        dispatch_request(*app, make_request(command, std::move(args), label, page, &sink));
        Outcome o = sink->wait();
        loop->drain();
        return o.kind == Outcome::Kind::Reject ? Json{{"rejected", parse_json(o.body)}} : parse_json(o.body);
    }

    std::vector<Json> events(const std::string& event, const std::string& label = "main") {
        std::vector<Json> out;
        for (auto& s : shell->sent_snapshot())
            if (s.event == event && s.label == label) out.push_back(parse_json(s.payload));
        return out;
    }
    std::vector<std::string> overlays() {
        std::vector<std::string> out;
        for (auto& l : shell->labels())
            if (l.starts_with("snip-")) out.push_back(l);
        return out;
    }
    // Polls without draining the loop, so it suits state that another thread changes. The
    // condition is tested before the deadline, so one that already holds passes even with ms at 0.
    static bool eventually(const std::function<bool()>& done, int ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Keeps the shell's monitors and the screen's bounds in step; setting only one would let
    // windows and grabs disagree about the desktop.
    void set_monitors(std::vector<platform::MonitorInfo> list) {
        shell->monitor_list = list;
        screen->bounds.clear();
        for (auto& m : list) screen->bounds.push_back({m.x, m.y, m.width, m.height});
    }

    // Declared before app, so it is constructed first and destroyed after it.
    TempHome home;
    platform::FakeEventLoop* loop = nullptr;
    std::unique_ptr<App> app;
    std::shared_ptr<platform::FakeWindowShell> shell;
    std::shared_ptr<platform::FakeScreenCapture> screen;
    std::shared_ptr<platform::FakeDesktopScript> desktop;
    std::shared_ptr<UiScaleState> ui_scale = std::make_shared<UiScaleState>();
    std::shared_ptr<FreeModeState> free_mode = std::make_shared<FreeModeState>();
};

}  // namespace k4::test
