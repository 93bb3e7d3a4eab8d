#pragma once

#include <variant>

#include "runtime/Effect.h"

namespace velto {

enum class RealtimeConversationPhase {
    idle,
    connecting,
    ready,
    listening,
    thinking,
    speaking,
    handoffPending,
    inserting,
    error,
};

// The realtime voice conversation. Not built yet: the conversation stays idle and the reducer
// does nothing.
struct RealtimeConversationFeature {
    struct State {
        RealtimeConversationPhase phase = RealtimeConversationPhase::idle;
        friend bool operator==(const State&, const State&) = default;
    };

    struct toggleFromMenuBar {
        friend bool operator==(const toggleFromMenuBar&, const toggleFromMenuBar&) = default;
    };
    struct stopRequested {
        friend bool operator==(const stopRequested&, const stopRequested&) = default;
    };
    using Action = std::variant<toggleFromMenuBar, stopRequested>;

    rt::Effect<Action> reduce(State&, const Action&) const { return {}; }
};

}  // namespace velto
