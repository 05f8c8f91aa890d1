// The self-updater against the feed double on loopback: the check's decisions, the download
// over the manifest's address and its mirrors with packages signed by Debian's minisign, and
// the install replacing a copy of an executable in a temporary folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/app.h"
#include "core/atomic_file.h"
#include "k4_test_support.h"
#include "piped_child.h"
#include "platform/fake/fake_event_loop.h"
#include "services/app_update.h"
#include "services/minisign.h"
#include "services/update_http.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the updater's check, download and install paths against real HTTP on loopback, real
// signatures and real files. A test publishes a manifest to the feed child, calls check() and
// reads the phase from the returned status JSON; when that phase is "downloading", the work goes
// on in the background and settled() polls until it ends. The fixture's UpdateState carries
// results between the steps, so a package placed in its ready slot can be installed without a
// download. Copies count as portable until installed() writes the marker file or the test-mode
// variable is set.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}
// Runs a command line of the test's own tools (minisign, base64) and gives its output.
std::string run(const std::string& cmd) {
    // Standard error isn't captured. A command that exits with an error adds a non-fatal test
    // failure and its output is still returned, so the caller carries on with whatever was
    // printed.
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    if (pclose(f) != 0) ADD_FAILURE() << "failed: " << cmd;
    return out;
}
std::string url_encode(const std::string& s) {
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values, and each byte of UTF-8
    // text has to format as two hex digits. A space, for example, becomes %20.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else {
            // Room for the percent sign, two hex digits and the terminating zero.
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}
// A loopback port where nothing listens.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, which asks the kernel to pick a free one.
    // getsockname then writes the chosen port back into the same structure, and closing the socket
    // leaves the port without a listener.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// tests/doubles/update_feed_double.py as a child; closing its standard input ends it.
class FeedDouble {
public:
    // The child announces its port in its first line of output, so reading that line also waits
    // until it has started. Anything else there throws, which fails the test before any request is
    // made.
    FeedDouble() : proc_({"/usr/bin/python3", K4_SOURCE_DIR "/tests/doubles/update_feed_double.py"}) {
        if (std::sscanf(proc_.line().c_str(), "UPDATE_FEED %d", &port_) != 1)
            throw std::runtime_error("the feed double did not start");
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Control requests go through update_http_get, the updater's own HTTP client, with a
    // ten-second limit. A transport error becomes an exception, so a broken feed double can't pass
    // for an empty answer.
    Json control(const std::string& path_and_query) const {
        UpdateGet g;
        g.limit = 10s;
        auto a = update_http_get(url(path_and_query), g);
        if (!a) throw std::runtime_error(a.error());
        return parse_json(a->body);
    }
    // The whole route table travels in the query string, so the JSON must be percent-encoded; its
    // quotes, braces and ampersands would otherwise break the request.
    void routes(const Json& r) const { control("/_routes?json=" + url_encode(r.dump())); }
    void release(const std::string& name) const { control("/_release?name=" + name); }
    // Counts the requests currently held under this name. Tests poll it to learn that the updater
    // has reached a given point, which is steadier than sleeping for a guessed time.
    int waiting(const std::string& name) const { return control("/_waiting?name=" + name)["waiting"].get<int>(); }
    int asked(const std::string& path) const {
        // Compares whole paths from the request log, so a probe and a full read of the same
        // address count as two.
        int n = 0;
        for (auto& p : control("/_log")) n += p.get<std::string>() == path;
        return n;
    }

private:
    test::PipedChild proc_;
    int port_ = 0;
};

// One key pair for the suite, made by Debian's minisign, and a second one that is not ours.
struct Keys {
    fs::path dir;
    std::string pub_b64, other_pub_b64;
    Keys() {
        // mkdtemp rewrites the trailing X characters in place, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/k4-update-keys-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // -W makes keys without a password, so neither generating nor signing stops at a prompt.
        for (const char* n : {"ours", "other"})
            run("minisign -G -W -f -p " + (dir / (std::string(n) + ".pub")).string() + " -s " +
                (dir / (std::string(n) + ".key")).string() + " >/dev/null");
        // -w0 turns off line wrapping and gives the whole key file as one Base64 line, the form
        // the settings take for the public key.
        pub_b64 = run("base64 -w0 " + (dir / "ours.pub").string());
        other_pub_b64 = run("base64 -w0 " + (dir / "other.pub").string());
    }
    ~Keys() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The signature of `file` as a feed carries it: the Base64 of the signature file.
    std::string sign(const fs::path& file, const std::string& key = "ours", bool legacy = false,
                     const std::string& trusted = "k4 package") const {
        fs::path sig = file;
        sig += ".minisig";
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / (key + ".key")).string() + " -t '" +
            trusted + "' -m " + file.string() + " -x " + sig.string() + " >/dev/null");
        return run("base64 -w0 " + sig.string());
    }
};

