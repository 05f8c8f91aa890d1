// The packer and the asset table: what a page gets when it is served.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include "k4_test_support.h"
#include "shell/app_config.h"
#include "shell/assets.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because a stream does not create them. Binary mode keeps "\r\n"
// exactly as given, which the hash and stored-byte tests depend on.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// caller's own check.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CSP source a browser computes for this exact text.
std::string csp_source(std::string_view text) {
    // The 32 digest bytes become 44 base64 characters and a terminating zero, which fit in the 64.
    // The single quotes belong to the source expression in a policy, so they are part of the
    // result.
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

// Gives each test an empty page folder and runs the real packer over it. A test writes its files
// under root, calls pack() once they are all there, and then looks at the table or serves from it.
// Files written after pack() are not in the table until it runs again.
class PackedPages : public ::testing::Test {
protected:
    // The blob goes to a sibling of the page folder, so a second run does not pack the output of
    // the first.
    void SetUp() override {
        root = home.path() / "pages";
        blob_path = home.path() / "out" / "pages.bin";
    }
    // Runs the packer as a separate process, reads the blob it wrote and parses it. The checks
    // here do not stop the test: if parsing fails, the error is reported and an empty table is
    // returned, so later lookups fail too. The result refers to the fixture's own table, which the
    // next call replaces.
    const AssetTable& pack() {
        std::string cmd = std::string(K4_ASSET_PACK) + " '" + root.string() + "' '" + blob_path.string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // Kept in the fixture and declared before the table, so the parsed bytes are still there
        // for as long as the table is.
        blob = read(blob_path);
        auto t = AssetTable::parse(blob);
        EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
        table = t ? std::move(*t) : AssetTable{};
        return table;
    }
    // Which files of a table of cases the pack marks joinable, each as its case says.
    struct JoinCase {
        const char* name;
        const char* text;
        bool joinable;
    };
    // All cases are written into one folder and packed together, so the names in a list must
    // differ or a later file would overwrite an earlier one.
    void expect_joinable(const std::vector<JoinCase>& cases) {
        for (auto& c : cases) write(root / c.name, c.text);
        const AssetTable& t = pack();
        for (auto& c : cases) {
            const AssetEntry* e = t.find(std::string("/") + c.name);
            // A fatal check returns from this helper only; the calling test would go on.
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_EQ(e->joinable, c.joinable) << c.name;
        }
    }
    test::TempHome home;
    fs::path root, blob_path;
    std::string blob;
    AssetTable table;
};

// The two files differ only in their line ends, so equal hashes show that the reduction took
// place. The list keeps duplicates and does not merge them.
TEST_F(PackedPages, ScriptHashIsTakenOverTextWithCrLfReducedToLf) {
    write(root / "crlf.js", "let a = 1;\r\nlet b = 2;\r\n");
    write(root / "lf.js", "let a = 1;\nlet b = 2;\n");
    write(root / "style.css", "body{}\r\n");
    const AssetTable& t = pack();
    // Both files hash to the LF form, one entry each; the style sheet adds none.
    EXPECT_EQ(t.script_hashes(), (std::vector<std::string>{csp_source("let a = 1;\nlet b = 2;\n"),
                                                           csp_source("let a = 1;\nlet b = 2;\n")}));
    // The stored bytes stay as on disk.
    EXPECT_EQ(t.get("/crlf.js").value(), "let a = 1;\r\nlet b = 2;\r\n");
}

TEST_F(PackedPages, PagesGetInlineScriptHashesAndStyleNoncePlaceholders) {
    // The inline script ends in "\r\n" and is expected under the hash of "one();\n", since an HTML
    // parser turns CRLF into LF before the browser hashes the text. The second style element
    // already has an attribute, which shows that the placeholder is added after the existing ones.
    write(root / "page.html",
          "<!doctype html><html><head><style>a{}</style><style media=\"x\">b{}</style>"
          "<script src=\"ext.js\"></script></head><body>"
          "<script>one();\r\n</script><script type=\"module\">two()</script>"
          "<template><script>inert()</script></template></body></html>");
    write(root / "ext.js", "ext()");
    write(root / "plain.html", "<p>no scripts</p>");
    const AssetTable& t = pack();
    std::vector<std::string> page = t.page_hashes("/page.html");
    // A set, because these checks ask only whether a hash is present and not where it stands.
    std::set<std::string> got(page.begin(), page.end());
    EXPECT_TRUE(got.contains(csp_source("one();\n")));
    EXPECT_TRUE(got.contains(csp_source("two()")));
    EXPECT_FALSE(got.contains(csp_source("ext()"))) << "an external script counted as inline";
    EXPECT_TRUE(t.page_hashes("/plain.html").empty());
    // hashes(): the script list first, then the page's own.
    std::vector<std::string> all = t.hashes("/page.html");
    ASSERT_EQ(all.size(), t.script_hashes().size() + page.size());
    // ext.js is the only script file packed here, so its hash must lead the combined list, ahead
    // of the hashes of the inline scripts.
    EXPECT_EQ(all.front(), csp_source("ext()"));

    std::string html = t.get("/page.html").value();
    EXPECT_NE(html.find("<style nonce=\"__K4_STYLE_NONCE__\">a{}"), std::string::npos) << html;
    EXPECT_NE(html.find("<style media=\"x\" nonce=\"__K4_STYLE_NONCE__\">b{}"), std::string::npos) << html;
    EXPECT_EQ(html.find("<script nonce"), std::string::npos) << "scripts of embedded pages carry no placeholder";
}

TEST_F(PackedPages, ServingGivesFreshNoncesAndTheExtendedPolicy) {
    write(root / "snip-window.html", "<html><head><style>x{}</style></head><body><script>go()</script></body></html>");
    write(root / "a.js", "a()");
    const AssetTable& t = pack();
    // The same page is served twice from one table: the placeholder stays in the stored text and
    // is replaced in each response, so the two nonces can be compared.
    ServedAsset one = serve_asset(t, "/snip-window.html", kContentSecurityPolicy);
    ServedAsset two = serve_asset(t, "/snip-window.html", kContentSecurityPolicy);
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.content_type, "text/html; charset=utf-8");
    std::smatch m1, m2;
    // 24 base64 characters without padding stand for 18 bytes. The backslash before the last quote
    // keeps the bracket and the quote apart, as the two together would end the raw string.
    std::regex nonce(R"(nonce="([A-Za-z0-9+/]{24})\")");
    ASSERT_TRUE(std::regex_search(one.body, m1, nonce)) << one.body;
    ASSERT_TRUE(std::regex_search(two.body, m2, nonce));
    EXPECT_NE(m1[1].str(), m2[1].str()) << "two loads got the same nonce";
    EXPECT_EQ(one.body.find("__K4_STYLE_NONCE__"), std::string::npos);
    // The nonce in the header must be the one written into the body of the same response, or the
    // browser would not match the style element to the policy.
    EXPECT_NE(one.csp.find("style-src 'self' 'unsafe-inline' 'nonce-" + m1[1].str() + "'"), std::string::npos) << one.csp;
    EXPECT_NE(one.csp.find("script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' " + csp_source("a()") + " " +
                           csp_source("go()")),
              std::string::npos)
        << one.csp;
    // Cuts out the one directive, up to its semicolon. The whole policy does contain a nonce, in
    // style-src, so searching all of it would give a false failure.
    std::string script_src = one.csp.substr(one.csp.find("script-src"));
    script_src = script_src.substr(0, script_src.find(';'));
    EXPECT_EQ(script_src.find("'nonce-"), std::string::npos) << "a page without script placeholders got a script nonce";
    EXPECT_NE(one.csp.find("connect-src 'self' data: blob: ipc: http://ipc.localhost"), std::string::npos);
}

