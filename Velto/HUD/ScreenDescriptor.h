#pragma once

#include <string>

#include "Velto/HUD/HudGeometry.h"

namespace velto {

// One display: its id (the same text wherever screens are listed, so ids from the tracker, the
// window client and the mover compare equal), its frame and the frame without panels and docks.
struct ScreenDescriptor {
    std::string id;
    HudRect frame;
    HudRect visibleFrame;
    friend bool operator==(const ScreenDescriptor&, const ScreenDescriptor&) = default;
};

}  // namespace velto
