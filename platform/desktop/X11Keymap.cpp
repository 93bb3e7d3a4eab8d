/*
 * Looks keysyms up in a fresh copy of the server's key map on each call, and when XKB gives no map
 * falls back on Xlib's own lookup. Both entry points share one search; the binding one goes on to
 * claim an empty key code when it finds nothing.
 */
#include "platform/desktop/X11Keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace velto::platform {
namespace {

struct FreeKeyboard {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};
using Keyboard = std::unique_ptr<XkbDescRec, FreeKeyboard>;

Keyboard serverMap(Display* display) {
    return Keyboard(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
}

// The loop nesting sets the preference: a keysym on code 24 in the second group and on code 50 in
// the first gives 50. Keys differ in groups and levels, so both are checked before the entry is
// read.
int find(XkbDescPtr xkb, KeySym keysym) {
    for (int group = 0; group < XkbNumKbdGroups; ++group)
        for (int level = 0; level < 2; ++level)
            for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
                if (group >= XkbKeyNumGroups(xkb, code)) continue;
                if (level >= XkbKeyGroupWidth(xkb, code, group)) continue;
                if (XkbKeySymEntry(xkb, code, level, group) == keysym) return code;
            }
    return 0;
}

}  // namespace

int currentKeycode(Display* display, unsigned long keysym) {
    auto xkb = serverMap(display);
    if (!xkb) return XKeysymToKeycode(display, keysym);  // a server without XKB
    return find(xkb.get(), keysym);
}

int keycodeBindingIfMissing(Display* display, unsigned long keysym) {
    auto xkb = serverMap(display);
    if (!xkb) return XKeysymToKeycode(display, keysym);
    if (int code = find(xkb.get(), keysym)) return code;
    // From the top, where the evdev range has codes no physical key sends.
    for (int code = xkb->max_key_code; code >= xkb->min_key_code; --code) {
        if (XkbKeyNumSyms(xkb.get(), code) != 0) continue;
        KeySym syms[2];
        // Lower case goes on the plain level and upper case on the shifted one: v and V both bind
        // the pair v, V.
        XConvertCase(keysym, &syms[0], &syms[1]);
        XChangeKeyboardMapping(display, code, 2, syms, 1);
        XSync(display, False);
        return code;
    }
    return 0;
}

}  // namespace velto::platform
