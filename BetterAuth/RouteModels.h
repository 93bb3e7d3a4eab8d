/*
 * Declares the value records that the authentication routes send and receive, each built from JSON
 * by a static fromJson and written back by toJson. Values that must be present are plain members
 * and those that may be missing are std::optional, so a member's type tells how it is decoded.
 * Routes with the same body share one record through an alias; the compiler sees such aliases as
 * one type and will not catch a mix-up. Plain bool members start as false.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BetterAuth/Models.h"

namespace betterauth {

// Request and reply records of the authentication routes. Keys are the field names; absent
// optionals are left out when encoding and read as absent when missing or null.

struct SignUpEmailRequest {
    std::string email;
    std::string password;
    std::string name;
    std::optional<std::string> image;
    std::optional<std::string> callbackURL;
    // Has three states: absent, true and false. A bare test of the optional asks only whether it
    // is set, so it also succeeds for a stored false; read the value as well.
    std::optional<bool> rememberMe;
    static SignUpEmailRequest fromJson(const Json& json);
    Json toJson() const;
};

// Neither member is optional, so a decoded reply has both a user and a token.
struct SignUpEmailResponse {
    User user;
    std::string token;
    static SignUpEmailResponse fromJson(const Json& json);
    Json toJson() const;
};

struct SignInEmailRequest {
    std::string email;
    std::string password;
    std::optional<std::string> callbackURL;
    std::optional<bool> rememberMe;
    static SignInEmailRequest fromJson(const Json& json);
    Json toJson() const;
};

struct SignInEmailResponse {
    User user;
    std::string token;
    // The default serves records built in code; decoding demands the key.
    bool redirect = false;
    std::optional<std::string> url;
    static SignInEmailResponse fromJson(const Json& json);
    Json toJson() const;
};

// Token, url and user are independent optionals. Nothing here ties them together, so one being set
// does not promise another.
struct SignInSocialResponse {
    bool redirect = false;
    std::optional<std::string> token;
    std::optional<std::string> url;
    std::optional<User> user;
    static SignInSocialResponse fromJson(const Json& json);
    Json toJson() const;
};

struct SignOutResponse {
    bool success = false;
    static SignOutResponse fromJson(const Json& json);
    Json toJson() const;
};

// An email and where its link leads.
struct EmailRedirectRequest {
    std::string email;
    std::optional<std::string> redirectTo;
    static EmailRedirectRequest fromJson(const Json& json);
    Json toJson() const;
};
using ForgetPasswordRequest = EmailRedirectRequest;
using RequestPasswordResetRequest = EmailRedirectRequest;

struct SendVerificationEmailRequest {
    std::string email;
    std::optional<std::string> callbackURL;
    static SendVerificationEmailRequest fromJson(const Json& json);
    Json toJson() const;
};

struct ChangeEmailRequest {
    std::string newEmail;
    // Unset, it leaves the body with the new address alone.
    std::optional<std::string> callbackURL;
    static ChangeEmailRequest fromJson(const Json& json);
    Json toJson() const;
};

struct VerifyEmailRequest {
    std::string token;
    std::optional<std::string> callbackURL;
    static VerifyEmailRequest fromJson(const Json& json);
    Json toJson() const;
};

struct UnlinkAccountRequest {
    std::string providerId;
    // When absent, the request names the provider but no particular account.
    std::optional<std::string> accountId;
    static UnlinkAccountRequest fromJson(const Json& json);
    Json toJson() const;
};

struct RevokeSessionRequest {
    std::string token;
    static RevokeSessionRequest fromJson(const Json& json);
    Json toJson() const;
};

struct AccountInfoRequest {
    std::string accountId;
    static AccountInfoRequest fromJson(const Json& json);
    Json toJson() const;
};

// A linked provider's tokens asked for.
struct ProviderTokenRequest {
    std::string providerId;
    std::optional<std::string> accountId;
    // Independent of accountId: either, both or neither may be set.
    std::optional<std::string> userId;
    static ProviderTokenRequest fromJson(const Json& json);
    Json toJson() const;
};
using RefreshTokenRequest = ProviderTokenRequest;
using GetAccessTokenRequest = ProviderTokenRequest;

struct ResetPasswordRequest {
    // May be absent while newPassword may not, so code that needs the token must test for it.
    std::optional<std::string> token;
    std::string newPassword;
    static ResetPasswordRequest fromJson(const Json& json);
    Json toJson() const;
};

struct SetPasswordRequest {
    std::string password;
    std::optional<bool> revokeOtherSessions;
    static SetPasswordRequest fromJson(const Json& json);
    Json toJson() const;
};

struct ChangePasswordRequest {
    std::string currentPassword;
    std::string newPassword;
    // Left unset, it is not sent at all, which differs from sending false.
    std::optional<bool> revokeOtherSessions;
    static ChangePasswordRequest fromJson(const Json& json);
    Json toJson() const;
};

// Fields left unset are not mentioned in the body, so a change of name alone writes only the name
// key and says nothing about the image.
struct UpdateUserRequest {
    std::optional<std::string> image;
    std::optional<std::string> name;
    static UpdateUserRequest fromJson(const Json& json);
    Json toJson() const;
};

// Every member is optional, so a default-built record is valid and encodes to an empty object.
struct DeleteUserRequest {
    std::optional<std::string> token;
    std::optional<std::string> password;
    std::optional<std::string> callbackURL;
    static DeleteUserRequest fromJson(const Json& json);
    Json toJson() const;
};

struct LinkSocialRequest {
    std::string provider;
    std::optional<std::string> callbackURL;
    std::optional<bool> disableRedirect;
    std::optional<std::string> errorCallbackURL;
    // The bare token string, without the nonce and expiry that SignInSocialRequest::IDToken can
    // carry.
    std::optional<std::string> idToken;
    std::optional<bool> requestSignUp;
    std::optional<std::vector<std::string>> scopes;
    static LinkSocialRequest fromJson(const Json& json);
    Json toJson() const;
};

// A reply that only says whether it worked.
struct StatusResponse {
    // Starts as false, so a record that was never filled does not claim success.
    bool status = false;
    static StatusResponse fromJson(const Json& json);
    Json toJson() const;
};
using ResetPasswordResponse = StatusResponse;
using SetPasswordResponse = StatusResponse;
using SendVerificationEmailResponse = StatusResponse;
using UpdateUserResponse = StatusResponse;
using RevokeSessionResponse = StatusResponse;
using RevokeSessionsResponse = StatusResponse;
using RevokeOtherSessionsResponse = StatusResponse;
using UnlinkAccountResponse = StatusResponse;

// Whether it worked, and a message for the user.
struct StatusMessageResponse {
    bool status = false;
    std::string message;
    static StatusMessageResponse fromJson(const Json& json);
    Json toJson() const;
};
using ForgetPasswordResponse = StatusMessageResponse;
using ChangeEmailResponse = StatusMessageResponse;
using RequestPasswordResetResponse = StatusMessageResponse;

struct DeleteUserResponse {
    bool success = false;
    std::string message;
    static DeleteUserResponse fromJson(const Json& json);
    Json toJson() const;
};

// A linked provider's tokens.
struct ProviderTokenResponse {
    std::string tokenType;
    std::string idToken;
    std::string accessToken;
    std::string refreshToken;
    // Neither date is optional, so a token without an expiry cannot be expressed in this record.
    Date accessTokenExpiresAt;
    Date refreshTokenExpiresAt;
    static ProviderTokenResponse fromJson(const Json& json);
    Json toJson() const;
};
using RefreshTokenResponse = ProviderTokenResponse;
using GetAccessTokenResponse = ProviderTokenResponse;

struct VerifyEmailResponse {
    User user;
    bool status = false;
    static VerifyEmailResponse fromJson(const Json& json);
    Json toJson() const;
};

struct ChangePasswordResponse {
    // Set only when the reply brings a token; the user is there either way.
    std::optional<std::string> token;
    User user;
    static ChangePasswordResponse fromJson(const Json& json);
    Json toJson() const;
};

struct LinkSocialResponse {
    std::optional<std::string> url;
    bool redirect = false;
    // Unlike the plain status in StatusResponse, this can be absent, which is not the same as a
    // reported failure.
    std::optional<bool> status;
    static LinkSocialResponse fromJson(const Json& json);
    Json toJson() const;
};

struct AccountInfoResponse {
    std::string id;
    std::string email;
    std::string name;
    std::string image;
    bool emailVerified = false;
    // The map sorts its keys, so the order in which the reply listed them is not kept.
    std::map<std::string, std::string> data;
    static AccountInfoResponse fromJson(const Json& json);
    Json toJson() const;
};

struct SignInSocialRequest {
    // Only the token itself must be present. The type stands ahead of the request's members
    // because std::optional<IDToken> needs the complete type.
    struct IDToken {
        std::string token;
        std::optional<std::string> nonce;
        std::optional<std::string> accessToken;
        std::optional<std::string> refreshToken;
        // Held as a date whichever input form it arrived in, so readers need not care about the
        // form.
        std::optional<Date> expiresAt;
        static IDToken fromJson(const Json& json);
        Json toJson() const;
    };
    std::string provider;
    std::optional<std::string> callbackURL;
    std::optional<std::string> newUserCallbackURL;
    std::optional<std::string> errorCallbackURL;
    std::optional<IDToken> idToken;
    std::optional<bool> disableRedirect;
    // An absent list and an empty one are different requests: the first leaves the key out, the
    // second sends an empty array.
    std::optional<std::vector<std::string>> scopes;
    std::optional<bool> requestSignUp;
    std::optional<std::string> loginHint;
    static SignInSocialRequest fromJson(const Json& json);
    Json toJson() const;
};

}  // namespace betterauth
