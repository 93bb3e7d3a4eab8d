/*
 * Declares the client of the editing endpoint: the request and reply as plain comparable values,
 * the errors, and the service that connects them. The caller's arguments pass through makeRequest
 * into an EditRequest, which sendEditRequest exchanges for an EditResponse; editText runs both
 * steps and absorbs failures. The session, server address and cookie come in only through
 * Environment, so they can be replaced without touching the service.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/System/ContextDetectionService.h"
#include "VeltoCore/Models/VocabularyEntryData.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"
#include "runtime/Json.h"
#include "runtime/KindError.h"
#include "runtime/Logger.h"

namespace velto {

// Declared ahead so that the alias below can name it before its definition.
struct AIEditingErrorCases;
using AIEditingError = rt::KindError<AIEditingErrorCases>;
struct AIEditingErrorCases {
    enum class Kind { serverError, invalidResponse, unauthorized, badRequest, insecureConnection };
    std::string describe(Kind kind) const;

    // Filled from the HTTP status when sendEditRequest meets a code it has no kind for.
    int statusCode;  // serverError only
};

// Rewrites recognised text through the server's editing endpoint. editText throws only when the
// calling task is cancelled: on any failure it returns a fallback reply that carries the unedited
// text.
class AIEditingService {
public:
    struct EditRequest {
        // Fields left empty are omitted from the JSON. The mode may be the only one set, when the
        // caller chose a mode but no context was detected.
        struct Context {
            std::optional<std::string> appBundleId;
            std::optional<std::string> appName;
            std::optional<std::string> windowTitle;
            std::optional<std::string> selectedText;
            std::optional<std::string> focusedElementRole;
            std::optional<std::string> focusedElementLabel;
            std::optional<std::string> mode;
            friend bool operator==(const Context&, const Context&) = default;
        };
        // Carries no enabled flag, because makeRequest has already left out the disabled entries.
        struct VocabularyItem {
            std::string input;
            std::optional<std::string> replacement;
            friend bool operator==(const VocabularyItem&, const VocabularyItem&) = default;
        };

        std::string text;
        std::optional<Context> context;
        // Absent omits the key from the body; an empty list is sent as an empty array.
        std::optional<std::vector<VocabularyItem>> vocabulary;
        std::optional<std::string> sourceLanguage;
        std::optional<std::string> translateTo;
        std::optional<std::string> customInstructions;

        // The JSON body; throws when a text is not UTF-8.
        std::string encoded() const;
        friend bool operator==(const EditRequest&, const EditRequest&) = default;
    };

    // Holds either the server's decoded answer or the fallback that editText makes locally; the
    // provider "fallback" with success false identifies the latter.
    struct EditResponse {
        std::string text;
        std::string originalText;
        bool success = false;
        bool wasEdited = false;
        std::string provider;
        // Stays empty in a fallback reply.
        std::optional<std::int64_t> durationMs;
        std::optional<std::string> error;

        static EditResponse fromJson(const rt::Json& j);
        friend bool operator==(const EditResponse&, const EditResponse&) = default;
    };

    // The session and apiServerURL must be set, as they are used without a check; an unset cookie
    // callback is treated as not signed in.
    struct Environment {
        std::shared_ptr<platform::URLSession> session;
        // The API server URL, asked on every request.
        std::function<platform::URL()> apiServerURL;
        // The session's "Cookie" header, when signed in.
        std::function<std::optional<std::string>()> cookie;
    };

    explicit AIEditingService(Environment environment);

    EditResponse editText(const std::string& text,
                          const std::optional<ContextDetectionService::DeepContext>& context,
                          const std::optional<std::vector<core::VocabularyEntryData>>& vocabulary,
                          const std::optional<std::string>& mode,
                          const std::optional<std::string>& customInstructions,
                          const std::optional<std::string>& sourceLanguage,
                          const std::optional<std::string>& targetLanguage);

    // Throws AIEditingError, a transport error or a coding error.
    EditResponse sendEditRequest(const EditRequest& request);

    // Static, so the mapping from arguments to request can be used without a session or server.
    static EditRequest makeRequest(
        const std::string& text, const std::optional<ContextDetectionService::DeepContext>& context,
        const std::optional<std::vector<core::VocabularyEntryData>>& vocabulary,
        const std::optional<std::string>& mode,
        const std::optional<std::string>& customInstructions,
        const std::optional<std::string>& sourceLanguage,
        const std::optional<std::string>& targetLanguage);

private:
    Environment environment_;
    rt::Logger logger_;
};

}  // namespace velto