TEST_F(PackedPages, UnknownKeysAreNotFoundAndTypesFollowTheFileName) {
    // The length is given because the text contains zero bytes: 1 + 3 + 1 + 3 = 8. Without it the
    // string would end at the first zero and be empty.
    write(root / "wasm/mod.wasm", std::string("\0asm\1\0\0\0", 8));
    write(root / "worker.js", "self.onmessage=1");
    write(root / "ui-main/01-base.js", "base()");
    const AssetTable& t = pack();
    EXPECT_EQ(serve_asset(t, "/nope.html", kContentSecurityPolicy).status, 404);
    EXPECT_EQ(serve_asset(t, "/wasm/mod.wasm", kContentSecurityPolicy).content_type, "application/wasm");
    EXPECT_EQ(serve_asset(t, "/wasm/mod.wasm", kContentSecurityPolicy).body, std::string("\0asm\1\0\0\0", 8));
    ServedAsset js = serve_asset(t, "/worker.js", kContentSecurityPolicy);
    EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
    EXPECT_TRUE(js.csp.empty()) << "only pages carry the policy";
    EXPECT_EQ(serve_asset(t, "/ui-main/01-base.js", kContentSecurityPolicy).status, 200) << "the parts are served too";
}

// A page in an area folder loads its neighbours relative to itself and the shared files by
// "../"; a name that is not packed must stop the build, not leave the page without it.
TEST_F(PackedPages, APageNamingAFileThatIsNotPackedIsRefused) {
    write(root / "kit/icons.js", "icons()");
    write(root / "css/tokens.css", "a{}");
    write(root / "frame/l4.js", "l4()");
    // Names are resolved from the page's own folder, after the query and fragment are dropped.
    // From /frame/l4.html, "../css/tokens.css?v=2" becomes /css/tokens.css and "l4.js#x" becomes
    // /frame/l4.js, while "/kit/icons.js" starts at the root. The data: and https: addresses name
    // nothing in the pack and must not stop it.
    write(root / "frame/l4.html",
          "<link rel=stylesheet href=\"../css/tokens.css?v=2\"><script src=\"../kit/icons.js\"></script>"
          "<script src=\"l4.js#x\"></script><script src=\"/kit/icons.js\"></script>"
          "<link rel=icon href=\"data:,\"><script src=\"https://cdn.example/x.js\"></script>");
    // The packer is started directly and not through pack(), because the second run has to fail
    // and pack() expects success.
    std::string cmd = std::string(K4_ASSET_PACK) + " '" + root.string() + "' '" + blob_path.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "every name resolves inside the root";

    // One name resolves and one does not, so the error must single out the missing file.
    write(root / "ui.html", "<script src=\"kit/icons.js\"></script><script src=\"bridge-adapter.js\"></script>");
    std::string out = (home.path() / "pack.err").string();
    // The error output is redirected to a file so that the message can be checked: it has to give
    // both the page and the key that was looked for.
    int rc = std::system((cmd + " 2>'" + out + "'").c_str());
    EXPECT_NE(rc, 0) << "a page naming a missing file is refused";
    EXPECT_NE(read(out).find("/ui.html loads \"bridge-adapter.js\""), std::string::npos) << read(out);
    EXPECT_NE(read(out).find("no /bridge-adapter.js"), std::string::npos) << read(out);
}