// Stands in for a release found by a check, with only the version set, when a test fills the ready
// slot by hand.
UpdateRelease released(const std::string& version) {
    UpdateRelease r;
    r.version = version;
    return r;
}

// Built on first use and shared by the tests that follow, so minisign generates keys once per
// process. The static is destroyed at normal exit, which removes the key folder.
const Keys& keys() {
    static Keys k;
    return k;
}

// Each test gets a fresh fixture with its own temporary home, feed child, app and update state;
// only the key pairs are shared.
class UpdateTest : public ::testing::Test {
protected:
    // Clears the test-mode variables first, because a test that sets them leaves them in the
    // process environment. The folder gets an old program but no install marker, so each test
    // starts as a portable copy running 1.9.42.
    void SetUp() override {
        ::unsetenv("K4_UPDATE_TEST");
        ::unsetenv("K4_UPDATE_ENDPOINT");
        app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
        state = std::make_shared<UpdateState>();
        folder = home.path() / "program";
        fs::create_directories(folder);
        write_all(folder / "lumivander-k4", "#!/bin/sh\necho old\n");
        settings.current_version = "1.9.42";
        settings.endpoints = {feed.url("/updates/k4/latest.json")};
        settings.public_key = keys().pub_b64;
        settings.executable = folder / "lumivander-k4";
        settings.probe_limit = 5s;
        settings.feed_limit = 5s;
        settings.download_limit = 20s;
    }
    // An empty marker is enough to make the copy count as installed, which is what lets a check
    // start a download.
    void installed() { write_all(folder / platform::kInstallMarker, ""); }

    // A package of `size` bytes under `path`, with its signature.
    std::string package(const std::string& name, std::size_t size, const std::string& key = "ours",
                        bool legacy = false) {
        fs::path f = home.path() / name;
        std::string bytes(size, '\0');
        // A repeating alphabet gives the same bytes on every run, so sizes and contents can be
        // compared exactly.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        write_all(f, bytes);
        return keys().sign(f, key, legacy);
    }
    fs::path file_of(const std::string& name) const { return home.path() / name; }

    Json manifest(const std::string& version, const std::string& pkg_url, const std::string& signature,
                  Json extra = Json::object()) {
        // The Windows entry carries an unusable address and signature. A download that picked the
        // wrong platform would fail and show up in the error text.
        Json m = {{"version", version},
                  {"notes", "修了一些问题"},
                  {"pub_date", "2026-12-01T08:00:00Z"},
                  {"platforms", {{"linux-x86_64", {{"url", pkg_url}, {"signature", signature}}},
                                 {"windows-x86_64", {{"url", "https://example.invalid/k4.msi"}, {"signature", "x"}}}}}};
        // The merge is shallow: a top-level key in extra replaces the default one. Passing
        // "mirrors" adds a field, while passing "platforms" would drop both default entries.
        m.update(extra);
        return m;
    }
    void publish(const Json& m) {
        feed.routes({{"/updates/k4/latest.json", {{"body", m.dump()}, {"type", "application/json"}}}});
    }
    Json check() { return app_update_check(*app, state, settings); }
    Json status() {
        // The guard is held until the JSON is built, so phase, counters and error come from one
        // moment even while a download is writing them.
        auto d = state->data.lock();
        return app_update_status_json(*d, settings);
    }
    // The download runs on the task pool: wait until its phase is over.
    Json settled(std::chrono::seconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Json s = status();
            // On timeout the last status is returned as it stands, so the caller's phase
            // expectation fails with "downloading" instead of the test hanging.
            if (s["phase"] != "downloading" || std::chrono::steady_clock::now() > end) return s;
            std::this_thread::sleep_for(10ms);
        }
    }
    template <class F>
    void wait_until(F cond) {
        // The condition is evaluated once more after the loop, so it should be cheap and
        // repeatable. A failed ASSERT leaves only this helper; the test body continues and can
        // still release held requests and join its threads.
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(cond());
    }

    // Members are destroyed in reverse order, so the app goes before the feed child, and the
    // temporary home that holds the program folder goes last.
    test::TempHome home;
    FeedDouble feed;
    std::unique_ptr<App> app;
    std::shared_ptr<UpdateState> state;
    UpdaterSettings settings;
    fs::path folder;
};

