// The page source over the real embedded pages: which copies are served, with nonces only where
// the page's own code runs, and what is recorded when a copy cannot be used.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "agent/ui_asset_resolver.h"
#include "agent_test_support.h"
#include "shell/app_config.h"

namespace k4 {
namespace {

using namespace k4::test;

// Both texts appear in the inputs as well as the expected outputs, because a page may already
// carry a placeholder. Serving a page has to replace them, so a later test looks for any leftover
// "__K4_" in the body.
const std::string S = "__K4_SCRIPT_NONCE__";
const std::string T = "__K4_STYLE_NONCE__";

// The label in what is printed when a case fails, since the markup alone would not say which rule
// broke.
struct NonceCase {
    const char* what;
    std::string in;
    std::string out;
};

TEST(NoncePlaceholders, GoOnlyWhereThePagesOwnCodeRunsAndNowhereElse) {
    // The nonce goes directly behind the tag name and the other bytes stay put. An existing nonce
    // is cut out without its surrounding blanks, hence the "<script  src" and "\" >" in the
    // expected texts. Placeholders found anywhere else are removed, and removal has to repeat: in
    // "__K4_SCRIPT" + S + "_NONCE__", cutting out the inner S joins the halves into a new S, which
    // must go too, leaving an empty string.
    const NonceCase cases[] = {
        {"inline script", "<script>a()</script>", "<script nonce=\"" + S + "\">a()</script>"},
        {"relative script", "<script src=\"js/a.js\"></script>", "<script nonce=\"" + S + "\" src=\"js/a.js\"></script>"},
        {"root-relative script", "<script src=/a.js></script>", "<script nonce=\"" + S + "\" src=/a.js></script>"},
        {"upper-case tag", "<SCRIPT SRC=\"a.js\"></SCRIPT>", "<SCRIPT nonce=\"" + S + "\" SRC=\"a.js\"></SCRIPT>"},
        {"slash after the name", "<script/src=\"a.js\"></script>", "<script nonce=\"" + S + "\"/src=\"a.js\"></script>"},
        {"remote script", "<script src=\"https://cdn.example/a.js\"></script>", "<script src=\"https://cdn.example/a.js\"></script>"},
        {"scheme-relative", "<script src=\"//cdn.example/a.js\"></script>", "<script src=\"//cdn.example/a.js\"></script>"},
        {"backslash host", "<script src=\"\\\\cdn.example\\a.js\"></script>", "<script src=\"\\\\cdn.example\\a.js\"></script>"},
        {"slash backslash host", "<script src=\"/\\cdn.example/a.js\"></script>", "<script src=\"/\\cdn.example/a.js\"></script>"},
        {"spaced scheme", "<script src=\" https://x/a.js\"></script>", "<script src=\" https://x/a.js\"></script>"},
        {"scheme split by a tab", "<script src=\"java&#9;script:alert(1)\"></script>", "<script src=\"java&#9;script:alert(1)\"></script>"},
        {"data address", "<script src=\"data:text/javascript,1\"></script>", "<script src=\"data:text/javascript,1\"></script>"},
        {"remote script loses its nonce", "<script nonce=\"abc\" src=\"https://x/a.js\"></script>", "<script  src=\"https://x/a.js\"></script>"},
        {"inline nonce overwritten", "<script nonce=\"abc\">a()</script>", "<script nonce=\"" + S + "\" >a()</script>"},
        {"style", "<style>p{}</style>", "<style nonce=\"" + T + "\">p{}</style>"},
        {"built-in style placeholder", "<style nonce=\"" + T + "\">p{}</style>", "<style nonce=\"" + T + "\" >p{}</style>"},
        {"a base makes relative addresses foreign",
         "<base href=\"https://x/\"><script src=\"a.js\"></script><script>1</script>",
         "<base href=\"https://x/\"><script src=\"a.js\"></script><script nonce=\"" + S + "\">1</script>"},
        {"placeholder text elsewhere", "<div data-x=\"" + S + "\">" + T + "</div>", "<div data-x=\"\"></div>"},
        {"placeholder in an embedded document",
         "<iframe srcdoc=\"<script nonce=" + S + " src=https://x></script>\"></iframe>",
         "<iframe srcdoc=\"<script nonce= src=https://x></script>\"></iframe>"},
        {"a second nonce behind a removed one",
         "<script src=\"https://x\" nonce=\"a\" nonce=\"" + S + "\"></script>",
         "<script src=\"https://x\"  nonce=\"\"></script>"},
        {"placeholder split by another", "__K4_SCRIPT" + S + "_NONCE__", ""},
        {"svg script from elsewhere", "<svg><script href=\"https://x/a.js\"></script></svg>", "<svg><script href=\"https://x/a.js\"></script></svg>"},
        {"svg inline script", "<svg><script>1</script></svg>", "<svg><script nonce=\"" + S + "\">1</script></svg>"},
        {"the rest stays as written",
         "<!doctype html>\n<!-- <script>x</script> -->\n<P CLASS=a   id='b'>text &amp; more</P>\r\n",
         "<!doctype html>\n<!-- <script>x</script> -->\n<P CLASS=a   id='b'>text &amp; more</P>\r\n"},
    };
    // The comparison is byte for byte, so re-serialising the page would fail the last case through
    // its attribute quoting, letter case, blanks or line ends.
    for (const auto& c : cases) EXPECT_EQ(add_nonce_placeholders(c.in), c.out) << c.what;
}

// A workspace holding three of the real official pages.
class Resolver : public ::testing::Test {
protected:
    // Loading the state over an empty folder writes the picked files there as the workspace's
    // copies. The tests then edit those files on disk and ask a resolver what it serves.
    void SetUp() override {
        std::vector<OfficialFile> picked;
        for (auto& f : list_official_ui_assets(embedded_assets()))
            if (f.path == "ui-pure/ui.html" || f.path == "ui-pure/frame/bridge-adapter.js" || f.path == "ui-pure/frame/l4-window.css")
                picked.push_back(f);
        // A renamed page would otherwise drop out of the selection unnoticed, and tests that edit
        // its copy would be checking something else.
        ASSERT_EQ(picked.size(), 3u);
        auto s = load_workspace_state(root(), "1.0.0", picked);
        ASSERT_TRUE(s) << s.error();
        state = *s;
    }
    fs::path root() const { return tmp.path() / "ws"; }
    // Each call builds a new resolver from the state held at that moment, so a test that replaces
    // state must do it before calling this. The slot is shared by all of them, which lets
    // recorded() see the failure of any resolver.
    UiAssetResolver resolver(bool official_only = false) { return UiAssetResolver(embedded_assets(), slot, state, official_only); }
    // Returns a copy of the entry; what lock() handed out is destroyed at the end of the
    // statement, so the caller holds nothing.
    std::optional<std::string> recorded() { return *slot->lock(); }

