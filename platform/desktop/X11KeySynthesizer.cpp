#include "platform/desktop/X11KeySynthesizer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

#include "platform/desktop/X11Keymap.h"
#include "platform/desktop/X11Workspace.h"

namespace velto::platform {

std::unique_ptr<X11KeySynthesizer> X11KeySynthesizer::open(const char* displayName) {
    installX11ErrorHandler();
    Display* display = XOpenDisplay(displayName);
    if (!display) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::unique_ptr<X11KeySynthesizer>(new X11KeySynthesizer(display));
}

X11KeySynthesizer::~X11KeySynthesizer() {
    XCloseDisplay(display_);
}

bool X11KeySynthesizer::tap(const std::vector<std::string>& keysyms) {
    std::lock_guard lock(mutex_);
    std::vector<KeyCode> codes;
    for (const auto& name : keysyms) {
        KeySym sym = XStringToKeysym(name.c_str());
        KeyCode code = sym == NoSymbol ? 0 : keycodeBindingIfMissing(display_, sym);
        if (code == 0) return false;
        codes.push_back(code);
    }
    // A modifier the person still holds (the shortcut's Alt at the end of a dictation) would
    // join the chord, and Ctrl+Alt+V pastes nothing: modifiers outside the chord are let go
    // first. They are not pressed again afterwards, which would leave one that was released
    // meanwhile held down for good.
    char held[32];
    XQueryKeymap(display_, held);
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
        std::vector<KeyCode> released;
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[i];
            if (code == 0 || !(held[code / 8] & (1 << (code % 8)))) continue;
            if (std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
            if (std::find(released.begin(), released.end(), code) != released.end()) continue;
            released.push_back(code);
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        XFreeModifiermap(map);
    }
    for (auto code : codes) XTestFakeKeyEvent(display_, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XSync(display_, False);
    return true;
}

}  // namespace velto::platform
