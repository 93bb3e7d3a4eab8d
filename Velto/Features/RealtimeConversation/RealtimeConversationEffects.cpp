/*
 * Does the conversation's slow work outside the reducer: each function copies the clients it needs
 * into an effect and reports back, where there is something to report, by sending an action.
 * Startup captures the context, the reducer answers with a session, and the session's events then
 * flow back one by one until the stream ends. An approved hand-off runs as its own effect and is
 * followed by the report, the disconnect and the dismissal of the panel, in that order. The
 * cancellation ids let the handlers end one piece of work without touching the others.
 */
#include <chrono>
#include <iostream>

#include "Velto/Features/RealtimeConversation/RealtimeConversationHandlers.h"
#include "runtime/Task.h"

namespace velto::realtime {

namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kContextPollInterval = 600ms;
// With kAfterActivateBeforeInsert this makes 180 + 120 = 300 ms of waiting before an insertion, or
// 180 ms when the captured context has no bundle id to activate.
constexpr rt::Duration kAfterHideBeforeCapture = 180ms;
constexpr rt::Duration kAfterActivateBeforeInsert = 120ms;
constexpr rt::Duration kAutoDismissDelay = 800ms;

void diagnostic(const std::string& line) {
    std::cout << line << std::endl;
}

// A wait that a cancellation ends with a CancellationError, whether it woke the sleeper or not.
void pause(rt::Clock& clock, rt::Duration duration) {
    clock.sleep(duration);
    rt::Task::checkCancellation();
}

// An error event carrying the failure's text; a cancellation sends nothing.
void reportFailure(std::exception_ptr error, rt::Send<Action> send) {
    // Rethrowing is how a std::exception_ptr is sorted by type; the cancellation clause comes
    // first so that the general one cannot report a cancellation as an error.
    try {
        std::rethrow_exception(error);
    } catch (const rt::CancellationError&) {
    } catch (const std::exception& e) {
        send(Feature::_conversationEvent{Event::error{rt::describe(e)}});
    }
}

}  // namespace

E startupEffect(const Clients& c) {
    return E::run(
        [d = c](rt::Send<Action> send) {
            // The panel comes first, so the connecting text shows while the rest runs. The checks
            // between the steps keep a cancelled startup from going on to the next one.
            d.window.show();
            rt::Task::checkCancellation();
            d.audio.checkSupport();
            rt::Task::checkCancellation();
            auto context = d.context.captureContext();
            rt::Task::checkCancellation();
            send(Feature::_contextCaptured{std::move(context)});
        },
        reportFailure);
}

E sessionEffect(const Clients& c, core::CapturedContext context,
                RealtimeConversationEntryPoint entryPoint, std::string voice) {
    // The config is built here and moved into the effect, which then owns all it needs: a voice
    // changed in the settings later does not reach a running session.
    RealtimeConversationConnectConfig config{std::move(context), entryPoint, std::move(voice)};
    return E::run(
        [d = c, config = std::move(config)](rt::Send<Action> send) {
            auto events = d.conversation.connect(config);
            while (auto event = events.next()) send(Feature::_conversationEvent{std::move(*event)});
        },
        reportFailure);
}

E contextRefreshEffect(const Clients& c) {
    return E::run([d = c](rt::Send<Action> send) {
               while (!rt::Task::isCancelled()) {
                   // Waiting before capturing puts the first poll 600 ms after the session starts,
                   // and a cancellation during the wait throws before another capture is made.
                   pause(*d.clock, kContextPollInterval);
                   send(Feature::_contextPolled{d.context.captureContext()});
               }
           })
        .cancellable(kContextRefresh, true);
}

// Carries no cancellation id, so a later push does not cancel an earlier one.
E contextPushEffect(const Clients& c, core::CapturedContext context) {
    return E::run([d = c, context = std::move(context)](rt::Send<Action>) {
        d.conversation.refreshContext(context);
    });
}

E interruptEffect(const Clients& c) {
    return E::run([d = c](rt::Send<Action>) { d.conversation.cancelAssistantResponse(); });
}

E rejectionEffect(const Clients& c) {
    return E::run([d = c](rt::Send<Action>) { d.conversation.rejectHandoff(); });
}

E insertionEffect(const Clients& c, PendingRealtimeHandoff handoff) {
    return E::run([d = c, handoff = std::move(handoff)](rt::Send<Action> send) {
        diagnostic("Realtime handoff insert requested targetAppGuess=" + handoff.targetAppGuess);
        // The panel is hidden before the capture, and the context is taken again because the user
        // may have changed applications since the last one. The conversation gets the fresh
        // context before the insertion.
        d.window.hide(false);
        try {
            pause(*d.clock, kAfterHideBeforeCapture);
            auto context = d.context.captureContext();
            rt::Task::checkCancellation();
            d.conversation.refreshContext(context);
            rt::Task::checkCancellation();
            diagnostic("Realtime handoff refreshed context app=" + context.appName.value_or("nil") +
                       " bundleId=" + context.bundleId.value_or("nil"));
            if (context.bundleId) {
                d.insertion.activateApplication(*context.bundleId);
                pause(*d.clock, kAfterActivateBeforeInsert);
            }
            auto result = d.insertion.insert(handoff);
            // A cancellation noticed here comes after insert has returned: its result is dropped
            // and _insertionFinished is not sent.
            rt::Task::checkCancellation();
            diagnostic("Realtime handoff insertion outcome=" +
                       std::string(outcomeName(result.outcome)));
            send(Feature::_insertionFinished{result});
        } catch (const rt::CancellationError&) {
            diagnostic("Realtime handoff insertion cancelled");
        }
    });
}

E insertionAbandonedEffect(const Clients& c) {
    return E::merge(E::cancel(kInsertion),
                    E::run([d = c](rt::Send<Action>) { d.window.show(); }));
}

// insertionCompletion passes false because its own dismissal is still to follow; a failure passes
// true.
E endSessionEffect(const Clients& c, bool cancelAutoDismiss) {
    std::vector<E> parts{E::cancel(kStartup), E::cancel(kSession), E::cancel(kContextRefresh),
                         E::cancel(kInsertion)};
    if (cancelAutoDismiss) parts.push_back(E::cancel(kAutoDismiss));
    parts.push_back(E::run([d = c](rt::Send<Action>) { d.conversation.disconnect(); }));
    return E::merge(std::move(parts));
}

E insertionCompletion(const Clients& c, RealtimeInsertionResult::Outcome outcome) {
    auto report =
        E::run([d = c, outcome](rt::Send<Action>) { d.conversation.approveHandoff(outcome); });
    // Cancelling the dismissal only cuts the 800 ms wait short: the exception is swallowed, and
    // the hide and the send below still run.
    auto dismiss = E::run([d = c](rt::Send<Action> send) {
                       try {
                           d.clock->sleep(kAutoDismissDelay);
                       } catch (const rt::CancellationError&) {
                       }
                       d.window.hide(true);
                       send(Feature::_resetState{});
                   }).cancellable(kAutoDismiss, true);
    // Order matters: the outcome is reported before the disconnect, and the dismissal comes last
    // because its _resetState wipes the text that tells the user the outcome.
    return E::concatenate(std::move(report), endSessionEffect(c, false), std::move(dismiss));
}

E stopEffect(const Clients& c) {
    return E::run([d = c](rt::Send<Action> send) {
        d.window.hide(true);
        d.conversation.disconnect();
        // Sent last, so the phase does not return to idle, where a new start is accepted, before
        // disconnect has returned.
        send(Feature::_resetState{});
    });
}

}  // namespace velto::realtime
