// The start-up bench's eye: finds a process's window and reads its pixels every few
// milliseconds from the X server's shared memory, in one resident process. The bench took each
// picture with an image tool started per capture (a process of ~50 ms of the processor every
// ~90 ms, on the cores of the start it timed): the pictures came at that step, and the longer a
// start ran, the more of its processor they took.
//   build/bench/shell/window_watch PID TITLE|- STEP_MS ORIGIN_MS [SHOTS_DIR PREFIX]
// Prints, each with its CLOCK_MONOTONIC milliseconds less ORIGIN_MS (the bench gives the
// exec's):
//   window <ms> <id>                 once the process's largest visible window (titled TITLE,
//                                    any title for "-") is there
//   shot <ms> <digest> <drawn>       each capture: a digest of its pixels, and 1 when it holds a
//                                    drawn picture (8 colours or more among its samples), else 0
//   lost <ms> <id>                   the window could not be read (unmapped or gone); it is
//                                    looked for again
// With SHOTS_DIR, each drawn capture that differs from the one before is kept there as
// PREFIX-<ms>.ppm. Ends when its standard input closes or the window is gone for good.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A window that went away between two requests is not an error of the watch.
bool g_x_error = false;
int on_x_error(Display*, XErrorEvent*) {
    g_x_error = true;
    return 0;
}

unsigned long cardinal(Display* d, Window w, Atom prop) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long v = 0;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success && data) {
        if (n == 1 && format == 32) v = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return v;
}

std::string title_of(Display* d, Window w, Atom net_name, Atom utf8) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string s;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
        s.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
        return s;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        s = name;
        XFree(name);
    }
    return s;
}

struct Found {
    Window id = 0;
    long area = 0;
};

// The largest viewable window of `pid` (by _NET_WM_PID) whose title is `title` (any for "-").
void search(Display* d, Window w, unsigned long pid, const std::string& title, Atom pid_atom, Atom net_name, Atom utf8, Found& best) {
    XWindowAttributes a;
    if (w != DefaultRootWindow(d) && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
        cardinal(d, w, pid_atom) == pid && (title == "-" || title_of(d, w, net_name, utf8) == title)) {
        long area = static_cast<long>(a.width) * a.height;
        if (area > best.area) best = {w, area};
    }
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
    for (unsigned int i = 0; i < n; ++i) search(d, kids[i], pid, title, pid_atom, net_name, utf8, best);
    if (kids) XFree(kids);
}

// A shared-memory image of the window's size and depth, made again when either changes.
struct Grab {
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    int width = 0, height = 0, depth = 0;

    void drop(Display* d) {
        if (!image) return;
        XShmDetach(d, &shm);
        XDestroyImage(image);
        shmdt(shm.shmaddr);
        shmctl(shm.shmid, IPC_RMID, nullptr);
        image = nullptr;
    }
    bool fit(Display* d, const XWindowAttributes& a) {
        if (image && a.width == width && a.height == height && a.depth == depth) return true;
        drop(d);
        image = XShmCreateImage(d, a.visual, a.depth, ZPixmap, nullptr, &shm, a.width, a.height);
        if (!image) return false;
        shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (shm.shmid < 0) { XDestroyImage(image); image = nullptr; return false; }
        shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = False;
        if (!XShmAttach(d, &shm)) { drop(d); return false; }
        XSync(d, False);
        width = a.width, height = a.height, depth = a.depth;
        return true;
    }
};

// FNV-1a over 64-bit words: any change of a pixel changes it.
std::uint64_t digest(const XImage* im) {
    std::uint64_t h = 1469598103934665603ull;
    const auto* p = reinterpret_cast<const unsigned char*>(im->data);
    const size_t n = static_cast<size_t>(im->bytes_per_line) * im->height;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        h = (h ^ v) * 1099511628211ull;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Drawn: 8 colours or more among pixels sampled across the picture (a window not yet painted
// is one colour, its frame a few).
bool drawn(XImage* im) {
    std::set<unsigned long> colours;
    const long total = static_cast<long>(im->width) * im->height;
    for (long i = 0; i < total && colours.size() < 64; i += 997) colours.insert(XGetPixel(im, static_cast<int>(i % im->width), static_cast<int>(i / im->width)) & 0xffffff);
    return colours.size() >= 8;
}

void keep(const std::string& dir, const std::string& prefix, double ms, XImage* im) {
    const std::string path = dir + "/" + prefix + "-" + std::to_string(static_cast<long>(ms)) + ".ppm";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%d %d\n255\n", im->width, im->height);
    std::vector<unsigned char> row(static_cast<size_t>(im->width) * 3);
    for (int y = 0; y < im->height; ++y) {
        for (int x = 0; x < im->width; ++x) {
            const unsigned long px = XGetPixel(im, x, y);
            row[x * 3] = (px >> 16) & 0xff, row[x * 3 + 1] = (px >> 8) & 0xff, row[x * 3 + 2] = px & 0xff;
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
}

bool input_closed() {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[256];
    return read(0, buf, sizeof buf) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr, "window_watch PID TITLE|- STEP_MS ORIGIN_MS [SHOTS_DIR PREFIX]\n");
        return 2;
    }
    const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
    const std::string title = argv[2];
    const int step_ms = std::max(1, std::atoi(argv[3]));
    const double origin = std::strtod(argv[4], nullptr);
    const std::string shots = argc == 7 ? argv[5] : "", prefix = argc == 7 ? argv[6] : "";
    Display* d = XOpenDisplay(nullptr);
    if (!d) { std::fprintf(stderr, "window_watch: no display\n"); return 1; }
    if (!XShmQueryExtension(d)) { std::fprintf(stderr, "window_watch: the X server has no shared memory images\n"); return 1; }
    XSetErrorHandler(on_x_error);
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False), net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Window id = 0;
    Grab grab;
    std::uint64_t last = 0;
    bool have_last = false;
    while (!input_closed()) {
        const double t = now_ms() - origin;
        if (!id) {
            Found best;
            g_x_error = false;
            search(d, DefaultRootWindow(d), pid, title, pid_atom, net_name, utf8, best);
            if (best.id) { id = best.id; std::printf("window %.1f %lu\n", t, id); }
        }
        if (id) {
            XWindowAttributes a;
            g_x_error = false;
            bool ok = XGetWindowAttributes(d, id, &a) && a.map_state == IsViewable && grab.fit(d, a);
            if (ok) { ok = XShmGetImage(d, id, grab.image, 0, 0, AllPlanes); XSync(d, False); ok = ok && !g_x_error; }
            if (!ok) {
                // Unmapped or gone: looked for again, as a window that comes back may be another.
                std::printf("lost %.1f %lu\n", t, id);
                id = 0;
                have_last = false;
            } else {
                const std::uint64_t h = digest(grab.image);
                const bool is_drawn = drawn(grab.image);
                std::printf("shot %.1f %016llx %d\n", t, static_cast<unsigned long long>(h), is_drawn ? 1 : 0);
                if (!shots.empty() && is_drawn && (!have_last || h != last)) keep(shots, prefix, t, grab.image);
                last = h, have_last = true;
            }
        }
        const double spent = now_ms() - origin - t;
        if (spent < step_ms) usleep(static_cast<useconds_t>((step_ms - spent) * 1000));
    }
    grab.drop(d);
    XCloseDisplay(d);
    return 0;
}
