/*
 * Runs queued jobs on detached worker threads that are started on demand. ThreadPool::post()
 * queues a job and either wakes an idle worker or starts another; worker() takes jobs from the
 * front and runs them with the lock released. A Strand lays its own queue on top and keeps at most
 * one drain job on the pool, which works that queue in order.
 */
#include "core/executors.h"

#include <chrono>
#include <thread>

#include "core/panic.h"
#include "core/threads.h"

namespace k4 {

ThreadPool::ThreadPool(std::string name, unsigned min_threads, unsigned max_threads)
    : name_(std::move(name)), min_(min_threads), max_(max_threads < 1 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    // Detached threads cannot be joined, so the count stands in for a join. A worker looks at
    // stopping_ only when the queue is empty, so it works off queued jobs first.
    idle_cv_.wait(lock, [&] { return threads_ == 0; });
}

unsigned ThreadPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void ThreadPool::post(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
        cv_.notify_one();
        return;
    }
    if (threads_ < max_) {
        // Counted under the lock before the thread runs, so concurrent posts cannot pass max_ and
        // the destructor already waits for it.
        ++threads_;
        try {
            std::thread([this] { worker(); }).detach();
        } catch (const std::system_error&) {
            --threads_;  // the queued job waits for a running worker
        }
    }
}

void ThreadPool::worker() {
    set_thread_name(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool got = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // With a minimum of 2, a third worker idle for 30 seconds leaves and the last two
            // stay.
            if (!got && threads_ > min_) break;  // shrink back after a burst
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // Released so that the job may itself post to this pool.
        lock.unlock();
        try {
            job();
        } catch (...) {
            report_exception_as_panic(std::current_exception());
        }
        lock.lock();
    }
    --threads_;
    // Notified with the lock held, so the destructor cannot go on to destroy idle_cv_ during this
    // call.
    idle_cv_.notify_all();
}

void Strand::post(ThreadPool& pool, ThreadPool::Job job) {
    bool start = false;
    {
        std::lock_guard lock(queue_->m);
        queue_->jobs.push_back(std::move(job));
        start = !queue_->running;
        queue_->running = true;
    }
    if (start) pool.post([q = queue_] { drain(q); });
}

void Strand::drain(const std::shared_ptr<Queue>& q) {
    for (;;) {
        ThreadPool::Job job;
        {
            std::lock_guard lock(q->m);
            if (q->jobs.empty()) {
                // Cleared under the same lock as the empty check: a concurrent post is either seen
                // here or starts a new drain.
                q->running = false;
                return;
            }
            job = std::move(q->jobs.front());
            q->jobs.pop_front();
        }
        // One job's failure is reported like any worker's and the jobs after it still run.
        try {
            job();
        } catch (...) {
            report_exception_as_panic(std::current_exception());
        }
    }
}

Executors::Executors() : tasks("k4-task", 2, 64), blocking("k4-blocking", 2, 128) {}

}  // namespace k4