TEST_F(PackedPages, MainScriptIsJoinedFromItsNumberedPartsWithoutTheirHeaders) {
    // The parts are written out of order to show that their names decide the order: 01, 02, 10. In
    // this part the lines down to and including the marker line are dropped, and the missing last
    // line end is added. The other parts have no marker and are kept whole.
    write(root / "ui-main/02-second.js", "// 说明\n// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──\nsecond();");
    write(root / "ui-main/01-first.js", "first();\n");
    write(root / "ui-main/10-last.js", "last();\n");
    // Neither this file nor the sheet in the subfolder may appear in the joined script.
    write(root / "ui-main/README.md", "not a part");
    write(root / "ui-main/css/01-base.css", "a{}");
    const AssetTable& t = pack();
    std::string joined = t.get("/ui-main.js").value();
    // The first line is the notice that the packer adds, so the comparison starts after it. The
    // hash below covers the whole text, notice included.
    auto body = joined.substr(joined.find('\n') + 1);
    EXPECT_TRUE(joined.starts_with("// ")) << "no generated-file notice";
    EXPECT_EQ(body, "first();\nsecond();\nlast();\n");
    // The joined script is a script of the table: its hash is in the list.
    std::vector<std::string> hs = t.script_hashes();
    EXPECT_NE(std::find(hs.begin(), hs.end(), csp_source(joined)), hs.end());
}

// Which scripts the main page may load joined: modules that declare nothing at their top level,
// do not look for their own address and ask for no strict mode of the whole file.
TEST_F(PackedPages, OnlyScriptsThatDeclareNothingAtTheTopAreJoinable) {
    // In a run each script stands in its own try block. A const, let or class at its top level
    // would be visible only inside that block, a 'use strict' there would no longer be a
    // directive, and currentScript would give the address of the run. Declarations inside a
    // function do no harm, as iife.js shows. A comment before 'use strict' does not hide it, and
    // module.mjs is refused for its name alone, since its text would pass.
    expect_joinable({
        {"iife.js", "// a module\n(function () {\n  const x = 1;\n  window.X = x;\n})();\n", true},
        {"data.js", "window.__DATA__ = {\n \"a\": 1\n};\n", true},
        {"fn.js", "(function () {})();\nfunction top() {}\n", false},
        {"async.js", "async function top() {}\n", false},
        {"const.js", "const A = 1;\n", false},
        {"let.js", "let a;\n", false},
        {"var.js", "var a;\n", false},
        {"class.js", "class A {}\n", false},
        {"current.js", "(function () { const s = document.currentScript.src; })();\n", false},
        {"strict.js", "/* header */\n'use strict';\n(function () {})();\n", false},
        {"strict2.js", "// header\n\"use strict\";\nwindow.a = 1;\n", false},
        {"module.mjs", "(function () {})();\n", false},
    });
}

// A source over the table whose `changed` keys the agent changed in its workspace.
class ChangedSource final : public PageAssetSource {
public:
    // Keeps a reference to the table, so the table must outlive this object; the set of keys is
    // its own.
    ChangedSource(const AssetTable& table, std::set<std::string> changed) : table_(table), changed_(std::move(changed)) {}
    std::optional<std::string> get(std::string_view key) const override {
        // This text declares nothing at its top level, so its form is no obstacle to joining. What
        // keeps the file out of a run is the answer of built_in().
        if (changed_.contains(std::string(key))) return "window.changed = 1;\n";
        return table_.get(key);
    }
    const AssetTable& table() const override { return table_; }
    // The complement of the changed set: true even for a key that the table does not have, as no
    // lookup is made.
    bool built_in(std::string_view key) const override { return !changed_.contains(std::string(key)); }

private:
    const AssetTable& table_;
    std::set<std::string> changed_;
};

