#pragma once

#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "BetterAuth/AnyCodable.h"
#include "runtime/Error.h"

namespace betterauth {

// The error codes the authentication server sends.
enum class BetterAuthErrorCode {
    invalidEmailOrPassword,
    emailAlreadyExists,
    userNotFound,
    sessionExpired,
    unauthorized,
    forbidden,
    failedToGetSession,
    failedToCreateSession,
    providerNotFound,
    invalidToken,
    idTokenNotSupported,
    failedToGetUserInfo,
    userEmailNotFound,
    invalidEmail,
    emailNotVerified,
    passwordTooShort,
    passwordTooLong,
    credentialAccountNotFound,
    invalidCallbackRequest,
    stateMismatch,
    tooManyRequests,
    internalServerError,
};

std::string_view codeText(BetterAuthErrorCode code);
// Exact, case-sensitive match of a code text.
std::optional<BetterAuthErrorCode> parseErrorCode(std::string_view text);
const std::vector<BetterAuthErrorCode>& allErrorCodes();

// An error reply of the server.
class BetterAuthApiError : public velto::rt::Error {
public:
    BetterAuthApiError(std::optional<std::string> code, std::optional<std::string> message,
                       std::optional<int> status, std::optional<std::string> statusText)
        : code(std::move(code)),
          message(std::move(message)),
          status(status),
          statusText(std::move(statusText)) {}
    // `statusText` becomes the reason phrase of the status.
    static BetterAuthApiError fromResponse(std::optional<std::string> code,
                                           std::optional<std::string> message, int status);

    std::optional<BetterAuthErrorCode> errorCode() const;
    bool hasCode(BetterAuthErrorCode c) const { return code && *code == codeText(c); }
    // The message, else the code, else the status text.
    std::optional<std::string> errorDescription() const;
    std::optional<std::string> failureReason() const;
    std::optional<std::string> recoverySuggestion() const;
    std::string description() const override { return errorDescription().value_or(""); }

    static BetterAuthApiError fromJson(const Json& json);
    Json toJson() const;
    friend bool operator==(const BetterAuthApiError& a, const BetterAuthApiError& b) {
        return a.code == b.code && a.message == b.message && a.status == b.status &&
               a.statusText == b.statusText;
    }

    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<int> status;
    std::optional<std::string> statusText;
};

// A failure found by the client itself.
class BetterAuthLibraryError : public velto::rt::Error {
public:
    explicit BetterAuthLibraryError(std::optional<std::string> message = std::nullopt)
        : message(std::move(message)) {}
    std::string errorDescription() const {
        return "BetterAuthLibraryError: " + message.value_or("Unknown error");
    }
    std::string description() const override { return errorDescription(); }
    static BetterAuthLibraryError fromJson(const Json& json);
    Json toJson() const;
    friend bool operator==(const BetterAuthLibraryError& a, const BetterAuthLibraryError& b) {
        return a.message == b.message;
    }
    std::optional<std::string> message;
};

// The JSON body of an error reply.
struct CoreError {
    std::optional<std::string> code;
    std::optional<std::string> message;
    // Throws DecodingError unless `json` is an object whose present members are texts.
    static CoreError fromJson(const Json& json);
    Json toJson() const;
};

// The last error of a session refresh, as the session store publishes it.
class BetterAuthError {
public:
    struct Unknown {
        std::exception_ptr error;
        std::string localizedDescription;
    };
    static BetterAuthError libError(BetterAuthLibraryError e) {
        return BetterAuthError(std::move(e));
    }
    static BetterAuthError apiError(BetterAuthApiError e) { return BetterAuthError(std::move(e)); }
    static BetterAuthError unknownError(std::exception_ptr e);
    // A caught error wrapped by its type.
    static BetterAuthError wrap(std::exception_ptr e);

    const BetterAuthLibraryError* asLibError() const {
        return std::get_if<BetterAuthLibraryError>(&value_);
    }
    const BetterAuthApiError* asApiError() const {
        return std::get_if<BetterAuthApiError>(&value_);
    }
    const Unknown* asUnknownError() const { return std::get_if<Unknown>(&value_); }

    friend bool operator==(const BetterAuthError& a, const BetterAuthError& b);

private:
    template <class V>
    explicit BetterAuthError(V v) : value_(std::move(v)) {}
    std::variant<BetterAuthLibraryError, BetterAuthApiError, Unknown> value_;
};

}  // namespace betterauth
