#pragma once
// Dialogs answered from a test's script: each dialog takes the next scripted answer, and one
// without an answer left is dismissed (as if the user closed it). Every dialog shown is
// recorded in order.
//
// The test page host has no test code inside it, so there the script is a file: a JSON array
// of answers ({"answer": "confirm"} or {"answer": "decline"} for a message, {"pick": "<path>"}
// or {"pick": null} for a picker) that each dialog pops from the front, rewriting the file, and
// each shown dialog is appended to a log file as one JSON line.
//
// A held answer keeps its dialog open until the test releases it, so a test can act while a
// dialog waits (a second request, a reload): push_hold() and release() here, or
// {"answer": "hold"} in the script file, released by writing the real answer into the then
// empty script.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dialogs.h"

namespace k4::platform {

class FakeDialogs final : public Dialogs {
public:
    struct Shown {
        std::string kind;  // "confirm" or "pick"
        std::string owner, title, message, confirm, cancel;
        PickKind pick_kind = PickKind::File;
    };
    struct Answer {
        DialogAnswer confirm = DialogAnswer::Declined;
        std::optional<std::filesystem::path> pick;
        bool hold = false;
    };

    FakeDialogs() = default;
    // File mode (the test page host): answers from `script`, records to `log`.
    FakeDialogs(std::filesystem::path script, std::filesystem::path log)
        : script_(std::move(script)), log_(std::move(log)) {}

    void push_confirm(DialogAnswer a) {
        std::lock_guard l(m_);
        answers_.push_back({a, std::nullopt});
    }
    void push_pick(std::optional<std::filesystem::path> p) {
        std::lock_guard l(m_);
        answers_.push_back({DialogAnswer::Declined, std::move(p)});
    }
    void push_hold() {
        std::lock_guard l(m_);
        answers_.push_back({DialogAnswer::Declined, std::nullopt, true});
    }
    // Answers the dialog that waits on a held answer (or the next one to take it).
    void release(DialogAnswer a) {
        std::lock_guard l(m_);
        released_.push_back(a);
        cv_.notify_all();
    }
    std::vector<Shown> shown() {
        std::lock_guard l(m_);
        return shown_;
    }
    // Waits until `n` dialogs were shown; false when that did not happen in time.
    bool wait_shown(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, limit, [&] { return shown_.size() >= n; });
    }

    DialogAnswer confirm(const ConfirmRequest& rq) override {
        std::unique_lock l(m_);
        record({"confirm", rq.owner, rq.title, rq.message, rq.confirm, rq.cancel, PickKind::File});
        auto a = next();
        if (a && a->hold) return held(l);
        return a ? a->confirm : DialogAnswer::Declined;
    }
    std::optional<std::filesystem::path> pick(const PickRequest& rq) override {
        std::lock_guard l(m_);
        record({"pick", rq.owner, rq.title, {}, {}, {}, rq.kind});
        auto a = next();
        return a ? a->pick : std::nullopt;
    }

private:
    DialogAnswer held(std::unique_lock<std::mutex>& l) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        if (script_.empty()) {
            if (!cv_.wait_until(l, limit, [&] { return !released_.empty(); })) return DialogAnswer::Declined;
            DialogAnswer a = released_.front();
            released_.pop_front();
            return a;
        }
        // The script file is the test's only way in: the next answer written there releases it.
        l.unlock();
        while (std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard again(m_);
            if (auto a = next(); a && !a->hold) return a->confirm;
        }
        l.lock();
        return DialogAnswer::Declined;
    }
    void record(Shown s) {
        shown_.push_back(s);
        cv_.notify_all();
        if (log_.empty()) return;
        nlohmann::json line = {{"kind", s.kind},   {"owner", s.owner},   {"title", s.title},
                               {"message", s.message}, {"confirm", s.confirm}, {"cancel", s.cancel},
                               {"folder", s.pick_kind == PickKind::Folder}};
        std::ofstream(log_, std::ios::app) << line.dump() << "\n";
    }
    std::optional<Answer> next() {
        if (script_.empty()) {
            if (answers_.empty()) return std::nullopt;
            Answer a = answers_.front();
            answers_.pop_front();
            return a;
        }
        std::ifstream in(script_);
        std::stringstream text;
        text << in.rdbuf();
        auto list = nlohmann::json::parse(text.str(), nullptr, false);
        if (!list.is_array() || list.empty()) return std::nullopt;
        nlohmann::json first = list.front();
        list.erase(list.begin());
        std::ofstream(script_, std::ios::trunc) << list.dump();
        Answer a;
        if (first.is_object()) {
            if (first.contains("answer")) a.confirm = first["answer"] == "confirm" ? DialogAnswer::Confirmed : DialogAnswer::Declined;
            a.hold = first.value("answer", "") == "hold";
            if (first.contains("pick") && first["pick"].is_string()) a.pick = std::filesystem::path(first["pick"].get<std::string>());
        }
        return a;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<DialogAnswer> released_;
    std::deque<Answer> answers_;
    std::vector<Shown> shown_;
    std::filesystem::path script_, log_;
};

}  // namespace k4::platform
