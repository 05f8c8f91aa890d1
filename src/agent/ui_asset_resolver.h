#pragma once
// The program's page asset source: an official page the agent changed in its workspace is
// served from there, everything else from the embedded assets. Whatever goes wrong with a
// copy, the built-in page is served and the failure is recorded for the upgrade status.
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_states.h"
#include "agent/agent_workspace.h"
#include "core/app.h"
#include "core/guarded.h"
#include "shell/assets.h"

namespace k4 {

class UiAssetResolver final : public PageAssetSource {
public:
    UiAssetResolver(const AssetTable& embedded, std::shared_ptr<WorkspaceErrorSlot> error,
                    std::shared_ptr<const WorkspaceState> state, bool official_only);

    // `resolve_ui_asset`.
    std::optional<std::string> get(std::string_view key) const override;
    const AssetTable& table() const override { return embedded_; }
    // True unless the agent changed the key's copy since the start found it.
    bool built_in(std::string_view key) const override;

private:
    void record(std::string text) const;
    std::string with_placeholders(const std::string& path, const std::string& copy) const;

    const AssetTable& embedded_;
    std::shared_ptr<WorkspaceErrorSlot> error_;
    std::shared_ptr<const WorkspaceState> state_;
    bool official_only_;
    // The placeholder form of the last changed copy of each HTML page: parsing a page costs
    // many times reading it, and the same bytes always give the same form.
    struct Marked {
        std::string copy, html;
    };
    mutable Guarded<std::map<std::string, Marked>> marked_;
};

// An HTML copy with the shell's nonce placeholders: every style element and every script that
// runs inline or from a relative address gets the placeholder as its first attribute (so no
// "nonce" written after it counts); a script from another scheme or host keeps no nonce at all,
// or the page's policy would let remote code run. Placeholder texts anywhere else are taken out.
// The rest of the page stays byte for byte as it was.
std::string add_nonce_placeholders(std::string_view html);

// The start path the program and the test page host share: the root under the configuration
// folder (resolved first, so a linked home folder is no link on the way), the reconciliation
// with the embedded pages, and the host with its failure text.
std::shared_ptr<WorkspaceHost> start_agent_workspace(const AppIdentity& identity, bool official_only);
// The same, filling a host made beforehand.
void start_agent_workspace(WorkspaceHost& host, const AppIdentity& identity);
std::shared_ptr<UiAssetResolver> make_ui_asset_resolver(const WorkspaceHost& host);

// The start path on a thread of its own, so that the windows are built and the first pages
// served while a first start writes its hundreds of copies. The host is registered at once and
// filled by the thread; `wait` returns once it is, and must come before anything reads the
// host (the commands that read it wait). The page source it gives waits by itself, except
// while a workspace made by this start is written: its copies are then the built-in pages.
class WorkspaceStartJob {
public:
    WorkspaceStartJob(const AppIdentity& identity, bool official_only);
    ~WorkspaceStartJob();
    WorkspaceStartJob(const WorkspaceStartJob&) = delete;
    WorkspaceStartJob& operator=(const WorkspaceStartJob&) = delete;

    const std::shared_ptr<WorkspaceHost>& host() const { return host_; }
    void wait();
    // A page source that waits for the job at its first request, then serves as the resolver.
    std::shared_ptr<PageAssetSource> page_source();

private:
    std::shared_ptr<WorkspaceHost> host_;
    bool fresh_ = false;  // no workspace existed when this start began
    std::shared_future<std::shared_ptr<UiAssetResolver>> resolver_;
};

}  // namespace k4