TEST(UpdateVersion, TripletsReadLeniently) {
    // Surrounding spaces, leading v's and suffixes are dropped, and missing parts read as 0. A
    // part that isn't a number or doesn't fit becomes 0 without affecting its neighbours: 1.x.3
    // gives 1, 0, 3.
    const std::pair<const char*, VersionTriplet> cases[] = {
        {"1.9.42", {1, 9, 42}},        {" v1.9.42-beta ", {1, 9, 42}}, {"vv2.0", {2, 0, 0}},
        {"1.10.0+build.7", {1, 10, 0}}, {"1.x.3", {1, 0, 3}},           {"", {0, 0, 0}},
        {"99999999999999999999.1.2", {0, 1, 2}},
    };
    for (auto& [text, want] : cases) EXPECT_EQ(parse_version_triplet(text), want) << text;
    // Parts compare as numbers, so 9 is below 10; a text comparison would put "1.9.42" after
    // "1.10.0".
    EXPECT_LT(parse_version_triplet("1.9.42"), parse_version_triplet("1.10.0"));
}

TEST_F(UpdateTest, ThePublishedVersionDecidesWhatACopyIsOffered) {
    // A portable copy: the decision shows as "manual" and nothing is downloaded.
    struct Case {
        const char* name;
        Json manifest;
        const char* phase;
        bool mandatory;
    };
    const std::string pkg = feed.url("/pkg.bin");
    // The offer depends on the version being different, not higher, so 1.9.41 is offered to
    // 1.9.42. An update is forced by a boolean true or by a min_version above the running one:
    // 1.9.42 is below 1.10.0, but equal to v1.9.42. Neither forces a lower version. The
    // placeholder signatures don't matter, as nothing here is downloaded.
    const Case cases[] = {
        {"lower version offered", manifest("1.9.41", pkg, "sig"), "manual", false},
        {"same version, other notes", manifest("1.9.42", pkg, "sig", {{"notes", "别的说明"}}), "latest", false},
        {"min_version above the running one", manifest("1.9.43", pkg, "sig", {{"mandatory", false}, {"min_version", "1.10.0"}}), "manual", true},
        {"min_version equal with a v", manifest("1.9.43", pkg, "sig", {{"min_version", "v1.9.42"}}), "manual", false},
        {"mandatory as a text", manifest("1.9.43", pkg, "sig", {{"mandatory", "true"}}), "manual", false},
        {"mandatory true", manifest("1.9.43", pkg, "sig", {{"mandatory", true}}), "manual", true},
        {"a lower version is never forced", manifest("1.9.41", pkg, "sig", {{"mandatory", true}, {"min_version", "9.0.0"}}), "manual", false},
    };
    for (const auto& c : cases) {
        publish(c.manifest);
        Json s = check();
        EXPECT_EQ(s["phase"], c.phase) << c.name << ": " << s.dump();
        EXPECT_EQ(s["mandatory"], c.mandatory) << c.name;
        EXPECT_EQ(s["kind"], "portable");
        EXPECT_EQ(s["error"], "") << c.name;
        EXPECT_FALSE(s["checkedAt"].get<std::string>().empty());
    }
    EXPECT_EQ(feed.asked("/pkg.bin"), 0);
    // The state still describes the last case in the table, whose manifest offered 1.9.41 with the
    // default notes.
    Json last = status();
    EXPECT_EQ(last["version"], "1.9.41");
    EXPECT_EQ(last["notes"], "修了一些问题");
    EXPECT_EQ(last["current"], "1.9.42");
}

