#pragma once
// The page assets embedded in the executable: every file of ui-pure/ as its own brotli
// stream, the CSP hash of every script file and of each page's inline scripts. Serving adds
// fresh nonces per response and extends the policy of the configuration with them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace k4 {

// Placeholders in served pages, each replaced by a fresh nonce per occurrence and response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__K4_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__K4_STYLE_NONCE__";

struct AssetEntry {
    std::string_view key;     // "/ui.html"
    std::string_view packed;  // the brotli stream as stored
    std::uint64_t size = 0;   // unpacked size
    std::string_view sha256;  // 32 raw bytes of the unpacked file
    bool joinable = false;    // a script or sheet the main page may load joined with its neighbours
};

class AssetTable {
public:
    // Reads a blob made by k4-asset-pack; the table points into `blob`, which must outlive it.
    static Result<AssetTable> parse(std::string_view blob);

    // The file's bytes, unpacked; nothing for an unknown key.
    std::optional<std::string> get(std::string_view key) const;
    const AssetEntry* find(std::string_view key) const;
    // The entry's place in table order, nothing for an unknown key.
    std::optional<std::size_t> index_of(std::string_view key) const;
    // Every key with its stored bytes, in table order.
    const std::vector<AssetEntry>& entries() const { return entries_; }
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }
    // The script hash list followed by that page's inline-script hashes.
    std::vector<std::string> hashes(std::string_view page_key) const;
    std::vector<std::string> page_hashes(std::string_view page_key) const;

private:
    std::vector<AssetEntry> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<std::string> script_hashes_;
    std::unordered_map<std::string, std::vector<std::string>> page_hashes_;
};

// An entry's bytes, unpacked; nothing when its stream does not unpack to its recorded size.
std::optional<std::string> unpack_asset(const AssetEntry& e);

// The table linked into this executable (empty when the blob is unreadable, a build fault).
const AssetTable& embedded_assets();
// The shell's document-start page script, as linked in.
std::string_view embedded_page_api_script();

// Content type by file name; scripts are always served as scripts (workers refuse others).
std::string content_type_for(std::string_view key);

// A fresh unpredictable nonce (base64 of 16 random bytes).
std::string fresh_nonce();

// The configured policy extended for one page: script-src gains 'self' where missing, a
// nonce source per script nonce and every hash; style-src gains 'self' where missing and a
// nonce source per style nonce. A directive gains nothing when there is nothing to add.
std::string extend_policy(std::string_view policy, const std::vector<std::string>& script_nonces,
                          const std::vector<std::string>& hashes, const std::vector<std::string>& style_nonces);

struct ServedAsset {
    int status = 404;
    std::string content_type;
    std::string csp;  // set for HTML pages only
    std::string body;
};

// Where pages come from: the embedded table, or a source over it that answers some keys from
// elsewhere (the agent workspace's copies). Called from any thread.
class PageAssetSource {
public:
    virtual ~PageAssetSource() = default;
    // The bytes to serve, nothing for an unknown key.
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    // The table behind it: iteration and the policy hashes of its pages.
    virtual const AssetTable& table() const = 0;
    // Whether `get` answers the key with the table's own bytes (a page file the agent changed in
    // its workspace is not built in).
    virtual bool built_in(std::string_view key) const {
        (void)key;
        return true;
    }
};

// The main page's scripts and style sheets served in runs. Consecutive lines of the page that
// are each exactly `<script src="F"></script>`, F a joinable script of the table that the
// source serves built in, become one line loading "/__k4-run/I.J…K.js" (the files' places in
// the table); that address answers with the files in that order, each in its own try block
// whose error is reported as an uncaught one, after a first line that records on which line
// each file starts (`self.__k4ScriptRuns[address]`, for the page's error reports). Consecutive
// lines that are each exactly `<link rel="stylesheet" href="F">`, F a joinable sheet, become
// one link to "/__k4-run/I.J…K.css", the sheets one after another. A page with many scripts
// and sheets pays the engine's and the channel's per-file cost once per run. Files the agent
// changed keep their own address, so a fault in one stays in one.
inline constexpr std::string_view kScriptRunPrefix = "/__k4-run/";
std::string join_page_runs(std::string_view page, const PageAssetSource& source);
// The joined text for a run address, nothing when it names anything but joinable built-in
// files of the run's kind.
std::optional<std::string> page_run_body(std::string_view key, const PageAssetSource& source);

// A script as the engine parses it fastest: every character outside ASCII written as its \u
// escape (a surrogate pair beyond the Basic Multilingual Plane). The engine keeps a script that
// is all ASCII at one byte per character and reads it about a sixth faster; one Chinese word
// anywhere made it two bytes for every character. The script means the same: in strings,
// templates, regular expressions, comments and names a \u escape stands for its character (only
// a template's raw text would differ; the pages use none with such text). Unchanged: text that
// is not valid UTF-8, or that holds U+2028 or U+2029, which end a // comment where they stand
// and, escaped, would not.
std::string ascii_script(std::string text);

// Serves one key from a table: HTML pages get fresh nonces and the extended policy; built-in
// scripts are served as `ascii_script` writes them (one the agent changed, as it wrote it).
ServedAsset serve_asset(const AssetTable& table, std::string_view key, std::string_view policy);
// `join_scripts`: false serves the main page with a script element per file (the test page host
// gives that to tests that hold back or replace one script).
ServedAsset serve_asset(const PageAssetSource& source, std::string_view key, std::string_view policy,
                        bool join_scripts = true);
// Placeholders replaced in an HTML page, with the nonces used (exposed for the resolver of
// workspace copies, which serves bytes of its own).
std::string fill_nonces(std::string_view page, std::vector<std::string>& script_nonces,
                        std::vector<std::string>& style_nonces);

// A request path from the asset origin as a table key: the path without query or fragment,
// percent-decoded; "/" is the main page. Nothing for a path that climbs out ("..") or holds
// a NUL.
std::optional<std::string> asset_key_from_path(std::string_view path);

}  // namespace k4