    // Declared first and therefore destroyed last, after the state and the slot.
    TempDir tmp;
    std::shared_ptr<const WorkspaceState> state;
    std::shared_ptr<WorkspaceErrorSlot> slot = std::make_shared<WorkspaceErrorSlot>();
};

// The keys are of three kinds: copies that exist in the workspace, pages that were not picked and
// so have no copy, and a name made up for the test. For the last, the resolver has to give the
// same answer as the embedded table.
TEST_F(Resolver, UnchangedCopiesAndOtherFilesComeFromTheEmbeddedPages) {
    auto r = resolver();
    for (const char* key : {"/ui.html", "/frame/bridge-adapter.js", "/frame/l4-window.css", "/assets/body/body_full.png",
                            "/ui-main.js", "/nope.js"})
        EXPECT_EQ(r.get(key), embedded_assets().get(key)) << key;
    // Having no copy for a key is not a failure, so nothing may be recorded for it.
    EXPECT_FALSE(recorded());
}

TEST_F(Resolver, ChangedCopiesAreServedTheHtmlWithItsNoncesOnRequest) {
    // One page covers the cases that matter together: an inline style, an inline script, a
    // relative script and a remote one that must stay without a nonce.
    put_file(root() / "ui-pure/ui.html",
             "<!doctype html><style>p{}</style><script>window.x=1</script><script src=\"ui-main.js\"></script>"
             "<script src=\"https://cdn.example/evil.js\"></script>");
    // The tag inside this script is plain text. It must come back untouched, because placeholders
    // are added to HTML and not to other copies.
    put_file(root() / "ui-pure/frame/bridge-adapter.js", "changed <script>not parsed</script>");
    auto r = resolver();
    EXPECT_EQ(r.get("/frame/bridge-adapter.js"), "changed <script>not parsed</script>");
    auto html = r.get("/ui.html");
    ASSERT_TRUE(html);
    EXPECT_EQ(*html, "<!doctype html><style nonce=\"" + T + "\">p{}</style><script nonce=\"" + S +
                         "\">window.x=1</script><script nonce=\"" + S + "\" src=\"ui-main.js\"></script>"
                         "<script src=\"https://cdn.example/evil.js\"></script>");
    EXPECT_EQ(r.get("//ui.html"), html) << "two leading slashes name the same copy";

    // Served as the program serves a page: fresh nonces in the page and in its policy.
    ServedAsset served = serve_asset(r, "/ui.html", app_config().csp);
    EXPECT_EQ(served.body.find("__K4_"), std::string::npos);
    // The opening text <script nonce=" is 15 characters long, so at is the first character of the
    // nonce, which runs up to the next quote.
    auto at = served.body.find("<script nonce=\"") + 15;
    std::string nonce = served.body.substr(at, served.body.find('"', at) - at);
    // The browser runs the script only if the policy names the same nonce, so page and policy have
    // to be filled from one value.
    EXPECT_NE(served.csp.find("'nonce-" + nonce + "'"), std::string::npos) << served.csp;
    // A copy that differs from the official page is a normal case, not an error to record.
    EXPECT_FALSE(recorded());
}

TEST_F(Resolver, ACopyThatCannotBeUsedFallsBackAndIsRecorded) {
    fs::remove(root() / "ui-pure/ui.html");
    // The same resolver serves both halves of the test. The folder is replaced after its first
    // answer, so it has to look at the disk on each request and not just when it is built.
    auto r = resolver();
    EXPECT_EQ(r.get("/ui.html"), embedded_assets().get("/ui.html"));
    EXPECT_EQ(recorded(), "AGENT_WORKSPACE_IO:NotFound");

    // The link replaces the folder, not the file, so the last path component is an ordinary file
    // with readable content. Getting the embedded script shows that links are refused in parent
    // folders as well. The old folder must be removed first, since a link cannot be created over
    // an existing path.
    put_file(tmp.path() / "elsewhere/bridge-adapter.js", "planted");
    fs::remove_all(root() / "ui-pure/frame");
    fs::create_symlink(tmp.path() / "elsewhere", root() / "ui-pure/frame");
    EXPECT_EQ(r.get("/frame/bridge-adapter.js"), embedded_assets().get("/frame/bridge-adapter.js"));
    // The slot now holds the later failure in place of NotFound.
    EXPECT_EQ(recorded(), "AGENT_WORKSPACE_LINK");
}

TEST_F(Resolver, OfficialPagesOnlyAndAFailedLoadNeverReadTheWorkspace) {
    // The copy differs from the embedded page, so an answer taken from the workspace would show in
    // the content as well as in the read count.
    put_file(root() / "ui-pure/ui.html", "<p>changed</p>");
    auto faults = std::make_shared<FaultAgentFs>();
    int reads = 0;
    // Returning nullopt injects no error and lets the call go ahead; the hook only counts.
    faults->set_hook([&](const AgentFsCall& c) -> std::optional<FsError> {
        if (c.op == AgentFsOp::Read) ++reads;
        return std::nullopt;
    });
    ScopedAgentFs scope(faults);
    EXPECT_EQ(resolver(true).get("/ui.html"), embedded_assets().get("/ui.html"));
    // A null state stands for a load that failed: there is no workspace to consult, and requests
    // still get the embedded pages.
    UiAssetResolver unloaded(embedded_assets(), slot, nullptr, false);
    EXPECT_EQ(unloaded.get("/ui.html"), embedded_assets().get("/ui.html"));
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(recorded());
    // This is the control for the zero above: an ordinary resolver under the same hook serves the
    // changed copy and raises the count to one. The text has no script or style, so it comes back
    // without placeholders.
    EXPECT_EQ(resolver().get("/ui.html"), "<p>changed</p>");
    EXPECT_EQ(reads, 1);
}

// The copies the start found holding their official bytes are served without a read; a
// copy changed afterwards (here with as many bytes) is read and served as changed.
TEST_F(Resolver, UntouchedCopiesAreNotReadAndAChangedOneIsSeenAtOnce) {
    // The start after the one that wrote the copies knows them.
    after_file_clock_passes(root() / "workspace-state.json");
    std::vector<OfficialFile> picked;
    for (auto& f : list_official_ui_asset_hashes(embedded_assets()))
        if (f.path == "ui-pure/ui.html" || f.path == "ui-pure/frame/bridge-adapter.js" || f.path == "ui-pure/frame/l4-window.css")
            picked.push_back(f);
    // This second load finds the copies written by SetUp and compares them with the official
    // hashes. Its result must replace state before resolver() is called below.
    auto s = load_workspace_state(root(), "1.0.0", picked);
    ASSERT_TRUE(s) << s.error();
    state = *s;
    // The rest of the test depends on this: a copy missing from unchanged would have to be read.
    ASSERT_EQ(state->unchanged.size(), 3u);

    auto faults = std::make_shared<FaultAgentFs>();
    std::vector<std::string> reads;
    faults->set_hook([&](const AgentFsCall& c) -> std::optional<FsError> {
        if (c.op == AgentFsOp::Read) reads.push_back(c.rel.generic_string());
        return std::nullopt;
    });
    ScopedAgentFs scope(faults);
    auto r = resolver();
    for (const char* key : {"/ui.html", "/frame/bridge-adapter.js", "/frame/l4-window.css"}) {
        EXPECT_EQ(r.get(key), embedded_assets().get(key)) << key;
        EXPECT_TRUE(r.built_in(key)) << key;
    }
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(reads.empty()) << reads.size() << " copies read, the first " << reads.front();

    std::string changed = *embedded_assets().get("/frame/bridge-adapter.js");
    // The first byte becomes '/' or, if it already is one, '#'. The content is thus sure to differ
    // while the length stays equal, so a check of the size alone would miss the change.
    changed[0] = changed[0] == '/' ? '#' : '/';
    put_file(root() / "ui-pure/frame/bridge-adapter.js", changed);
    EXPECT_TRUE(r.get("/frame/bridge-adapter.js") == changed) << "the page would have kept the built-in script";
    // Told apart without reading it: the main page loads the changed script on its own.
    EXPECT_FALSE(r.built_in("/frame/bridge-adapter.js"));
    EXPECT_TRUE(r.built_in("/ui.html"));
    // Exactly one read in the whole test: the get() of the changed script. Neither that script's
    // built_in() calls nor the untouched copies added another.
    EXPECT_EQ(reads, (std::vector<std::string>{"ui-pure/frame/bridge-adapter.js"}));
    EXPECT_FALSE(recorded());
}

// The start job of the program, with the configuration folder in a temporary HOME.
class StartJob : public ::testing::Test {
protected:
    void SetUp() override {
        const char* was = std::getenv("XDG_CONFIG_HOME");
        // An unset variable is kept apart from an empty one, so that TearDown can restore either.
        // The value is copied because setenv may invalidate the pointer from getenv.
        saved = was ? std::optional<std::string>(was) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    }
    // The environment belongs to the whole process; without this, later tests would be pointed at
    // a deleted folder.
    void TearDown() override {
        if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }
    // Must match the path the job derives from XDG_CONFIG_HOME and the identifier, as the tests
    // look for its files here.
    fs::path root() const { return tmp.path() / "config" / AppIdentity{}.identifier / "agent-workspace"; }

