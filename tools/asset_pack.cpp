// k4-asset-pack: packs the page root into the blob the executable links in.
//
//   k4-asset-pack <page root> <out blob>
//
// Every file becomes one entry, compressed on its own with brotli. Script files add the
// CSP source of their SHA-256 (over the text with CR LF reduced to LF) to the script hash
// list; every HTML page gets the hashes of its inline scripts, and each of its style
// elements the style-nonce placeholder that the server replaces per response. When the root
// holds "ui-main/", its numbered parts "NN-*.js" are joined in name order into "ui-main.js".
//
// Blob layout (little-endian; read by src/shell/assets.cpp, which checks every length):
//   "K4ASSET1"
//   u32 entry count, then per entry in key order:
//     u32 key length, key, u64 unpacked size, u32 packed length, 32 bytes SHA-256 of the
//     unpacked bytes, packed bytes
//   u32 script hash count, then per hash: u32 length, text
//   u32 page count, then per page: u32 key length, key, u32 hash count, per hash u32 + text
//   u32 count of the scripts and style sheets that may be served joined with their neighbours,
//   then their keys (u32 length, key): scripts with no declaration at the top level and no use
//   of `document.currentScript` (see `joinable_script`), sheets that close what they open and
//   name no address relative to their own (see `joinable_sheet`)
#include <brotli/encode.h>
#include <gumbo.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kStyleNoncePlaceholder = "__K4_STYLE_NONCE__";
// Lines of a part's header comment up to and including this one are left out of the join.
constexpr const char* kPartHeaderEnd = "// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──";
constexpr const char* kJoinedNotice =
    "// ui-main.js：构建时由 ui-main/ 的编号分段按顺序拼成，不要直接改这个文件。\n";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text as the browser hashes an inline script: the HTML parser turns CR LF and lone CR
// into LF, and the same normalisation makes a file's hash independent of its line ends.
std::string crlf_to_lf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string base64(const unsigned char* p, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string csp_hash(std::string_view text) {
    std::string norm = crlf_to_lf(text);
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(norm.data()), norm.size());
    return "'sha256-" + base64(d, sizeof d) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_script_key(std::string_view key) { return ends_with(key, ".js") || ends_with(key, ".mjs"); }

// Whether a classic script behaves the same when the server joins it into one file with its
// neighbours, each wrapped in its own try block. It must declare nothing at its top level (a
// declaration would be hoisted over the whole joined file: a function visible before its
// script ran, a `let` or `const` whose dead zone makes an earlier script's `typeof` guard
// throw), which the page's modules show by their style: a module is an expression (an IIFE)
// and nothing starts at the first column but that expression and comments. A script that
// finds its own folder through `document.currentScript` keeps its own address. Every other
// script, and every script with a line that might declare at the top level, stays separate.
bool joinable_script(std::string_view key, std::string_view text) {
    if (!ends_with(key, ".js")) return false;
    if (text.find("currentScript") != std::string_view::npos) return false;
    static const char* const kStarts[] = {"function", "async ", "const ", "let ", "var ", "class ", "import", "export"};
    for (std::size_t at = 0; at < text.size();) {
        std::size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(at, eol - at);
        for (const char* start : kStarts)
            if (line.starts_with(start)) return false;
        at = eol + 1;
    }
    // A directive prologue ("use strict") would make the whole joined file strict.
    std::size_t first = 0;
    while (first < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[first]))) {
            ++first;
        } else if (text.substr(first, 2) == "//") {
            first = text.find('\n', first);
            if (first == std::string_view::npos) return true;
        } else if (text.substr(first, 2) == "/*") {
            first = text.find("*/", first + 2);
            if (first == std::string_view::npos) return false;
            first += 2;
        } else {
            break;
        }
    }
    std::string_view rest = text.substr(std::min(first, text.size()));
    return !rest.starts_with("'use strict'") && !rest.starts_with("\"use strict\"");
}

// Whether a style sheet means the same joined after its neighbours in one file at another
// address. Its text must close every block, comment and string it opens: the parser recovers
// from an unclosed one at a file's end, and in a joined file the next sheet's rules would fall
// inside it. It must not start with a rule that only counts at a sheet's start (@import,
// @charset, @namespace), and every address it names must be one the new address does not
// change: a data: URL, an absolute path or a URL with a scheme. Any other sheet keeps its own
// address.
bool joinable_sheet(std::string_view key, std::string_view text) {
    if (!ends_with(key, ".css")) return false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            i = end + 2;
        } else if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
            if (j >= text.size() || text[j] != c) return false;
            i = j + 1;
        } else if (c == '\\') {
            i += 2;
        } else {
            if (c == '{') ++depth;
            if (c == '}' && --depth < 0) return false;
            if (c == '@') {
                std::string word;
                for (std::size_t j = i + 1; j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '-'); ++j)
                    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[j]))));
                if (word == "import" || word == "charset" || word == "namespace") return false;
            }
            if ((c == 'u' || c == 'U') && i + 4 <= text.size()) {
                std::string head(text.substr(i, 4));
                for (char& h : head) h = static_cast<char>(std::tolower(static_cast<unsigned char>(h)));
                const bool starts_name = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '-' || text[i - 1] == '_');
                if (head == "url(" && starts_name) {
                    std::size_t j = i + 4;
                    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
                    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
                    std::string_view rest = text.substr(j);
                    auto scheme = [&] {
                        std::size_t k = 0;
                        while (k < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[k])) || rest[k] == '+' || rest[k] == '-' || rest[k] == '.')) ++k;
                        return k > 0 && k < rest.size() && rest[k] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]));
                    };
                    if (!rest.starts_with("/") && !scheme()) return false;
                }
            }
            ++i;
        }
    }
    return depth == 0;
}

