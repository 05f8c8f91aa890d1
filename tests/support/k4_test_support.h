#pragma once
// Shared by the C++ test suites: a private HOME with its XDG folders, environment variables set
// for one test, and a reply sink that a test can wait on.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/command.h"
#include "core/json.h"

namespace k4::test {

// Environment variables set or unset for a test's lifetime, each put back as it was.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const char* name, const std::string& value) { set(name, value); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

private:
    void remember(const char* name) {
        if (saved_.count(name)) return;
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Points HOME and the XDG folders at a fresh temporary folder for the test's lifetime.
class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "k4-test-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR"}) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
        ::unsetenv("XDG_DOCUMENTS_DIR");
        ::unsetenv("XDG_DESKTOP_DIR");
    }
    ~TempHome() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path data_dir() const { return root_ / ".local/share" / "晴岚画匣"; }

private:
    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CaptureSink final : public ReplySink {
public:
    void finish(Outcome o) override {
        std::lock_guard l(m_);
        out_ = std::move(o);
        finished_on_ = std::this_thread::get_id();
        ++count_;
        cv_.notify_all();
    }
    // The thread that answered (a command answered from a worker finishes on that worker).
    std::thread::id finished_on() {
        std::lock_guard l(m_);
        return finished_on_;
    }
    // Waits for the answer (async commands answer from a worker).
    Outcome wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock l(m_);
        cv_.wait_for(l, limit, [&] { return out_.has_value(); });
        return out_.value_or(Outcome{Outcome::Kind::Reject, "\"(no answer)\"", {}});
    }
    int count() {
        std::lock_guard l(m_);
        return count_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Outcome> out_;
    std::thread::id finished_on_;
    int count_ = 0;
};

// A request from `label` showing `url`, with JSON arguments.
inline Request make_request(std::string command, Json args, std::string label = "main",
                            std::optional<std::string> url = std::string("lumivander://localhost/ui.html"),
                            std::shared_ptr<CaptureSink>* sink_out = nullptr) {
    auto sink = std::make_shared<CaptureSink>();
    if (sink_out) *sink_out = sink;
    Request r;
    r.caller = {std::move(label), std::move(url)};
    r.command = command;
    r.args = std::move(args);
    r.reply = Reply(sink, std::move(command));
    return r;
}

inline Json outcome_json(const Outcome& o) { return parse_json(o.body); }

}  // namespace k4::test
