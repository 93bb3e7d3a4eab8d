#include "platform/desktop/X11GlobalShortcuts.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/desktop/X11Keymap.h"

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

// Caps Lock, Num Lock and the level locks must not stop a shortcut: Mod5 carries level 3 (AltGr,
// latched or locked), Mod3 level 5 (Neo's lock). Every combination of the four.
constexpr unsigned lockModifiers[] = {LockMask, Mod2Mask, Mod3Mask, Mod5Mask};
constexpr auto lockVariants = [] {
    std::array<unsigned, 1u << std::size(lockModifiers)> variants{};
    for (unsigned i = 0; i < variants.size(); ++i)
        for (unsigned bit = 0; bit < std::size(lockModifiers); ++bit)
            if (i & (1u << bit)) variants[i] |= lockModifiers[bit];
    return variants;
}();
constexpr unsigned relevantMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

bool grabFailed = false;
int recordGrabError(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) grabFailed = true;
    return 0;
}

}  // namespace

std::unique_ptr<X11GlobalShortcuts> X11GlobalShortcuts::open(Handler handler,
                                                             const char* displayName) {
    Display* display = X11EventThread::openDisplay(displayName);
    if (!display) return nullptr;
    return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(display, std::move(handler)));
}

X11GlobalShortcuts::X11GlobalShortcuts(Display* display, Handler handler)
    : display_(display), handler_(std::move(handler)), events_(display) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &xkbEvent_, &error, &major, &minor)) {
        // A new layout moves keysyms to other keys.
        constexpr unsigned long changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(display_, XkbUseCoreKbd, changes, changes);
    } else {
        xkbEvent_ = -1;
    }
    XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask | KeyReleaseMask);
    XFlush(display_);
    events_.start([this] { drain(); });
}

X11GlobalShortcuts::~X11GlobalShortcuts() = default;

std::optional<int> X11GlobalShortcuts::add(const std::string& keysym, unsigned modifiers) {
    KeySym sym = XStringToKeysym(keysym.c_str());
    if (sym == NoSymbol) return std::nullopt;
    auto id = grab(sym, modifiers);
    // Its round trips may have read events into Xlib's queue.
    events_.wake();
    return id;
}

std::optional<int> X11GlobalShortcuts::grab(unsigned long sym, unsigned modifiers) {
    std::lock_guard lock(mutex_);
    int keycode = currentKeycode(display_, sym);
    if (keycode == 0) return std::nullopt;
    unsigned mask = xMask(modifiers);
    if (!grabKey(keycode, mask)) return std::nullopt;
    if (suspended_) ungrabKey(keycode, mask);
    int id = nextId_++;
    grabs_[id] = Grab{sym, keycode, mask};
    return id;
}

bool X11GlobalShortcuts::grabKey(int keycode, unsigned mask) {
    Window root = DefaultRootWindow(display_);
    XSync(display_, False);
    grabFailed = false;
    auto previous = XSetErrorHandler(recordGrabError);
    for (unsigned variant : lockVariants)
        XGrabKey(display_, keycode, mask | variant, root, True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (grabFailed) {
        ungrabKey(keycode, mask);
        return false;
    }
    return true;
}

void X11GlobalShortcuts::ungrabKey(int keycode, unsigned mask) {
    for (unsigned variant : lockVariants)
        XUngrabKey(display_, keycode, mask | variant, DefaultRootWindow(display_));
    XFlush(display_);
}

void X11GlobalShortcuts::setSuspended(bool suspended) {
    {
        std::lock_guard lock(mutex_);
        if (suspended == suspended_) return;
        suspended_ = suspended;
        for (auto& [id, grab] : grabs_) {
            if (suspended) {
                ungrabKey(grab.keycode, grab.mask);
                grab.down = false;  // its release goes to the recorder now
                continue;
            }
            if (int keycode = currentKeycode(display_, grab.keysym)) grab.keycode = keycode;
            grabKey(grab.keycode, grab.mask);
        }
    }
    events_.wake();
}

// Under the mutex. A keysym the new layout has on no key keeps its old key (the Latin letter
// of a shortcut under a Cyrillic-only layout), and so does one whose new key another client
// holds. A held key moves once it is let go, or its release (push-to-talk's end) would be lost.
void X11GlobalShortcuts::followLayout() {
    layoutPending_ = false;
    if (suspended_) return;  // the grabs are taken on the current keys when it ends
    for (auto& [id, grab] : grabs_) {
        if (grab.down) {
            layoutPending_ = true;
            continue;
        }
        const int keycode = currentKeycode(display_, grab.keysym);
        if (keycode == 0 || keycode == grab.keycode) continue;
        if (!grabKey(keycode, grab.mask)) continue;
        const int left = grab.keycode;
        grab.keycode = keycode;
        releaseKey(left, grab.mask);
    }
}

// Under the mutex. Letters that trade keys in a new layout (Y and Z in German) have two grabs on
// one key for a moment, and the server keeps a single grab of it: the first to move took the
// other's key, and would lose it when the other let go of that key.
void X11GlobalShortcuts::releaseKey(int keycode, unsigned mask) {
    for (const auto& [id, grab] : grabs_)
        if (grab.keycode == keycode && grab.mask == mask) return;
    ungrabKey(keycode, mask);
}

void X11GlobalShortcuts::remove(int id) {
    {
        std::lock_guard lock(mutex_);
        auto it = grabs_.find(id);
        if (it == grabs_.end()) return;
        const Grab gone = it->second;
        grabs_.erase(it);
        releaseKey(gone.keycode, gone.mask);
    }
    // Writing reads whatever has arrived on the socket into Xlib's queue as well.
    events_.wake();
}

void X11GlobalShortcuts::drain() {
    std::vector<std::pair<int, bool>> events;
    {
        std::lock_guard lock(mutex_);
        // Following the layout asks the server, which may queue more events: read them too.
        while (XPending(display_)) {
            bool follow = false;
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == xkbEvent_) follow = true;
                if (event.type != KeyPress && event.type != KeyRelease) continue;
                bool down = event.type == KeyPress;
                unsigned state = event.xkey.state & relevantMask;
                const int keycode = static_cast<int>(event.xkey.keycode);
                // A press of a key held for one shortcut is its auto-repeat, with whatever
                // modifiers are still held: never another shortcut on the same key.
                if (down && std::any_of(grabs_.begin(), grabs_.end(), [&](const auto& entry) {
                        return entry.second.keycode == keycode && entry.second.down;
                    }))
                    continue;
                for (auto& [id, grab] : grabs_) {
                    if (keycode != grab.keycode) continue;
                    // A release may come after a modifier was let go first.
                    if (down && state != grab.mask) continue;
                    if (!down && !grab.down) continue;  // a release never pressed
                    grab.down = down;
                    events.emplace_back(id, down);
                    if (!down && layoutPending_) follow = true;
                }
            }
            // After the keys: those pressed before the change came on the old keys.
            if (follow) followLayout();
        }
    }
    for (auto [id, down] : events) deliverOnMain(handler_, id, down);
}

}  // namespace velto::platform
