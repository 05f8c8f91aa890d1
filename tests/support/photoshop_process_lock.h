#pragma once
// The machine's one Photoshop. The plug-in installer rightly refuses while a process named
// Photoshop runs anywhere on the machine (it reads all of /proc), so a test that runs a stand-in
// by that name and a test that needs none running must never overlap: not within one CTest run
// (its RESOURCE_LOCK k4_photoshop_process keeps CTest's slots free as well), nor beside the
// node tests of the same run, nor beside another checkout's run. Every such test holds an
// exclusive flock on one fixed file for as long as its stand-in runs or it needs none running;
// tests/e2e/lib/photoshop-lock.mjs takes the same file. A test that finds the lock taken waits
// for it: it never fails for what another run does. Its time waiting is not its own: a program
// whose cases have a limit of their own (K4_TEST_OWN_LIMIT_S) is stopped once a case has run that
// long not counting its waits for the lock, and CTest's limit for it only keeps the run finite.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace k4::test {

// Not under TMPDIR or XDG_RUNTIME_DIR: tests point both at folders of their own.
inline constexpr const char* kPhotoshopProcessLock = "/tmp/k4-photoshop-process.lock";

// The program's own limit, when K4_TEST_OWN_LIMIT_S sets one: time since the program started,
// less every wait for the machine's Photoshop lock (one still under way included).
class OwnTimeLimit {
public:
    using Clock = std::chrono::steady_clock;
    static OwnTimeLimit& get() {
        static OwnTimeLimit limit;
        return limit;
    }
    void wait_begins() { waiting_since_.store(Clock::now().time_since_epoch().count()); }
    void wait_ends() {
        auto since = waiting_since_.exchange(0);
        if (since) waited_.fetch_add(Clock::now().time_since_epoch().count() - since);
    }

private:
    OwnTimeLimit() {
        const char* v = std::getenv("K4_TEST_OWN_LIMIT_S");
        int seconds = v ? std::atoi(v) : 0;
        if (seconds <= 0) return;
        auto start = Clock::now();
        std::thread([this, start, seconds] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                auto now = Clock::now();
                auto since = waiting_since_.load();
                Clock::duration waited(waited_.load() + (since ? now.time_since_epoch().count() - since : 0));
                if (now - start - waited < std::chrono::seconds(seconds)) continue;
                std::fprintf(stderr, "this case ran past its own limit of %d s (besides %lld s waiting for %s)\n", seconds,
                             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(waited).count()),
                             "the machine's Photoshop lock");
                std::fflush(stderr);
                std::_Exit(124);
            }
        }).detach();
    }
    std::atomic<Clock::rep> waiting_since_{0};
    std::atomic<Clock::rep> waited_{0};
};

// Started with the program, so the limit counts from its start as CTest's did.
inline const OwnTimeLimit& own_time_limit = OwnTimeLimit::get();

class PhotoshopProcessLock {
public:
    PhotoshopProcessLock() {
        auto& s = state();
        std::lock_guard l(s.mutex);
        // flock belongs to the open file: a second open of the file in this process would wait
        // on the first for ever, so the threads and nested holders of one process share one.
        if (s.holders++ > 0) return;
        // Close-on-exec: a child the test leaves running must not hold up every other run.
        int fd = ::open(kPhotoshopProcessLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            --s.holders;
            throw std::runtime_error(std::string("cannot open ") + kPhotoshopProcessLock);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                std::fprintf(stderr, "waiting for %s: another test holds a Photoshop stand-in or needs none running\n",
                             kPhotoshopProcessLock);
            int rc;
            OwnTimeLimit::get().wait_begins();
            while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
            OwnTimeLimit::get().wait_ends();
            if (rc != 0) {
                ::close(fd);
                --s.holders;
                throw std::runtime_error(std::string("cannot lock ") + kPhotoshopProcessLock);
            }
        }
        s.fd = fd;
    }
    ~PhotoshopProcessLock() {
        auto& s = state();
        std::lock_guard l(s.mutex);
        if (--s.holders > 0) return;
        ::close(s.fd);
        s.fd = -1;
    }
    PhotoshopProcessLock(const PhotoshopProcessLock&) = delete;
    PhotoshopProcessLock& operator=(const PhotoshopProcessLock&) = delete;

private:
    struct State {
        std::mutex mutex;
        int holders = 0;
        int fd = -1;
    };
    static State& state() {
        static State s;
        return s;
    }
};

}  // namespace k4::test