TEST_F(PackedPages, TheMainPageLoadsConsecutiveJoinableScriptsAsOneRun) {
    for (const char* n : {"a.js", "b.js", "c.js", "e.js", "f.js", "g.js"}) write(root / n, "window.x = 1;\n");
    write(root / "d.js", "function declared() {}\n");
    write(root / "s.css", "body{}");
    // Covers the ways a run can end: a script that may not be joined, a style sheet between
    // scripts and a tag with an extra attribute. A run needs at least two neighbours, so e.js
    // keeps its tag although it is joinable itself.
    const std::string lines =
        "<script src=\"a.js\"></script>\n<script src=\"b.js\"></script>\n<script src=\"c.js\"></script>\n"
        "<script src=\"d.js\"></script>\n"  // declares: its own address, and the run ends
        "<script src=\"e.js\"></script>\n"  // alone before the style sheet: as it was
        "<link rel=\"stylesheet\" href=\"s.css\">\n"
        "<script src=\"f.js\"></script>\n<script src=\"g.js\"></script>\n"
        "<script src=\"f.js\" defer></script>\n";  // another form: never joined
    write(root / "ui.html", "<!doctype html><html><head>\n" + lines + "</head><body></body></html>\n");
    write(root / "other.html", "<!doctype html><html><head>\n" + lines + "</head><body></body></html>\n");
    const AssetTable& t = pack();
    // A run names its files by their index in the table, joined by dots. With the indexes 0, 1 and
    // 2 the address would be /__k4-run/0.1.2.js. The indexes are looked up, not written out,
    // because they depend on everything that was packed.
    auto at = [&](const char* key) { return std::to_string(t.index_of(key).value()); };
    auto run = [](const std::string& list) { return "<script src=\"/__k4-run/" + list + ".js\"></script>\n"; };

    ServedAsset main = serve_asset(t, "/ui.html", kContentSecurityPolicy);
    ASSERT_EQ(main.status, 200);
    // One tag replaces three and another replaces two, each in the place of the first. Everything
    // between them, line ends included, must be unchanged.
    EXPECT_EQ(main.body, "<!doctype html><html><head>\n" + run(at("/a.js") + "." + at("/b.js") + "." + at("/c.js")) +
                             "<script src=\"d.js\"></script>\n<script src=\"e.js\"></script>\n"
                             "<link rel=\"stylesheet\" href=\"s.css\">\n" +
                             run(at("/f.js") + "." + at("/g.js")) + "<script src=\"f.js\" defer></script>\n" +
                             "</head><body></body></html>\n");
    // Only the main page is served so.
    EXPECT_EQ(serve_asset(t, "/other.html", kContentSecurityPolicy).body, t.get("/other.html").value());

    // A file the agent changed keeps its own address, and its neighbours join only each other.
    ChangedSource changed(t, {"/b.js"});
    std::string html = serve_asset(changed, "/ui.html", kContentSecurityPolicy).body;
    // With b.js out, a.js and c.js have no joinable neighbour left, so all three tags stay as
    // written.
    EXPECT_NE(html.find("<head>\n<script src=\"a.js\"></script>\n<script src=\"b.js\"></script>\n<script src=\"c.js\"></script>\n"),
              std::string::npos)
        << html;

    // A workspace copy's form (the nonce placeholder first) joins into the same form.
    std::string copy = "<script nonce=\"__K4_SCRIPT_NONCE__\" src=\"a.js\"></script>\n"
                       "<script nonce=\"__K4_SCRIPT_NONCE__\" src=\"b.js\"></script>\n<script src=\"c.js\"></script>\n";
    ChangedSource none(t, {});
    // The first two tags have the same form and become one, which still carries the placeholder.
    // c.js has the plain form, so it cannot join them, and alone it keeps its own tag.
    EXPECT_EQ(join_page_runs(copy, none),
              "<script nonce=\"__K4_SCRIPT_NONCE__\" src=\"/__k4-run/" + at("/a.js") + "." + at("/b.js") +
                  ".js\"></script>\n<script src=\"c.js\"></script>\n");
}

TEST_F(PackedPages, ARunIsItsFilesInOrderEachInItsOwnTryBlockAfterAMapOfWhereEachStarts) {
    write(root / "a.js", "window.a = 1;\n");
    // It throws on purpose and has no final line end. The script after it must still run, and the
    // closing brace of the try block must still start on a line of its own.
    write(root / "b.js", "(function () {\n  throw new Error('b');\n})();");  // no last line end
    write(root / "c.js", "window.c = 1;\n");
    // Packed but not joinable. It has a valid index, so a run that names it must be refused for
    // what the file contains.
    write(root / "d.js", "const declared = 1;\n");
    const AssetTable& t = pack();
    auto at = [&](const char* key) { return std::to_string(t.index_of(key).value()); };
    // The same text is the request path and the name under which the served script records its
    // map, so the two can be compared below.
    const std::string key = "/__k4-run/" + at("/a.js") + "." + at("/b.js") + "." + at("/c.js") + ".js";
    ServedAsset s = serve_asset(t, key, kContentSecurityPolicy);
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(s.content_type, content_type_for("x.js"));
    std::vector<std::string> lines;
    for (std::size_t a = 0; a < s.body.size();) {
        std::size_t e = s.body.find('\n', a);
        lines.push_back(s.body.substr(a, e - a));
        a = e + 1;
    }
    // An error is reported and not swallowed, and the scripts after it go on. Where reportError is
    // missing, the error is thrown again from a timer, outside the try block.
    const std::string reported = "} catch (e) { if (typeof reportError === 'function') reportError(e); else setTimeout(() => { throw e; }); }";
    const std::vector<std::string> want = {
        "(self.__k4ScriptRuns = self.__k4ScriptRuns || {})[\"" + key + "\"] = [[3,\"a.js\"],[6,\"b.js\"],[11,\"c.js\"]];",
        "try {", "window.a = 1;", reported,
        "try {", "(function () {", "  throw new Error('b');", "})();", reported,
        "try {", "window.c = 1;", reported,
    };
    EXPECT_EQ(lines, want);

    // Anything but two or more joinable scripts of the table is not found.
    for (const std::string& bad : std::vector<std::string>{"/__k4-run/" + at("/a.js") + ".js", "/__k4-run/" + at("/a.js") + "." + at("/d.js") + ".js",
                                  "/__k4-run/" + at("/a.js") + ".99999.js", "/__k4-run/" + at("/a.js") + "..js",
                                  "/__k4-run/x." + at("/a.js") + ".js", "/__k4-run/.js", "/__k4-run/" + at("/a.js") + "." + at("/b.js")})
        EXPECT_EQ(serve_asset(t, bad, kContentSecurityPolicy).status, 404) << bad;
}

