#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velto/Services/Realtime/RealtimeConversationValues.h"
#include "VeltoCore/Models/CapturedContext.h"
#include "runtime/AppStorage.h"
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

#define VELTO_REALTIME_ACTION(name)                                 \
    struct name {                                                   \
        friend bool operator==(const name&, const name&) = default; \
    }

// The realtime voice conversation: its state and the actions its panel and menu send. Not built
// yet: the conversation stays idle and the reducer does nothing (the session's own reports join
// the action list with the real reducer).
struct RealtimeConversationFeature {
    struct State {
        rt::AppStorage<std::string> realtimeConversationVoice{"realtimeConversationVoice", "alloy"};
        RealtimeConversationPhase phase = RealtimeConversationPhase::idle;
        std::optional<RealtimeConversationEntryPoint> entryPoint;
        std::optional<std::string> sessionId;
        std::string assistantSubtitle;
        std::string userPartialSubtitle;
        std::optional<core::CapturedContext> currentContextSnapshot;
        std::optional<PendingRealtimeHandoff> pendingHandoff;
        std::optional<std::string> failureMessage;
        std::vector<double> audioLevels = std::vector<double>(50, 0.0);
        double duration = 0;
        friend bool operator==(const State&, const State&) = default;
    };

    struct startRequested {
        RealtimeConversationEntryPoint entryPoint;
        friend bool operator==(const startRequested&, const startRequested&) = default;
    };
    struct _contextCaptured {
        core::CapturedContext context;
        friend bool operator==(const _contextCaptured&, const _contextCaptured&) = default;
    };
    struct _contextPolled {
        core::CapturedContext context;
        friend bool operator==(const _contextPolled&, const _contextPolled&) = default;
    };
    VELTO_REALTIME_ACTION(toggleFromMenuBar);
    VELTO_REALTIME_ACTION(stopRequested);
    VELTO_REALTIME_ACTION(interruptAssistant);
    VELTO_REALTIME_ACTION(approveHandoff);
    VELTO_REALTIME_ACTION(rejectHandoff);
    VELTO_REALTIME_ACTION(clearError);
    VELTO_REALTIME_ACTION(_resetState);

    using Action = std::variant<startRequested, _contextCaptured, _contextPolled, toggleFromMenuBar,
                                stopRequested, interruptAssistant, approveHandoff, rejectHandoff,
                                clearError, _resetState>;

    rt::Effect<Action> reduce(State&, const Action&) const { return {}; }
};

#undef VELTO_REALTIME_ACTION

}  // namespace velto
