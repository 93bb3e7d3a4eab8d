#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Velto/Services/Realtime/RealtimeConversationValues.h"
#include "Velto/System/SettingsClient.h"
#include "VeltoCore/Models/CapturedContext.h"
#include "runtime/Dependencies.h"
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

// The realtime voice conversation with the assistant, shown in the floating realtime panel: one
// conversation at a time, started from the menu bar and ended by the user, the server, a failure
// or the insertion of an approved hand-off.
struct RealtimeConversationFeature {
    // The stored settings a conversation reads; a field's initial value is its default.
    struct Settings {
        std::string realtimeConversationVoice = "alloy";
        // Whether the frontmost application's context is pushed to the assistant while a
        // conversation runs (every 0.6 s, when it changes).
        bool realtimeContextSharingEnabled = true;

        static Settings load(const SettingsClient& client);
        friend bool operator==(const Settings&, const Settings&) = default;
    };

    struct State {
        // Loaded when the state is made, through the settings client of the dependencies
        // current there, then after each change made elsewhere.
        Settings settings = Settings::load(rt::dependency<SettingsClient>());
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
    struct _conversationEvent {
        RealtimeConversationEvent event;
        friend bool operator==(const _conversationEvent&, const _conversationEvent&) = default;
    };
    struct _insertionFinished {
        RealtimeInsertionResult result;
        friend bool operator==(const _insertionFinished&, const _insertionFinished&) = default;
    };
    struct settingsLoaded {
        Settings settings;
        friend bool operator==(const settingsLoaded&, const settingsLoaded&) = default;
    };
    struct observeSettings {
        friend bool operator==(const observeSettings&, const observeSettings&) = default;
    };
    struct toggleFromMenuBar {
        friend bool operator==(const toggleFromMenuBar&, const toggleFromMenuBar&) = default;
    };
    struct stopRequested {
        friend bool operator==(const stopRequested&, const stopRequested&) = default;
    };
    struct interruptAssistant {
        friend bool operator==(const interruptAssistant&, const interruptAssistant&) = default;
    };
    struct approveHandoff {
        friend bool operator==(const approveHandoff&, const approveHandoff&) = default;
    };
    struct rejectHandoff {
        friend bool operator==(const rejectHandoff&, const rejectHandoff&) = default;
    };
    struct clearError {
        friend bool operator==(const clearError&, const clearError&) = default;
    };
    struct _resetState {
        friend bool operator==(const _resetState&, const _resetState&) = default;
    };

    using Action = std::variant<startRequested, _contextCaptured, _contextPolled,
                                _conversationEvent, _insertionFinished, toggleFromMenuBar,
                                stopRequested, interruptAssistant, approveHandoff, rejectHandoff,
                                clearError, _resetState, settingsLoaded, observeSettings>;

    RealtimeConversationFeature();

    rt::Effect<Action> reduce(State& state, const Action& action) const;

    static constexpr const char* settingsObserverID = "RealtimeConversationFeature.settings";
    // The most of the assistant's subtitle its deltas build up (bytes of UTF-8, cut before a
    // character): a server that sends deltas without end cannot make the state, and every
    // redraw of the panel, grow with them. Far more than a reply says, and than the panel shows.
    static constexpr std::size_t kMaxSubtitleBytes = 64 * 1024;

    // Spoken replies to a pending hand-off, tried in this order.
    static const std::vector<std::string>& approvalPhrases();
    static const std::vector<std::string>& rejectionPhrases();
    // Lower-cased, every character but a-z, 0-9 and whitespace made a space, runs of whitespace
    // made one space, trimmed.
    static std::string normalizeVoiceCommand(std::string_view text);
    // Whole-text equality of an already normalised text with one of the normalised phrases.
    static bool matchesVoiceCommand(std::string_view normalized,
                                    const std::vector<std::string>& phrases);

    // The clients it uses, read from the dependencies when it is made
    // (RealtimeConversationHandlers.h).
    struct Clients;

private:
    std::shared_ptr<const Clients> clients_;
};

}  // namespace velto