// Which style sheets the main page may load joined: sheets whose rules mean the same at the end
// of another sheet and from another address.
TEST_F(PackedPages, OnlySheetsThatCloseWhatTheyOpenAndNameNoRelativeAddressAreJoinable) {
    // Braces count only outside strings and comments, so braces-in-strings.css is balanced. An
    // open block, string or comment would swallow the sheet that follows it in a run. @import,
    // @charset and @namespace have effect only at the start of a sheet, so they cannot stand
    // behind another one. A relative address is resolved from the sheet's own address: inside a
    // run, img/a.png would be looked for under /__k4-run/. Absolute and data: addresses do not
    // depend on that.
    expect_joinable({
        {"plain.css", ".a { color: red; }\n@media (max-width: 10px) { .b { color: blue; } }\n", true},
        {"empty.css", "", true},
        {"braces-in-strings.css", ".a::before { content: \"{\"; }\n.b::after { content: '}\\'{'; } /* { */\n", true},
        {"data-url.css", ".a { background: url(\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'/%3E\"); }", true},
        {"absolute.css", ".a { background: url(/kit/a.png); } .b { background: URL( 'https://x.test/b.png' ); }", true},
        {"open-block.css", ".a { color: red;\n", false},
        {"extra-close.css", ".a { color: red; } }\n.b { color: blue; }\n", false},
        {"open-comment.css", ".a { color: red; } /* the rest\n", false},
        {"open-string.css", ".a::before { content: \"x; }\n", false},
        {"import.css", "@import url(/kit/a.css);\n.a {}\n", false},
        {"charset.css", "@charset \"utf-8\";\n.a {}\n", false},
        {"namespace.css", "@namespace svg url(http://www.w3.org/2000/svg);\n", false},
        {"relative.css", ".a { background: url(img/a.png); }", false},
        {"relative-quoted.css", ".a { background: url( \"../a.png\" ); }", false},
        {"not-a-sheet.txt", ".a {}", false},
    });
}

TEST_F(PackedPages, TheMainPageLoadsConsecutiveJoinableSheetsAsOneRunOfTheSheetsInOrder) {
    write(root / "a.css", ".a { color: red; }\n");
    write(root / "b.css", ".b { color: blue; }");  // no last line end
    write(root / "c.css", ".c { content: '乙'; }\n");
    write(root / "d.css", ".d { background: url(d.png); }\n");
    write(root / "d.png", "png");
    write(root / "e.css", ".e {}\n");
    write(root / "f.css", ".f {}\n");
    write(root / "x.js", "window.x = 1;\n");
    write(root / "y.js", "window.y = 1;\n");
    const std::string link = "<link rel=\"stylesheet\" href=\"";
    // The order of the links matters for the result: f.css is joinable but gets no partner,
    // because the next link names a script. The last link names e.css again with a media
    // attribute, and that alone keeps it separate.
    write(root / "ui.html", "<!doctype html><html><head>\n" + link + "a.css\">\n" + link + "b.css\">\n" + link + "c.css\">\n" +
                                link + "d.css\">\n"  // relative address: its own link, and the run ends
                                + link + "e.css\">\n"  // alone before the scripts: as it was
                                "<script src=\"x.js\"></script>\n" + link + "f.css\">\n" + link + "x.js\">\n" +  // a script as a sheet: never
                                "<link rel=\"stylesheet\" href=\"e.css\" media=\"print\">\n" +  // another form: never joined
                                "</head><body></body></html>\n");
    const AssetTable& t = pack();
    auto at = [&](const char* key) { return std::to_string(t.index_of(key).value()); };
    // The ending tells the kind of the run; the indexes come from the same numbering that scripts
    // use.
    const std::string run = "/__k4-run/" + at("/a.css") + "." + at("/b.css") + "." + at("/c.css") + ".css";

    ServedAsset main = serve_asset(t, "/ui.html", kContentSecurityPolicy);
    ASSERT_EQ(main.status, 200);
    EXPECT_EQ(main.body, "<!doctype html><html><head>\n" + link + run + "\">\n" + link + "d.css\">\n" + link + "e.css\">\n" +
                             "<script src=\"x.js\"></script>\n" + link + "f.css\">\n" + link + "x.js\">\n" +
                             "<link rel=\"stylesheet\" href=\"e.css\" media=\"print\">\n</head><body></body></html>\n");

    // In the joined text each sheet follows a comment with its name. b.css has no last line end,
    // so one is added before the next comment. No try block is needed as in a script run.
    ServedAsset sheets = serve_asset(t, run, kContentSecurityPolicy);
    ASSERT_EQ(sheets.status, 200);
    EXPECT_EQ(sheets.content_type, content_type_for("x.css"));
    // Sheets keep their text: only scripts are escaped to ASCII.
    EXPECT_EQ(sheets.body, "/* a.css */\n.a { color: red; }\n/* b.css */\n.b { color: blue; }\n/* c.css */\n.c { content: '乙'; }\n");

    // A sheet the agent changed keeps its own link.
    ChangedSource changed(t, {"/b.css"});
    // Taking out the middle sheet leaves a.css and c.css without a neighbour to join, so none of
    // the three links changes.
    EXPECT_NE(serve_asset(changed, "/ui.html", kContentSecurityPolicy).body.find(link + "a.css\">\n" + link + "b.css\">\n" + link + "c.css\">\n"),
              std::string::npos);

    // A run of one kind names only files of that kind, and only joinable ones.
    for (const std::string& bad : std::vector<std::string>{"/__k4-run/" + at("/a.css") + "." + at("/x.js") + ".css",
                                                            "/__k4-run/" + at("/x.js") + "." + at("/y.js") + ".css",
                                                            "/__k4-run/" + at("/a.css") + "." + at("/b.css") + ".js",
                                                            "/__k4-run/" + at("/a.css") + "." + at("/d.css") + ".css",
                                                            "/__k4-run/" + at("/a.css") + ".css"})
        EXPECT_EQ(serve_asset(t, bad, kContentSecurityPolicy).status, 404) << bad;
}

