#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/X11EventThread.h"

struct _XDisplay;

namespace velto::platform {

// System-wide hot keys with real key-up (push-to-talk): XGrabKey on the root window for every
// combination of the lock modifiers, with detectable auto-repeat so a held key gives one
// key-down and one key-up. Events arrive on the main executor (directly on the event thread
// when there is none). A grab follows its keysym to the key that carries it when the person
// changes the keyboard layout. Thread-safe.
class X11GlobalShortcuts {
public:
    enum Modifier : unsigned { shift = 1, control = 2, option = 4, command = 8 };
    using Handler = std::function<void(int id, bool keyDown)>;

    static std::unique_ptr<X11GlobalShortcuts> open(Handler handler,
                                                    const char* displayName = nullptr);
    ~X11GlobalShortcuts();

    // The key is a keysym name ("space", "F5"); nothing when the name is unknown or the key
    // is grabbed by another client already.
    std::optional<int> add(const std::string& keysym, unsigned modifiers);
    void remove(int id);

    // While a shortcut is being recorded, the keys go to the recorder: every grab is let go
    // (a shortcut added meanwhile is grabbed, to learn whether another client holds it) and
    // taken again on the keys of the layout then in use.
    void setSuspended(bool suspended);

private:
    struct Grab {
        unsigned long keysym;
        int keycode;
        unsigned mask;
        bool down = false;
    };
    X11GlobalShortcuts(_XDisplay* display, Handler handler);
    std::optional<int> grab(unsigned long keysym, unsigned modifiers);
    bool grabKey(int keycode, unsigned mask);
    void ungrabKey(int keycode, unsigned mask);
    void releaseKey(int keycode, unsigned mask);  // unless another grab is on it
    void followLayout();
    void drain();

    _XDisplay* display_;  // owned by events_
    Handler handler_;
    std::mutex mutex_;
    std::map<int, Grab> grabs_;
    int nextId_ = 1;
    int xkbEvent_ = -1;  // the XKB extension's event code, -1 without it
    bool layoutPending_ = false;  // a held key waits for its release to follow the layout
    bool suspended_ = false;
    X11EventThread events_;
};

}  // namespace velto::platform
