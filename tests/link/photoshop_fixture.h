#pragma once
// Photoshop installs as files in a private HOME: install roots, the machine registry's
// record files, copies of a real ELF program named Photoshop.exe (so /proc/<pid>/exe names
// them as Photoshop's would be named), the plug-in package fixture, and the commands called
// as the main page calls them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/app.h"
#include "k4_test_support.h"
#include "link/photoshop.h"
#include "link/uxp_installer.h"
#include "photoshop_process_lock.h"
#include "platform/fake/fake_dialogs.h"
#include "platform/fake/fake_event_loop.h"

namespace k4::test {

namespace fs = std::filesystem;

// A stand-in Photoshop process: a copy of /bin/sleep, started by us and ended with the test.
class RunningStandIn {
public:
    explicit RunningStandIn(const fs::path& exe) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the exec is done /proc shows the test program, not Photoshop.
        fs::path link = "/proc/" + std::to_string(pid_) + "/exe";
        for (;;) {
            std::error_code ec;
            if (fs::read_symlink(link, ec) == exe) break;
            std::this_thread::yield();
        }
    }
    ~RunningStandIn() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class PhotoshopFixture : public ::testing::Test {
protected:
    PhotoshopFixture() {
        root = home.path();
        env.set("ProgramFiles", (root / "pf").string());
        env.unset("ProgramFiles(x86)");
        env.unset("CommonProgramFiles");
        env.set("K4_MACHINE_REGISTRY", (root / "registry").string());
        env.set("TMPDIR", (root / "tmp").string());
        fs::create_directories(root / "tmp");
        // Only our own processes count: other suites on this machine run stand-ins too.
        set_process_lister([r = root.string()] {
            std::vector<RunningProcess> mine;
            for (auto& p : list_machine_processes())
                if (p.pid == static_cast<std::uint32_t>(::getpid()) || p.exe.starts_with(r)) mine.push_back(p);
            return mine;
        });
        fs::create_directories(root / "bin");
        fs::copy(K4_UXP_FIXTURE, root / "bin/uxp-bridge", fs::copy_options::recursive);
        UxpInstallerEnv e;
        e.resource_dir = root / "bin";
        e.sleep = [](std::chrono::milliseconds) {};
        set_uxp_installer_env(e);
        app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
        dialogs = std::make_shared<platform::FakeDialogs>();
        app->services().add<platform::Dialogs>(dialogs, "Dialogs");
        register_photoshop_commands(app->commands());
        register_uxp_commands(app->commands());
    }
    ~PhotoshopFixture() override {
        set_process_lister({});
        set_uxp_installer_env({});
    }

    // An install folder holding a copy of a real program as Photoshop.exe.
    fs::path install(const fs::path& parent, const std::string& folder, const fs::path& program = "/bin/sleep") {
        fs::path dir = parent / folder;
        fs::create_directories(dir);
        fs::copy_file(program, dir / "Photoshop.exe", fs::copy_options::overwrite_existing);
        return fs::canonical(dir / "Photoshop.exe");
    }
    fs::path pf() const { return root / "pf" / "Adobe"; }
    fs::path package() const { return root / "bin/uxp-bridge"; }
    fs::path state() const { return root / ".local/share" / AppIdentity{}.identifier; }

    void registry(const char* view, const std::string& subkey, const std::string& value) {
        write_text(root / "registry" / view / "SOFTWARE/Adobe/Photoshop" / subkey / "ApplicationPath", value);
    }

    Json call(const std::string& command, Json args, std::string label = "main",
              std::optional<std::string> url = std::string("lumivander://localhost/ui.html")) {
        std::shared_ptr<CaptureSink> sink;
        auto req = make_request(command, std::move(args), std::move(label), std::move(url), &sink);
        auto* row = app->commands().find(command);
        EXPECT_NE(row, nullptr) << command;
        if (!row) return nullptr;
        row->handler(*app, req);
        return outcome_json(sink->wait(std::chrono::seconds(60)));
    }
    Json discover(const std::string& explicit_path = {}) { return call("photoshop_discover", {{"explicitPath", explicit_path}}); }
    Json candidate(const fs::path& exe) { return Json{{"path", exe.string()}}; }

    // First, so it is let go last: the cases run stand-ins, and the hand-off's child checks the
    // whole machine for a running Photoshop.
    PhotoshopProcessLock machine_photoshop;
    TempHome home;
    ScopedEnv env;
    fs::path root;
    std::unique_ptr<App> app;
    std::shared_ptr<platform::FakeDialogs> dialogs;
};

}  // namespace k4::test
