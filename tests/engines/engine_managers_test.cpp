// The real manager scripts through the real commands under a temporary HOME: the managed
// environment (prepare, remove, acceleration, pinned wheels) and the model manager
// (catalogue, import, download from a local TLS server against the manifest's SHA-256).
#include "engine_test_support.h"
#include "core/ids.h"
#include "http_peer_process.h"
#include "platform/tcp.h"

#include <fmt/format.h>

namespace k4::test {
namespace {

class Managers : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine ports are fixed, so an engine from the previous test may still be leaving
        // them. A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on
        // to use an empty `world`.
        ASSERT_TRUE(wait_until([] { return !engines::engine_ports_in_use(); }, 30s)) << "an engine port is busy";
        world = std::make_unique<EngineWorld>();
    }
    // The dialog answer is queued before the call, because the command asks for it while it runs.
    // An action refused before its dialog leaves the answer unused. A null `accel` is left out of
    // the arguments altogether, so the command sees no such key.
    Json env(const std::string& action, platform::DialogAnswer answer = platform::DialogAnswer::Confirmed, Json accel = nullptr) {
        world->dialogs->push_confirm(answer);
        Json args = {{"action", action}};
        if (!accel.is_null()) args["accel"] = accel;
        return world->call("engine_environment", args);
    }
    // Only names the folder; it does not create it.
    fs::path models() { return world->home.data_dir() / "models"; }
    std::unique_ptr<EngineWorld> world;
};

TEST_F(Managers, PrepareBuildsTheManagedEnvironmentAndRemoveTakesItAway) {
    Json ready = env("prepare");
    ASSERT_EQ(ready["ok"], true) << ready.dump();
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["root"], world->managed().string());
    EXPECT_EQ(ready["python"], (world->managed() / "venv/bin/python3").string());
    EXPECT_TRUE(fs::exists(world->managed() / ".k4-runtime-ready.json"));
    // The latest dialog is the one prepare opened, so its title and button text can be checked.
    auto shown = world->dialogs->shown().back();
    EXPECT_EQ(shown.title, "准备独立图像环境");
    EXPECT_EQ(shown.confirm, "准备");
    // Asks again through a separate status call, which shows that readiness is read from what
    // prepare left behind and not just from its reply. Status opens no dialog, so no answer is
    // queued.
    EXPECT_EQ(world->call("engine_environment", {{"action", "status"}})["ready"], true);

    Json removed = env("remove");
    EXPECT_EQ(removed["ok"], true) << removed.dump();
    // A successful removal answers ok true together with ready false; the two fields must not be
    // read as one.
    EXPECT_EQ(removed["ready"], false);
    EXPECT_EQ(removed["state"], "missing");
    EXPECT_FALSE(fs::exists(world->managed() / "venv"));
    // With the environment gone, a start fails with the text that read_runtime_ready gives for an
    // answer that is not ready.
    EXPECT_EQ(world->call("engine_start", {{"which", "match"}})["error"], "独立图像环境尚未就绪，请先在设置中准备环境。");
}

TEST_F(Managers, AccelerationWithoutAnNvidiaCardIsUnsupported) {
    // Points the hardware lookup at a folder that is not created, so the result does not depend on
    // the graphics card of the machine running the test.
    ScopedEnv machine("K4_SYSTEM_ROOT", (world->home.path() / "no-gpu").string());
    Json ready = env("prepare", platform::DialogAnswer::Confirmed, "cuda");
    // Missing acceleration does not fail the preparation: the environment is ready, and only the
    // accel part reports that it is unsupported.
    ASSERT_EQ(ready["ready"], true) << ready.dump();
    EXPECT_EQ(ready["accel"]["state"], "unsupported");
    EXPECT_EQ(ready["accel"]["available"], false);
    EXPECT_EQ(world->dialogs->shown().back().title, "准备环境并开启加速");
}

