/*
 * Gives authentication errors their texts and their JSON form, and sorts a caught exception into
 * the kinds of BetterAuthError. One table holds the wire text, reason and suggestion of each known
 * error code, and a second, smaller one covers common HTTP statuses. BetterAuthApiError parses its
 * code text against the first table and falls back to the second when the code is absent or
 * unknown. The tables are built once and do not change afterwards, so pointers and references to
 * their rows stay valid.
 */
#include "BetterAuth/Errors.h"

#include <array>

#include "platform/net/HTTPURLResponse.h"

namespace betterauth {

namespace {

// One known error code: its text as sent by the server, and the two sentences offered to the user.
struct CodeRow {
    BetterAuthErrorCode code;
    const char* text;
    const char* reason;
    const char* suggestion;
};

// The rows must stand in the order of the enum, because row() uses the code's numeric value as the
// index. A new code needs its row at that position and a larger array size in both places. With
// fewer rows than the size, the rest would hold null texts, which parseErrorCode would then read.
const std::array<CodeRow, 22>& codeRows() {
    using C = BetterAuthErrorCode;
    static const std::array<CodeRow, 22> rows = {{
        {C::invalidEmailOrPassword, "INVALID_EMAIL_OR_PASSWORD",
         "The email address or password provided is incorrect.",
         "Check your email and password, then try again. If you forgot your password, use the "
         "password reset option."},
        {C::emailAlreadyExists, "EMAIL_ALREADY_EXISTS",
         "An account with this email address already exists.",
         "Try signing in with this email address, or use a different email to create a new "
         "account."},
        {C::userNotFound, "USER_NOT_FOUND", "No account was found with the provided email address.",
         "Check the email address and try again, or create a new account."},
        {C::sessionExpired, "SESSION_EXPIRED", "Your session has expired and is no longer valid.",
         "Please sign in again to continue."},
        {C::unauthorized, "UNAUTHORIZED", "You must be signed in to access this resource.",
         "Please sign in to access this feature."},
        {C::forbidden, "FORBIDDEN", "You don't have permission to perform this action.",
         "Contact support if you believe you should have access."},
        {C::failedToGetSession, "FAILED_TO_GET_SESSION",
         "The server could not retrieve your session information.",
         "Try signing out and signing in again."},
        {C::failedToCreateSession, "FAILED_TO_CREATE_SESSION",
         "The server could not create a new session.",
         "Try signing in again. If the problem persists, contact support."},
        {C::providerNotFound, "PROVIDER_NOT_FOUND",
         "The specified authentication provider is not configured.",
         "Use a different sign-in method or contact support."},
        {C::invalidToken, "INVALID_TOKEN", "The authentication token is invalid or has expired.",
         "Try signing in again with your provider."},
        {C::idTokenNotSupported, "ID_TOKEN_NOT_SUPPORTED",
         "The authentication provider does not support ID tokens.",
         "Use a different authentication method."},
        {C::failedToGetUserInfo, "FAILED_TO_GET_USER_INFO",
         "Could not retrieve user information from the provider.",
         "Try signing in again or use a different provider."},
        {C::userEmailNotFound, "USER_EMAIL_NOT_FOUND",
         "The authentication provider did not provide an email address.",
         "Ensure your provider account has an email address, or use email sign-in."},
        {C::invalidEmail, "INVALID_EMAIL", "The email address format is invalid.",
         "Enter a valid email address (e.g., user@example.com)."},
        {C::emailNotVerified, "EMAIL_NOT_VERIFIED", "The email address has not been verified.",
         "Check your inbox for the verification email and click the link to verify."},
        {C::passwordTooShort, "PASSWORD_TOO_SHORT",
         "The password does not meet the minimum length requirement.",
         "Choose a longer password that meets the minimum length requirement."},
        {C::passwordTooLong, "PASSWORD_TOO_LONG",
         "The password exceeds the maximum length allowed.",
         "Choose a shorter password within the allowed length."},
        {C::credentialAccountNotFound, "CREDENTIAL_ACCOUNT_NOT_FOUND",
         "No password-based account exists for this user.",
         "Set up a password for your account or use a different sign-in method."},
        {C::invalidCallbackRequest, "INVALID_CALLBACK_REQUEST",
         "The OAuth callback request is invalid or malformed.",
         "Try signing in again from the beginning."},
        {C::stateMismatch, "STATE_MISMATCH",
         "The OAuth state parameter does not match the expected value.",
         "Try signing in again. This can happen if you waited too long."},
        {C::tooManyRequests, "TOO_MANY_REQUESTS",
         "The rate limit has been exceeded for this operation.",
         "Please wait a few minutes before trying again."},
        {C::internalServerError, "INTERNAL_SERVER_ERROR",
         "An unexpected error occurred on the server.",
         "This is a temporary issue. Please try again later."},
    }};
    return rows;
}

// The index is not checked, so the code must be one of the enumerators that has a row. Codes from
// parseErrorCode meet this, as they are taken from the table itself.
const CodeRow& row(BetterAuthErrorCode code) {
    return codeRows()[static_cast<std::size_t>(code)];
}

struct StatusRow {
    int status;
    const char* reason;
    const char* suggestion;
};

// Finds the texts for one exact status. There is no fallback by class: 500 has a row, but 503
// gives null, and callers must check for that.
const StatusRow* statusRow(int status) {
    static const StatusRow rows[] = {
        {400, "The request was invalid or malformed.", "Check your request and try again."},
        {401, "Authentication is required to access this resource.",
         "Please sign in and try again."},
        {403, "You don't have permission to access this resource.",
         "Contact support if you believe this is an error."},
        {404, "The requested resource was not found.", "Verify the resource exists and try again."},
        {429, "Too many requests were made in a short period.",
         "Wait a moment before trying again."},
        {500, "The server encountered an unexpected error.",
         "Try again later. If the problem persists, contact support."},
    };
    for (const auto& r : rows)
        if (r.status == status) return &r;
    return nullptr;
}

// Shortens the reading of optional string members for the fromJson functions below.
std::optional<std::string> optionalText(const Json& json, const char* key) {
    return velto::rt::json::optional<std::string>(json, key);
}

}  // namespace

// The view refers to a string literal and stays valid for the whole program.
std::string_view codeText(BetterAuthErrorCode code) {
    return row(code).text;
}

// Inverse of codeText. The comparison is exact and case-sensitive: "USER_NOT_FOUND" is recognised,
// "user_not_found" is not. An unknown text is no error; it gives nothing, so servers may send
// codes of their own.
std::optional<BetterAuthErrorCode> parseErrorCode(std::string_view text) {
    for (const auto& r : codeRows())
        if (text == r.text) return r.code;
    return std::nullopt;
}

// Derived from the table on first use, so the list follows the table's order and needs no upkeep
// of its own.
const std::vector<BetterAuthErrorCode>& allErrorCodes() {
    static const std::vector<BetterAuthErrorCode> all = [] {
        std::vector<BetterAuthErrorCode> v;
        for (const auto& r : codeRows()) v.push_back(r.code);
        return v;
    }();
    return all;
}

// Takes the status text from the platform's wording for the status, so an error built from a
// response with neither message nor code still has something to describe it.
BetterAuthApiError BetterAuthApiError::fromResponse(std::optional<std::string> code,
                                                    std::optional<std::string> message,
                                                    int status) {
    return BetterAuthApiError(std::move(code), std::move(message), status,
                              velto::platform::HTTPURLResponse::localizedString(status));
}

// The raw code text stays in `code`, so a code that is not in the table can still be shown or
// compared by the caller.
std::optional<BetterAuthErrorCode> BetterAuthApiError::errorCode() const {
    if (!code) return std::nullopt;
    return parseErrorCode(*code);
}

// Prefers the server's own message, then the raw code, then the status text. With no message and
// the code "INVALID_EMAIL", the description is that code text and not the sentence from the table,
// which failureReason supplies. A message that is present but empty still wins.
std::optional<std::string> BetterAuthApiError::errorDescription() const {
    if (message) return message;
    if (code) return code;
    return statusText;
}

// A known code decides before the status, being more specific. "INVALID_EMAIL" with status 400
// gives the sentence about the address format; an unknown code with status 404 gives the one about
// the missing resource; an unknown code with status 418 gives nothing.
std::optional<std::string> BetterAuthApiError::failureReason() const {
    if (auto c = errorCode()) return std::string(row(*c).reason);
    if (!status) return std::nullopt;
    if (auto r = statusRow(*status)) return std::string(r->reason);
    return std::nullopt;
}

// Chooses its row in the same order as failureReason, so reason and suggestion belong together.
std::optional<std::string> BetterAuthApiError::recoverySuggestion() const {
    if (auto c = errorCode()) return std::string(row(*c).suggestion);
    if (!status) return std::nullopt;
    if (auto r = statusRow(*status)) return std::string(r->suggestion);
    return std::nullopt;
}

// Accepts an object with any of the four members absent, but refuses JSON of another type. Unlike
// fromResponse, it takes the status text from the JSON and does not derive it from the status.
BetterAuthApiError BetterAuthApiError::fromJson(const Json& json) {
    if (!json.is_object())
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::typeMismatch, "",
                                       "expected an object");
    std::optional<int> status;
    if (auto s = velto::rt::json::optionalInteger(json, "status")) status = static_cast<int>(*s);
    return BetterAuthApiError(optionalText(json, "code"), optionalText(json, "message"), status,
                              optionalText(json, "statusText"));
}

