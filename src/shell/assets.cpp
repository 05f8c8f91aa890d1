/*
 * Turns the packed blob linked into the program into a lookup table and answers page requests from
 * it. asset_key_from_path maps a request path to a key, and serve_asset takes a key, fetches the
 * bytes through a PageAssetSource and hands them to serve_bytes, which adds type, status and, for
 * HTML, nonces and the matching policy. For the main page, join_page_runs can replace neighbouring
 * script or sheet elements with one address made of table indices; page_run_body later reads that
 * address back and builds the joined file. The two therefore have to agree on the address form and
 * on the table order.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "core/ids.h"

extern "C" {
// Each pair of symbols marks the first byte of an embedded block and the one past its last, so the
// length is their difference. They are declared as arrays so that the name itself is the address,
// and with C linkage so that the names are not mangled.
extern const char k4_ui_assets_begin[];
extern const char k4_ui_assets_end[];
extern const char k4_page_api_begin[];
extern const char k4_page_api_end[];
}

namespace k4 {

namespace {

// A forward cursor over the blob. pos_ never passes the end, so size minus pos_ cannot wrap, and a
// failed u32, u64 or bytes call leaves the position where it was.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool u32(std::uint32_t& v) {
        if (s_.size() - pos_ < 4) return false;
        v = 0;
        // Assembles the number from its lowest byte up, whatever the byte order or alignment rules
        // of the machine. The bytes 2A 01 00 00 give 42 + 256 = 298.
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(s_[pos_ + i])) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (s_.size() - pos_ < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(s_[pos_ + i])) << (8 * i);
        pos_ += 8;
        return true;
    }
    // Hands out a view into the blob, not a copy, so what is read this way is valid only as long
    // as the blob is.
    bool bytes(std::size_t n, std::string_view& out) {
        if (s_.size() - pos_ < n) return false;
        out = s_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    bool text(std::string_view& out) {
        std::uint32_t n;
        return u32(n) && bytes(n, out);
    }
    bool at_end() const { return pos_ == s_.size(); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Reads the sections in their fixed order: magic, entries, script hashes shared by all pages,
// hashes per page, joinable keys. Any short read fails the whole parse, so no half-filled table
// gets out. The entries keep views into the blob, which must outlive the table.
Result<AssetTable> AssetTable::parse(std::string_view blob) {
    AssetTable t;
    Reader r(blob);
    std::string_view magic;
    if (!r.bytes(8, magic) || magic != "K4ASSET1") return fail("资源表格式不对");
    std::uint32_t n;
    if (!r.u32(n)) return fail("资源表被截断");
    t.entries_.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        AssetEntry e;
        std::uint32_t packed_len;
        // The order of these reads is the record layout, and || stops at the first failure.
        // packed_len has to be read before the hash but is used only after it.
        if (!r.text(e.key) || !r.u64(e.size) || !r.u32(packed_len) || !r.bytes(32, e.sha256) ||
            !r.bytes(packed_len, e.packed))
            return fail("资源表被截断");
        // The size before the push is the position the entry is about to get, so this line must
        // come before push_back.
        t.index_.emplace(e.key, t.entries_.size());
        t.entries_.push_back(e);
    }
    if (!r.u32(n)) return fail("资源表被截断");
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string_view h;
        if (!r.text(h)) return fail("资源表被截断");
        t.script_hashes_.emplace_back(h);
    }
    if (!r.u32(n)) return fail("资源表被截断");
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string_view key;
        std::uint32_t m;
        if (!r.text(key) || !r.u32(m)) return fail("资源表被截断");
        auto& list = t.page_hashes_[std::string(key)];
        for (std::uint32_t j = 0; j < m; ++j) {
            std::string_view h;
            if (!r.text(h)) return fail("资源表被截断");
            list.emplace_back(h);
        }
    }
    if (!r.u32(n)) return fail("资源表被截断");
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string_view key;
        if (!r.text(key)) return fail("资源表被截断");
        // The joinable list names entries by key, so it can only be resolved once the first
        // section has filled the index. A name without an entry fails the parse.
        auto it = t.index_.find(key);
        if (it == t.index_.end()) return fail("资源表列出的可合并脚本不在表里");
        t.entries_[it->second].joinable = true;
    }
    if (!r.at_end()) return fail("资源表末尾有多余数据");
    return t;
}

const AssetEntry* AssetTable::find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// The position in blob order, which is also the number that stands for the file in a joined
// address.
std::optional<std::size_t> AssetTable::index_of(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> unpack_asset(const AssetEntry& e) {
    std::string out(e.size, '\0');
    // n goes in as the room available and comes out as the bytes written. A stream that needs more
    // room fails in the decoder; a shorter one is caught by comparing n with the recorded size.
    std::size_t n = out.size();
    auto rc = BrotliDecoderDecompress(e.packed.size(), reinterpret_cast<const std::uint8_t*>(e.packed.data()), &n,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream that does not unpack to its recorded size is a build fault; answer not found
    // rather than a truncated page.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != e.size) return std::nullopt;
    return out;
}

// Unpacks again on every call and keeps nothing, so each caller owns its copy and pays for the
// decompression.
std::optional<std::string> AssetTable::get(std::string_view key) const {
    const AssetEntry* e = find(key);
    if (!e) return std::nullopt;
    return unpack_asset(*e);
}

std::vector<std::string> AssetTable::page_hashes(std::string_view page_key) const {
    auto it = page_hashes_.find(std::string(page_key));
    return it == page_hashes_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> AssetTable::hashes(std::string_view page_key) const {
    std::vector<std::string> out = script_hashes_;
    for (auto& h : page_hashes(page_key)) out.push_back(h);
    return out;
}

const AssetTable& embedded_assets() {
    static const AssetTable table = [] {
        std::string_view blob(k4_ui_assets_begin, static_cast<std::size_t>(k4_ui_assets_end - k4_ui_assets_begin));
        auto t = AssetTable::parse(blob);
        // A blob that does not parse leaves an empty table, in which every lookup finds nothing
        // and every asset request is answered with 404.
        return t ? std::move(*t) : AssetTable{};
    }();
    return table;
}

std::string_view embedded_page_api_script() {
    return {k4_page_api_begin, static_cast<std::size_t>(k4_page_api_end - k4_page_api_begin)};
}

std::string content_type_for(std::string_view key) {
    struct Kind {
        std::string_view ext, type;
    };
    // The array length is written out and must match the rows. A larger number would leave rows
    // with an empty extension, which matches every key that reaches it and would give it an empty
    // type.
    static constexpr std::array<Kind, 24> kinds = {{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".wasm", "application/wasm"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".mp4", "video/mp4"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".task", "application/octet-stream"},
        {".log", "text/plain; charset=utf-8"},
    }};
    for (auto& k : kinds)
        if (key.size() >= k.ext.size()) {
            std::string_view tail = key.substr(key.size() - k.ext.size());
            bool same = true;
            // Only the key's character is lowered, so the extensions in the table must be lower
            // case. The cast matters because tolower is undefined for negative char values.
            for (std::size_t i = 0; i < tail.size(); ++i)
                if (std::tolower(static_cast<unsigned char>(tail[i])) != k.ext[i]) same = false;
            if (same) return std::string(k.type);
        }
    return "application/octet-stream";
}

std::string fresh_nonce() {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // One draw per nonce: a page the agent changed carries one for each of its scripts.
    unsigned char b[18];
    random_bytes(b, sizeof b);
    std::string out;
    for (int i = 0; i < 18; i += 3) {
        // Three bytes make one 24-bit number, cut into four 6-bit digits: the bytes 0, 0, 1 give
        // "AAAB". Eighteen is a multiple of three, so no group is left incomplete.
        std::uint32_t v = (std::uint32_t(b[i]) << 16) | (std::uint32_t(b[i + 1]) << 8) | b[i + 2];
        out.push_back(digits[(v >> 18) & 63]);
        out.push_back(digits[(v >> 12) & 63]);
        out.push_back(digits[(v >> 6) & 63]);
        out.push_back(digits[v & 63]);
    }
    return out;  // 24 characters, 144 random bits, no padding
}

namespace {
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Appends the extra sources to one directive and makes sure 'self' is among them, so that allowing
// a nonce does not shut out the program's own files. The extras are not checked for duplicates.
void add_sources(std::string& directive, const std::vector<std::string>& extra) {
    auto has = [&](std::string_view src) {
        std::size_t pos = 0;
        while ((pos = directive.find(src, pos)) != std::string::npos) {
            // A hit counts only as a whole token, bounded by spaces or the ends of the text. A
            // match inside a longer token is passed over and the search goes on behind it.
            bool start = pos == 0 || directive[pos - 1] == ' ';
            bool end = pos + src.size() == directive.size() || directive[pos + src.size()] == ' ';
            if (start && end) return true;
            pos += src.size();
        }
        return false;
    };
    if (!has("'self'")) directive += " 'self'";
    for (auto& e : extra) directive += " " + e;
}
}  // namespace

// Splits the policy into directives, adds nonces and hashes to script-src and style-src, and joins
// the result with "; ". With one script nonce N, "default-src 'self'; script-src 'self'" becomes
// "default-src 'self'; script-src 'self' 'nonce-N'". Empty pieces, such as the one after a closing
// semicolon, are dropped.
std::string extend_policy(std::string_view policy, const std::vector<std::string>& script_nonces,
                          const std::vector<std::string>& hashes, const std::vector<std::string>& style_nonces) {
    std::vector<std::string> script_extra, style_extra;
    for (auto& n : script_nonces) script_extra.push_back("'nonce-" + n + "'");
    // Hashes go in as they stand, while nonces are wrapped above, so the table has to hold each
    // hash in its quoted source form.
    for (auto& h : hashes) script_extra.push_back(h);
    for (auto& n : style_nonces) style_extra.push_back("'nonce-" + n + "'");

    std::vector<std::string> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto semi = policy.find(';', start);
        std::string d = trim(policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (!d.empty()) directives.push_back(d);
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    bool saw_script = false, saw_style = false;
    for (auto& d : directives) {
        std::string name = d.substr(0, d.find(' '));
        if (name == "script-src") {
            saw_script = true;
            // Browsers ignore 'unsafe-inline' in a directive that lists a nonce or a hash. With
            // nothing to add, the directive must therefore stay as it is, or inline scripts that
            // the policy allows would stop running.
            if (!script_extra.empty()) add_sources(d, script_extra);
        } else if (name == "style-src") {
            saw_style = true;
            if (!style_extra.empty()) add_sources(d, style_extra);
        }
    }
    // Without a script-src, browsers fall back to default-src. A new directive replaces that
    // fallback for scripts, which is why add_sources starts it with 'self'.
    if (!saw_script && !script_extra.empty()) {
        std::string d = "script-src";
        add_sources(d, script_extra);
        directives.push_back(d);
    }
    if (!saw_style && !style_extra.empty()) {
        std::string d = "style-src";
        add_sources(d, style_extra);
        directives.push_back(d);
    }
    std::string out;
    for (auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

// Copies the page and puts a fresh nonce in place of each placeholder, adding it to the list of
// its kind. The lists have to go into the policy sent with this same text, or the browser will
// refuse the elements.
std::string fill_nonces(std::string_view page, std::vector<std::string>& script_nonces,
                        std::vector<std::string>& style_nonces) {
    std::string out;
    out.reserve(page.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t a = page.find(kScriptNoncePlaceholder, pos);
        std::size_t b = page.find(kStyleNoncePlaceholder, pos);
        // npos is the largest size_t, so the minimum is the nearer placeholder when only one kind
        // is left, and npos only when neither is.
        std::size_t at = std::min(a, b);
        if (at == std::string_view::npos) break;
        out.append(page.substr(pos, at - pos));
        std::string nonce = fresh_nonce();
        out += nonce;
        if (at == a) {
            script_nonces.push_back(nonce);
            pos = at + kScriptNoncePlaceholder.size();
        } else {
            style_nonces.push_back(nonce);
            pos = at + kStyleNoncePlaceholder.size();
        }
    }
    out.append(page.substr(pos));
    return out;
}

namespace {

// The file a page line loads when the line is a plain script element or a plain style-sheet
// link and nothing else, with which of the two it is and whether it carries the script-nonce
// placeholder (a workspace copy's form).
struct RunLine {
    // A view into the page text, valid only while that text is.
    std::string_view src;
    bool sheet = false;
    bool nonce = false;
};
std::optional<RunLine> run_line(std::string_view line) {
    // Lines are cut at the line feed, so a page with CRLF endings still has the carriage return
    // here, and it would defeat the suffix tests.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kOpen = "<script src=\"";
    constexpr std::string_view kNonce = "<script nonce=\"";
    constexpr std::string_view kAfterNonce = "\" src=\"";
    constexpr std::string_view kClose = "\"></script>";
    constexpr std::string_view kSheetOpen = "<link rel=\"stylesheet\" href=\"";
    constexpr std::string_view kSheetClose = "\">";
    RunLine out;
    // The length test demands a non-empty address and keeps prefix and suffix from sharing a
    // quote, which would make the subtraction below wrap.
    if (line.starts_with(kSheetOpen) && line.ends_with(kSheetClose) && line.size() > kSheetOpen.size() + kSheetClose.size()) {
        out.src = line.substr(kSheetOpen.size(), line.size() - kSheetOpen.size() - kSheetClose.size());
        out.sheet = true;
        // A quote inside the address means more attributes follow, as in href="a.css"
        // media="print". Such a sheet must keep its own element, or its condition would be lost.
        if (out.src.find('"') != std::string_view::npos) return std::nullopt;
        return out;
    }
    if (line.starts_with(kOpen)) {
        line.remove_prefix(kOpen.size());
    } else if (line.starts_with(kNonce) && line.substr(kNonce.size()).starts_with(kScriptNoncePlaceholder) &&
               line.substr(kNonce.size() + kScriptNoncePlaceholder.size()).starts_with(kAfterNonce)) {
        line.remove_prefix(kNonce.size() + kScriptNoncePlaceholder.size() + kAfterNonce.size());
        out.nonce = true;
    } else {
        return std::nullopt;
    }
    if (!line.ends_with(kClose)) return std::nullopt;
    // Further attributes can end up in src here as well. For src="a.js" defer="" it becomes a.js"
    // defer=", which joinable_index turns down because it does not end in .js.
    out.src = line.substr(0, line.size() - kClose.size());
    return out;
}

// The table index of a file the main page may load joined: a joinable script or sheet (of the
// kind its line loads) served built in whose address, taken as written, is a key of the table.
// The table's keys are plain paths, so an address with a scheme, a query, a fragment or a "."
// or ".." segment names none of them and keeps its own element.
std::optional<std::size_t> joinable_index(const RunLine& line, const PageAssetSource& source) {
    // Page addresses are written relative to the root, so "js/a.js" is looked up as "/js/a.js".
    const std::string key = "/" + std::string(line.src);
    if (!ends_with(key, line.sheet ? ".css" : ".js")) return std::nullopt;
    auto index = source.table().index_of(key);
    if (!index || !source.table().entries()[*index].joinable || !source.built_in(key)) return std::nullopt;
    return index;
}

}  // namespace

// Walks the page line by line and gathers neighbouring joinable lines into a run. Any other line,
// even a blank one, ends the run, so files keep their order relative to everything around them.
// Files with indices 4, 5 and 9 become one element whose address is the prefix, "4.5.9" and the
// ending.
std::string join_page_runs(std::string_view page, const PageAssetSource& source) {
    std::string out;
    out.reserve(page.size());
    std::vector<std::size_t> run;  // table indices of the run being gathered
    bool run_sheet = false;
    bool run_nonce = false;
    std::string run_lines;         // the run's own lines, given back as they were for a run of one
    // Ends the current run: two or more files become one element, a single one gets its own line
    // back unchanged, and an empty run writes nothing.
    auto flush = [&] {
        if (run.size() >= 2) {
            std::string address(kScriptRunPrefix);
            for (std::size_t i = 0; i < run.size(); ++i) address += (i ? "." : "") + std::to_string(run[i]);
            if (run_sheet) {
                out.append("<link rel=\"stylesheet\" href=\"").append(address).append(".css\">\n");
            } else {
                out.append("<script ");
                // The placeholder is written, not a nonce. fill_nonces replaces it later, so
                // joining has to come before serve_bytes.
                if (run_nonce) out.append("nonce=\"").append(kScriptNoncePlaceholder).append("\" ");
                out.append("src=\"").append(address).append(".js\"></script>\n");
            }
        } else {
            out += run_lines;
        }
        run.clear();
        run_lines.clear();
    };
    for (std::size_t at = 0; at < page.size();) {
        std::size_t eol = page.find('\n', at);
        std::size_t next = eol == std::string_view::npos ? page.size() : eol + 1;
        std::string_view line = page.substr(at, (eol == std::string_view::npos ? page.size() : eol) - at);
        auto loads = run_line(line);
        auto index = loads ? joinable_index(*loads, source) : std::nullopt;
        // A run keeps one kind, and one form: the placeholder's or none.
        if (index && !run.empty() && (loads->sheet != run_sheet || loads->nonce != run_nonce)) flush();
        if (index) {
            if (run.empty()) {
                run_sheet = loads->sheet;
                run_nonce = loads->nonce;
            }
            run.push_back(*index);
            run_lines.append(page.substr(at, next - at));
        } else {
            // The run stands before this line in the page, so it must be written first.
            flush();
            out.append(page.substr(at, next - at));
        }
        at = next;
    }
    // A run that reaches the end of the page has no following line to end it.
    flush();
    return out;
}

// Reads a joined address back into its files and builds their common body. Anything join_page_runs
// could not have written, such as a non-number, an unknown index or a single file, gives nothing,
// and so does a file that cannot be read.
std::optional<std::string> page_run_body(std::string_view key, const PageAssetSource& source) {
    if (!key.starts_with(kScriptRunPrefix)) return std::nullopt;
    const bool sheets = key.ends_with(".css");
    if (!sheets && !key.ends_with(".js")) return std::nullopt;
    const std::string_view kind = sheets ? ".css" : ".js";
    std::string_view list = key.substr(kScriptRunPrefix.size(), key.size() - kScriptRunPrefix.size() - kind.size());
    const auto& entries = source.table().entries();
    std::vector<std::string> files, names;
    // The bound includes the end of the list so that a trailing dot, as in "4.5.", yields an empty
    // last piece and is refused.
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t dot = list.find('.', at);
        if (dot == std::string_view::npos) dot = list.size();
        std::string_view digits = list.substr(at, dot - at);
        // At most nine digits keep the value below 2^32, so stoul can neither overflow nor throw.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        const std::size_t index = std::stoul(std::string(digits));
        // The index comes from the request, so it is checked against the table again, and a .js
        // address cannot name a sheet or the reverse.
        if (index >= entries.size() || !entries[index].joinable || !ends_with(entries[index].key, kind)) return std::nullopt;
        // The bytes served now: a file changed since the page was served is joined this once
        // (the page's next load gives it its own address) rather than leaving a hole.
        const std::string name(entries[index].key);
        // The name goes into the run's map as a script string.
        if (name.find_first_of("\"\\\n\r") != std::string::npos) return std::nullopt;
        auto bytes = source.get(name);
        if (!bytes) return std::nullopt;
        names.push_back(name.substr(1));
        files.push_back(std::move(*bytes));
        at = dot + 1;
    }
    if (files.size() < 2) return std::nullopt;
    if (sheets) {
        // The sheets one after another, as their links stood: the same rules in the same order.
        std::string body;
        for (std::size_t i = 0; i < files.size(); ++i) {
            body += "/* " + names[i] + " */\n";
            body += files[i];
            if (!files[i].empty() && files[i].back() != '\n') body.push_back('\n');
        }
        return body;
    }
    // Line 1 is the map; each file is "try {", its lines, "} catch …".
    std::string map = "[";
    // The line holding the next file's "try {"; the file itself starts one below. With files of 10
    // and 4 lines the map says 3 and 15: the first takes "try {" on 2, text on 3 to 12 and the
    // catch on 13, the second starts with "try {" on 14.
    std::size_t line = 2;
    for (std::size_t i = 0; i < files.size(); ++i) {
        map += std::string(i ? "," : "") + "[" + std::to_string(line + 1) + ",\"" + names[i] + "\"]";
        std::size_t lines = static_cast<std::size_t>(std::count(files[i].begin(), files[i].end(), '\n'));
        // Counts an unterminated last line, matching the line feed added when the body is built.
        // If the two differed, all later map entries would be off.
        if (!files[i].empty() && files[i].back() != '\n') ++lines;
        line += 1 + lines + 1;
    }
    map += "]";
    std::string body = "(self.__k4ScriptRuns = self.__k4ScriptRuns || {})[\"" + std::string(key) + "\"] = " + map + ";\n";
    for (auto& f : files) {
        // Each file has its own try block, so an exception in one is reported and the next still
        // runs, as with separate elements. Top-level let, const and class are local to that block,
        // so a file marked joinable must not rely on another file seeing them.
        body += "try {\n";
        body += f;
        // Without the line feed, a closing // comment in the file would swallow the catch.
        if (!f.empty() && f.back() != '\n') body.push_back('\n');
        body += "} catch (e) { if (typeof reportError === 'function') reportError(e); else setTimeout(() => { throw e; }); }\n";
    }
    return body;
}