// Scripts reach the engine all ASCII; the table (and the agent's workspace copies made from it)
// keeps the text as written.
TEST_F(PackedPages, ScriptsAreServedAllAsciiAndKeptAsWritten) {
    write(root / "kit/words.js", "const 提示 = '生成失败：' + reason; // 失败时\n");
    write(root / "a.js", "window.a = '甲';\n");
    write(root / "b.js", "window.b = '乙';\n");
    const AssetTable& t = pack();
    EXPECT_EQ(serve_asset(t, "/kit/words.js", kContentSecurityPolicy).body,
              "const \\u63d0\\u793a = '\\u751f\\u6210\\u5931\\u8d25\\uff1a' + reason; // \\u5931\\u8d25\\u65f6\n");
    EXPECT_EQ(t.get("/kit/words.js").value(), "const 提示 = '生成失败：' + reason; // 失败时\n");
    const std::string run = "/__k4-run/" + std::to_string(t.index_of("/a.js").value()) + "." +
                            std::to_string(t.index_of("/b.js").value()) + ".js";
    // Scripts inside a run are escaped too, not just those served under their own address.
    const std::string body = serve_asset(t, run, kContentSecurityPolicy).body;
    EXPECT_NE(body.find("window.a = '\\u7532';"), std::string::npos) << body;
    EXPECT_NE(body.find("window.b = '\\u4e59';"), std::string::npos) << body;
    // The cast is needed where char is signed: a byte such as 0xE7 would be negative there and
    // pass the comparison.
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

    // A script the agent changed in its workspace is served as it wrote it.
    class Workspace final : public PageAssetSource {
    public:
        // Differs from the table in one key only, so one object shows both ways: the changed
        // script goes out as it is, and the others are still escaped.
        explicit Workspace(const AssetTable& t) : t_(t) {}
        std::optional<std::string> get(std::string_view key) const override {
            return key == "/kit/words.js" ? std::optional<std::string>("window.w = '改过';\n") : t_.get(key);
        }
        const AssetTable& table() const override { return t_; }
        bool built_in(std::string_view key) const override { return key != "/kit/words.js"; }

    private:
        const AssetTable& t_;
    } workspace(t);
    EXPECT_EQ(serve_asset(workspace, "/kit/words.js", kContentSecurityPolicy).body, "window.w = '改过';\n");
    // a.js comes from the table through this source, so it counts as built in and is escaped.
    EXPECT_EQ(serve_asset(workspace, "/a.js", kContentSecurityPolicy).body, "window.a = '\\u7532';\n");
}

