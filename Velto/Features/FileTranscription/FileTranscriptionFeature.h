#pragma once

#include <variant>

#include "runtime/Effect.h"

namespace velto {

// The file transcription window's reducer. The window is not built yet; the reducer does nothing.
struct FileTranscriptionFeature {
    struct State {
        friend bool operator==(const State&, const State&) = default;
    };

    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    using Action = std::variant<onAppear>;

    rt::Effect<Action> reduce(State&, const Action&) const { return {}; }
};

}  // namespace velto
