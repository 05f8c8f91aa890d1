#pragma once
// The machine's one Photoshop. The plug-in installer rightly refuses while a process named
// Photoshop runs anywhere on the machine (it reads all of /proc), so a test that runs a stand-in
// by that name and a test that needs none running must never overlap: not within one CTest run
// (its RESOURCE_LOCK k4_photoshop_process keeps CTest's slots free as well), nor beside the
// node tests of the same run, nor beside another checkout's run. Every such test holds an
// exclusive flock on one fixed file for as long as its stand-in runs or it needs none running;
// tests/e2e/lib/photoshop-lock.mjs takes the same file. A test that finds the lock taken waits
// for it: it never fails for what another run does.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

namespace k4::test {

// Not under TMPDIR or XDG_RUNTIME_DIR: tests point both at folders of their own.
inline constexpr const char* kPhotoshopProcessLock = "/tmp/k4-photoshop-process.lock";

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
            while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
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