bool is_html_key(std::string_view key) { return ends_with(key, ".html") || ends_with(key, ".htm"); }

const GumboAttribute* attr(const GumboElement& e, const char* name) {
    return gumbo_get_attribute(&e.attributes, name);
}

struct HtmlWork {
    std::vector<std::string> inline_hashes;
    std::vector<std::string> refs;  // script src and link href values, as written
    std::vector<std::size_t> style_insert_at;  // offsets just before a style start tag's '>'
};

void walk(const GumboNode* node, std::string_view src, HtmlWork& out) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& e = node->v.element;
    if (e.original_tag.data && e.original_tag.length > 0) {
        std::size_t start = e.start_pos.offset;
        std::size_t tag_end = start + e.original_tag.length;  // one past the start tag's '>'
        if (e.tag == GUMBO_TAG_SCRIPT && !attr(e, "src") && e.end_pos.offset >= tag_end &&
            e.original_end_tag.length > 0) {
            out.inline_hashes.push_back(csp_hash(src.substr(tag_end, e.end_pos.offset - tag_end)));
        }
        const GumboAttribute* ref = e.tag == GUMBO_TAG_SCRIPT ? attr(e, "src")
                                    : e.tag == GUMBO_TAG_LINK ? attr(e, "href")
                                                              : nullptr;
        if (ref) out.refs.emplace_back(ref->value);
        if (e.tag == GUMBO_TAG_STYLE && !attr(e, "nonce")) {
            std::size_t at = tag_end - 1;  // the '>'
            if (at > start && src[at - 1] == '/') --at;
            out.style_insert_at.push_back(at);
        }
    }
    for (unsigned i = 0; i < e.children.length; ++i)
        walk(static_cast<const GumboNode*>(e.children.data[i]), src, out);
}

// The table key a page-relative reference names, or nothing for one that leaves the page
// root (another scheme, another host, a data address).
std::optional<std::string> local_key(std::string_view page_key, std::string ref) {
    if (auto cut = ref.find_first_of("?#"); cut != std::string::npos) ref.resize(cut);
    if (ref.empty() || ref.starts_with("//")) return std::nullopt;
    auto colon = ref.find(':');
    if (colon != std::string::npos && ref.find('/') > colon) return std::nullopt;
    std::string base = ref.starts_with('/') ? "" : std::string(page_key.substr(0, page_key.rfind('/')));
    std::vector<std::string> segs;
    std::string joined = base + "/" + ref;
    for (std::size_t at = 0; at <= joined.size();) {
        auto next = joined.find('/', at);
        if (next == std::string::npos) next = joined.size();
        std::string seg = joined.substr(at, next - at);
        if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        at = next + 1;
    }
    std::string key;
    for (auto& s : segs) key += "/" + s;
    return key;
}

// Returns the page with placeholders added, its inline-script hashes and what it loads.
std::string prepare_html(const std::string& page, std::vector<std::string>& hashes,
                         std::vector<std::string>& refs) {
    GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    HtmlWork work;
    walk(doc->root, page, work);
    gumbo_destroy_output(&kGumboDefaultOptions, doc);
    hashes = work.inline_hashes;
    refs = work.refs;
    std::string out = page;
    std::sort(work.style_insert_at.rbegin(), work.style_insert_at.rend());
    for (std::size_t at : work.style_insert_at)
        out.insert(at, std::string(" nonce=\"") + kStyleNoncePlaceholder + "\"");
    return out;
}

std::string strip_part_header(const std::string& part) {
    auto pos = part.find(kPartHeaderEnd);
    if (pos == std::string::npos) return part;
    auto eol = part.find('\n', pos);
    return eol == std::string::npos ? std::string() : part.substr(eol + 1);
}

std::string join_main_parts(const fs::path& dir) {
    std::vector<fs::path> parts;
    for (auto& de : fs::directory_iterator(dir)) {
        if (!de.is_regular_file()) continue;
        std::string name = de.path().filename().string();
        if (name.size() > 5 && std::isdigit(static_cast<unsigned char>(name[0])) &&
            std::isdigit(static_cast<unsigned char>(name[1])) && name[2] == '-' && ends_with(name, ".js"))
            parts.push_back(de.path());
    }
    std::sort(parts.begin(), parts.end());
    std::string out = kJoinedNotice;
    for (auto& p : parts) {
        std::string body = strip_part_header(read_file(p));
        out += body;
        if (!body.empty() && body.back() != '\n') out.push_back('\n');
    }
    return out;
}

