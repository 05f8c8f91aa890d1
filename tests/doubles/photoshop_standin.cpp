// A stand-in for Photoshop on X11: a window of class "Photoshop", and on standard-input lines
// the dialogs that the topmost policy treats apart. The test runs a copy of this program
// named "Photoshop.exe", so the window system's owner and /proc/<pid>/exe name it as the
// real one would be named.
//
//   dialog <title>   opens a dialog of another class ("Camera Raw 16.0", "液化", "Liquify")
//   ghost            opens a window of class "Ghost" (a hung program's stand-in)
//   title <text>     retitles the main window
//   close <name>     closes "dialog" or "ghost"
//   grab <accel>     holds a key combination as another program would ("Control+Alt+F12",
//                    "Alt+KeyG"); answers "grabbed <accel>" or "grab failed <accel>"
//   quit
// Every window it maps is reported as "window <name> <decimal id>" on standard output.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

namespace {

Display* dpy = nullptr;
std::map<std::string, Window> windows;

void set_title(Window w, const std::string& title) {
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XStoreName(dpy, w, title.c_str());
}

Window open_window(const std::string& name, const char* cls, const std::string& title, int x, int y, int w, int h) {
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, 0, 0xdddddd);
    XClassHint hint;
    std::string instance = name;
    hint.res_name = instance.data();
    hint.res_class = const_cast<char*>(cls);
    XSetClassHint(dpy, win, &hint);
    set_title(win, title);
    long pid = getpid();
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = x;
    size.y = y;
    size.width = w;
    size.height = h;
    XSetWMNormalHints(dpy, win, &size);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    windows[name] = win;
    std::cout << "window " << name << " " << win << std::endl;
    return win;
}

bool grab_failed = false;
int on_x_error(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) grab_failed = true;
    return 0;
}

void grab(const std::string& accel) {
    unsigned mods = 0;
    std::string key;
    std::size_t at = 0;
    while (at <= accel.size()) {
        auto plus = accel.find('+', at);
        std::string part = accel.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
        if (part == "Control") mods |= ControlMask;
        else if (part == "Alt") mods |= Mod1Mask;
        else if (part == "Shift") mods |= ShiftMask;
        else key = part;
        if (plus == std::string::npos) break;
        at = plus + 1;
    }
    if (key.size() == 4 && key.starts_with("Key")) key = std::string(1, static_cast<char>(key[3] - 'A' + 'a'));
    KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(key.c_str()));
    grab_failed = false;
    auto old = XSetErrorHandler(on_x_error);
    for (unsigned lock : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                          static_cast<unsigned>(LockMask | Mod2Mask)})
        XGrabKey(dpy, code, mods | lock, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    XSetErrorHandler(old);
    std::cout << (grab_failed || !code ? "grab failed " : "grabbed ") << accel << std::endl;
}

bool command(const std::string& line) {
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "quit") return false;
    if (verb == "dialog") open_window("dialog", "PhotoshopDialog", rest, 200, 150, 500, 400);
    else if (verb == "ghost") open_window("ghost", "Ghost", "Adobe Photoshop 2025 (未响应)", 150, 120, 500, 400);
    else if (verb == "title") set_title(windows["main"], rest);
    else if (verb == "grab") grab(rest);
    else if (verb == "close" && windows.count(rest)) {
        XDestroyWindow(dpy, windows[rest]);
        windows.erase(rest);
        std::cout << "closed " << rest << std::endl;
    }
    XSync(dpy, False);
    return true;
}

}  // namespace

int main() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::cerr << "no display\n";
        return 1;
    }
    open_window("main", "Photoshop", "Adobe Photoshop 2025", 0, 0, 1200, 900);
    std::string pending;
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
        }
        pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
        if (poll(fds, 2, 200) < 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[512];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!command(line)) {
                    XCloseDisplay(dpy);
                    return 0;
                }
            }
        }
    }
    XCloseDisplay(dpy);
    return 0;
}
