#include "agent/ui_asset_resolver.h"

#include <gumbo.h>

#include <algorithm>
#include <vector>

#include "core/ids.h"
#include "core/log.h"
#include "platform/os.h"

namespace k4 {

namespace fs = std::filesystem;

namespace {

struct Edit {
    std::size_t at;      // offset in the source
    std::size_t remove;  // bytes taken out there
    std::string insert;
};

// What a URL parser reads of an attribute value: surrounding C0 controls and spaces dropped,
// tabs and line breaks removed anywhere.
std::string url_text(std::string_view v) {
    while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
    while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
    std::string out;
    for (char c : v)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// An address of this page's own origin: no scheme, and no second slash (or backslash, which
// http reads as one) that would name another host.
bool same_origin_reference(std::string_view value) {
    std::string v = url_text(value);
    if (v.empty()) return true;
    if (v[0] == '\\') return false;
    if (v.size() >= 2 && (v[0] == '/' || v[0] == '\\') && (v[1] == '/' || v[1] == '\\')) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (alpha(v[0])) {
        std::size_t i = 1;
        while (i < v.size() && (alpha(v[i]) || (v[i] >= '0' && v[i] <= '9') || v[i] == '+' || v[i] == '-' || v[i] == '.')) ++i;
        if (i < v.size() && v[i] == ':') return false;
    }
    return true;
}

bool is_reference_attribute(std::string_view name) {
    // HTML scripts load from "src", SVG scripts from "href" and "xlink:href".
    return name == "src" || name == "href" || (name.size() > 5 && name.substr(name.size() - 5) == ":href");
}

struct Walk {
    std::string_view src;
    bool base_href = false;
    std::vector<const GumboElement*> scripts, styles;
};

void collect(const GumboNode* node, Walk& w) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& e = node->v.element;
    if (e.original_tag.data && e.original_tag.length > 0) {
        if (e.tag == GUMBO_TAG_SCRIPT) w.scripts.push_back(&e);
        else if (e.tag == GUMBO_TAG_STYLE) w.styles.push_back(&e);
        else if (e.tag == GUMBO_TAG_BASE && gumbo_get_attribute(&e.attributes, "href")) w.base_href = true;
    }
    for (unsigned i = 0; i < e.children.length; ++i) collect(static_cast<const GumboNode*>(e.children.data[i]), w);
}

std::size_t offset_in(std::string_view src, const char* p) { return static_cast<std::size_t>(p - src.data()); }

// Takes the element's "nonce" out and, when `placeholder` is given, puts it first after the
// tag name.
void plan(const GumboElement& e, std::string_view src, std::string_view placeholder, std::vector<Edit>& edits) {
    if (const GumboAttribute* n = gumbo_get_attribute(&e.attributes, "nonce")) {
        std::size_t from = offset_in(src, n->original_name.data);
        std::size_t to = n->original_value.length > 0 ? offset_in(src, n->original_value.data) + n->original_value.length
                                                       : from + n->original_name.length;
        if (from < to && to <= src.size()) edits.push_back({from, to - from, {}});
    }
    if (placeholder.empty()) return;
    std::size_t at = e.start_pos.offset + 1;  // past '<'
    std::size_t end = e.start_pos.offset + e.original_tag.length;
    while (at < end && src[at] != ' ' && src[at] != '\t' && src[at] != '\n' && src[at] != '\f' && src[at] != '\r' &&
           src[at] != '/' && src[at] != '>')
        ++at;
    edits.push_back({at, 0, " nonce=\"" + std::string(placeholder) + "\""});
}

// A placeholder the page wrote itself would become a real nonce wherever it stands (another
// attribute, an embedded document): taken out, also where taking one out forms another.
void append_without_placeholders(std::string& out, std::string_view span) {
    std::string s(span);
    for (bool again = true; again;) {
        again = false;
        for (std::string_view token : {kScriptNoncePlaceholder, kStyleNoncePlaceholder})
            for (std::size_t at; (at = s.find(token)) != std::string::npos; again = true) s.erase(at, token.size());
    }
    out += s;
}

}  // namespace

std::string add_nonce_placeholders(std::string_view html) {
    // Parse errors are not looked at; recording each one costs more than the parse.
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* doc = gumbo_parse_with_options(&options, html.data(), html.size());
    Walk w{html};
    collect(doc->root, w);
    std::vector<Edit> edits;
    for (const GumboElement* e : w.scripts) {
        bool trusted = true;
        for (unsigned i = 0; i < e->attributes.length; ++i) {
            auto* a = static_cast<const GumboAttribute*>(e->attributes.data[i]);
            // A <base> makes a relative address name whatever host it says.
            if (is_reference_attribute(a->name) && (w.base_href || !same_origin_reference(a->value))) trusted = false;
        }
        plan(*e, html, trusted ? kScriptNoncePlaceholder : std::string_view(), edits);
    }
    for (const GumboElement* e : w.styles) plan(*e, html, kStyleNoncePlaceholder, edits);
    gumbo_destroy_output(&options, doc);

    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    std::string out;
    out.reserve(html.size() + edits.size() * 32);
    std::size_t pos = 0;
    for (const Edit& e : edits) {
        if (e.at < pos) continue;  // never overlaps; a defect would show as a missing nonce, not a mangled page
        append_without_placeholders(out, html.substr(pos, e.at - pos));
        out += e.insert;
        pos = e.at + e.remove;
    }
    append_without_placeholders(out, html.substr(pos));
    return out;
}

UiAssetResolver::UiAssetResolver(const AssetTable& embedded, std::shared_ptr<WorkspaceErrorSlot> error,
                                 std::shared_ptr<const WorkspaceState> state, bool official_only)
    : embedded_(embedded), error_(std::move(error)), state_(std::move(state)), official_only_(official_only) {}

void UiAssetResolver::record(std::string text) const {
    if (!error_) return;
    *error_->lock() = std::move(text);
}

std::optional<std::string> UiAssetResolver::get(std::string_view key) const {
    std::string_view rest = key;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string path = "ui-pure/" + std::string(rest);
    if (official_only_ || !state_) return embedded_.get(key);
    auto official = state_->official.find(path);
    if (official == state_->official.end()) return embedded_.get(key);

    platform::FileStat st;
    auto checked = validate_workspace_path(state_->root, path, st);
    if (!checked) {
        record(checked.error());
        return embedded_.get(key);
    }
    // A copy still as the start found it, holding the official bytes, is the built-in page:
    // served without reading and comparing it.
    auto same = state_->unchanged.find(path);
    if (same != state_->unchanged.end() && st.type == platform::FileType::Regular && file_identity_text(st) == same->second)
        return embedded_.get(key);
    std::string copy;
    if (auto e = agent_fs()->read(checked->root, checked->rel, copy, ~std::uint64_t{0})) {
        record(workspace_io_text(*e));
        return embedded_.get(key);
    }
    // The official hash is the hash of the embedded bytes: a copy of another size differs, one
    // of the same size is compared byte for byte with the page that would be served anyway,
    // which costs less than hashing it.
    if (const AssetEntry* entry = embedded_.find(key)) {
        if (copy.size() == entry->size) {
            auto built_in = embedded_.get(key);
            if (!built_in || *built_in == copy) return built_in;
        }
    } else if (sha256_hex(copy) == official->second) {
        return embedded_.get(key);
    }
    if (path.ends_with(".html")) return with_placeholders(path, copy);
    return copy;
}

bool UiAssetResolver::built_in(std::string_view key) const {
    std::string_view rest = key;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string path = "ui-pure/" + std::string(rest);
    if (official_only_ || !state_ || !state_->official.contains(path)) return true;
    platform::FileStat st;
    // A path that fails its check is served from the table (get records why).
    if (!validate_workspace_path(state_->root, path, st)) return true;
    auto same = state_->unchanged.find(path);
    return same != state_->unchanged.end() && st.type == platform::FileType::Regular &&
           file_identity_text(st) == same->second;
}

std::string UiAssetResolver::with_placeholders(const std::string& path, const std::string& copy) const {
    {
        auto marked = marked_.lock();
        auto it = marked->find(path);
        if (it != marked->end() && it->second.copy == copy) return it->second.html;
    }
    std::string html = add_nonce_placeholders(copy);
    (*marked_.lock())[path] = Marked{copy, html};
    return html;
}

namespace {
// The workspace's folder under the configuration folder, resolved first so that a linked home
// folder is no link on the way.
std::optional<fs::path> workspace_root(const AppIdentity& identity) {
    auto config = platform::xdg_config_home();
    if (!config) return std::nullopt;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(*config, ec);
    if (ec) resolved = *config;
    return resolved / identity.identifier / "agent-workspace";
}
}  // namespace

std::shared_ptr<WorkspaceHost> start_agent_workspace(const AppIdentity& identity, bool official_only) {
    auto host = std::make_shared<WorkspaceHost>();
    host->official_only = official_only;
    start_agent_workspace(*host, identity);
    return host;
}

void start_agent_workspace(WorkspaceHost& host_ref, const AppIdentity& identity) {
    WorkspaceHost* host = &host_ref;
    auto found = workspace_root(identity);
    if (!found) {
        *host->error->lock() = "AGENT_WORKSPACE_DATA_PATH_UNAVAILABLE";
        log_line("[工作区] 找不到配置文件夹，软件修改工作区不可用");
        return;
    }
    const fs::path& root = *found;
    auto state = load_workspace_state(root, identity.version, list_official_ui_asset_hashes(embedded_assets()));
    if (state) {
        host->state = std::move(*state);
    } else {
        *host->error->lock() = state.error();
        log_line("[工作区] 软件修改工作区没能载入（" + state.error() + "），页面只用内置版本");
    }
}

std::shared_ptr<UiAssetResolver> make_ui_asset_resolver(const WorkspaceHost& host) {
    return std::make_shared<UiAssetResolver>(embedded_assets(), host.error, host.state, host.official_only);
}

namespace {

class WaitingPageSource final : public PageAssetSource {
public:
    WaitingPageSource(std::shared_future<std::shared_ptr<UiAssetResolver>> resolver, bool fresh)
        : resolver_(std::move(resolver)), fresh_(fresh) {}
    std::optional<std::string> get(std::string_view key) const override {
        // A workspace that did not exist before this start holds only copies of the built-in
        // pages while it is written, so the built-in page is the answer the resolver would
        // give: the first start's window does not wait for its hundreds of copies.
        if (fresh_ && resolver_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return embedded_assets().get(key);
        return resolver_.get()->get(key);
    }
    bool built_in(std::string_view key) const override {
        if (fresh_ && resolver_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
        return resolver_.get()->built_in(key);
    }
    const AssetTable& table() const override { return embedded_assets(); }

private:
    std::shared_future<std::shared_ptr<UiAssetResolver>> resolver_;
    bool fresh_;
};

}  // namespace

WorkspaceStartJob::WorkspaceStartJob(const AppIdentity& identity, bool official_only)
    : host_(std::make_shared<WorkspaceHost>()) {
    host_->official_only = official_only;
    if (auto root = workspace_root(identity)) {
        std::error_code ec;
        fresh_ = fs::symlink_status(*root, ec).type() == fs::file_type::not_found;
    }
    resolver_ = std::async(std::launch::async, [host = host_, identity] {
                    start_agent_workspace(*host, identity);
                    return make_ui_asset_resolver(*host);
                }).share();
}

WorkspaceStartJob::~WorkspaceStartJob() { wait(); }

void WorkspaceStartJob::wait() { resolver_.wait(); }

std::shared_ptr<PageAssetSource> WorkspaceStartJob::page_source() {
    return std::make_shared<WaitingPageSource>(resolver_, fresh_);
}

}  // namespace k4