TEST_F(Managers, OnlyAWheelMatchingItsPinnedHashIsInstalled) {
    // A tiny wheel made on the spot, and requirements that pin it by its SHA-256.
    fs::path wheels = world->resource / "engine/wheels";
    fs::create_directories(wheels);
    // The script writes the wheel by hand as a zip archive, so neither a build tool nor the
    // network is needed. The RECORD file lists each entry with its length and its SHA-256 in
    // URL-safe base64 without padding, as the wheel format asks. RECORD's own line leaves both
    // fields empty, since a file cannot contain its own hash. The last step prints the hash of the
    // finished archive, which the test uses as the pin.
    std::string make = "import zipfile, hashlib, base64, sys\n"
                       "w = sys.argv[1] + '/k4probe-1.0-py3-none-any.whl'\n"
                       "files = {'k4probe.py': b'VALUE = 42\\n',\n"
                       " 'k4probe-1.0.dist-info/METADATA': b'Metadata-Version: 2.1\\nName: k4probe\\nVersion: 1.0\\n',\n"
                       " 'k4probe-1.0.dist-info/WHEEL': b'Wheel-Version: 1.0\\nGenerator: k4\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n'}\n"
                       "rec = ''\n"
                       "for n, d in files.items():\n"
                       "    h = base64.urlsafe_b64encode(hashlib.sha256(d).digest()).rstrip(b'=').decode()\n"
                       "    rec += '%s,sha256=%s,%d\\n' % (n, h, len(d))\n"
                       "rec += 'k4probe-1.0.dist-info/RECORD,,\\n'\n"
                       "with zipfile.ZipFile(w, 'w') as z:\n"
                       "    [z.writestr(n, d) for n, d in files.items()]\n"
                       "    z.writestr('k4probe-1.0.dist-info/RECORD', rec)\n"
                       "print(hashlib.sha256(open(w, 'rb').read()).hexdigest())\n";
    write_file(world->home.path() / "make_wheel.py", make);
    std::string cmd = "/usr/bin/python3 " + (world->home.path() / "make_wheel.py").string() + " " + wheels.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    // Room for 64 hex digits, the newline and the terminating null, 66 characters in all.
    char digest[80] = {};
    ASSERT_TRUE(p && std::fgets(digest, sizeof digest, p));
    ::pclose(p);
    // Takes just the 64 digits, leaving out the newline that print added.
    std::string good(digest, 64);
    // Has the length and alphabet of a real digest, so the refusal comes from comparing it with
    // the wheel and not from a malformed pin.
    std::string bad = std::string(64, '0');

    write_file(world->resource / "engine/requirements.txt", "k4probe==1.0 --hash=sha256:" + bad + "\n");
    // The refusal must reach the caller as a failed dependency installation, with the environment
    // not reported as ready.
    Json refused = env("prepare");
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(refused["ready"], false);
    EXPECT_NE(refused.value("error", std::string()).find("安装基础依赖失败"), std::string::npos) << refused.dump();

    // The wheel is unchanged and only its pin is corrected. This also shows that a failed
    // preparation does not block the next one.
    write_file(world->resource / "engine/requirements.txt", "k4probe==1.0 --hash=sha256:" + good + "\n");
    Json ready = env("prepare");
    ASSERT_EQ(ready["ready"], true) << ready.dump();
    // Imports the module with the environment's own interpreter, so a copy installed elsewhere on
    // the machine would not satisfy it. The exit code is 0 only if the import and the assertion
    // both succeed.
    std::string check = (world->managed() / "venv/bin/python3").string() + " -c 'import k4probe; assert k4probe.VALUE == 42'";
    EXPECT_EQ(std::system(check.c_str()), 0) << "the pinned wheel is not in the environment";
}

TEST_F(Managers, RefusalsAndTheStatusOnlyActionsAnswerWithTheEnvironmentShape) {
    // The whole answer is compared, because callers rely on its shape even for a refusal: python
    // is present but null, and root is still filled in.
    Json gpu = world->call("engine_environment", {{"action", "status"}, {"accel", "gpu"}});
    EXPECT_EQ(gpu, (Json{{"ok", false}, {"state", "error"}, {"ready", false}, {"python", nullptr},
                         {"root", world->managed().string()}, {"error", "不认识的加速档请求。"}}));
    EXPECT_EQ(world->call("engine_environment", {{"action", "rebuild"}})["error"], "独立图像环境操作无效。");
    // Cancelling while nothing runs is no error. The reply is the ordinary state without a
    // "cancelled" key, which separates it from a dialog the user declined.
    Json cancel = world->call("engine_environment", {{"action", "cancel"}});
    EXPECT_EQ(cancel["state"], "missing");
    EXPECT_FALSE(cancel.contains("cancelled"));

    // A declined dialog sets "cancelled" and must leave the disk untouched, so no venv may appear.
    Json declined = env("prepare", platform::DialogAnswer::Declined);
    EXPECT_EQ(declined["cancelled"], true);
    EXPECT_EQ(declined["ready"], false);
    EXPECT_FALSE(fs::exists(world->managed() / "venv"));

    // Done last because it breaks the resource folder for anything that follows. Even a plain
    // status needs the management files.
    fs::remove(world->resource / "engine/requirements.txt");
    EXPECT_EQ(world->call("engine_environment", {{"action", "status"}})["error"], "独立图像环境管理文件缺失，请重新安装软件。");
}

