#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/PasteKeys.h"

struct _XDisplay;

namespace velto::platform {

// Synthetic key presses through XTest: the paste shortcut into the focused window and the
// play/pause media key. Thread-safe.
class X11KeySynthesizer {
public:
    static std::unique_ptr<X11KeySynthesizer> open(const char* displayName = nullptr);
    ~X11KeySynthesizer();

    // Presses the keys in order and releases them in reverse, after letting go of the modifiers
    // held outside them; false when a key is unknown or the server has no XTest.
    bool tap(const std::vector<std::string>& keysyms);
    bool postPaste(PasteKeys keys) { return tap(pasteKeysyms(keys)); }
    bool postPlayPause() { return tap({"XF86AudioPlay"}); }

private:
    explicit X11KeySynthesizer(_XDisplay* display) : display_(display) {}
    _XDisplay* display_;
    std::mutex mutex_;
};

}  // namespace velto::platform
