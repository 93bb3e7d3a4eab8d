#include "platform/desktop/X11GlobalShortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/desktop/X11Workspace.h"
#include "runtime/MainExecutor.h"

namespace velto::platform {
namespace {

unsigned xMask(unsigned modifiers) {
    unsigned mask = 0;
    if (modifiers & X11GlobalShortcuts::shift) mask |= ShiftMask;
    if (modifiers & X11GlobalShortcuts::control) mask |= ControlMask;
    if (modifiers & X11GlobalShortcuts::option) mask |= Mod1Mask;
    if (modifiers & X11GlobalShortcuts::command) mask |= Mod4Mask;
    return mask;
}

// Caps Lock, Num Lock and Scroll Lock must not stop a shortcut.
constexpr unsigned lockVariants[] = {0,
                                     LockMask,
                                     Mod2Mask,
                                     LockMask | Mod2Mask,
                                     Mod5Mask,
                                     Mod5Mask | LockMask,
                                     Mod5Mask | Mod2Mask,
                                     Mod5Mask | LockMask | Mod2Mask};
constexpr unsigned relevantMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

bool grabFailed = false;
int recordGrabError(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) grabFailed = true;
    return 0;
}

}  // namespace

std::unique_ptr<X11GlobalShortcuts> X11GlobalShortcuts::open(Handler handler,
                                                             const char* displayName) {
    installX11ErrorHandler();
    Display* display = XOpenDisplay(displayName);
    if (!display) return nullptr;
    return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(display, std::move(handler)));
}

X11GlobalShortcuts::X11GlobalShortcuts(Display* display, Handler handler)
    : display_(display), handler_(std::move(handler)) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask | KeyReleaseMask);
    XFlush(display_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
    XCloseDisplay(display_);
}

std::optional<int> X11GlobalShortcuts::add(const std::string& keysym, unsigned modifiers) {
    KeySym sym = XStringToKeysym(keysym.c_str());
    if (sym == NoSymbol) return std::nullopt;
    std::lock_guard lock(mutex_);
    int keycode = XKeysymToKeycode(display_, sym);
    if (keycode == 0) return std::nullopt;
    unsigned mask = xMask(modifiers);
    Window root = DefaultRootWindow(display_);
    XSync(display_, False);
    grabFailed = false;
    auto previous = XSetErrorHandler(recordGrabError);
    for (unsigned variant : lockVariants)
        XGrabKey(display_, keycode, mask | variant, root, True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (grabFailed) {
        for (unsigned variant : lockVariants) XUngrabKey(display_, keycode, mask | variant, root);
        XFlush(display_);
        return std::nullopt;
    }
    int id = nextId_++;
    grabs_[id] = Grab{keycode, mask};
    return id;
}

void X11GlobalShortcuts::remove(int id) {
    std::lock_guard lock(mutex_);
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    for (unsigned variant : lockVariants)
        XUngrabKey(display_, it->second.keycode, it->second.mask | variant,
                   DefaultRootWindow(display_));
    XFlush(display_);
    grabs_.erase(it);
}

void X11GlobalShortcuts::deliver(int id, bool down) {
    if (auto* main = rt::MainExecutor::shared())
        main->post([handler = handler_, id, down] { handler(id, down); });
    else
        handler_(id, down);
}

void X11GlobalShortcuts::run(std::stop_token stop) {
    int xfd = ConnectionNumber(display_);
    while (!stop.stop_requested()) {
        std::vector<std::pair<int, bool>> events;
        {
            std::lock_guard lock(mutex_);
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != KeyPress && event.type != KeyRelease) continue;
                bool down = event.type == KeyPress;
                unsigned state = event.xkey.state & relevantMask;
                for (auto& [id, grab] : grabs_) {
                    if (static_cast<int>(event.xkey.keycode) != grab.keycode) continue;
                    // A release may come after a modifier was let go first.
                    if (down && state != grab.mask) continue;
                    if (down == grab.down) continue;  // auto-repeat, or a release never pressed
                    grab.down = down;
                    events.emplace_back(id, down);
                }
            }
        }
        for (auto [id, down] : events) deliver(id, down);
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
    }
}

}  // namespace velto::platform
