#include "services/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace k4 {

namespace {

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        auto nl = text.find('\n', i);
        std::string line(text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        i = nl + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The file text itself, or the Base64 of it.
std::optional<std::vector<std::string>> file_lines(std::string_view text) {
    constexpr std::string_view kUntrusted = "untrusted comment:";
    std::string owned;
    if (text.substr(0, kUntrusted.size()) != kUntrusted) {
        auto decoded = base64_decode(text);
        if (!decoded) return std::nullopt;
        owned = std::move(*decoded);
        text = owned;
        if (text.substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
    }
    return lines_of(text);
}

}  // namespace

std::expected<void, std::string> minisign_verify(std::string_view data, std::string_view signature,
                                                 std::string_view public_key) {
    if (sodium_init() < 0) return std::unexpected(std::string("签名库初始化失败"));
    auto key_lines = file_lines(public_key);
    if (!key_lines || key_lines->size() < 2) return std::unexpected(std::string("更新公钥无效"));
    auto key = base64_decode((*key_lines)[1]);
    // "Ed", the key id, the Ed25519 public key.
    if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0)
        return std::unexpected(std::string("更新公钥无效"));

    auto sig_lines = file_lines(signature);
    if (!sig_lines || sig_lines->size() < 4) return std::unexpected(std::string("签名格式无效"));
    auto sig = base64_decode((*sig_lines)[1]);
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return std::unexpected(std::string("签名格式无效"));
    constexpr std::string_view kTrusted = "trusted comment: ";
    const std::string& trusted_line = (*sig_lines)[2];
    if (trusted_line.compare(0, kTrusted.size(), kTrusted) != 0) return std::unexpected(std::string("签名格式无效"));
    const std::string trusted = trusted_line.substr(kTrusted.size());
    auto global = base64_decode((*sig_lines)[3]);
    if (!global || global->size() != crypto_sign_BYTES) return std::unexpected(std::string("签名格式无效"));

    const std::string alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return std::unexpected("不支持的签名算法 " + alg);
    if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0)
        return std::unexpected(std::string("签名所用的密钥不是配置的更新公钥"));
    const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    bool good = false;
    if (alg == "ED") {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        good = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, pk) == 0;
    } else {
        good = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           pk) == 0;
    }
    if (!good) return std::unexpected(std::string("签名校验失败：安装包与签名不符"));

    // The trusted comment is signed together with the signature, so an edited one is refused.
    std::string signed_comment = sig->substr(10) + trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                    pk) != 0)
        return std::unexpected(std::string("签名校验失败：可信注释被改过"));
    return {};
}

}  // namespace k4
