// The minisign signature file and key as an update feed carries them (plain or Base64): any
// bytes are refused with a reason or verify, and a signature that verifies stops verifying
// once one byte of the signed data changes.
//
// Input: the data, then after "\n--\n" the signature file, then the public key file.
#include <string>

#include "fuzz_check.h"
#include "services/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
    parts.resize(3);
    auto ok = minisign_verify(parts[0], parts[1], parts[2]);
    if (!ok) {
        K4_FUZZ_CHECK(!ok.error().empty());
        return 0;
    }
    std::string changed(parts[0]);
    if (changed.empty()) changed = "x";
    else changed[changed.size() / 2] ^= 0x01;
    K4_FUZZ_CHECK(!minisign_verify(changed, parts[1], parts[2]));
    return 0;
}
