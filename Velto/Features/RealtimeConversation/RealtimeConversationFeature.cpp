/*
 * Binds the conversation's state to its handlers: the constructor collects the clients, and reduce
 * passes them with the state to the one handler that matches the action. It also reads the stored
 * settings and decides whether a spoken reply is a command. For that, a transcript is normalised
 * first and then compared as a whole with short phrase lists, so a phrase inside a longer sentence
 * does not count.
 */
#include "Velto/Features/RealtimeConversation/RealtimeConversationFeature.h"

#include "Velto/Features/RealtimeConversation/RealtimeConversationHandlers.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"
#include "runtime/Text.h"

namespace velto {
namespace rt {
// The definitions behind the extern template declarations in RealtimeConversationHandlers.h;
// without them, files that include that header would rely on instantiations that exist nowhere.
template class Effect<RealtimeConversationFeature::Action>;
template class Send<RealtimeConversationFeature::Action>;
}  // namespace rt

// The clients sit behind a shared pointer to const, so copies of the feature share one set, and
// dependencies replaced later do not affect it.
RealtimeConversationFeature::RealtimeConversationFeature()
    : clients_(std::make_shared<const Clients>(Clients{
          .context = rt::dependency<ContextClient>(),
          .clock = rt::dependency<rt::ContinuousClockKey>(),
          .audio = rt::dependency<RealtimeAudioClient>(),
          .conversation = rt::dependency<RealtimeConversationClient>(),
          .insertion = rt::dependency<RealtimeInsertionClient>(),
          .window = rt::dependency<RealtimeWindowClient>(),
          .settings = rt::dependency<SettingsClient>(),
      })) {}

// The one visit over the action: each case goes to its handler (RealtimeConversationHandlers.h).
rt::Effect<RealtimeConversationFeature::Action> RealtimeConversationFeature::reduce(
    State& state, const Action& action) const {
    using namespace realtime;
    const Clients& c = *clients_;
    // The visit has no catch-all, so a new alternative in Action does not compile until it has a
    // case here.
    return std::visit(
        rt::overloaded{
            [&](const settingsLoaded& a) {
                // Replaces the settings only; a running session keeps the voice it connected with,
                // while onContextPolled reads the sharing setting at each changed poll.
                state.settings = a.settings;
                return E::none();
            },
            [&](const observeSettings&) {
                return observeStoredSettings<settingsLoaded, Action>(c.settings, state.settings,
                                                                     settingsObserverID);
            },
            [&](const startRequested& a) { return onStartRequested(state, c, a); },
            [&](const _contextCaptured& a) { return onContextCaptured(state, c, a); },
            [&](const _contextPolled& a) { return onContextPolled(state, c, a); },
            [&](const _conversationEvent& a) { return onConversationEvent(state, c, a.event); },
            [&](const _insertionFinished& a) { return onInsertionFinished(state, c, a); },
            [&](const toggleFromMenuBar&) { return onToggleFromMenuBar(state); },
            [&](const stopRequested&) { return onStopRequested(state, c); },
            [&](const interruptAssistant&) { return onInterruptAssistant(state, c); },
            [&](const approveHandoff&) { return onApproveHandoff(state, c); },
            [&](const rejectHandoff&) { return onRejectHandoff(state, c); },
            [&](const clearError&) { return onClearError(state); },
            [&](const _resetState&) { return onResetState(state); },
        },
        action);
}

RealtimeConversationFeature::Settings RealtimeConversationFeature::Settings::load(
    const SettingsClient& c) {
    namespace K = core::SettingsKey;
    // A default-made Settings supplies the fallbacks, so the defaults are written once, in the
    // struct.
    const Settings d;
    return Settings{
        .realtimeConversationVoice =
            c.get(K::realtimeConversationVoice, d.realtimeConversationVoice),
        .realtimeContextSharingEnabled =
            c.get(K::realtimeContextSharingEnabled, d.realtimeContextSharingEnabled),
    };
}

const std::vector<std::string>& RealtimeConversationFeature::approvalPhrases() {
    // Because the whole text must match, "yes go ahead" needs its own entry beside "go ahead";
    // "please insert it" matches nothing.
    static const std::vector<std::string> phrases{
        "go ahead", "go ahead and do it", "insert", "insert it", "paste it", "yes go ahead"};
    return phrases;
}

const std::vector<std::string>& RealtimeConversationFeature::rejectionPhrases() {
    // Entries may keep their punctuation, as they are normalised before comparing: "don't insert"
    // becomes "don t insert", which is also what a transcript with a curly apostrophe gives.
    static const std::vector<std::string> phrases{"cancel",       "cancel it",  "cancel that",
                                                  "don't insert", "never mind", "stop",
                                                  "stop it",      "wait",       "wait no"};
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
    // Remembers a gap until the next kept character, so leading and trailing whitespace is never
    // written. "Wait, no!" becomes "wait  no " above and "wait no" here.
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
    // Only the phrases are normalised here, so the caller must pass text that already is: a raw
    // "Insert" would not match. A text of nothing but punctuation normalises to empty and equals
    // none of the listed phrases.
    for (const auto& p : phrases)
        if (normalizeVoiceCommand(p) == normalized) return true;
    return false;
}

}  // namespace velto
