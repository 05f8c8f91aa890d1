// The plug-in installer on real folders: package rules and digest, install and restore with
// their backups and records, refused access through the file-system seam, the hand-off to a
// copy of the program run as a child, the copies inventory and the five commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <sstream>

#include "cache/fault_fs.h"
#include "photoshop_fixture.h"
#include "photoshop_process_lock.h"
#include "piped_child.h"
#include "platform/photoshop_host.h"

namespace k4 {
namespace {

using test::PhotoshopFixture;
using test::read_text;
using test::write_text;
namespace fs = std::filesystem;

std::string python_digest(const fs::path& folder) {
    // The byte rules written out independently: walk sorted by name bytes, depth first.
    std::string script =
        "import hashlib,json,os,sys\n"
        "root=sys.argv[1].encode()\n"
        "out=[]\n"
        "def walk(d):\n"
        "  for n in sorted(os.listdir(d)):\n"
        "    p=os.path.join(d,n)\n"
        "    if os.path.isdir(p): walk(p)\n"
        "    else: out.append([os.path.relpath(p,root).decode(),hashlib.sha256(open(p,'rb').read()).hexdigest()])\n"
        "walk(root)\n"
        "print(hashlib.sha256(json.dumps(out,separators=(',',':'),ensure_ascii=False).encode()).hexdigest())\n";
    // Beside the folder, not in it: inside, the script would become one of the files it digests.
    write_text(folder.parent_path() / "digest.py", script);
    std::string cmd = std::string(K4_TEST_PYTHON) + " '" + (folder.parent_path() / "digest.py").string() + "' '" +
                      folder.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    // A SHA-256 in hex is 64 characters, so the line and its newline fit.
    char buf[128] = {};
    // If Python can't be started or prints nothing, the result is an empty string, which fails the
    // comparison in the caller.
    std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class UxpTest : public PhotoshopFixture {
protected:
    fs::path exe;
    // The folder lies outside the known roots, so a command accepts this executable only after
    // discover() was given its path, or while it is running.
    void SetUp() override { exe = install(root / "opt", "Adobe Photoshop 2025"); }
    // The three places an install touches: the plug-in folder Photoshop loads from, the backups
    // beside Photoshop, and the records under the user's state folder.
    fs::path target() const { return exe.parent_path() / "Plug-ins/Lumivander-K4-Bridge"; }
    fs::path backups() const { return exe.parent_path() / "Lumivander-K4-Bridge-Backups"; }
    fs::path records() const { return state() / "uxp-installs"; }
    // Replaces the whole manifest. The new text gives a new digest, so the next install has work
    // to do, while the id stays the same, so the installed copy still counts as ours.
    void bump_package(const std::string& version) {
        write_text(package() / "manifest.json",
                   R"({"id":"com.lumivander.k4.bridge","version":")" + version + R"(","main":"index.js","host":{"app":"PS"}})");
    }
    Result<Json> install_now() { return install_uxp_plugin(package(), exe, state()); }
    std::vector<std::string> backup_names() {
        std::vector<std::string> n;
        std::error_code ec;
        // With an error code, a missing folder gives an end iterator, so the list is empty before
        // the first backup instead of throwing.
        for (auto& e : fs::directory_iterator(backups(), ec)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
};

TEST_F(UxpTest, DigestFollowsTheByteRulesAndIgnoresDates) {
    write_text(package() / "a.txt", "a");
    write_text(package() / "B/c.txt", "c");
    write_text(package() / "名前 \"q\".txt", "\n");
    auto files = collect_uxp_package_files(package());
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> order;
    for (auto& f : *files) order.push_back(f.first);
    // Order of bytes, not of a language: "B" (0x42) comes before "a" (0x61), and the Japanese
    // name, whose UTF-8 starts with 0xE5, comes last. The quotes in that name also test its JSON
    // escaping in the digest.
    EXPECT_EQ(order, (std::vector<std::string>{"B/c.txt", "a.txt", "icons/dark.png", "index.js", "manifest.json",
                                               "名前 \"q\".txt"}));
    auto d = uxp_package_digest(package());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, python_digest(package()));

    fs::last_write_time(package() / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
    EXPECT_EQ(*uxp_package_digest(package()), *d);
    // The new content has the same length, so the digest must depend on the bytes and not just on
    // names and sizes.
    write_text(package() / "a.txt", "b");
    EXPECT_NE(*uxp_package_digest(package()), *d);
}

TEST_F(UxpTest, ManifestRules) {
    struct Case {
        const char* manifest;
        const char* code;  // empty: valid
    };
    // Only the first row is valid. The others include a host given as a list, a main that exists
    // but is an image, a main that is a folder, an empty id or version, the app name in lower
    // case, and a manifest that isn't an object.
    for (auto c : {Case{R"({"id":"x","version":"1","main":"index.js","host":{"app":"PS"}})", ""},
                   Case{R"({"id":"x","version":"1","main":"index.js","host":[{"app":"PS"}]})", "UXP_PACKAGE_INVALID"},
                   Case{R"({"id":"x","version":"1","main":"icons/dark.png","host":{"app":"PS"}})", "UXP_PACKAGE_INVALID"},
                   Case{R"({"id":"x","version":"","main":"index.js","host":{"app":"PS"}})", "UXP_PACKAGE_INVALID"},
                   Case{R"({"id":"","version":"1","main":"index.js","host":{"app":"PS"}})", "UXP_PACKAGE_INVALID"},
                   Case{R"({"id":"x","version":"1","main":"..","host":{"app":"PS"}})", "UXP_PACKAGE_INVALID"},
                   Case{R"({"id":"x","version":"1","main":"missing.js","host":{"app":"PS"}})", "UXP_PACKAGE_INVALID"},
                   Case{R"({"id":"x","version":"1","main":"index.js","host":{"app":"ps"}})", "UXP_PACKAGE_INVALID"},
                   Case{R"([1])", "UXP_PACKAGE_INVALID"}}) {
        write_text(package() / "manifest.json", c.manifest);
        auto m = validate_uxp_manifest(package());
        EXPECT_EQ(m ? std::string() : m.error(), c.code) << c.manifest;
    }
}

TEST_F(UxpTest, FolderReadLimitsAndLinks) {
    fs::path big = root / "big";
    fs::create_directories(big);
    // 399 empty files, and "z" as the 400th to carry all the bytes, so the count and the size can
    // each be pushed over the limit alone.
    for (int i = 0; i < 399; ++i) write_text(big / ("f" + std::to_string(i)), "");
    write_text(big / "z", "");
    fs::resize_file(big / "z", kUxpMaxBytes);
    ASSERT_TRUE(collect_uxp_package_files(big)) << "400 files of exactly 20 MiB are one package";
    fs::resize_file(big / "z", kUxpMaxBytes + 1);
    EXPECT_EQ(collect_uxp_package_files(big).error(), "UXP_PACKAGE_INVALID");
    // Back to no bytes at all, so the refusal below can come only from the 401st file.
    fs::resize_file(big / "z", 0);
    write_text(big / "one-more", "");
    EXPECT_EQ(collect_uxp_package_files(big).error(), "UXP_PACKAGE_INVALID");

    fs::create_directories(package() / "x/y");
    // The link sits two folders down, so links are looked for at every level, and a link has its
    // own code, apart from the size and count limits.
    fs::create_directory_symlink(root, package() / "x/y/elsewhere");
    EXPECT_EQ(collect_uxp_package_files(package()).error(), "UXP_PATH_UNSAFE");
    // The link has to go first, or it could be what the next check reports. The name written next
    // holds a 0xFF byte and so isn't UTF-8, which the JSON behind the digest needs.
    fs::remove(package() / "x/y/elsewhere");
    write_text(package() / "x/bad\xff", "");
    EXPECT_EQ(collect_uxp_package_files(package()).error(), "UXP_PACKAGE_INVALID");

    // A Photoshop reached through a link.
    fs::create_directory_symlink(exe.parent_path(), root / "ps-link");
    EXPECT_EQ(uxp_target_dirs(package(), root / "ps-link/Photoshop.exe").error(), "UXP_PATH_UNSAFE");
}

TEST_F(UxpTest, TargetDirsRefuseAForeignOrBrokenPlugin) {
    // A complete and valid plug-in that carries another id: it belongs to someone else and must
    // not be replaced.
    write_text(target() / "manifest.json", R"({"id":"other","version":"1","main":"index.js","host":{"app":"PS"}})");
    write_text(target() / "index.js", "");
    EXPECT_EQ(uxp_target_dirs(package(), exe).error(), "UXP_TARGET_CONFLICT");
    // Without a manifest the folder can't be identified. It is refused as well, not treated as
    // free space.
    fs::remove(target() / "manifest.json");
    EXPECT_EQ(uxp_target_dirs(package(), exe).error(), "UXP_PACKAGE_INVALID");
}

TEST_F(UxpTest, InstallUpdateAndRestoreKeepEveryCopy) {
    // First install.
    auto first = install_now();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["changed"], true);
    EXPECT_EQ((*first)["previousVersionAvailable"], false);
    EXPECT_EQ((*first)["target"], target().string());
    std::string id1 = (*first)["backupId"];
    Json rec1 = parse_json(read_text(records() / (id1 + ".json")));
    // A null previous marks a first install. Restoring this record removes the plug-in, as the end
    // of this case shows.
    EXPECT_EQ(rec1["previous"], nullptr);
    EXPECT_EQ(rec1["installedHash"], *uxp_package_digest(package()));
    EXPECT_EQ(rec1["pluginId"], "com.lumivander.k4.bridge");
    EXPECT_TRUE(backup_names().empty()) << "nothing was there to keep";

    // Same package: nothing to do.
    EXPECT_EQ(*install_now(),
              (Json{{"ok", true}, {"changed", false}, {"target", target().string()}, {"requiresConnection", true}}));

    // Over an older copy.
    bump_package("1.9.43");
    auto second = install_now();
    ASSERT_TRUE(second) << second.error();
    std::string id2 = (*second)["backupId"];
    EXPECT_EQ((*second)["previousVersionAvailable"], true);
    // The replaced copy is kept under the id of the install that replaced it, and the record
    // points to that folder by its full path.
    EXPECT_EQ(backup_names(), std::vector<std::string>{id2 + "-previous"});
    EXPECT_EQ(parse_json(read_text(records() / (id2 + ".json")))["previous"], (backups() / (id2 + "-previous")).string());
    EXPECT_NE(read_text(target() / "manifest.json").find("1.9.43"), std::string::npos);

    // Refusals that move nothing.
    std::string upper = id2;
    // An id is accepted only in the exact spelling the install returned. Upper case and the form
    // without dashes name the same value but are not found.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string digits32 = id2;
    std::erase(digits32, '-');
    for (const std::string& bad : {std::string(), upper, digits32})
        EXPECT_EQ(restore_uxp_plugin(package(), exe, state(), bad).error(), "UXP_BACKUP_NOT_FOUND") << bad;
    auto other = install(root / "opt", "Adobe Photoshop 2023");
    // The record is real but belongs to the 2025 folder, so it can't be used to change another
    // Photoshop.
    EXPECT_EQ(restore_uxp_plugin(package(), other, state(), id2).error(), "UXP_PATH_UNSAFE");

    // Restore: the previous copy is back, the undone one kept, the record used.
    auto restored = restore_uxp_plugin(package(), exe, state(), id2);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, (Json{{"ok", true}, {"target", target().string()}, {"restoredPrevious", true},
                               {"requiresConnection", true}}));
    EXPECT_NE(read_text(target() / "manifest.json").find("1.9.42"), std::string::npos);
    auto names = backup_names();
    // One folder, not two: the "-previous" copy was moved back into place, and the 1.9.43 copy it
    // displaced is the one kept now.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(id2 + "-undone-")) << names[0];
    EXPECT_NE(read_text(backups() / names[0] / "manifest.json").find("1.9.43"), std::string::npos);
    // The used record gets a new name, so a second restore with the same id no longer finds it.
    EXPECT_TRUE(fs::exists(records() / (id2 + ".json.restored")));
    EXPECT_EQ(restore_uxp_plugin(package(), exe, state(), id2).error(), "UXP_BACKUP_NOT_FOUND");

    // The first install's record no longer describes what is installed... it does again:
    // the copy of id1 is back in place, so undoing the first install removes the plug-in.
    write_text(target() / "index.js", "changed by hand");
    // The installed files no longer match the recorded digest. Restoring would take away a change
    // the installer didn't make, so it is refused.
    EXPECT_EQ(restore_uxp_plugin(package(), exe, state(), id1).error(), "UXP_INSTALL_CHANGED");
    // The package's index.js was never altered, so copying it back makes the installed folder
    // match its record again.
    test::write_text(target() / "index.js", read_text(package() / "index.js"));
    bump_package("1.9.42");
    auto undone = restore_uxp_plugin(package(), exe, state(), id1);
    ASSERT_TRUE(undone) << undone.error();
    // Success with nothing restored: the first install had no previous copy, so undoing it leaves
    // no plug-in folder.
    EXPECT_EQ((*undone)["restoredPrevious"], false);
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(UxpTest, RestoreRefusesWhenThePreviousCopyIsGone) {
    ASSERT_TRUE(install_now());
    bump_package("1.9.43");
    std::string id = (*install_now())["backupId"];
    // The record still names the copy, but the folder is gone. This has to be noticed before the
    // installed plug-in is moved out, or Photoshop would be left with neither.
    fs::rename(backups() / (id + "-previous"), root / "moved-away");
    EXPECT_EQ(restore_uxp_plugin(package(), exe, state(), id).error(), "UXP_BACKUP_NOT_FOUND");
    EXPECT_NE(read_text(target() / "manifest.json").find("1.9.43"), std::string::npos) << "nothing may move";
}

TEST_F(UxpTest, DeniedRenamesAreRetriedFourTimesWithGrowingWaits) {
    ASSERT_TRUE(install_now());
    std::vector<long> waits;
    auto env = uxp_installer_env();
    // Notes each wait instead of sleeping, so the case takes no real time and can compare the
    // exact steps.
    env.sleep = [&](std::chrono::milliseconds ms) { waits.push_back(static_cast<long>(ms.count())); };
    set_uxp_installer_env(env);
    // One more than the retries allow: after 4 denials the fifth attempt succeeds, while a fifth
    // denial uses up the last attempt.
    for (int denials : {4, 5}) {
        // The second round needs a version of its own. The first has installed 1.9.43, and the
        // same package again would be no change and never reach the rename.
        bump_package(denials == 4 ? "1.9.43" : "1.9.44");
        waits.clear();
        auto fault = std::make_shared<FaultFs>();
        std::atomic<int> left{denials};
        fault->set_hook([&](const FsCall& c) -> std::optional<FsError> {
            // Hits only renames that move the installed folder away. fetch_sub returns the value
            // before the subtraction, so with 4 the calls see 4, 3, 2 and 1 and are denied, and
            // the next sees 0 and goes through.
            if (c.op == FsOp::Rename && c.path == target() && left.fetch_sub(1) > 0)
                return FsError{FsErrorKind::Denied, EACCES, "Permission denied"};
            return std::nullopt;
        });
        // Declared after the hook and its counter, so it is destroyed first and no call can reach
        // a counter that is gone.
        ScopedCacheFs scoped(fault);
        auto r = install_now();
        if (denials == 4) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(waits, (std::vector<long>{40, 80, 120, 160}));
        } else {
            EXPECT_EQ(r.error(), "UXP_PERMISSION_REQUIRED");
            // The copy from the first round is still in place: giving up must not leave the folder
            // empty or half replaced.
            EXPECT_NE(read_text(target() / "manifest.json").find("1.9.43"), std::string::npos);
        }
    }
}

TEST_F(UxpTest, ARecordThatCannotBeWrittenPutsTheOldPluginBack) {
    ASSERT_TRUE(install_now());
    bump_package("1.9.43");
    auto fault = std::make_shared<FaultFs>();
    fault->set_hook([&](const FsCall& c) -> std::optional<FsError> {
        // The folder exists from the first install, yet the installer asks for it again each time,
        // so the fault is met on this update.
        if (c.op == FsOp::CreateDirs && c.path == records()) return FsError{FsErrorKind::NoSpace, ENOSPC, "No space left on device"};
        return std::nullopt;
    });
    ScopedCacheFs scoped(fault);
    auto r = install_now();
    // Only a denial has the permission code. Other failures carry the system's own text after the
    // general code.
    EXPECT_EQ(r.error(), "UXP_INSTALL_FAILED: No space left on device");
    EXPECT_NE(read_text(target() / "manifest.json").find("1.9.42"), std::string::npos);
    auto names = backup_names();
    // No "-previous" folder is left, because that copy went back to the target.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with("-staged")) << "the new copy waits as the staged folder";
}

// The hand-off runs a copy of the program with the package beside it, as a child.
class HandOffTest : public UxpTest {
protected:
    void SetUp() override {
        // First, since it sets exe, from which the target and backup paths are built.
        UxpTest::SetUp();
        fs::create_directories(root / "prog");
        fs::copy_file(K4_PROGRAM, root / "prog/lumivander-k4");
        fs::permissions(root / "prog/lumivander-k4", fs::perms::owner_exec, fs::perm_options::add);
        fs::copy(K4_UXP_FIXTURE, root / "prog/uxp-bridge", fs::copy_options::recursive);
        // The elevated side refuses a state folder that doesn't exist, so it must be there before
        // the first hand-off.
        fs::create_directories(state());
        // env runs the command it is given with unchanged rights, so it can take the place of an
        // elevation tool without a prompt.
        use({"/usr/bin/env"});
        discover(exe.string());
    }
    void use(std::vector<std::string> launcher, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // Starts from the current settings and changes three of them, so the package folder and
        // the sleep that doesn't wait stay as the fixture set them.
        auto env = uxp_installer_env();
        env.program = root / "prog/lumivander-k4";
        env.elevator = platform::make_launcher_elevator(std::move(launcher));
        env.elevation_limit = limit;
        set_uxp_installer_env(env);
    }
    // Access to the Photoshop folder is refused here, never in the child.
    std::shared_ptr<FaultFs> deny_backups() {
        auto fault = std::make_shared<FaultFs>();
        fault->set_hook([this](const FsCall& c) -> std::optional<FsError> {
            // Both ways into the backup folder: creating it or something under it, and renaming
            // something to a place there. For a rename the destination counts, not the source.
            bool into_backups = (c.op == FsOp::CreateDirs && c.path.string().starts_with(backups().string())) ||
                                (c.op == FsOp::Rename && c.to.string().starts_with(backups().string()));
            if (into_backups) return FsError{FsErrorKind::Denied, EACCES, "Permission denied"};
            return std::nullopt;
        });
        return fault;
    }
    bool handoff_folder_left() {
        // The fixture points TMPDIR here, so only hand-off folders made by this case can be seen.
        for (auto& e : fs::directory_iterator(root / "tmp"))
            if (e.path().filename().string().starts_with("k4-uxp-elevated-")) return true;
        return false;
    }
};

TEST_F(HandOffTest, ADeniedInstallRunsElevatedAndTheResultComesBack) {
    ScopedCacheFs scoped(deny_backups());
    // The direct attempt meets the denial, then the child does the same work unhindered. Its reply
    // comes back with "elevated" added.
    auto r = uxp_install_entry(package(), exe, state());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["elevated"], true);
    EXPECT_EQ((*r)["changed"], true);
    EXPECT_TRUE(fs::exists(records() / ((*r)["backupId"].get<std::string>() + ".json")));
    EXPECT_TRUE(fs::exists(target() / "icons/dark.png"));
    EXPECT_FALSE(handoff_folder_left());

    // Undoing moves the installed copy into the backup folder, so the restore is denied here too
    // and takes the same way through the child.
    auto back = uxp_rollback_entry(package(), exe, state(), (*r)["backupId"]);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)["elevated"], true);
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(HandOffTest, DeclinedHungAndMissingElevation) {
    ScopedCacheFs scoped(deny_backups());
    struct Case {
        std::vector<std::string> launcher;
        std::chrono::milliseconds limit;
        std::string code;
    };
    // How each ending is read: exit 126 means the user declined, 127 that the launcher wasn't
    // authorised or failed, and a launcher that can't be started gives the system's error. Exit 0
    // isn't success by itself; without a result file the hand-off has failed. In the second row a
    // limit of 300 ms ends a sleep of 5 s.
    for (auto& c : {Case{{"/bin/sh", "-c", "exit 126"}, std::chrono::seconds(60), "UXP_ELEVATION_CANCELLED"},
                    Case{{"/bin/sh", "-c", "sleep 5"}, std::chrono::milliseconds(300), "UXP_ELEVATION_FAILED: timeout"},
                    Case{{"/bin/sh", "-c", "exit 127"}, std::chrono::seconds(60), "UXP_ELEVATION_FAILED: sh: not authorised or failed (127)"},
                    Case{{"/nonexistent/pkexec"}, std::chrono::seconds(60), "UXP_ELEVATION_FAILED: pkexec: No such file or directory (os error 2)"},
                    Case{{"/bin/sh", "-c", "exit 0"}, std::chrono::seconds(60), "UXP_ELEVATION_FAILED: no result (exit 0)"}}) {
        use(c.launcher, c.limit);
        auto r = uxp_install_entry(package(), exe, state());
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.code);
        // The temporary folder with the request is removed on every one of these endings, the
        // timeout included.
        EXPECT_FALSE(handoff_folder_left()) << c.code;
    }
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(HandOffTest, ASecondInstallDuringAHandOffIsBusy) {
    // The launcher sleeps longer than the 4 s limit, so the hand-off stays open long enough for
    // the two calls below and then ends by timeout.
    use({"/bin/sh", "-c", "sleep 5"}, std::chrono::seconds(4));
    ScopedCacheFs scoped(deny_backups());
    auto first = std::async(std::launch::async, [&] { return uxp_install_entry(package(), exe, state()); });
    while (!handoff_folder_left()) std::this_thread::yield();
    // Asked only after the temporary folder has appeared, which shows that the first call is
    // inside its hand-off.
    EXPECT_EQ(uxp_install_entry(package(), exe, state()).error(), "UXP_INSTALL_BUSY");
    // The empty id would give UXP_BACKUP_NOT_FOUND, so busy is decided before the id is looked at.
    EXPECT_EQ(uxp_rollback_entry(package(), exe, state(), "").error(), "UXP_INSTALL_BUSY");
    EXPECT_EQ(first.get().error(), "UXP_ELEVATION_FAILED: timeout");
}

TEST_F(HandOffTest, TheElevatedSideRefusesAStateFolderThatIsNotTheUsers) {
    fs::create_directories(root / "real/com.lumivander.qinglan.k4");
    fs::create_directory_symlink(root / "real", root / "via-link");
    struct Case {
        fs::path state;
        const char* code;
    };
    // The first folder exists but is reached through a link, the second was never created, and the
    // third has another name and doesn't exist either.
    for (auto& c : {Case{root / "via-link/com.lumivander.qinglan.k4", "UXP_PATH_UNSAFE"},
                    Case{root / "missing/com.lumivander.qinglan.k4", "UXP_PATH_UNSAFE"},
                    Case{root / "com.lumivander.qinglanX", "UXP_PATH_UNSAFE"}}) {
        write_text(root / "req.json", Json{{"op", "install"}, {"photoshop", exe.string()}, {"state", c.state.string()}}.dump());
        std::string cmd = "'" + (root / "prog/lumivander-k4").string() + "' --k4-uxp-elevated '" + (root / "req.json").string() +
                          "' '" + (root / "res.json").string() + "'";
        // The child exits with 0 even when it refuses. The outcome is in the result file, so that
        // is what has to be read.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(read_text(root / "res.json"), std::string(R"({"error":")") + c.code + R"(","ok":false})") << c.state;
    }
}

// Whether process `pid` waits in the kernel for the flock on `file`: a "->" line of /proc/locks
// ("2: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF").
bool waits_for_flock(pid_t pid, const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        // A holder's line has no arrow, so its words shift by one and "FLOCK" lands in arrow. The
        // test for "->" below then rejects it, and the other fields don't matter.
        std::string number, arrow, kind, advisory, mode, where;
        long holder = 0;
        words >> number >> arrow >> kind >> advisory >> mode >> holder >> where;
        // The last part of major:minor:inode is compared. The colon in front keeps inode 123 from
        // matching a line that ends in 9123.
        if (arrow == "->" && kind == "FLOCK" && holder == pid && where.ends_with(":" + std::to_string(st.st_ino))) return true;
    }
    return false;
}