// Uses the same four keys as fromJson. The reason and suggestion are not written, since they can
// be looked up again from the code and status.
Json BetterAuthApiError::toJson() const {
    Json j = Json::object();
    velto::rt::json::setOptional(j, "code", code);
    velto::rt::json::setOptional(j, "message", message);
    velto::rt::json::setOptional(j, "status", status);
    velto::rt::json::setOptional(j, "statusText", statusText);
    return j;
}

BetterAuthLibraryError BetterAuthLibraryError::fromJson(const Json& json) {
    return BetterAuthLibraryError(optionalText(json, "message"));
}

Json BetterAuthLibraryError::toJson() const {
    Json j = Json::object();
    velto::rt::json::setOptional(j, "message", message);
    return j;
}

// Carries only the code and message; other members of the object are ignored.
CoreError CoreError::fromJson(const Json& json) {
    if (!json.is_object())
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::typeMismatch, "",
                                       "expected an object");
    return CoreError{optionalText(json, "code"), optionalText(json, "message")};
}

Json CoreError::toJson() const {
    Json j = Json::object();
    velto::rt::json::setOptional(j, "code", code);
    velto::rt::json::setOptional(j, "message", message);
    return j;
}

// Keeps the exception itself, so it can be rethrown later, along with its description taken now,
// which operator== compares.
BetterAuthError BetterAuthError::unknownError(std::exception_ptr e) {
    return BetterAuthError(Unknown{e, velto::rt::describe(e)});
}

// Rethrowing is the way to learn the type behind an exception_ptr. The two known types are copied
// into the result, and anything else is kept whole as an unknown error. The pointer must not be
// null, as std::rethrow_exception requires.
BetterAuthError BetterAuthError::wrap(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const BetterAuthApiError& api) {
        return apiError(api);
    } catch (const BetterAuthLibraryError& lib) {
        return libError(lib);
    } catch (...) {
        return unknownError(e);
    }
}

bool operator==(const BetterAuthError& a, const BetterAuthError& b) {
    // Once the kinds are known to be equal, a match on `a` below means the same accessor on `b`
    // can be dereferenced.
    if (a.value_.index() != b.value_.index()) return false;
    if (auto x = a.asLibError()) return *x == *b.asLibError();
    if (auto x = a.asApiError()) return *x == *b.asApiError();
    // Unknown errors are equal when their descriptions are, even if they hold different exception
    // objects, which have no general way to be compared by content.
    return a.asUnknownError()->localizedDescription == b.asUnknownError()->localizedDescription;
}

}  // namespace betterauth