TEST_F(Managers, AnEnginePortInUseStopsAChangeBeforeAnyDialog) {
    // The listener is held until the end of the test, so the port counts as busy for both
    // commands. The test owns it, so no engine is involved.
    auto l = platform::TcpListener::bind("127.0.0.1", 37893);
    ASSERT_TRUE(l);
    // The helper queues a confirmation, yet it must stay unused: the port check comes before the
    // question.
    EXPECT_EQ(env("prepare")["error"], "图像引擎端口正在使用。请先退出运行中的引擎，再变更独立环境；软件不会关闭其它进程。");
    EXPECT_EQ(world->call("engine_models", {{"action", "download"}, {"model", "matting-lite"}})["error"],
              "图像引擎端口正在使用，请先退出引擎后再导入或下载模型。");
    // Covers both refusals above, since neither the environment change nor the model download may
    // have opened a dialog.
    EXPECT_TRUE(world->dialogs->shown().empty());
}

TEST_F(Managers, RemovingAccelerationStopsTheEnginesOnlyAfterTheUserAgrees) {
    ASSERT_EQ(env("prepare")["ready"], true);
    // An empty behaviour file beside the script leaves the engine double at its defaults, so the
    // start below succeeds.
    write_file(world->resource / "engine/match_server.py.behaviour.json", "{}");
    ASSERT_EQ(world->call("engine_start", {{"which", "match"}})["ok"], true);
    Json declined = env("removeaccel", platform::DialogAnswer::Declined);
    EXPECT_EQ(declined["cancelled"], true);
    // Checked between the two calls, while the engine should still be up. A check made only at the
    // end could not tell a stop before the question from one after it.
    EXPECT_TRUE(engines::probe_local_port(37893)) << "the engine was stopped though the user declined";
    Json done = env("removeaccel");
    EXPECT_EQ(done["ok"], true) << done.dump();
    // The command stops the engine itself; the test makes no engine_stop call.
    EXPECT_FALSE(engines::engine_ports_in_use());
    EXPECT_EQ(world->dialogs->shown().back().title, "关闭加速");
}

// ---- models

TEST_F(Managers, TheCatalogueListsEveryTierModelWithItsKindAndTier) {
    Json c = world->call("engine_models", {{"action", "catalog"}});
    ASSERT_EQ(c["ok"], true) << c.dump();
    EXPECT_EQ(c["root"], models().string());
    // The complete expected set, each key with its kind and tier. A model added to the catalogue
    // needs a row here, or the size check fails.
    std::map<std::string, std::pair<std::string, int>> want = {
        {"matting-lite", {"matting", 1}},   {"segment-segformer", {"segment", 1}}, {"sam2-tiny-enc", {"sam2", 1}},
        {"matting-std", {"matting", 2}},    {"segment-schp-atr", {"segment", 2}},  {"segment-schp-lip", {"segment", 2}},
        {"sam2-base-enc", {"sam2", 2}},     {"matting-hr", {"matting", 3}},        {"segment-sapiens", {"segment", 3}},
        {"sam2-large-enc", {"sam2", 3}},    {"sam3-text", {"sam3", 3}},            {"matte-vitmatte", {"matte", 3}}};
    // The loop below looks up only the expected keys, so this comparison is what catches an extra
    // model.
    ASSERT_EQ(c["models"].size(), want.size());
    for (auto& [key, kt] : want) {
        // Indexing a key that is absent yields null instead of throwing, so a missing model shows
        // up as a failed comparison naming its key.
        EXPECT_EQ(c["models"][key]["kind"], kt.first) << key;
        EXPECT_EQ(c["models"][key]["tier"], kt.second) << key;
        EXPECT_EQ(c["models"][key]["state"], "missing") << key;
        EXPECT_EQ(c["models"][key]["download"]["available"], false) << "no manifest, no download: " << key;
    }
}

