#pragma once

// The conversation reducer's handlers and the effects they start. Internal to the feature:
// RealtimeConversationFeature::reduce is the one place that visits the action and calls them.

#include <memory>

#include "Velto/Features/RealtimeConversation/RealtimeConversationFeature.h"
#include "Velto/Services/Realtime/RealtimeClients.h"
#include "Velto/System/ContextClient.h"
#include "runtime/Clock.h"
#include "runtime/Effect.h"

namespace velto {
namespace rt {
extern template class Effect<RealtimeConversationFeature::Action>;
extern template class Send<RealtimeConversationFeature::Action>;
}  // namespace rt

namespace realtime {

using Feature = RealtimeConversationFeature;
using Action = Feature::Action;
using State = Feature::State;
using E = rt::Effect<Action>;
using Phase = RealtimeConversationPhase;
using Event = RealtimeConversationEvent;

inline constexpr const char* kStartup = "RealtimeConversationFeature.startup";
inline constexpr const char* kSession = "RealtimeConversationFeature.session";
inline constexpr const char* kContextRefresh = "RealtimeConversationFeature.contextRefresh";
inline constexpr const char* kInsertion = "RealtimeConversationFeature.insertion";
inline constexpr const char* kAutoDismiss = "RealtimeConversationFeature.autoDismiss";

inline constexpr const char* kConnectingText = "Connecting to Velto realtime mode...";
inline constexpr const char* kListeningText = "Listening...";
inline constexpr const char* kThinkingText = "Thinking...";
inline constexpr const char* kInsertedText = "Inserted into the active app.";
inline constexpr const char* kClipboardText =
    "Copied to clipboard because direct insert was unavailable.";

// The feature's dependency values, taken when an effect is made.
struct Deps {
    ContextClient context = rt::dependency<ContextClient>();
    std::shared_ptr<rt::Clock> clock = rt::dependency<rt::ContinuousClockKey>();
    RealtimeAudioClient audio = rt::dependency<RealtimeAudioClient>();
    RealtimeConversationClient conversation = rt::dependency<RealtimeConversationClient>();
    RealtimeInsertionClient insertion = rt::dependency<RealtimeInsertionClient>();
    RealtimeWindowClient window = rt::dependency<RealtimeWindowClient>();
};

// ---- effects (RealtimeConversationEffects.cpp) ----
E startupEffect();
E sessionEffect(core::CapturedContext context, RealtimeConversationEntryPoint entryPoint,
                std::string voice);
E contextRefreshEffect();
E contextPushEffect(core::CapturedContext context);
E interruptEffect();
E insertionEffect(PendingRealtimeHandoff handoff);
E rejectionEffect();
E insertionCompletion(RealtimeInsertionResult::Outcome outcome);
E endSessionEffect(bool cancelAutoDismiss);
E stopEffect();

// ---- handlers ----
// ControlHandlers.cpp
E onStartRequested(State&, const Feature::startRequested&);
E onContextCaptured(State&, const Feature::_contextCaptured&);
E onContextPolled(State&, const Feature::_contextPolled&);
E onInsertionFinished(State&, const Feature::_insertionFinished&);
E onToggleFromMenuBar(State&);
E onStopRequested(State&);
E onInterruptAssistant(State&);
E onApproveHandoff(State&);
E onRejectHandoff(State&);
E onClearError(State&);
E onResetState(State&);
// ConversationEventHandlers.cpp
E onConversationEvent(State&, const Event& event);

}  // namespace realtime
}  // namespace velto
