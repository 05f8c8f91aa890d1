/*
 * Keeps, for each window label, a bounded list of dropped paths in a shared service.
 * record_file_drop fills it and was_dropped searches it, both under one lock; before
 * install_file_drops has run, drops are ignored and the answer is false.
 */
#include "shell/file_drops.h"

#include <algorithm>
#include <deque>
#include <map>

#include "core/guarded.h"

namespace k4 {

namespace {

// A window keeps its most recent drops; older ones age out, so a long run stays small.
constexpr std::size_t kKeptPerWindow = 256;

struct FileDrops {
    Guarded<std::map<std::string, std::deque<std::string>>> by_label;
};

}  // namespace

void install_file_drops(App& app) {
    if (!app.service<FileDrops>()) app.services().add(std::make_shared<FileDrops>(), "FileDrops");
}

void record_file_drop(App& app, const std::string& label, const std::vector<std::string>& paths) {
    auto drops = app.service<FileDrops>();
    if (!drops) return;
    auto all = drops->by_label.lock();
    auto& kept = (*all)[label];
    for (const auto& p : paths) {
        // A path dropped again moves to the newest end instead of being stored twice, so it ages
        // out last.
        if (auto it = std::find(kept.begin(), kept.end(), p); it != kept.end()) kept.erase(it);
        kept.push_back(p);
        if (kept.size() > kKeptPerWindow) kept.pop_front();
    }
}

bool was_dropped(App& app, std::string_view label, std::string_view path) {
    auto drops = app.service<FileDrops>();
    if (!drops) return false;
    auto all = drops->by_label.lock();
    auto it = all->find(std::string(label));
    return it != all->end() && std::find(it->second.begin(), it->second.end(), path) != it->second.end();
}

}  // namespace k4