// One text as written in a file and the same text as the page receives it.
struct AsciiCase {
    std::string written;
    std::string served;
};
class AsciiScript : public ::testing::TestWithParam<AsciiCase> {};
TEST_P(AsciiScript, EveryOtherCharacterBecomesItsEscape) { EXPECT_EQ(ascii_script(GetParam().written), GetParam().served); }
// The escape needs an odd number of backslashes before the u. One or three written backslashes
// already end in a spare one that the escape uses, so their number stays the same. Two are a
// complete pair, so a third is added. The pair for U+1F600 is worked out from 0xF600: the upper
// ten bits give d83d and the lower ten de00. A separator or an invalid byte anywhere leaves the
// entire text alone, so the characters before it are not escaped either.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsciiScript,
    ::testing::Values(
        AsciiCase{"var a = 'b' + `c${d}`; // e", "var a = 'b' + `c${d}`; // e"},
        AsciiCase{"'é·×'", "'\\u00e9\\u00b7\\u00d7'"},
        AsciiCase{"`${n} 张`", "`${n} \\u5f20`"},
        AsciiCase{"/[一-龥]+/u.test(s)", "/[\\u4e00-\\u9fa5]+/u.test(s)"},
        // Beyond the Basic Multilingual Plane: a surrogate pair.
        AsciiCase{"'😀'", "'\\ud83d\\ude00'"},
        // A character escaped without need keeps its one backslash; an escaped backslash before
        // it stays a backslash.
        AsciiCase{"'\\中'", "'\\u4e2d'"},
        AsciiCase{"'\\\\中'", "'\\\\\\u4e2d'"},
        AsciiCase{"'\\\\\\中'", "'\\\\\\u4e2d'"},
        // Line and paragraph separators end a // comment where they stand: left as written.
        AsciiCase{"// 注\u2028x = 1", "// 注\u2028x = 1"},
        AsciiCase{"'中\u2029'", "'中\u2029'"},
        // Not UTF-8 (a stray byte, a cut sequence, an overlong form, a surrogate): left as written.
        AsciiCase{"'中\xff'", "'中\xff'"},
        AsciiCase{"'中\xe4\xb8'", "'中\xe4\xb8'"},
        AsciiCase{"'\xc0\xaf中'", "'\xc0\xaf中'"},
        AsciiCase{"'\xed\xa0\x80'", "'\xed\xa0\x80'"}));

TEST(AssetTable, RefusesTruncatedAndPaddedBlobs) {
    test::TempHome home;
    fs::path root = home.path() / "p";
    write(root / "a.txt", "hello");
    fs::path out = home.path() / "b.bin";
    ASSERT_EQ(std::system((std::string(K4_ASSET_PACK) + " '" + root.string() + "' '" + out.string() + "'").c_str()), 0);
    std::string blob = read(out);
    // The complete blob must parse first; otherwise the refusals below could have another cause
    // than the cut.
    ASSERT_TRUE(AssetTable::parse(blob));
    // Cuts at nothing at all, near the start, in the middle and one byte before the end. Together
    // with the extra byte tested afterwards this means that the length must match exactly.
    for (std::size_t cut : {std::size_t(0), std::size_t(7), blob.size() / 2, blob.size() - 1})
        EXPECT_FALSE(AssetTable::parse(std::string_view(blob).substr(0, cut))) << "cut at " << cut;
    EXPECT_FALSE(AssetTable::parse(blob + "x"));
}