// The machine's Photoshop lock, as another test run meets it: that run's stand-in held under
// the lock (by another process) makes the check that no Photoshop runs wait for it, not fail.
TEST(MachinePhotoshopLock, ANoPhotoshopCheckWaitsForAStandInHeldByAnotherProcess) {
    test::TempHome home;
    fs::path standin = home.path() / "Adobe Photoshop 2025/Photoshop.exe";
    fs::create_directories(standin.parent_path());
    fs::copy_file("/bin/sleep", standin);
    // The other run: holds the lock, runs its stand-in, and on the end of its input ends the
    // stand-in before it lets the lock go.
    test::PipedChild other({"/usr/bin/flock", test::kPhotoshopProcessLock, "/bin/sh", "-c",
                            "\"$0\" 600 & echo $!; read line; kill $!; wait", standin.string()});
    ASSERT_FALSE(other.line().empty());
    while (!photoshop_process_check().value_or(false)) std::this_thread::yield();

    // On its own thread because taking the lock blocks. The check runs only once the lock is held.
    auto check = std::async(std::launch::async, [] {
        test::PhotoshopProcessLock lock;
        return photoshop_process_check();
    });
    // A wait of zero seconds only asks whether the result is there and never blocks.
    auto done = [&] { return check.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Until the kernel has it waiting for the lock, or it went ahead (the fault this is for).
    while (!waits_for_flock(::getpid(), test::kPhotoshopProcessLock) && !done()) std::this_thread::yield();
    EXPECT_FALSE(done()) << "the check went ahead while another process held the lock";
    other.close_input();
    auto running = check.get();
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(*running) << "the check ran while another run's Photoshop stand-in was still up";
    other.wait_exit();
}

TEST(MachinePhotoshopLock, HoldersInOneProcessShareItUntilTheLastLetsGo) {
    // With -n, flock gives up at once with exit status 1 if the lock is held; without it, flock
    // waits its turn.
    auto probe = [](const char* how) { return std::string("/usr/bin/flock ") + how + " " + test::kPhotoshopProcessLock + " true"; };
    {
        test::PhotoshopProcessLock outer;
        // Another thread of this process, as a fixture's case hands work to one: no wait.
        std::async(std::launch::async, [] { test::PhotoshopProcessLock inner; }).get();
        // The inner holder has already gone, so this also shows that its end didn't release the
        // lock while the outer one remains.
        int status = std::system(probe("-n").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "another process got the lock while it was held";
    }
    // The form that waits, because another test run on this machine may hold the lock just now,
    // and that is no failure.
    EXPECT_EQ(std::system(probe("").c_str()), 0) << "the lock was kept after its last holder";
}

// The package the build puts beside the program, as the installer meets it: within the folder
// limits, without links, its manifest valid and at the program's own version (an older one
// would make the page offer an update at once), and installed whole, digest for digest.
TEST_F(UxpTest, TheBuiltPluginPackageInstallsWhole) {
    // The fixture package is removed first. A copy over it would keep files that only the fixture
    // has and change the digest.
    fs::remove_all(package());
    fs::copy(K4_UXP_BUILT, package(), fs::copy_options::recursive);
    auto manifest = validate_uxp_manifest(package());
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ((*manifest)["version"], AppIdentity{}.version);
    auto files = collect_uxp_package_files(package());
    ASSERT_TRUE(files) << files.error();
    auto built = uxp_package_digest(K4_UXP_BUILT);
    ASSERT_TRUE(built) << built.error();
    // Compares the C++ digest of the built folder with the Python digest of its copy, so a file
    // lost in copying would show here as well.
    EXPECT_EQ(*built, python_digest(package()));

    discover(exe.string());
    // Queued before the call, since the command asks its question while it runs.
    dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    Json installed = call("photoshop_install", {{"candidate", candidate(exe)}});
    ASSERT_EQ(installed["changed"], true) << installed;
    auto there = uxp_package_digest(target());
    ASSERT_TRUE(there) << there.error();
    EXPECT_EQ(*there, *built) << "Photoshop's copy is not the package beside the program";
    EXPECT_EQ(call("photoshop_inspect", {{"candidate", candidate(exe)}})["installedVersion"], AppIdentity{}.version);
}

TEST_F(UxpTest, CommandsCheckTheCallerTheCandidateAndRunningPhotoshop) {
    EXPECT_EQ(call("photoshop_inspect", {{"candidate", candidate(exe)}}, "main", std::string("https://evil.example/")),
              (Json{{"ok", false}, {"error", "PHOTOSHOP_CALLER_DENIED"}}));
    EXPECT_EQ(call("photoshop_running", Json::object(), "tutorial"), (Json{{"ok", false}, {"error", "PHOTOSHOP_CALLER_DENIED"}}));
    EXPECT_EQ(call("photoshop_inspect", {{"candidate", Json::object()}}), (Json{{"ok", false}, {"error", "PHOTOSHOP_PATH_INVALID"}}));
    // The executable exists and the request is well formed, but nothing has been discovered yet,
    // so the path is refused.
    EXPECT_EQ(call("photoshop_inspect", {{"candidate", candidate(exe)}})["error"], "PHOTOSHOP_SELECTION_REQUIRED");

    discover(exe.string());
    EXPECT_EQ(call("photoshop_inspect", {{"candidate", candidate(exe)}}),
              (Json{{"ok", true}, {"target", target().string()}, {"installed", false}, {"installedVersion", ""},
                    {"packageVersion", "1.9.42"}, {"running", false}, {"requiresConnection", true}}));
    EXPECT_EQ(call("photoshop_running", Json::object()), (Json{{"ok", true}, {"running", false}}));

    {
        test::RunningStandIn ps(exe);
        while (!*photoshop_process_check()) std::this_thread::yield();
        EXPECT_EQ(call("photoshop_running", Json::object()), (Json{{"ok", true}, {"running", true}}));
        // A running Photoshop is checked before the user is asked, so there is no confirmation for
        // an install that can't go ahead.
        EXPECT_EQ(call("photoshop_install", {{"candidate", candidate(exe)}})["error"], "UXP_PS_RUNNING");
        EXPECT_TRUE(dialogs->shown().empty()) << "no dialog while Photoshop runs";
    }

    dialogs->push_confirm(platform::DialogAnswer::Declined);
    EXPECT_EQ(call("photoshop_install", {{"candidate", candidate(exe)}}),
              (Json{{"ok", false}, {"cancelled", true}, {"error", "UXP_CONFIRMATION_REQUIRED"}}));
    // Not even the parent folder was made: nothing is written before the answer.
    EXPECT_FALSE(fs::exists(exe.parent_path() / "Plug-ins"));
    // The declined question is the first dialog of the case, as the refusal while Photoshop ran
    // showed none.
    auto shown = dialogs->shown().at(0);
    EXPECT_EQ(shown.title, "安装 Photoshop 联动插件");
    EXPECT_EQ(shown.confirm, "确认");
    EXPECT_EQ(shown.cancel, "取消");
    // The message names the exact folder, so the user confirms the place and not just the action.
    EXPECT_TRUE(shown.message.starts_with("安装 Photoshop 联动插件\n" + target().string() + "\nPhotoshop 必须已关闭。"));

    dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    Json installed = call("photoshop_install", {{"candidate", candidate(exe)}});
    ASSERT_EQ(installed["changed"], true) << installed;
    EXPECT_TRUE(fs::is_directory(state() / "uxp-installs")) << "records live in the identifier's data folder";
    dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    EXPECT_EQ(call("photoshop_install", {{"candidate", candidate(exe)}})["changed"], false);
    dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    EXPECT_EQ(call("photoshop_rollback", {{"candidate", candidate(exe)}, {"backupId", ""}})["error"], "UXP_BACKUP_NOT_FOUND");
    dialogs->push_confirm(platform::DialogAnswer::Confirmed);
    // Uses the id from the first reply. An install that changed nothing returns no backupId.
    Json back = call("photoshop_rollback", {{"candidate", candidate(exe)}, {"backupId", installed["backupId"]}});
    EXPECT_EQ(back["restoredPrevious"], false) << back;
    EXPECT_EQ(dialogs->shown().back().title, "恢复联动插件备份");
}

TEST_F(UxpTest, CopiesInventoryFindsEveryCopyPhotoshopMightLoad) {
    auto other = install(pf(), "Adobe Photoshop 2024");
    // Only a manifest with an id and a version, no index.js: enough for a folder to be listed as a
    // copy.
    auto copy = [](const fs::path& dir, const std::string& id, const std::string& version) {
        write_text(dir / "manifest.json", Json{{"id", id}, {"version", version}}.dump());
    };
    fs::path plugins = exe.parent_path() / "Plug-ins";
    copy(plugins / "Lumivander-K4-Bridge", "com.lumivander.k4.bridge", "1.9.42");
    copy(plugins / "Old/Lumivander-K4-Bridge", "com.lumivander.k4.bridge", "1.9.3");
    copy(plugins / "a/b/deep", "com.lumivander.k4.bridge", "1.0.0");       // three levels: not found
    // A manifest that can't be parsed is passed over, as is the foreign id below, and neither
    // makes the listing fail.
    write_text(plugins / "Broken/manifest.json", "{");
    copy(plugins / "Foreign", "com.example.other", "1");
    // The old plug-in id is listed too and marked as legacy, since Photoshop might still load that
    // copy.
    copy(other.parent_path() / "Plug-ins/k4", std::string(kUxpLegacyPluginId), "0.9");
    copy(root / ".config/Adobe/UXP/Plugins/External/k4_1", "com.lumivander.k4.bridge", "1.9.1");
    // Started before discover() on purpose: this Photoshop is outside the known roots and is found
    // only through its running process.
    test::RunningStandIn ps(exe);
    while (!*photoshop_process_check()) std::this_thread::yield();
    discover();

    auto r = list_plugin_copies();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["packageVersion"], "1.9.42");
    EXPECT_EQ((*r)["photoshops"], (Json::array({{{"path", other.string()}, {"running", false}},
                                                {{"path", exe.string()}, {"running", true}}})));
    // Each copy becomes one line of text and the lines are sorted, so the case doesn't depend on
    // the order of the listing. A copy outside any Photoshop folder has no running state, so its
    // line ends with a blank.
    std::vector<std::string> got;
    for (auto& c : (*r)["copies"])
        got.push_back(c["where"].get<std::string>() + " " + c["version"].get<std::string>() + " " +
                      (c["legacy"] == true ? "legacy" : "-") + " " + (c["standard"] == true ? "standard" : "-") + " " +
                      (c.contains("photoshopRunning") ? (c["photoshopRunning"] == true ? "running" : "closed") : ""));
    std::sort(got.begin(), got.end());
    // "standard" follows the folder's name, not its depth: Old/Lumivander-K4-Bridge has it, while
    // the folders k4 and k4_1 don't.
    EXPECT_EQ(got, (std::vector<std::string>{"adobe-external 1.9.1 - - ", "photoshop 0.9 legacy - closed",
                                             "photoshop 1.9.3 - standard running", "photoshop 1.9.42 - standard running"}));
    // The listing also reports the version of the package beside the program. Without that
    // manifest the whole call fails, even though the installed copies are still readable.
    fs::remove(package() / "manifest.json");
    EXPECT_EQ(list_plugin_copies().error(), "UXP_PACKAGE_INVALID");
}

}  // namespace
}  // namespace k4
