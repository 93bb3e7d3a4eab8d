/*
 * Delivers a prompt by way of the clipboard: it is copied first, pasted if a text field had the
 * focus, and the earlier text is then put back. Cancellation is polled between the steps up to the
 * paste and ends the run with the fallback result; once the paste succeeded it no longer changes
 * the outcome. The client's two callbacks share one environment.
 */
#include "Velto/Services/Realtime/RealtimeInsertion.h"

#include <iostream>

#include "runtime/Task.h"
#include "runtime/Text.h"

namespace velto {

namespace {

using Outcome = RealtimeInsertionResult::Outcome;

void diagnostic(const std::string& line) {
    std::cout << line << std::endl;
}

// A wait that a cancellation ends early without an error.
void wait(rt::Clock& clock, rt::Duration duration) {
    // Only the cancellation is swallowed, so a caller that must stop has to ask isCancelled
    // afterwards.
    try {
        clock.sleep(duration);
    } catch (const rt::CancellationError&) {
    }
}

RealtimeInsertionResult insert(const RealtimeInsertionEnvironment& env,
                               const PendingRealtimeHandoff& handoff) {
    const RealtimeInsertionResult fallback{Outcome::clipboardFallback};
    if (rt::Task::isCancelled()) return fallback;
    const bool focused = env.isTextFieldFocused();
    diagnostic(std::string("Realtime insertion textFieldFocused=") + (focused ? "true" : "false"));
    if (rt::Task::isCancelled()) return fallback;
    // Must be read before the copy, which would replace it with the prompt. Without focus nothing
    // is restored, so nothing is read.
    const auto previous = focused ? env.clipboardText() : std::nullopt;
    env.copyToClipboard(handoff.prompt);
    // Logs the length in graphemes, not the prompt's text.
    diagnostic("Realtime insertion copied prompt length=" +
               std::to_string(rt::text::graphemeCount(handoff.prompt)));
    if (rt::Task::isCancelled()) return fallback;
    if (!focused) {
        diagnostic("Realtime insertion falling back to clipboard because text field is not focused");
        return fallback;
    }
    wait(*env.clock, kRealtimePasteDelay);
    // The wait may have ended early through a cancellation; without this check the paste would
    // still go out.
    if (rt::Task::isCancelled()) return fallback;
    if (!env.simulatePaste()) {
        diagnostic("Realtime insertion paste did not reach the focused field; the prompt stays on "
                   "the clipboard");
        return fallback;
    }
    diagnostic("Realtime insertion simulated paste");
    // The target reads the clipboard when it handles the keys: the user's text comes back after.
    if (previous && *previous != handoff.prompt) {
        // A cancellation here only shortens the wait: the earlier text still comes back and the
        // result stays inserted.
        wait(*env.clock, kRealtimeClipboardRestoreDelay);
        env.copyToClipboard(*previous);
    }
    return {Outcome::inserted};
}

}  // namespace

RealtimeInsertionClient makeRealtimeInsertionClient(RealtimeInsertionEnvironment environment) {
    // Shared ownership keeps the environment alive for as long as any copy of either callback
    // exists.
    auto env = std::make_shared<const RealtimeInsertionEnvironment>(std::move(environment));
    return {.insert = [env](PendingRealtimeHandoff handoff) { return insert(*env, handoff); },
            .activateApplication =
                [env](std::string windowClass) {
                    // This callback may be left unset, which reads as no application found.
                    return env->activateApplication && env->activateApplication(windowClass);
                }};
}

}  // namespace velto