std::string ascii_script(std::string text) {
    std::size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) < 0x80) ++first;
    if (first == text.size()) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    out.append(text, 0, first);
    static constexpr char kHex[] = "0123456789abcdef";
    auto unit = [&](std::uint32_t u, bool escaped) {
        // After an odd run of backslashes the character was itself escaped ("\中" is "中"):
        // that backslash begins the \u escape.
        if (!escaped) out.push_back('\\');
        out.push_back('u');
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
    };
    for (std::size_t i = first; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // The ASCII between two other characters in one piece.
            std::size_t end = i + 1;
            while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        // Refuses a stray continuation byte, a lead byte beyond the UTF-8 range and a sequence cut
        // off by the end of the text.
        if (len == 0 || c > 0xF4 || i + len > text.size()) return text;
        // The mask keeps the payload bits of the lead byte. For E4 B8 AD the length is 3, the mask
        // 0x0F and the start value 4; the two following bytes then bring it to 0x4E2D.
        std::uint32_t cp = c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return text;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return text;
        // These two are line terminators in JavaScript and can end a // comment. An escape there
        // would not, so the text is left alone.
        if (cp == 0x2028 || cp == 0x2029) return text;
        // Counts backslashes in the output so far. One before the character means it was escaped
        // and that backslash is reused; two are a finished escape, so the new one brings its own.
        std::size_t slashes = 0;
        while (slashes < out.size() && out[out.size() - 1 - slashes] == '\\') ++slashes;
        const bool escaped = slashes % 2 == 1;
        if (cp < 0x10000) {
            unit(cp, escaped);
        } else {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10), escaped);
            unit(0xDC00 + (cp & 0x3FF), false);
        }
        i += len;
    }
    return out;
}

