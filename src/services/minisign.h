#pragma once
// Verification of minisign signatures (Ed25519; the pre-hashed form signs the BLAKE2b-512 of
// the data, the legacy form the data itself). Both the signature and the trusted comment's
// signature must verify with the key whose id the signature names.
#include <expected>
#include <string>
#include <string_view>

namespace k4 {

// `public_key` and `signature` are the key file and the signature file as minisign writes
// them, or the Base64 of those texts (as an update feed carries them).
std::expected<void, std::string> minisign_verify(std::string_view data, std::string_view signature,
                                                 std::string_view public_key);

}  // namespace k4