struct Entry {
    std::string key;
    std::string data;
    std::string packed;
    unsigned char digest[crypto_hash_sha256_BYTES];
};

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

bool compress(Entry& e) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(e.data.size());
    if (cap == 0) cap = e.data.size() + 1024;
    e.packed.resize(cap);
    std::size_t n = cap;
    // Quality 9 with a large window: close to the best ratio for text at a fraction of the
    // time quality 11 takes on the multi-megabyte WebAssembly and font files.
    if (!BrotliEncoderCompress(9, 24, BROTLI_MODE_GENERIC, e.data.size(),
                               reinterpret_cast<const std::uint8_t*>(e.data.data()), &n,
                               reinterpret_cast<std::uint8_t*>(e.packed.data())))
        return false;
    e.packed.resize(n);
    crypto_hash_sha256(e.digest, reinterpret_cast<const unsigned char*>(e.data.data()), e.data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: k4-asset-pack <page root> <out blob> [<generated root>...]\n";
        return 2;
    }
    if (sodium_init() < 0) return 1;
    fs::path root = argv[1];
    fs::path out_path = argv[2];

    std::map<std::string, std::string> files;  // key → bytes, in key order
    if (fs::is_directory(root)) {
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_regular_file()) continue;
            std::string rel = fs::relative(it->path(), root).generic_string();
            files["/" + rel] = read_file(it->path());
        }
        if (fs::is_directory(root / "ui-main")) files["/ui-main.js"] = join_main_parts(root / "ui-main");
    }
    // Files made at build time (tables generated from npm packages) are served at their path
    // under their own root, as if they were in the page root; they never replace a source file.
    for (int a = 3; a < argc; ++a) {
        fs::path extra = argv[a];
        if (!fs::is_directory(extra)) {
            std::cerr << "k4-asset-pack: generated root " << extra.generic_string() << " is missing\n";
            return 1;
        }
        for (auto it = fs::recursive_directory_iterator(extra); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_regular_file()) continue;
            std::string key = "/" + fs::relative(it->path(), extra).generic_string();
            if (files.contains(key)) {
                std::cerr << "k4-asset-pack: generated " << key << " would replace a page file\n";
                return 1;
            }
            files[key] = read_file(it->path());
        }
    }

    std::vector<Entry> entries;
    std::vector<std::string> script_hashes;
    std::vector<std::string> joinable;
    std::map<std::string, std::vector<std::string>> page_hashes;
    for (auto& [key, data] : files) {
        Entry e;
        e.key = key;
        if (is_html_key(key)) {
            std::vector<std::string> hashes, refs;
            e.data = prepare_html(data, hashes, refs);
            page_hashes[key] = std::move(hashes);
            // A page naming a file that is not packed would load without it at run time, and
            // only the user would notice; refuse it here instead.
            for (auto& ref : refs) {
                auto target = local_key(key, ref);
                if (target && !files.contains(*target)) {
                    std::cerr << "k4-asset-pack: " << key << " loads \"" << ref << "\", which is not in "
                              << root.generic_string() << " (no " << *target << ")\n";
                    return 1;
                }
            }
        } else {
            e.data = data;
        }
        if (is_script_key(key)) script_hashes.push_back(csp_hash(data));
        if (joinable_script(key, data) || joinable_sheet(key, data)) joinable.push_back(key);
        entries.push_back(std::move(e));
    }

    // Compression dominates the build step; spread it over the cores.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < entries.size();)
                if (!compress(entries[i])) failed = true;
        });
    for (auto& t : pool) t.join();
    if (failed) {
        std::cerr << "k4-asset-pack: brotli failed\n";
        return 1;
    }

    std::string blob = "K4ASSET1";
    put_u32(blob, static_cast<std::uint32_t>(entries.size()));
    for (auto& e : entries) {
        put_text(blob, e.key);
        put_u64(blob, e.data.size());
        put_u32(blob, static_cast<std::uint32_t>(e.packed.size()));
        blob.append(reinterpret_cast<const char*>(e.digest), sizeof e.digest);
        blob += e.packed;
    }
    put_u32(blob, static_cast<std::uint32_t>(script_hashes.size()));
    for (auto& h : script_hashes) put_text(blob, h);
    put_u32(blob, static_cast<std::uint32_t>(page_hashes.size()));
    for (auto& [key, hashes] : page_hashes) {
        put_text(blob, key);
        put_u32(blob, static_cast<std::uint32_t>(hashes.size()));
        for (auto& h : hashes) put_text(blob, h);
    }
    put_u32(blob, static_cast<std::uint32_t>(joinable.size()));
    for (auto& key : joinable) put_text(blob, key);

    fs::create_directories(out_path.parent_path());
    fs::path tmp = out_path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!out) {
            std::cerr << "k4-asset-pack: cannot write " << tmp << "\n";
            return 1;
        }
    }
    fs::rename(tmp, out_path);
    return 0;
}
