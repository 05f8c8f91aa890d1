#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace k4 {

// Version-4 UUID in the hyphenated lower-case 8-4-4-4-12 form, from libsodium's random source.
std::string uuid_v4();
std::uint64_t random_u64();
// `n` random bytes in one draw from the system's source.
void random_bytes(void* out, std::size_t n);
// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace k4
