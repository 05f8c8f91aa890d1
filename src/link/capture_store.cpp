#include "link/capture_store.h"

#include <algorithm>

namespace k4 {

std::string CaptureStore::put(std::string_view request_id, std::string_view role, std::string png) {
    std::string id = std::string(request_id) + "/" + std::string(role);
    auto file = std::make_shared<const std::string>(std::move(png));
    auto f = files_.lock();
    // A plug-in that answers one request twice replaces the first file.
    auto same = std::find_if(f->list.begin(), f->list.end(), [&](const File& x) { return x.id == id; });
    if (same != f->list.end()) {
        f->bytes -= same->png->size();
        f->list.erase(same);
    }
    f->bytes += file->size();
    f->list.push_back(File{id, std::move(file)});
    while (f->list.size() > 1 && (f->list.size() > max_files_ || f->bytes > max_bytes_)) {
        f->bytes -= f->list.front().png->size();
        f->list.pop_front();
    }
    return id;
}

CaptureFile CaptureStore::read(std::string_view id) const {
    auto f = files_.lock();
    auto it = std::find_if(f->list.begin(), f->list.end(), [&](const File& x) { return x.id == id; });
    return it == f->list.end() ? nullptr : it->png;
}

std::size_t CaptureStore::release(const std::vector<std::string>& ids) {
    auto f = files_.lock();
    std::size_t n = 0;
    for (const auto& id : ids) {
        auto it = std::find_if(f->list.begin(), f->list.end(), [&](const File& x) { return x.id == id; });
        if (it == f->list.end()) continue;
        f->bytes -= it->png->size();
        f->list.erase(it);
        ++n;
    }
    return n;
}

bool CaptureStore::holds(std::string_view id) const {
    auto f = files_.lock();
    return std::any_of(f->list.begin(), f->list.end(), [&](const File& x) { return x.id == id; });
}

std::size_t CaptureStore::files() const { return files_.lock()->list.size(); }
std::size_t CaptureStore::bytes() const { return files_.lock()->bytes; }

}  // namespace k4
