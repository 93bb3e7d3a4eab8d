#include "Velto/Features/RealtimeConversation/RealtimeConversationFeature.h"


#include "Velto/Features/RealtimeConversation/RealtimeConversationHandlers.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Dependencies.h"
#include "runtime/Text.h"

namespace velto {
namespace rt {
template class Effect<RealtimeConversationFeature::Action>;
template class Send<RealtimeConversationFeature::Action>;
}  // namespace rt

rt::Effect<RealtimeConversationFeature::Action> RealtimeConversationFeature::reduce(
    State& state, const Action& action) const {
    using namespace realtime;
    return std::visit(
        [this, &state]<class A>(const A& a) -> E {
            if constexpr (std::is_same_v<A, settingsLoaded>) {
                state.settings = a.settings;
                return E::none();
            } else if constexpr (std::is_same_v<A, observeSettings>) {
                return observeStoredSettings<Settings, Action>(
                           rt::dependency<SettingsClient>(), state.settings,
                           [](Settings loaded) { return settingsLoaded{std::move(loaded)}; })
                    .cancellable(settingsObserverID, true);
            } else if constexpr (std::is_same_v<A, startRequested>)
                return onStartRequested(state, a);
            else if constexpr (std::is_same_v<A, _contextCaptured>)
                return onContextCaptured(state, a);
            else if constexpr (std::is_same_v<A, _contextPolled>)
                return onContextPolled(state, a);
            else if constexpr (std::is_same_v<A, _conversationEvent>)
                return onConversationEvent(state, a.event);
            else if constexpr (std::is_same_v<A, _insertionFinished>)
                return onInsertionFinished(state, a);
            else if constexpr (std::is_same_v<A, toggleFromMenuBar>)
                return onToggleFromMenuBar(state);
            else if constexpr (std::is_same_v<A, stopRequested>)
                return onStopRequested(state);
            else if constexpr (std::is_same_v<A, interruptAssistant>)
                return onInterruptAssistant(state);
            else if constexpr (std::is_same_v<A, approveHandoff>)
                return onApproveHandoff(state);
            else if constexpr (std::is_same_v<A, rejectHandoff>)
                return onRejectHandoff(state);
            else if constexpr (std::is_same_v<A, clearError>)
                return onClearError(state);
            else
                return onResetState(state);
        },
        action);
}

RealtimeConversationFeature::Settings RealtimeConversationFeature::Settings::load(
    const SettingsClient& c) {
    namespace K = core::SettingsKey;
    const Settings d;
    return Settings{
        .realtimeConversationVoice =
            c.get(K::realtimeConversationVoice, d.realtimeConversationVoice),
        .realtimeContextSharingEnabled =
            c.get(K::realtimeContextSharingEnabled, d.realtimeContextSharingEnabled),
    };
}

const std::vector<std::string>& RealtimeConversationFeature::approvalPhrases() {
    static const std::vector<std::string> phrases{"go ahead", "go ahead and do it", "insert",
                                                  "insert it", "paste it", "yes go ahead"};
    return phrases;
}

const std::vector<std::string>& RealtimeConversationFeature::rejectionPhrases() {
    static const std::vector<std::string> phrases{"cancel",     "cancel it", "cancel that",
                                                  "don't insert", "never mind", "stop",
                                                  "stop it",    "wait",      "wait no"};
    return phrases;
}

std::string RealtimeConversationFeature::normalizeVoiceCommand(std::string_view text) {
    std::string lower = rt::text::lowercased(text);
    // Byte-wise: every byte of a non-ASCII character is outside a-z, so each becomes a space and
    // the runs collapse below.
    for (char& c : lower) {
        auto u = static_cast<unsigned char>(c);
        bool keep = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == ' ' || u == '\t' ||
                    u == '\n' || u == '\r' || u == '\f' || u == '\v';
        if (!keep) c = ' ';
    }
    std::string out;
    bool space = false;
    for (char c : lower) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

bool RealtimeConversationFeature::matchesVoiceCommand(std::string_view normalized,
                                                      const std::vector<std::string>& phrases) {
    for (const auto& p : phrases)
        if (normalizeVoiceCommand(p) == normalized) return true;
    return false;
}

}  // namespace velto