TEST_F(UpdateTest, UnreachableAndAnsweringServersGiveTheirOwnErrors) {
    const std::string a = "http://127.0.0.1:" + std::to_string(closed_port()) + "/updates/k4/latest.json";
    const std::string b = "http://127.0.0.1:" + std::to_string(closed_port()) + "/updates/k4/latest.json";
    settings.endpoints = {a, b};
    Json s = check();
    EXPECT_EQ(s["phase"], "error");
    const std::string e = s["error"];
    // rfind with position 0 can match only at the start, so this is a prefix test. The text in
    // brackets after it is the system's reason for the failed connection, which the test leaves
    // open.
    EXPECT_EQ(e.rfind("两处更新服务器都连不上，可能是这台电脑的网络问题：" + a + " 连不上（", 0), 0u) << e;
    EXPECT_NE(e.find("）；" + b + " 连不上（"), std::string::npos) << e;

    // One server answers 404 and the other is down: no feed was read, which is an error, and
    // an update already downloaded is kept.
    state->data.lock()->ready = ReadyUpdate{released("1.9.50"), "bytes"};
    const std::string missing = feed.url("/nothing-here.json");
    settings.endpoints = {missing, b};
    s = check();
    EXPECT_EQ(s["phase"], "error");
    EXPECT_EQ(s["error"].get<std::string>().rfind("检查更新失败：" + missing + " 回 404；" + b + " 连不上（", 0), 0u)
        << s.dump();
    EXPECT_TRUE(state->data.lock()->ready.has_value());
}

TEST_F(UpdateTest, ASecondCheckWhileOneRunsAnswersCheckingAndStartsNothing) {
    // The hold keeps the first check in flight until release("feed"), which gives the second call
    // a known moment to run in.
    feed.routes({{"/updates/k4/latest.json", {{"body", manifest("1.9.42", "x", "y").dump()}, {"hold", "feed"}}}});
    std::thread first([&] { EXPECT_EQ(check()["phase"], "latest"); });
    wait_until([&] { return feed.waiting("feed") == 1; });
    // Runs on the main thread while the first check is still blocked in its own thread. The second
    // caller gets the phase at once and doesn't wait for the first result.
    EXPECT_EQ(check()["phase"], "checking");
    feed.release("feed");
    first.join();
    // The first check's probe and manifest read, nothing for the second.
    EXPECT_EQ(feed.asked("/updates/k4/latest.json"), 2);
}

TEST_F(UpdateTest, OnlyTheMainWindowMayUseTheUpdater) {
    install_app_update(*app, settings);
    register_app_update_commands(app->commands());
    app->states().add(state, "UpdateState");
    for (const char* command : {"app_update_check", "app_update_status", "app_update_install"}) {
        // The page address is the same for every request, so the window label alone decides.
        // "mainx" shows that the label is compared whole and not as a prefix.
        for (const char* label : {"viewer", "setup", "mainx"}) {
            std::shared_ptr<test::CaptureSink> sink;
            auto r = test::make_request(command, Json::object(), label, std::string("lumivander://localhost/ui.html"), &sink);
            app->commands().find(command)->handler(*app, r);
            EXPECT_EQ(test::outcome_json(sink->wait()), (Json{{"ok", false}, {"error", "UPDATE_CALLER_DENIED"}}))
                << command << " from " << label;
        }
    }
    // The counterpart to the refusals: the same kind of request with the label "main" gets a real
    // status, so the denials above aren't caused by the request setup.
    std::shared_ptr<test::CaptureSink> sink;
    auto r = test::make_request("app_update_status", Json::object(), "main", std::string("lumivander://localhost/ui.html"), &sink);
    app->commands().find("app_update_status")->handler(*app, r);
    EXPECT_EQ(test::outcome_json(sink->wait())["phase"], "idle");
}