    TempDir tmp;
    std::optional<std::string> saved;
};

// A first start's window is served while the job still writes its copies: held at its first
// write, the job does not hold up the page, which is the built-in one.
TEST_F(StartJob, AFreshWorkspaceServesTheBuiltInPagesWhileItsCopiesAreWritten) {
    auto faults = std::make_shared<FaultAgentFs>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    faults->set_hook([&](const AgentFsCall& c) -> std::optional<FsError> {
        // exchange returns the previous value: the first write gets false and waits, later ones
        // get true and pass. The flag is atomic because the test reads it while the job may run on
        // another thread.
        if (c.op == AgentFsOp::WriteNew && !held.exchange(true)) released.wait();
        return std::nullopt;
    });
    ScopedAgentFs scope(faults);
    WorkspaceStartJob job(AppIdentity{}, false);
    auto source = job.page_source();
    // Asked on a second thread, so a source that blocks shows up as a timeout and does not hang
    // the test.
    auto page = std::async(std::launch::async, [&] { return source->get("/ui.html"); });
    bool answered = page.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The release must come before the ASSERT. Returning early destroys page, whose destructor
    // waits for its thread; with the job still held, a blocked get() would then never end.
    release.set_value();
    ASSERT_TRUE(answered) << "the first window waited for the workspace's copies";
    EXPECT_EQ(page.get(), embedded_assets().get("/ui.html"));
    job.wait();
    // Without this, a job that never reached the hook would let the test pass without having held
    // anything.
    EXPECT_TRUE(held.load()) << "the job wrote no copy";
    EXPECT_TRUE(fs::exists(root() / "ui-pure/ui.html"));
    EXPECT_EQ(source->get("/ui.html"), embedded_assets().get("/ui.html"));
}

// A workspace from an earlier start may hold a changed page: that is served, so the source
// waits for the job rather than answering with the built-in page.
TEST_F(StartJob, AnExistingWorkspaceIsServedAsTheJobFoundIt) {
    { WorkspaceStartJob first(AppIdentity{}, false); first.wait(); }
    ASSERT_TRUE(fs::exists(root() / "ui-pure/frame/l4-window.css"));
    put_file(root() / "ui-pure/frame/l4-window.css", "/* changed */");
    WorkspaceStartJob job(AppIdentity{}, false);
    // There is deliberately no job.wait() before this: get() itself has to wait until the job has
    // looked at the copies.
    EXPECT_EQ(job.page_source()->get("/frame/l4-window.css"), "/* changed */");
}

TEST(OfficialAssets, AreTheServedPageFilesOfTheEmbeddedTableAsPagesGetThem) {
    auto list = list_official_ui_assets(embedded_assets());
    ASSERT_FALSE(list.empty());
    bool main_page = false;
    for (const auto& f : list) {
        EXPECT_TRUE(is_allowed_ui_asset_path(f.path)) << f.path;
        // "ui-pure" is seven characters, so "ui-pure/ui.html" becomes the key "/ui.html", with its
        // slash kept.
        EXPECT_EQ(embedded_assets().get(f.path.substr(7)), f.content) << f.path;
        main_page = main_page || f.path == "ui-pure/ui.html";
    }
    EXPECT_TRUE(main_page);
}

}  // namespace
}  // namespace k4
