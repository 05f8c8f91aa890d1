#pragma once
// Data shared between threads is reachable only through its lock.
#include <mutex>
#include <optional>
#include <utility>

namespace k4 {

template <class T, class Mutex = std::mutex>
class Guarded {
public:
    class Handle {
    public:
        Handle(Mutex& m, T& v) : lock_(m), value_(&v) {}
        Handle(std::unique_lock<Mutex>&& l, T& v) : lock_(std::move(l)), value_(&v) {}
        T* operator->() { return value_; }
        T& operator*() { return *value_; }
        std::unique_lock<Mutex>& lock() { return lock_; }

    private:
        std::unique_lock<Mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    template <class... A>
    explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}

    Handle lock() { return Handle(mutex_, value_); }
    // Crash handlers and watchdogs must never wait on a lock.
    std::optional<Handle> try_lock() {
        std::unique_lock<Mutex> l(mutex_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        return Handle(std::move(l), value_);
    }

private:
    Mutex mutex_;
    T value_{};
};

}  // namespace k4
