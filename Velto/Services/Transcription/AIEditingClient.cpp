/*
 * Builds the values of the AI editing client, each a struct holding one editText function. The
 * live one answers the off mode itself and otherwise converts the context, calls the editing
 * service on the caller's task and repacks the reply. The preview one waits on the injected clock
 * and makes up an answer from the input, with no service involved. Both return the input through
 * the same unedited result when the mode is off.
 */
#include "Velto/Services/Transcription/AIEditingClient.h"

#include <cctype>

#include "Velto/Services/Auth/AuthClient.h"
#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "platform/net/URLSession.h"
#include "runtime/Dependencies.h"

namespace velto {

namespace {

ContextDetectionService::DeepContext deepContext(const core::CapturedContext& c) {
    ContextDetectionService::DeepContext d;
    d.bundleId = c.bundleId;
    d.appName = c.appName;
    d.windowTitle = c.windowTitle;
    d.selectedText = c.selectedText;
    d.focusedElementRole = c.focusedElementRole;
    d.focusedElementLabel = c.focusedElementLabel;
    d.mode = c.contextMode;
    return d;
}

// Works byte by byte and lowers the rest of each word, so "call BOB" becomes "Call Bob". Only
// whitespace starts a new word ("e-mail" gives "E-mail"), and the spacing is kept as it was.
std::string capitalisedWords(const std::string& text) {
    std::string out = text;
    bool atWordStart = true;
    for (char& ch : out) {
        // The character functions are undefined for negative values, which a plain char can hold
        // for non-ASCII bytes.
        auto c = static_cast<unsigned char>(ch);
        if (std::isspace(c)) {
            atWordStart = true;
            continue;
        }
        ch = static_cast<char>(atWordStart ? std::toupper(c) : std::tolower(c));
        atWordStart = false;
    }
    return out;
}

}  // namespace

AIEditResult AIEditResult::unedited(const std::string& text) {
    return AIEditResult{.success = true, .wasEdited = false, .text = text, .originalText = text};
}

AIEditingClient AIEditingClient::live(Environment environment) {
    return AIEditingClient{
        .editText = [env = std::move(environment)](const std::string& text,
                                                   const AIEditingContext& context) {
            // Decided before env.service() is called, so the off mode neither sends a request nor
            // creates the service.
            if (context.mode.builtIn() == core::TranscriptionMode::off)
                return AIEditResult::unedited(text);
            std::optional<ContextDetectionService::DeepContext> deep;
            if (context.appContext) deep = deepContext(*context.appContext);
            // The request waits on the caller's task, where a cancel (Escape) aborts it.
            auto reply = env.service().editText(text, deep, context.vocabulary,
                                                context.mode.rawValue(),
                                                context.customInstructions,
                                                context.sourceLanguage, context.targetLanguage);
            // Filled by position: the order must match the fields of AIEditResult, and swapping
            // the two leading bools would still compile.
            return AIEditResult{reply.success,  reply.wasEdited,  reply.text, reply.originalText,
                                reply.provider, reply.durationMs, reply.error};
        }};
}

AIEditingClient AIEditingClient::liveValue() {
    return live(Environment{
        .service = []() -> AIEditingService& {
            // One service for the process; its cookie comes from the auth client in effect.
            static AIEditingService* service = new AIEditingService(AIEditingService::Environment{
                platform::URLSession::shared(),
                [] { return client::VeltoAPI::apiServerURL(); },
                [] { return rt::DependencyValues::current().get<AuthClient>().getCookieString(); },
            });
            // Created on the first edit that needs it and never destroyed, so the reference stays
            // valid even during process exit.
            return *service;
        },
    });
}

AIEditingClient AIEditingClient::previewValue() {
    return AIEditingClient{
        .editText = [](const std::string& text, const AIEditingContext& context) {
            try {
                rt::dependency<rt::ContinuousClockKey>()->sleep(std::chrono::milliseconds(500));
            } catch (const rt::CancellationError&) {
                // The canned answer still comes.
            }
            auto mode = context.mode.builtIn();
            if (mode == core::TranscriptionMode::off) return AIEditResult::unedited(text);
            bool capitalise =
                mode == core::TranscriptionMode::notes || mode == core::TranscriptionMode::email;
            // The duration is fixed at 500 even if a cancellation cut the wait short. With "call
            // BOB", notes gives "Call Bob" and a mode other than notes, email or off gives "call
            // BOB.".
            return AIEditResult{.success = true,
                                .wasEdited = true,
                                .text = capitalise ? capitalisedWords(text) : text + ".",
                                .originalText = text,
                                .provider = "preview",
                                .durationMs = 500};
        }};
}

}  // namespace velto
