#pragma once

#include <functional>
#include <optional>

#include "runtime/Uuid.h"

namespace velto {

// The dictation HUD (`windowClient`): shown when a dictation starts; a hide naming an older
// dictation's session is ignored by the panel.
struct WindowClient {
    std::function<void()> show;
    std::function<void(bool animated, std::optional<rt::Uuid> sessionId)> hide;
    std::function<bool()> isVisible;

    static WindowClient previewValue() {
        return WindowClient{.show = [] {},
                            .hide = [](bool, std::optional<rt::Uuid>) {},
                            .isVisible = [] { return false; }};
    }
    static WindowClient liveValue() { return previewValue(); }
    static WindowClient testValue() { return previewValue(); }
};

}  // namespace velto
