#pragma once
// The async runtime: a task pool for asynchronous commands and a larger blocking pool for
// their file, process and image work. Pools grow on demand up to a cap, so a few long
// requests (a relayed download, a long poll) never starve the other commands.
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <type_traits>

namespace k4 {

class ThreadPool {
public:
    using Job = std::move_only_function<void()>;
    ThreadPool(std::string name, unsigned min_threads, unsigned max_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs the job on a worker; an exception that escapes it is reported as a panic of that
    // worker and the worker goes on.
    void post(Job job);
    unsigned threads() const;

private:
    void worker();
    std::string name_;
    unsigned min_, max_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<Job> jobs_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

// Runs jobs on a pool one at a time, in the order they were posted: work that must keep its
// order leaves the calling thread without overtaking itself. Jobs still queued when the strand
// goes run all the same (the pool holds the queue).
class Strand {
public:
    void post(ThreadPool& pool, ThreadPool::Job job);

private:
    struct Queue {
        std::mutex m;
        std::deque<ThreadPool::Job> jobs;
        bool running = false;
    };
    static void drain(const std::shared_ptr<Queue>& q);
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

struct Executors {
    Executors();
    ThreadPool tasks;
    ThreadPool blocking;
};

// Runs `f` on the blocking pool and waits for its value. Only call from a task, never from
// the main thread.
template <class F>
auto run_blocking(Executors& ex, F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(f));
    auto fut = task.get_future();
    ex.blocking.post([t = std::move(task)]() mutable { t(); });
    return fut.get();
}

}  // namespace k4
