#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct _XDisplay;

namespace velto::platform {

// Synthetic key presses through XTest: the paste shortcut into the focused window and the
// play/pause media key. Thread-safe.
class X11KeySynthesizer {
public:
    static std::unique_ptr<X11KeySynthesizer> open(const char* displayName = nullptr);
    ~X11KeySynthesizer();

    // Presses the keys in order and releases them in reverse; false when a key is unknown or
    // the server has no XTest.
    bool tap(const std::vector<std::string>& keysyms);
    // Ctrl+V, or Ctrl+Shift+V for a terminal emulator.
    bool postPaste(bool terminal) {
        return terminal ? tap({"Control_L", "Shift_L", "v"}) : tap({"Control_L", "v"});
    }
    bool postPlayPause() { return tap({"XF86AudioPlay"}); }

private:
    explicit X11KeySynthesizer(_XDisplay* display) : display_(display) {}
    _XDisplay* display_;
    std::mutex mutex_;
};

}  // namespace velto::platform