namespace {
// Makes the response from the bytes, or a 404 when there are none. Only HTML gets nonces and a
// policy; other files leave csp untouched.
ServedAsset serve_bytes(const AssetTable& table, std::string_view key, std::optional<std::string> bytes,
                        std::string_view policy) {
    ServedAsset s;
    if (!bytes) {
        s.status = 404;
        s.content_type = "text/plain; charset=utf-8";
        s.body = "not found";
        return s;
    }
    s.status = 200;
    s.content_type = content_type_for(key);
    if (ends_with(key, ".html") || ends_with(key, ".htm")) {
        std::vector<std::string> script_nonces, style_nonces;
        // Must run before extend_policy, which needs the nonces gathered here. They are new for
        // every response, so body and policy belong together.
        s.body = fill_nonces(*bytes, script_nonces, style_nonces);
        s.csp = extend_policy(policy, script_nonces, table.hashes(key), style_nonces);
    } else {
        s.body = std::move(*bytes);
    }
    return s;
}
}  // namespace

namespace {
// The table itself as a source: every key built in.
class TableSource final : public PageAssetSource {
public:
    explicit TableSource(const AssetTable& table) : table_(table) {}
    std::optional<std::string> get(std::string_view key) const override { return table_.get(key); }
    const AssetTable& table() const override { return table_; }

private:
    // Only a reference, so the table must outlive the source.
    const AssetTable& table_;
};
}  // namespace

