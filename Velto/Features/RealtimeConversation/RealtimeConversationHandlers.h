#pragma once

// The conversation reducer's handlers and the effects they start. Internal to the feature:
// RealtimeConversationFeature::reduce is the one place that visits the action and calls them.

#include <memory>

#include "Velto/Features/RealtimeConversation/RealtimeConversationFeature.h"
#include "Velto/Services/Realtime/RealtimeClients.h"
#include "Velto/System/ContextClient.h"
#include "Velto/System/SettingsClient.h"
#include "runtime/Clock.h"
#include "runtime/Effect.h"

namespace velto {
namespace rt {
extern template class Effect<RealtimeConversationFeature::Action>;
extern template class Send<RealtimeConversationFeature::Action>;
}  // namespace rt

// The clients the conversation uses, read once when the feature is made.
struct RealtimeConversationFeature::Clients {
    ContextClient context;
    std::shared_ptr<rt::Clock> clock;
    RealtimeAudioClient audio;
    RealtimeConversationClient conversation;
    RealtimeInsertionClient insertion;
    RealtimeWindowClient window;
    SettingsClient settings;
};

namespace realtime {

using Feature = RealtimeConversationFeature;
using Action = Feature::Action;
using State = Feature::State;
using E = rt::Effect<Action>;
using Phase = RealtimeConversationPhase;
using Event = RealtimeConversationEvent;
using Clients = Feature::Clients;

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

// ---- effects (RealtimeConversationEffects.cpp) ----
E startupEffect(const Clients&);
E sessionEffect(const Clients&, core::CapturedContext context,
                RealtimeConversationEntryPoint entryPoint, std::string voice);
E contextRefreshEffect(const Clients&);
E contextPushEffect(const Clients&, core::CapturedContext context);
E interruptEffect(const Clients&);
E insertionEffect(const Clients&, PendingRealtimeHandoff handoff);
E rejectionEffect(const Clients&);
E insertionCompletion(const Clients&, RealtimeInsertionResult::Outcome outcome);
// The server moved the conversation on while an approved hand-off was being inserted: the
// insertion stops and the panel it hid shows the live conversation again.
E insertionAbandonedEffect(const Clients&);
E endSessionEffect(const Clients&, bool cancelAutoDismiss);
E stopEffect(const Clients&);

// ---- handlers ----
// ControlHandlers.cpp
E onStartRequested(State&, const Clients&, const Feature::startRequested&);
E onContextCaptured(State&, const Clients&, const Feature::_contextCaptured&);
E onContextPolled(State&, const Clients&, const Feature::_contextPolled&);
E onInsertionFinished(State&, const Clients&, const Feature::_insertionFinished&);
E onToggleFromMenuBar(State&);
E onStopRequested(State&, const Clients&);
E onInterruptAssistant(State&, const Clients&);
E onApproveHandoff(State&, const Clients&);
E onRejectHandoff(State&, const Clients&);
E onClearError(State&);
E onResetState(State&);
// ConversationEventHandlers.cpp
E onConversationEvent(State&, const Clients&, const Event& event);

}  // namespace realtime
}  // namespace velto
