// What the engine side reads back from its manager scripts and their files: a manager's
// output (the environment's status, the model list with its manifest entries), the readiness
// record beside an interpreter, and a model entry shown in the confirmation. Any bytes give a
// reply or the manager's own failure text, and everything shown can be written into a reply.
//
// Input: the manager output ("{root}" in it stands for the managed folder); after "\n--\n" the
// readiness record; then a model entry (JSON). The first byte of the output picks the
// environment manager (even) or the model manager.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "engines/engine_environment.h"
#include "engines/engine_models.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;

namespace {
fs::path g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_root = k4::fuzz::make_temp_dir();
    fs::create_directories(g_root / "managed-engine" / "bin");
    std::ofstream(g_root / "managed-engine" / "bin" / "python3") << "#!/bin/sh\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    using namespace k4::engines;
    auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
    parts.resize(3);
    const ManagerKind& kind = !parts[0].empty() && (parts[0][0] & 1) ? kModelManager : kEnvironmentManager;
    const fs::path root = g_root / "managed-engine";
    {
        std::ofstream marker(root / "bin" / ".k4-runtime-ready.json", std::ios::binary | std::ios::trunc);
        marker.write(parts[1].data(), static_cast<std::streamsize>(parts[1].size()));
    }
    std::string output(parts[0]);
    for (std::size_t at; (at = output.find("{root}")) != std::string::npos;) output.replace(at, 6, root.string());
    auto reply = extract_manager_reply(output, kind);
    if (!reply) {
        K4_FUZZ_CHECK(!reply.error().empty());
        (void)dump_json(Json(reply.error()));
        return 0;
    }
    auto valid = validate_manager_reply(*reply, kind, root);
    if (valid) {
        (void)dump_json(*valid);
        if (kind.environment) {
            if (auto python = read_runtime_ready(*valid, root)) (void)dump_json(Json(python->string()));
        }
    } else {
        (void)dump_json(Json(valid.error()));
    }
    Json entry = parse_json(parts[2]);
    for (bool download : {false, true})
        (void)dump_json(Json(model_confirm_message(download, "model", entry, "来源")));
    return 0;
}