ServedAsset serve_asset(const AssetTable& table, std::string_view key, std::string_view policy) {
    return serve_asset(TableSource(table), key, policy);
}

// Handles joined addresses first, since they are built on request and are not keys of the table.
// For other keys the steps are fetch, join, escape and then nonces, each working on the result of
// the one before.
ServedAsset serve_asset(const PageAssetSource& source, std::string_view key, std::string_view policy,
                        bool join_scripts) {
    if (key.starts_with(kScriptRunPrefix)) {
        auto run = page_run_body(key, source);
        // Escaping follows the join and covers the run as a whole, so one file that cannot be
        // converted leaves the entire run as it was.
        if (run && key.ends_with(".js")) run = ascii_script(std::move(*run));
        return serve_bytes(source.table(), key, std::move(run), policy);
    }
    auto bytes = source.get(key);
    // Only the main page carries hundreds of scripts and tens of sheets.
    if (bytes && join_scripts && key == "/ui.html") bytes = join_page_runs(*bytes, source);
    // A script the agent changed in its workspace is served as it wrote it.
    if (bytes && ends_with(key, ".js") && source.built_in(key)) bytes = ascii_script(std::move(*bytes));
    return serve_bytes(source.table(), key, std::move(bytes), policy);
}

// Turns a request path into a table key: cuts the query or fragment, decodes percent escapes once,
// and gives the main page for an empty path or "/". Cutting comes before decoding, so an encoded
// %3F stays part of the name.
std::optional<std::string> asset_key_from_path(std::string_view path) {
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        // An escape needs two more characters. A cut-off or non-hex one, such as "%4" at the end
        // or "%zz", is kept literally.
        if (c == '%' && i + 2 < path.size()) {
            auto hexv = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            int hi = hexv(path[i + 1]), lo = hexv(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    if (out.empty() || out == "/") out = "/ui.html";
    if (out.front() != '/') out.insert(out.begin(), '/');
    if (out.find('\0') != std::string::npos) return std::nullopt;
    // Keys never hold "." or ".." segments; a path that does is not a key of the table.
    std::size_t s = 0;
    // Runs on the decoded text, so "%2e%2e" is refused like "..". Only whole segments count:
    // "/a/../b" gives nothing, while "/a..b" passes. The start at 0 relies on the leading slash
    // ensured above.
    while (s < out.size()) {
        std::size_t e = out.find('/', s + 1);
        std::string_view seg = std::string_view(out).substr(s + 1, (e == std::string::npos ? out.size() : e) - s - 1);
        if (seg == "." || seg == "..") return std::nullopt;
        if (e == std::string::npos) break;
        s = e;
    }
    return out;
}

}  // namespace k4
