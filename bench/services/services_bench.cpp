// perf_sample against the least any sampler must do (list /proc and read every stat file),
// and the updater's download and check of a 200 MB package against receiving the same bytes
// over a plain loopback socket and hashing them. The download runs first and reports how far
// the peak resident memory rose above what the process held before it: near one package.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "services/app_update.h"
#include "services/perf_sampler.h"

namespace k4 {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sums the bytes of the stat files it could read. The sum exists so the caller has a result to
// keep, which stops the reads from counting as unused work.
std::size_t bare_proc_walk() {
    std::size_t bytes = 0;
    DIR* d = ::opendir("/proc");
    char buf[1024];
    while (dirent* e = ::readdir(d)) {
        // Process directories in /proc are named by their number, so entries such as "self" or
        // "meminfo" are passed over by their first character.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string p = std::string("/proc/") + e->d_name + "/stat";
        int fd = ::open(p.c_str(), O_RDONLY);
        // A process can exit between the listing and the open; its entry is then left out rather
        // than ending the walk.
        if (fd < 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n > 0) bytes += static_cast<std::size_t>(n);
    }
    ::closedir(d);
    return bytes;
}

void BM_PerfSampleOverProcWalk(benchmark::State& st) {
    // Built once, outside the loop, so every sample works on the same state and its construction
    // is not timed.
    PerfState state(PerfOptions{"/nonexistent/libnvidia-ml.so.1"});
    double sample_s = 0, walk_s = 0;
    for (auto _ : st) {
        // Sample and walk take turns within one iteration, so both meet about the same process
        // list and machine load.
        auto t = Clock::now();
        benchmark::DoNotOptimize(perf_sample(state, static_cast<std::uint32_t>(::getpid())));
        sample_s += seconds_since(t);
        t = Clock::now();
        benchmark::DoNotOptimize(bare_proc_walk());
        walk_s += seconds_since(t);
    }
    // A ratio of the two totals, not a mean of per-round ratios: 30 ms of sampling over 20 ms of
    // walking gives 1.5.
    st.counters["ratio_to_proc_walk"] = walk_s > 0 ? sample_s / walk_s : 0;
}
BENCHMARK(BM_PerfSampleOverProcWalk)->Unit(benchmark::kMillisecond);

constexpr std::size_t kPackage = 200u << 20;

// The first call builds the bytes and later calls return the same string. Initialisation of a
// function's static is thread-safe, which matters because server threads call this too.
const std::string& package() {
    static const std::string bytes = [] {
        std::string b(kPackage, '\0');
        randombytes_buf(b.data(), b.size());
        return b;
    }();
    return bytes;
}

std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the terminating zero, which must not stay in the string: 3 bytes
    // ask for 5 characters and keep 4.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A key pair and the package's pre-hashed signature, written as minisign writes them.
struct Signed {
    std::string public_key, signature;
    Signed() {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        // The same eight bytes go into the key and the signature, tying one to the other. None is
        // zero, so building the string from a literal keeps them all.
        const std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
        // The inner text encodes 2 + 8 + 32 = 42 bytes as 56 characters; the outer call then
        // encodes the whole key file, comment line included.
        public_key = b64("untrusted comment: bench key\n" + b64("Ed" + id + std::string(reinterpret_cast<char*>(pk), sizeof pk)) + "\n");
        unsigned char hash[64];
        // The signature below covers this 64-byte hash, not the package itself, which is what the
        // "ED" mark stands for; the key carries "Ed".
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package().data()), package().size(), nullptr, 0);
        unsigned char sig[crypto_sign_BYTES], global[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
        const std::string trusted = "bench package";
        // The second signature covers the first one followed by the trusted comment, so the
        // comment written out below must match this text byte for byte.
        std::string signed_comment = std::string(reinterpret_cast<char*>(sig), sizeof sig) + trusted;
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(), sk);
        signature = b64("untrusted comment: bench\n" + b64("ED" + id + std::string(reinterpret_cast<char*>(sig), sizeof sig)) +
                        "\ntrusted comment: " + trusted + "\n" + b64(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n");
    }
};

// Serves the package to every connection: an HTTP answer with a length, or the raw bytes.
class Server {
public:
    explicit Server(bool http) : http_(http) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        // Binding with port 0 lets the kernel pick a free port; reading the address back is how
        // the number becomes known.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, since the thread uses the socket at once. It is already listening, so a
        // client may connect as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        // Set before the shutdown, which on Linux wakes a blocked accept with an error. The join
        // then waits for the thread, including a transfer still being sent.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    // Handles one connection at a time; others wait in the listen queue.
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (http_) {
                char buf[4096];
                std::string head;
                // A request may come in pieces, so reading goes on to the blank line that ends its
                // headers. Its content is ignored: any path gets the package.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    head.append(buf, static_cast<std::size_t>(n));
                }
                std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPackage) + "\r\nConnection: close\r\n\r\n";
                ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
            }
            const std::string& p = package();
            std::size_t off = 0;
            while (off < p.size()) {
                // One send may take only part of the rest, hence the offset. With MSG_NOSIGNAL a
                // client that hung up gives an error here instead of a SIGPIPE that would end the
                // process.
                ssize_t n = ::send(c, p.data() + off, p.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    bool http_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

long peak_rss_mib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Linux gives this in KiB, so 524288 becomes 512. It is a high-water mark and does not fall
    // when memory is freed.
    return u.ru_maxrss / 1024;
}

void BM_UpdateDownloadAndCheck(benchmark::State& st) {
    // Building the keys also creates and hashes the package, so that memory is already in the
    // baseline read below and that time stays out of the loop.
    static const Signed keys;
    Server server(true);
    // Runs first, so the peak above what the process held before is the download's own.
    const long before = peak_rss_mib();
    UpdaterSettings settings;
    settings.public_key = keys.public_key;
    UpdateRelease release;
    release.version = "9.9.9";
    release.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/k4.bin";
    release.signature = keys.signature;
    for (auto _ : st) {
        // A fresh state each round, so the phase checked below cannot be left over from an earlier
        // download.
        auto state = std::make_shared<UpdateState>();
        download_update_task(state, settings, release);
        auto d = state->data.lock();
        if (d->phase != "ready") st.SkipWithError(d->error.c_str());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPackage));
    // The peak covers all rounds together, not each one.
    st.counters["peak_above_start_MiB"] = static_cast<double>(peak_rss_mib() - before);
    st.counters["package_MiB"] = static_cast<double>(kPackage >> 20);
}
BENCHMARK(BM_UpdateDownloadAndCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainTransferAndHash(benchmark::State& st) {
    Server server(false);
    for (auto _ : st) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Allocated at full size inside the timed loop, so filling it with zeros is part of this
        // reference's cost.
        std::string got(kPackage, '\0');
        std::size_t off = 0;
        while (off < kPackage) {
            ssize_t n = ::recv(fd, got.data() + off, kPackage - off, 0);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
        unsigned char hash[64];
        // Hashes only what arrived, with the same function and 64-byte length that the signature
        // was made over.
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(got.data()), off, nullptr, 0);
        benchmark::DoNotOptimize(hash);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPackage));
}
BENCHMARK(BM_PlainTransferAndHash)->Unit(benchmark::kMillisecond)->Iterations(3);


}  // namespace
}  // namespace k4
