/*
 * Sends recognised text to the server's editing endpoint and turns failures other than
 * cancellation into a reply that carries the original text. editText builds the request with
 * makeRequest, hands it to sendEditRequest and catches what either throws. sendEditRequest checks
 * the address, attaches the cookie, encodes the body and maps the HTTP status to a decoded reply
 * or an AIEditingError. The server address and cookie are asked for again on each request, so a
 * changed setting or sign-in takes effect with the next edit.
 */
#include "Velto/System/AIEditingService.h"

#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Error.h"
#include "runtime/Text.h"

namespace velto {

namespace {
// Used twice in sendEditRequest, as the request's idle limit and as the cap on the whole exchange,
// so changing it moves both.
constexpr rt::Duration kRequestTimeout = rt::seconds(60);
}  // namespace

// Reads statusCode for serverError alone; a status of 503 gives "AI editing service error (HTTP
// 503)".
std::string AIEditingErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::serverError:
            return "AI editing service error (HTTP " + std::to_string(statusCode) + ")";
        case Kind::invalidResponse:
            return "Invalid response from AI editing service";
        case Kind::unauthorized:
            return "Sign in required for AI editing";
        case Kind::badRequest:
            return "Invalid request to AI editing service";
        case Kind::insecureConnection:
            return "AI editing needs a secure (https) connection to the server";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return {};
}

std::string AIEditingService::EditRequest::encoded() const {
    // Keys go out in the order of the wire format.
    using Ordered = nlohmann::ordered_json;
    // An absent value leaves its key out instead of sending null, while an empty string is still
    // sent.
    auto setOptional = [](Ordered& o, const char* key, const std::optional<std::string>& v) {
        if (v) o[key] = *v;
    };
    Ordered j = Ordered::object();
    j["text"] = text;
    // A context whose fields are all absent still goes out, as an empty object.
    if (context) {
        Ordered c = Ordered::object();
        setOptional(c, "appBundleId", context->appBundleId);
        setOptional(c, "appName", context->appName);
        setOptional(c, "windowTitle", context->windowTitle);
        setOptional(c, "selectedText", context->selectedText);
        setOptional(c, "focusedElementRole", context->focusedElementRole);
        setOptional(c, "focusedElementLabel", context->focusedElementLabel);
        setOptional(c, "mode", context->mode);
        j["context"] = std::move(c);
    }
    // An empty list is sent as [], so "no vocabulary given" and "nothing enabled" stay distinct in
    // the body.
    if (vocabulary) {
        Ordered items = Ordered::array();
        for (const auto& item : *vocabulary) {
            Ordered v = Ordered::object();
            v["input"] = item.input;
            setOptional(v, "replacement", item.replacement);
            items.push_back(std::move(v));
        }
        j["vocabulary"] = std::move(items);
    }
    setOptional(j, "sourceLanguage", sourceLanguage);
    setOptional(j, "translateTo", translateTo);
    setOptional(j, "customInstructions", customInstructions);
    // Text that is not UTF-8 cannot be encoded: the dump throws and nothing is sent.
    return j.dump();
}

// Everything but durationMs and error is required, so a reply lacking one of the other five is
// rejected, and editText then answers with its fallback.
AIEditingService::EditResponse AIEditingService::EditResponse::fromJson(const rt::Json& j) {
    rt::json::requireObject(j);
    EditResponse r;
    r.text = rt::json::requireString(j, "text");
    r.originalText = rt::json::requireString(j, "originalText");
    r.success = rt::json::requireBool(j, "success");
    r.wasEdited = rt::json::requireBool(j, "wasEdited");
    r.provider = rt::json::requireString(j, "provider");
    r.durationMs = rt::json::optionalInteger(j, "durationMs");
    r.error = rt::json::optionalString(j, "error");
    return r;
}

AIEditingService::AIEditingService(Environment environment)
    : environment_(std::move(environment)),
      logger_(platform::UserDefaults::standardDomain(), "AIEditingService") {}

AIEditingService::EditRequest AIEditingService::makeRequest(
    const std::string& text, const std::optional<ContextDetectionService::DeepContext>& context,
    const std::optional<std::vector<core::VocabularyEntryData>>& vocabulary,
    const std::optional<std::string>& mode, const std::optional<std::string>& customInstructions,
    const std::optional<std::string>& sourceLanguage,
    const std::optional<std::string>& targetLanguage) {
    // Only copies its arguments into the request; it touches neither the network nor the
    // environment.
    EditRequest request;
    request.text = text;
    // A mode passed by the caller wins over the detected one: with mode "email" the context
    // carries "email" whatever the detection found.
    if (context) {
        request.context = EditRequest::Context{
            context->bundleId,
            context->appName,
            context->windowTitle,
            context->selectedText,
            context->focusedElementRole,
            context->focusedElementLabel,
            mode ? *mode : std::string(rt::rawValue(context->mode)),
        };
    } else if (mode) {
        // The body has no top-level mode, so a mode without a detected context needs a context
        // object of its own to travel in. With neither, the context stays absent.
        EditRequest::Context only;
        only.mode = *mode;
        request.context = only;
    }
    // Disabled entries are dropped here: three entries with one disabled become two items. If all
    // are disabled the result is an empty list, not an absent one.
    if (vocabulary) {
        std::vector<EditRequest::VocabularyItem> items;
        for (const auto& entry : *vocabulary)
            if (entry.isEnabled) items.push_back({entry.input, entry.replacement});
        request.vocabulary = std::move(items);
    }
    request.sourceLanguage = sourceLanguage;
    request.translateTo = targetLanguage;
    request.customInstructions = customInstructions;
    return request;
}

