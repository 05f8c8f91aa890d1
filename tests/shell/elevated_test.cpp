/*
 * Runs the elevated installer entry point in process, with a JSON request file going in and a JSON
 * result file coming out. The exit status tells whether a result could be delivered, while the
 * outcome of the operation is in the result text. ElevatedOps lets a test replace single steps, so
 * no real Photoshop is needed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "k4_test_support.h"
#include "shell/elevated.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;

class ElevatedTest : public ::testing::Test {
protected:
    ElevatedTest() {
        fs::create_directories(home.path() / "bin/uxp-bridge");
        std::ofstream(home.path() / "bin/uxp-bridge/manifest.json") << "{}";
        // Only the path is used, to place the installer next to the uxp-bridge folder; no file is
        // created there.
        exe = home.path() / "bin/lumivander-k4";
        // The elevated side only accepts a state folder that exists (the caller makes it).
        fs::create_directories(state_ok());
    }
    // Returns the result file's text. Both files have fixed names, so each call overwrites the
    // request of the one before.
    std::string run(const Json& request, const ElevatedOps& ops = {}, int* status = nullptr) {
        auto req = home.path() / "req.json";
        auto res = home.path() / "res.json";
        std::ofstream(req) << request.dump();
        int st = run_elevated_installer({"exe", "--k4-uxp-elevated", req.string(), res.string()},
                                        "com.lumivander.qinglan.k4", exe, ops);
        if (status) *status = st;
        std::ifstream in(res);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string state_ok() { return (home.path() / "com.lumivander.qinglan.state").string(); }
    test::TempHome home;
    fs::path exe;
};

TEST_F(ElevatedTest, StatusTwoWithoutBothPaths) {
    EXPECT_EQ(run_elevated_installer({"exe", "--k4-uxp-elevated", "only-one"}, "a.b.c.d", exe, {}), 2);
}

TEST_F(ElevatedTest, MissingRequestFile) {
    // A request that can't be read is still reported through the result file, hence status 0.
    auto res = home.path() / "res.json";
    EXPECT_EQ(run_elevated_installer({"exe", "--k4-uxp-elevated", "/nonexistent/req.json", res.string()}, "a.b.c.d",
                                     exe, {}),
              0);
    std::ifstream in(res);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"error":"UXP_ELEVATION_FAILED: request","ok":false})");
}

TEST_F(ElevatedTest, ChecksRunInOrderAndStopAtTheFirstFailure) {
    // The order shows in requests with two faults: the Photoshop error wins over the relative
    // state path, and the missing package wins over the misspelt op. The package is removed last
    // because the fixture does not put it back for later runs.
    ElevatedOps ps_fails;
    ps_fails.photoshop_error = [](const std::string&) -> Result<std::string> { return fail("PHOTOSHOP_NOT_FOUND"); };
    EXPECT_EQ(run({{"op", "install"}, {"state", "relative/com.lumivander.qinglan.x"}}, ps_fails),
              R"({"error":"PHOTOSHOP_NOT_FOUND","ok":false})");
    EXPECT_EQ(run({{"op", "install"}, {"state", "relative/com.lumivander.qinglan.x"}}),
              R"({"error":"UXP_PATH_UNSAFE","ok":false})");
    EXPECT_EQ(run({{"op", "install"}, {"state", (home.path() / "Com.Lumivander.qinglan.x").string()}}),
              R"({"error":"UXP_PATH_UNSAFE","ok":false})");
    EXPECT_EQ(run({{"op", "Install"}, {"state", state_ok()}}), R"({"error":"UXP_ELEVATION_FAILED: op","ok":false})");
    fs::remove_all(home.path() / "bin/uxp-bridge");
    EXPECT_EQ(run({{"op", "Install"}, {"state", state_ok()}}), R"({"error":"UXP_PACKAGE_INVALID","ok":false})");
}

TEST_F(ElevatedTest, RollbackReachesTheOperationWithAnEmptyBackupId) {
    ElevatedOps ops;
    // Starts as a marker, so a run that never reaches restore fails the last check.
    std::string seen = "<not called>";
    ops.restore = [&](const fs::path&, const std::string&, const fs::path&, const std::string& id) -> Result<Json> {
        seen = id;
        return Json{{"ok", true}, {"restored", true}};
    };
    EXPECT_EQ(run({{"op", "rollback"}, {"state", state_ok()}}, ops), R"({"ok":true,"restored":true})");
    EXPECT_EQ(seen, "");
}

TEST_F(ElevatedTest, UnwritableResultGivesStatusThree) {
    auto req = home.path() / "req.json";
    // The request is readable here; the result's folder does not exist, so the failure can be told
    // only through the status.
    std::ofstream(req) << "{}";
    EXPECT_EQ(run_elevated_installer({"exe", "--k4-uxp-elevated", req.string(), "/nonexistent/dir/res.json"}, "a.b.c.d",
                                     exe, {}),
              3);
}

}  // namespace
}  // namespace k4
