// What the program reads back from its own cache files, which a crash, a full disk or a hand
// edit may have left in any state: a run's meta.json, the tombstones beside the runs and a
// recycle-bin record. The listing, the day label, the next meta write and the recycle bin's
// repair and list must answer (an error reply is an answer) and keep every reply writable.
//
// Input: the meta.json, then after "\n--\n" the tombstones file, then the record of entry
// "r1" (whose data is a copy of the run).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cache/cache_root.h"
#include "cache/recycle_bin.h"
#include "cache/run_cache.h"
#include "cache/tombstones.h"
#include "core/json.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;

namespace {

fs::path g_home;

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void writable(const k4::Json& reply) {
    // dump refuses invalid UTF-8 by throwing: a reply the page could never get.
    (void)k4::dump_json(reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_home = k4::fuzz::make_temp_dir();
    ::setenv("HOME", g_home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
    ::unsetenv("XDG_DOCUMENTS_DIR");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
    parts.resize(3);

    cache::forget_cache_root_memo();
    const fs::path root = cache::resolve_cache_root();
    std::error_code ec;
    fs::remove_all(root, ec);
    const fs::path run = root / "proj" / "run-a";
    put(run / "meta.json", parts[0]);
    put(run / "output_1.png", "png");
    if (!parts[1].empty()) put(root / cache::kTombstonesName, parts[1]);
    if (!parts[2].empty()) {
        const fs::path entry = root / cache::kTrashName / "r1";
        put(entry / cache::kManifestName, parts[2]);
        put(entry / cache::kDataName / "meta.json", parts[0]);
        put(entry / cache::kDataName / "output_2.png", "png");
    }

    Json listing = cache::list_cache_runs(root);
    K4_FUZZ_CHECK(listing.is_object() && listing["ok"].is_boolean() && listing["runs"].is_array());
    writable(listing);
    (void)cache::run_day_label(run, "run-a");
    writable(cache::list_deleted("ns"));
    // The next save merges with whatever the old file holds.
    Json meta = {{"shots", Json::array({Json{{"deleted", false}, {"file", "output_1.png"}}})}};
    Json saved = cache::write_run_meta("proj", "run-a", meta);
    writable(saved);
    if (saved.is_object() && saved.value("ok", false)) {
        auto back = cache::read_run_meta("proj", "run-a");
        K4_FUZZ_CHECK(back.has_value());
    }
    writable(cache::list_cache_runs(root));
    return 0;
}