AIEditingService::EditResponse AIEditingService::editText(
    const std::string& text, const std::optional<ContextDetectionService::DeepContext>& context,
    const std::optional<std::vector<core::VocabularyEntryData>>& vocabulary,
    const std::optional<std::string>& mode, const std::optional<std::string>& customInstructions,
    const std::optional<std::string>& sourceLanguage,
    const std::optional<std::string>& targetLanguage) {
    // Building, encoding, sending and decoding all happen inside this try, so a failure in any of
    // them reaches the same fallback.
    try {
        auto request = makeRequest(text, context, vocabulary, mode, customInstructions,
                                   sourceLanguage, targetLanguage);
        auto reply = sendEditRequest(request);
        logger_.info("AI editing succeeded: provider=" + reply.provider +
                     ", wasEdited=" + (reply.wasEdited ? "1" : "0"));
        return reply;
    } catch (const rt::CancellationError&) {
        // The caller gave up on the edit (Escape): nothing failed, and nobody waits for a text.
        throw;
    } catch (const std::exception& e) {
        auto reason = rt::describe(e);
        logger_.error("AI editing failed: " + reason);
        // Both text fields hold the input and wasEdited is false, so the caller can use the
        // reply's text without checking success first. The provider "fallback" marks a reply made
        // here, and the error field says why.
        return EditResponse{text, text, false, false, "fallback", std::nullopt, reason};
    }
}

AIEditingService::EditResponse AIEditingService::sendEditRequest(const EditRequest& editRequest) {
    // The address is read once and the same value is checked and requested, so a setting changed
    // in between cannot send the cookie to an unchecked server.
    auto url = environment_.apiServerURL().appendingPathComponent("api/edit");
    // The session cookie travels with the request: never in the clear to another machine.
    if (!client::VeltoAPIEndpoints::allowsSessionCookie(url))
        throw AIEditingError(AIEditingError::Kind::insecureConnection);

    platform::URLRequest request(url);
    request.httpMethod = "POST";
    request.timeoutInterval = kRequestTimeout;
    request.setValue("application/json", "Content-Type");
    request.setValue("application/json", "Accept");
    // The callback itself may be unset, and calling an empty std::function would throw, hence the
    // test before the call. Without a cookie the request still goes out; a 401 then becomes the
    // unauthorized error.
    if (auto cookie = environment_.cookie ? environment_.cookie() : std::nullopt)
        request.setValue(*cookie, "Cookie");
    else
        logger_.error("No auth cookie available for AI edit request");
    // The cookie is set by hand; the shared store must not add or replace one.
    request.httpShouldHandleCookies = false;
    request.body = platform::RequestBody::data(editRequest.encoded());

    logger_.debug("Calling AI edit API with " +
                  std::to_string(rt::text::graphemeCount(editRequest.text)) + " chars");
    // The idle limit never fires while a reply trickles in: the whole exchange gets the same
    // minute, so the dictation has its text back in time.
    platform::TransferOptions options;
    options.timeoutIntervalForResource = kRequestTimeout;
    auto result = environment_.session->data(request, options);
    auto status = result.response.statusCode;
    // Without a positive status there is no HTTP answer to classify; stopping here keeps it from
    // being reported as a server error with a meaningless code.
    if (status <= 0) throw AIEditingError(AIEditingError::Kind::invalidResponse);
    logger_.debug("AI edit API response: HTTP " + std::to_string(status));
    // Only 200 counts as success. Other codes, such as 204 or 503, fall to the default branch,
    // which keeps the number for the message.
    switch (status) {
        case 200:
            // The success flag and error text are returned as the server set them; a 200 with
            // success false is not turned into the fallback.
            return EditResponse::fromJson(rt::json::parse(result.data));
        case 400:
            throw AIEditingError(AIEditingError::Kind::badRequest);
        case 401:
            throw AIEditingError(AIEditingError::Kind::unauthorized);
        default:
            throw AIEditingError(AIEditingError::Kind::serverError, status);
    }
}

}  // namespace velto
