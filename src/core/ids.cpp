/*
 * Draws random identifiers and hashes bytes through libsodium. Each public function calls
 * ensure_sodium() first, and results that become text go through hex().
 */
#include "core/ids.h"

#include <array>
#include <sodium.h>
#include <stdexcept>

namespace k4 {

namespace {
void ensure_sodium() {
    // A function-local static makes concurrent first callers wait for one initialisation; if it
    // throws, the next call tries again.
    static const bool ready = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
        return true;
    }();
    (void)ready;
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}
}  // namespace

std::string uuid_v4() {
    ensure_sodium();
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    // The high half of byte 6 becomes the version: 0xAB turns into 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become binary 10, the variant: 0xFF turns into 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string h = hex(b.data(), b.size());
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

std::uint64_t random_u64() {
    ensure_sodium();
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return v;
}

void random_bytes(void* out, std::size_t n) {
    ensure_sodium();
    randombytes_buf(out, n);
}

std::string sha256_hex(std::string_view bytes) {
    ensure_sodium();
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex(out, sizeof out);
}

}  // namespace k4