TEST_F(UpdateTest, TestModeUsesTheOneLoopbackFeedAndCountsAsInstalled) {
    // The configured endpoint is dead, so reaching "latest" proves that the feed came from the
    // environment variable. The published version equals the running one, which keeps this check
    // from starting a download.
    settings.endpoints = {"http://127.0.0.1:" + std::to_string(closed_port()) + "/never"};
    ::setenv("K4_UPDATE_TEST", "1", 1);
    ::setenv("K4_UPDATE_ENDPOINT", feed.url("/updates/k4/latest.json").c_str(), 1);
    publish(manifest("1.9.42", "x", "y"));
    Json s = check();
    EXPECT_EQ(s["phase"], "latest") << s.dump();
    EXPECT_EQ(s["kind"], "installed");
    ::setenv("K4_UPDATE_TEST", "yes", 1);  // only exactly "1" is test mode
    // The kind follows the environment at the time of the status call, with no new check needed.
    // With test mode off it falls back to the marker file, as the next two lines show.
    EXPECT_EQ(status()["kind"], "portable");
    installed();
    EXPECT_EQ(status()["kind"], "installed");
}

TEST_F(UpdateTest, AMirrorServesWhatTheManifestAddressDoesNot) {
    installed();
    const std::string sig = package("good.bin", 300'000);
    feed.routes({{"/good.bin", {{"file", file_of("good.bin").string()}}}});
    const std::string own = feed.url("/gone.bin");
    // The mirror list repeats the manifest's own address and holds a number. The repeated address
    // must be dropped, which the single request for /gone.bin confirms, and the number is skipped
    // without spoiling the rest.
    publish(manifest("1.9.43", own, sig, {{"mirrors", {{"linux-x86_64", {own, 42, feed.url("/good.bin"), feed.url("/good.bin")}}}}}));
    Json s = check();
    EXPECT_EQ(s["phase"], "downloading");
    // check() answers as the download starts, before any response has arrived, so nothing is
    // counted and the size is still unknown.
    EXPECT_EQ(s["received"], 0);
    EXPECT_TRUE(s["total"].is_null());
    s = settled();
    EXPECT_EQ(s["phase"], "ready") << s.dump();
    EXPECT_EQ(s["source"], feed.url("/good.bin"));
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["received"], 300'000);
    EXPECT_EQ(s["total"], 300'000);
    EXPECT_EQ(feed.asked("/gone.bin"), 1);
    EXPECT_EQ(feed.asked("/good.bin"), 1);
    // The kept package is compared byte for byte with the served file, since matching counters
    // alone wouldn't show that the contents are right.
    EXPECT_EQ(state->data.lock()->ready->bytes, read_all(file_of("good.bin")));

    // The same version found again stays ready and is not fetched again.
    s = check();
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(feed.asked("/good.bin"), 1);
}

TEST_F(UpdateTest, EveryCandidateFailingNamesEachInOrder) {
    installed();
    // The cap is 65536 bytes and the package 100000, so a correct signature can't rescue it: the
    // size limit ends the attempt.
    settings.package_max = 64 * 1024;
    const std::string sig = package("pkg.bin", 100'000);
    {
        // One byte changed after signing.
        std::string bytes = read_all(file_of("pkg.bin"));
        bytes[5000] ^= 1;
        write_all(file_of("changed.bin"), bytes);
    }
    // Each route fails in its own way. /big.bin announces 100000 bytes and is refused on that
    // number; the unannounced one can only be caught while its body is read; /short.bin promises
    // 1000 bytes and sends 3. /404.bin has no route at all.
    feed.routes({{"/500.bin", {{"status", 500}, {"body", "oops"}}},
                 {"/big.bin", {{"file", file_of("pkg.bin").string()}}},
                 {"/big-unannounced.bin", {{"file", file_of("pkg.bin").string()}, {"length", false}}},
                 {"/short.bin", {{"body", "abc"}, {"announce", 1000}}}});
    publish(manifest("1.9.43", feed.url("/404.bin"), sig,
                     {{"mirrors", {{"linux-x86_64", {"不是地址", "ftp://127.0.0.1/pkg.bin", feed.url("/500.bin"),
                                                     feed.url("/big.bin"), feed.url("/big-unannounced.bin"),
                                                     feed.url("/short.bin")}}}}}));
    check();
    Json s = settled();
    ASSERT_EQ(s["phase"], "error") << s.dump();
    const std::string e = s["error"];
    const std::string expect_start = "新版本下载失败：" + feed.url("/404.bin") + "：Download request failed with status: 404；不是地址：地址无效；ftp://127.0.0.1/pkg.bin：地址无效；" +
                                     feed.url("/500.bin") + "：Download request failed with status: 500；" + feed.url("/big.bin") + "：大小 100000 字节超过 65536 字节上限；";
    // The prefix fixes both the order and the wording for the first five candidates, invalid
    // addresses included. For the short body only its presence is checked, because the reason
    // comes from the HTTP layer.
    EXPECT_EQ(e.rfind(expect_start, 0), 0u) << e;
    EXPECT_NE(e.find(feed.url("/big-unannounced.bin") + "：回答超过 65536 字节上限"), std::string::npos) << e;
    EXPECT_NE(e.find("；" + feed.url("/short.bin") + "："), std::string::npos) << e;
    EXPECT_FALSE(state->data.lock()->ready.has_value());
}

TEST_F(UpdateTest, ProgressStartsOverForEachCandidateAndHasNoTotalWithoutALength) {
    installed();
    const std::string sig = package("pkg.bin", 200'000);
    // The first candidate delivers 500 of 1000 announced bytes. Those numbers must not linger once
    // the second begins, so the status read during the hold has to show 0 received and no total.
    feed.routes({{"/first.bin", {{"body", std::string(500, 'p')}, {"announce", 1000}}},
                 {"/second.bin", {{"file", file_of("pkg.bin").string()}, {"length", false}, {"hold", "second"}}}});
    // The first candidate fails half-way through its body; the second is held before it answers.
    publish(manifest("1.9.43", feed.url("/first.bin"), sig, {{"mirrors", {{"linux-x86_64", {feed.url("/second.bin")}}}}}));
    check();
    // Waiting for the held request guarantees that the first candidate has been given up and that
    // the counters can't move while they are read.
    wait_until([&] { return feed.waiting("second") == 1; });
    Json mid = status();
    EXPECT_EQ(mid["source"], feed.url("/second.bin"));
    EXPECT_EQ(mid["received"], 0);
    EXPECT_TRUE(mid["total"].is_null());
    feed.release("second");
    Json s = settled();
    EXPECT_EQ(s["phase"], "ready") << s.dump();
    EXPECT_EQ(s["received"], 200'000);
    // Without an announced length the total stays null even after the download completes; it isn't
    // filled in from the received count.
    EXPECT_TRUE(s["total"].is_null());
}

TEST_F(UpdateTest, OnlyPackagesSignedByOurKeyAreKept) {
    const fs::path f = home.path() / "pkg.bin";
    write_all(f, std::string(5000, 'k'));
    const std::string data = read_all(f);
    // The order matters: each signing overwrites pkg.bin.minisig, and the default-format signature
    // comes last, so the text read from that file below is the one in pre.
    const std::string legacy = keys().sign(f, "ours", true), other = keys().sign(f, "other"), pre = keys().sign(f);
    // The trusted comment edited after signing: the signature of the data still holds.
    std::string sig_text = read_all(home.path() / "pkg.bin.minisig");
    std::string edited = sig_text;
    // The replacement has the same length and changes one letter. The signature over the data
    // stays valid, but minisign also signs the trusted comment, so verification must still refuse
    // it.
    edited.replace(edited.find("k4 package"), 10, "k4 packagE");
    struct Case {
        const char* name;
        std::string signature, key;
        bool ok;
    };
    // Signatures are accepted as Base64 of the signature file or as its plain text, in prehashed
    // and legacy form. The key mismatch is tried from both sides, and an empty key or signature
    // counts as a refusal, not as a skipped check.
    const Case cases[] = {
        {"prehashed", pre, keys().pub_b64, true},
        {"legacy", legacy, keys().pub_b64, true},
        {"signature file as text", sig_text, keys().pub_b64, true},
        {"another key", other, keys().pub_b64, false},
        {"our signature, another configured key", pre, keys().other_pub_b64, false},
        {"edited trusted comment", edited, keys().pub_b64, false},
        {"no key configured", pre, "", false},
        {"malformed key", pre, "UldTTmErZkJXb1lPTXgyNkJmK0JOT01Wcm02UTlxOWRIeEFheUR2SzBYQkhmRXhJOWd6OTk0bkY=", false},
        {"no signature", "", keys().pub_b64, false},
    };
    for (const auto& c : cases) EXPECT_EQ(minisign_verify(data, c.signature, c.key).has_value(), c.ok) << c.name;
    std::string changed = data;
    changed[100] = 'x';
    EXPECT_FALSE(minisign_verify(changed, pre, keys().pub_b64).has_value());

    // Through the download: a package signed by another key is never kept.
    installed();
    feed.routes({{"/pkg.bin", {{"file", f.string()}}}});
    publish(manifest("1.9.43", feed.url("/pkg.bin"), other));
    check();
    Json s = settled();
    EXPECT_EQ(s["phase"], "error");
    // Checks the reason and not just the failure: the message says that the signing key isn't the
    // configured update key, so a transport error wouldn't satisfy it.
    EXPECT_NE(s["error"].get<std::string>().find("签名所用的密钥不是配置的更新公钥"), std::string::npos) << s.dump();
    EXPECT_FALSE(state->data.lock()->ready.has_value());
}

TEST_F(UpdateTest, InstallReplacesTheExecutableAndStartsTheNewOne) {
    // With nothing ready, the install is refused before it touches anything: the phase stays idle
    // and the old program is unchanged.
    EXPECT_EQ(app_update_install(state, settings), (Json{{"ok", false}, {"error", "APP_UPDATE_NOT_READY"}}));
    EXPECT_EQ(status()["phase"], "idle");
    EXPECT_EQ(read_all(settings.executable), "#!/bin/sh\necho old\n");

    const std::string new_program = "#!/bin/sh\necho \"new $1\"\n";
    std::vector<std::string> steps;
    settings.before_install = [&] { steps.push_back("hook"); };
    // Replaces the restart with a record of the path, so the test process keeps running and the
    // order of hook and start can be compared.
    settings.restart_into = [&](const fs::path& p) { steps.push_back("start " + p.string()); };
    auto ready = [&] { state->data.lock()->ready = ReadyUpdate{released("1.9.43"), new_program}; };

    // A target that cannot be written: the failure is reported and the package stays.
    UpdaterSettings broken = settings;
    broken.executable = folder / "no-such-folder" / "lumivander-k4";
    ready();
    // The package is placed once before the loop, so the second attempt can fail in the same way
    // only if the first one left it in the state.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Json r = app_update_install(state, broken);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error"].get<std::string>().rfind("APP_UPDATE_INSTALL_FAILED: ", 0), 0u) << r.dump();
        Json s = status();
        EXPECT_EQ(s["phase"], "error");
        // 27 is the length of "APP_UPDATE_INSTALL_FAILED: ". What follows it must be the same
        // detail that the status shows after its own wording.
        EXPECT_EQ(s["error"], "安装新版本失败：" + r["error"].get<std::string>().substr(27));
        EXPECT_TRUE(state->data.lock()->ready.has_value());
    }

    // Discards anything the failed attempts recorded, so the comparison below sees this install
    // alone.
    steps.clear();
    EXPECT_EQ(app_update_install(state, settings), (Json{{"ok", true}}));
    EXPECT_EQ(steps, (std::vector<std::string>{"hook", "start " + settings.executable.string()}));
    EXPECT_EQ(read_all(settings.executable), new_program);
    EXPECT_FALSE(fs::exists(atomic_temp_path(settings.executable)));
    struct stat st{};
    ASSERT_EQ(::stat(settings.executable.c_str(), &st), 0);
    // The mask drops the file-type bits. The fixture wrote the old program without setting execute
    // permission, so mode 0755 has to come from the install.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(state->data.lock()->ready.has_value());
    // What was written is a program that starts.
    EXPECT_EQ(run(settings.executable.string() + " ok"), "new ok\n");
}

}  // namespace
}  // namespace k4