TEST_F(Managers, AChosenFileOrFolderIsImportedAfterConfirmation) {
    fs::path file = world->home.path() / "picked/lite.onnx";
    write_file(file, "weights");
    // Answers are queued for the two dialogs the import opens: first the picker, then the
    // confirmation.
    world->dialogs->push_pick(file);
    world->dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    Json r = world->call("engine_models", {{"action", "import"}, {"model", "matting-lite"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["models"]["matting-lite"]["state"], "present");
    // The chosen file was called lite.onnx, but it is stored under the name and subfolder the
    // catalogue expects, with its content unchanged.
    EXPECT_EQ(read_all(models() / "matting/birefnet_lite.onnx"), "weights");
    auto shown = world->dialogs->shown();
    // Fatal on a wrong count, because the lines below index both entries.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "选择要导入的模型");
    EXPECT_EQ(shown[0].pick_kind, platform::PickKind::File);
    EXPECT_EQ(shown[1].title, "导入模型");
    EXPECT_EQ(shown[1].message, engines::model_confirm_message(false, "轻量抠像 BiRefNet-lite", Json::object(), file.string()));

    // This model consists of an encoder and a decoder, so the picker asks for a folder. Its dialog
    // is the third one shown, at index 2.
    fs::path folder = world->home.path() / "picked/sam2";
    write_file(folder / "encoder.onnx", "e");
    write_file(folder / "decoder.onnx", "d");
    world->dialogs->push_pick(folder);
    world->dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    r = world->call("engine_models", {{"action", "import"}, {"model", "sam2-tiny-enc"}});
    EXPECT_EQ(r["models"]["sam2-tiny-enc"]["state"], "present") << r.dump();
    EXPECT_EQ(world->dialogs->shown()[2].pick_kind, platform::PickKind::Folder);

    // An empty pick is a dismissed picker. No confirmation is queued, because the import ends
    // there without asking further.
    world->dialogs->push_pick(std::nullopt);
    r = world->call("engine_models", {{"action", "import"}, {"model", "matting-std"}});
    EXPECT_EQ(r["cancelled"], true) << "a dismissed picker answers the catalogue with cancelled";
    EXPECT_EQ(world->call("engine_models", {{"action", "import"}, {"model", nullptr}})["error"], "请选择有效的模型。");
    // Cancelling with no transfer under way still answers, and cancelRequested false says there
    // was nothing to cancel.
    EXPECT_EQ(world->call("engine_models", {{"action", "cancel"}})["cancelRequested"], false);
}

TEST_F(Managers, DownloadsComeOnlyOverHttpsAndOnlyAgainstTheManifestDigest) {
    fs::path tls = world->home.path() / "tls";
    fs::create_directories(tls);
    HttpPeer peer(tls.string());
    // OpenSSL reads its trusted authorities from this variable, so the local server's certificate
    // can be verified without touching the system's store.
    ScopedEnv ca("SSL_CERT_FILE", (tls / "ca.pem").string());
    const std::string bytes = "k4-model-bytes";
    std::string hex;
    // The server sends back the bytes given in its address as hex: "k4-" becomes 6b342d. Reading
    // each character as unsigned keeps a byte above 7f at two digits.
    for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
    // Only the digest and the address scheme vary; path and size stay correct. Each call
    // overwrites the manifest, so every download sees just the latest one.
    auto manifest = [&](const std::string& digest, const std::string& scheme) {
        Json m = {{"models",
                   {{"matting-lite",
                     {{"files", {{{"path", "birefnet_lite.onnx"}, {"bytes", bytes.size()}, {"sha256", digest},
                                  {"sources", {peer.url("/text?hex=" + hex, scheme)}}}}}}}}}};
        write_file(models() / "model-downloads.remote.json", m.dump());
    };

    // The size matches and only the digest is wrong, so the transfer can complete and must then be
    // rejected by the SHA-256 check.
    manifest(std::string(64, 'a'), "https");
    world->dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    Json wrong = world->call("engine_models", {{"action", "download"}, {"model", "matting-lite"}});
    EXPECT_EQ(wrong["ok"], false) << wrong.dump();
    EXPECT_NE(wrong.value("error", std::string()).find("SHA-256"), std::string::npos) << wrong.dump();
    EXPECT_FALSE(fs::exists(models() / "matting/birefnet_lite.onnx")) << "a download that failed its digest left a file";
    std::error_code ec;
    // Passes when the staging folder is empty and also when it is gone: is_empty then sets `ec`,
    // which is read second.
    EXPECT_TRUE(fs::is_empty(models() / ".k4-staging", ec) || ec) << "staging files were left behind";

    // The digest is right this time, so the plain address is the only reason to refuse. No
    // confirmation is queued because the refusal comes before any dialog.
    manifest(sha256_hex(bytes), "http");
    Json plain = world->call("engine_models", {{"action", "download"}, {"model", "matting-lite"}});
    EXPECT_EQ(plain["error"], "下载清单没有加密的下载地址（只接受 https）") << plain.dump();

    manifest(sha256_hex(bytes), "https");
    world->dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    Json good = world->call("engine_models", {{"action", "download"}, {"model", "matting-lite"}});
    ASSERT_EQ(good["ok"], true) << good.dump();
    EXPECT_EQ(good["models"]["matting-lite"]["state"], "present");
    EXPECT_EQ(read_all(models() / "matting/birefnet_lite.onnx"), bytes);
    auto shown = world->dialogs->shown().back();
    EXPECT_EQ(shown.title, "下载模型");
    // The dialog shows the size from the manifest, 14 bytes here.
    EXPECT_NE(shown.message.find("大小：" + std::to_string(bytes.size()) + " 字节"), std::string::npos) << shown.message;
}

}  // namespace
}  // namespace k4::test