TEST(AssetTable, TheEmbeddedTableHasTheMainPage) {
    const AssetTable& t = embedded_assets();
    ASSERT_NE(t.find("/ui.html"), nullptr);
    // Uses the policy from the app's own configuration, not the constant that the tests above pass
    // in.
    ServedAsset s = serve_asset(t, "/ui.html", app_config().csp);
    EXPECT_EQ(s.status, 200);
    EXPECT_NE(s.csp.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(embedded_page_api_script().find("__K4__"), std::string_view::npos);
}

// The preset catalogue, the Qwen factory presets and the engine bundle are made by the build
// from their generators; the page must get the very bytes it got when they were committed
// files (sizes and SHA-256 of those files). A deliberate change to a generator changes these.
struct ServedBytes {
    std::string key;
    std::uint64_t size;
    std::string sha256_hex;
};
class GeneratedData : public ::testing::TestWithParam<ServedBytes> {};
// Reads the table built into the program, not one packed by the test, and hashes the raw bytes
// without any change of line ends or escaping.
TEST_P(GeneratedData, IsServedByteForByteAsTheCommittedFileWas) {
    const auto& c = GetParam();
    auto bytes = embedded_assets().get(c.key);
    // Fatal, because the lines below read through the optional.
    ASSERT_TRUE(bytes) << c.key << " is not served: the page would load without it";
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    // Two digits for each of the 32 bytes and a terminating zero: 65 characters.
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    EXPECT_EQ(bytes->size(), c.size) << c.key;
    EXPECT_EQ(std::string(hex), c.sha256_hex) << c.key << " differs from what the page was served before";
}
INSTANTIATE_TEST_SUITE_P(
    Files, GeneratedData,
    ::testing::Values(
        ServedBytes{"/workflows/forge-comfyui-catalog.js", 354374, "ed2881449fa43d64828b67ebfe4588e8465f2e074bd5d2082484c3cf30cf29e3"},
        ServedBytes{"/presets/qwen-factory-presets.js", 126654, "7d84f8dda5b25c5b11f8c930e0293de1c1902e5981c92746636b7a33ead22313"},
        ServedBytes{"/workflows/qwen-engine.js", 41412, "5d8aadceb32490e45cac8bd686684fd50c5588f741a93516af792a45c6728b72"}));

// The page loads the catalogue as its script; a second copy of the same data is not packed.
TEST(AssetTable, TheCatalogueIsServedInOneFormOnly) {
    EXPECT_EQ(embedded_assets().find("/workflows/forge-comfyui-catalog.json"), nullptr);
}

// The poster builder loads markup from a file anyone can write: no markup may ever run there.
TEST(AssetTable, ThePosterBuilderIsServedWithoutInlineScripts) {
    const std::string strict = page_policy("/poster-board/index.html");
    // Looks for the two sources side by side, as they stand in the script-src of the general
    // policy. 'unsafe-inline' alone would also be found in style-src, where it is meant to stay.
    EXPECT_EQ(strict.find("'unsafe-inline' 'wasm"), std::string::npos) << strict;
    EXPECT_NE(strict.find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos) << strict;
    EXPECT_NE(strict.find("style-src 'self' 'unsafe-inline'"), std::string::npos) << "styles keep what they had: " << strict;
    EXPECT_EQ(page_policy("/ui.html"), app_config().csp);
    ServedAsset s = serve_asset(embedded_assets(), "/poster-board/index.html", strict);
    ASSERT_EQ(s.status, 200);
    std::smatch m;
    // Checked again on the served response, because serving extends the policy it is given. Only
    // the script-src part is cut out, since style-src still contains the word.
    std::string script = s.csp.substr(s.csp.find("script-src"));
    script = script.substr(0, script.find(';'));
    EXPECT_EQ(script.find("unsafe-inline"), std::string::npos) << script;
    // The pattern excludes semicolons, so the nonce has to be in style-src itself and not in a
    // later directive.
    EXPECT_TRUE(std::regex_search(s.csp, m, std::regex("style-src [^;]*'nonce-")))
        << "the page's own style element carries a nonce the panel's styles reuse: " << s.csp;
}

// The inputs of one extend_policy call, in the order of its parameters after the policy, and the
// exact text expected back.
struct PolicyCase {
    std::string policy;
    std::vector<std::string> script_nonces, hashes, style_nonces;
    std::string want;
};
class ExtendPolicy : public ::testing::TestWithParam<PolicyCase> {};
TEST_P(ExtendPolicy, AddsSelfNoncesAndHashesOnlyWhereThereIsSomething) {
    const auto& c = GetParam();
    EXPECT_EQ(extend_policy(c.policy, c.script_nonces, c.hashes, c.style_nonces), c.want);
}
// With nothing to add, the policy comes back unchanged, even without 'self'. Otherwise 'self' is
// added if it is missing, then the nonces, then the hashes. A policy without style-src gets a new
// one at its end, which starts with 'self'. In "x-self" the word is only part of another source,
// so 'self' is still added, and it goes in before the semicolon that ends the directive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtendPolicy,
    ::testing::Values(
        PolicyCase{"default-src 'self'; script-src 'unsafe-inline'", {}, {}, {}, "default-src 'self'; script-src 'unsafe-inline'"},
        PolicyCase{"script-src 'unsafe-inline'", {}, {"'sha256-A'"}, {}, "script-src 'unsafe-inline' 'self' 'sha256-A'"},
        PolicyCase{"script-src 'self'", {"n1"}, {"'sha256-A'"}, {}, "script-src 'self' 'nonce-n1' 'sha256-A'"},
        PolicyCase{"default-src 'self'", {}, {}, {"s1", "s2"}, "default-src 'self'; style-src 'self' 'nonce-s1' 'nonce-s2'"},
        PolicyCase{"style-src x-self; img-src *", {}, {}, {"s"}, "style-src x-self 'self' 'nonce-s'; img-src *"}));

// No key means that the path is refused, which is different from a key that the table does not
// have.
struct KeyCase {
    std::string path;
    std::optional<std::string> key;
};
class AssetKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(AssetKeys, RequestPathsBecomeTableKeys) { EXPECT_EQ(asset_key_from_path(GetParam().path), GetParam().key); }
// The query and fragment are dropped and percent escapes are decoded before the segments are
// checked, so "/a/%2e%2e/b" is refused just like a plain "..". A "." segment is refused as well,
// not removed, and so is an encoded zero byte. An empty path and "/" both lead to the main page.
INSTANTIATE_TEST_SUITE_P(Cases, AssetKeys,
                         ::testing::Values(KeyCase{"/ui.html?ui-test=1", "/ui.html"}, KeyCase{"/", "/ui.html"},
                                           KeyCase{"", "/ui.html"}, KeyCase{"/a%20b.js#x", "/a b.js"},
                                           KeyCase{"/assets/fonts/x.woff2", "/assets/fonts/x.woff2"},
                                           KeyCase{"/../secret", std::nullopt}, KeyCase{"/a/%2e%2e/b", std::nullopt},
                                           KeyCase{"/a%00b", std::nullopt}, KeyCase{"/a/./b", std::nullopt}));

TEST(ContentType, ScriptsAreScriptsWhateverTheCase) {
    // The ending is compared without regard to case, and .mjs counts as a script like .js. An
    // ending without a type of its own, such as .task, falls back to application/octet-stream.
    EXPECT_EQ(content_type_for("/vendor/x.MJS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/a.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/assets/sfx-k3/a.mp3"), "audio/mpeg");
    EXPECT_EQ(content_type_for("/x.task"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/data.json"), "application/json");
}

}  // namespace
}  // namespace k4
