/*
 * Turns the authentication route records into JSON and back. Each fromJson first checks that the
 * value is an object, then fills a local record and returns it, so a decoding error leaves the
 * caller with no half-filled record. Each toJson starts from an empty object, writes the plain
 * fields directly and adds the optional ones only when they are set. Users and ID tokens nest
 * through their own fromJson and toJson, and dates go through shared helpers. The keys are spelled
 * out separately in both directions, so a key must be changed in both places.
 */
#include "BetterAuth/RouteModels.h"

namespace betterauth {

namespace J = velto::rt::json;

namespace {
// Rejects arrays, strings, numbers and null alike. It runs before any key is looked up, so a body
// of the wrong shape is reported as a type mismatch and not as a missing key. An empty object
// passes; the required fields then decide.
void requireObject(const Json& json) {
    if (!json.is_object())
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::typeMismatch, "",
                                       "expected an object");
}
}  // namespace

// Email, password and name must be there; the other three may be missing. Fields are read in the
// order written, so a body lacking both email and name is reported for email.
SignUpEmailRequest SignUpEmailRequest::fromJson(const Json& json) {
    requireObject(json);
    SignUpEmailRequest r;
    r.email = J::require<std::string>(json, "email");
    r.password = J::require<std::string>(json, "password");
    r.name = J::require<std::string>(json, "name");
    r.image = J::optional<std::string>(json, "image");
    r.callbackURL = J::optional<std::string>(json, "callbackURL");
    r.rememberMe = J::optional<bool>(json, "rememberMe");
    return r;
}

Json SignUpEmailRequest::toJson() const {
    Json j = Json::object();
    j["email"] = email;
    j["password"] = password;
    j["name"] = name;
    J::setOptional(j, "image", image);
    J::setOptional(j, "callbackURL", callbackURL);
    // A set false is still a value and is written. With only rememberMe set to false among the
    // optionals, the body has four keys.
    J::setOptional(j, "rememberMe", rememberMe);
    return j;
}

SignUpEmailResponse SignUpEmailResponse::fromJson(const Json& json) {
    requireObject(json);
    SignUpEmailResponse r;
    // The key is tested by hand because User::fromJson takes the value itself, which json.at can
    // only hand over when the key exists. The error names the key, so a reply without a user can
    // be told from one whose user is malformed.
    if (!J::has(json, "user"))
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::keyNotFound, "user",
                                       "missing value");
    r.user = User::fromJson(json.at("user"));
    r.token = J::require<std::string>(json, "token");
    return r;
}

// The user writes its own object, which is nested under its key. Neither field is optional, so
// both keys appear even for a record that was never filled.
Json SignUpEmailResponse::toJson() const {
    Json j = Json::object();
    j["user"] = user.toJson();
    j["token"] = token;
    return j;
}

// Takes the sign-up body without name and image. A sign-up body also decodes here, because keys
// that are not asked for are ignored.
SignInEmailRequest SignInEmailRequest::fromJson(const Json& json) {
    requireObject(json);
    SignInEmailRequest r;
    r.email = J::require<std::string>(json, "email");
    r.password = J::require<std::string>(json, "password");
    r.callbackURL = J::optional<std::string>(json, "callbackURL");
    r.rememberMe = J::optional<bool>(json, "rememberMe");
    return r;
}

Json SignInEmailRequest::toJson() const {
    Json j = Json::object();
    j["email"] = email;
    j["password"] = password;
    J::setOptional(j, "callbackURL", callbackURL);
    J::setOptional(j, "rememberMe", rememberMe);
    return j;
}

SignInEmailResponse SignInEmailResponse::fromJson(const Json& json) {
    requireObject(json);
    SignInEmailResponse r;
    if (!J::has(json, "user"))
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::keyNotFound, "user",
                                       "missing value");
    r.user = User::fromJson(json.at("user"));
    r.token = J::require<std::string>(json, "token");
    // Required although the member has a default: a reply without redirect is refused instead of
    // being read as false.
    r.redirect = J::require<bool>(json, "redirect");
    r.url = J::optional<std::string>(json, "url");
    return r;
}

Json SignInEmailResponse::toJson() const {
    Json j = Json::object();
    j["user"] = user.toJson();
    j["token"] = token;
    j["redirect"] = redirect;
    // The one key that can be left out; user, token and redirect are written in any case.
    J::setOptional(j, "url", url);
    return j;
}

// Only redirect is required. A reply of just {"redirect": true} decodes with token, url and user
// absent, so callers must test each of them before use.
SignInSocialResponse SignInSocialResponse::fromJson(const Json& json) {
    requireObject(json);
    SignInSocialResponse r;
    r.redirect = J::require<bool>(json, "redirect");
    r.token = J::optional<std::string>(json, "token");
    r.url = J::optional<std::string>(json, "url");
    // A missing user is accepted here, where the email sign-in throws. A user that is present must
    // still decode, or the whole reply fails.
    if (J::has(json, "user")) r.user = User::fromJson(json.at("user"));
    return r;
}

Json SignInSocialResponse::toJson() const {
    Json j = Json::object();
    j["redirect"] = redirect;
    J::setOptional(j, "token", token);
    J::setOptional(j, "url", url);
    // The user has to be converted by its own toJson, so its presence is tested here instead of
    // through setOptional.
    if (user) j["user"] = user->toJson();
    return j;
}

// A reply without success is refused, so the member's default of false is never passed off as the
// server's answer.
SignOutResponse SignOutResponse::fromJson(const Json& json) {
    requireObject(json);
    SignOutResponse r;
    r.success = J::require<bool>(json, "success");
    return r;
}

Json SignOutResponse::toJson() const {
    Json j = Json::object();
    j["success"] = success;
    return j;
}

// Serves both aliases of this record, the forgotten password and the password reset request, so a
// key changed here changes both bodies.
EmailRedirectRequest EmailRedirectRequest::fromJson(const Json& json) {
    requireObject(json);
    EmailRedirectRequest r;
    r.email = J::require<std::string>(json, "email");
    r.redirectTo = J::optional<std::string>(json, "redirectTo");
    return r;
}

Json EmailRedirectRequest::toJson() const {
    Json j = Json::object();
    j["email"] = email;
    J::setOptional(j, "redirectTo", redirectTo);
    return j;
}

// Differs from EmailRedirectRequest only in its second key. A body that says redirectTo still
// decodes here, but with callbackURL absent, so the two records cannot stand in for each other.
SendVerificationEmailRequest SendVerificationEmailRequest::fromJson(const Json& json) {
    requireObject(json);
    SendVerificationEmailRequest r;
    r.email = J::require<std::string>(json, "email");
    r.callbackURL = J::optional<std::string>(json, "callbackURL");
    return r;
}

Json SendVerificationEmailRequest::toJson() const {
    Json j = Json::object();
    j["email"] = email;
    J::setOptional(j, "callbackURL", callbackURL);
    return j;
}

ChangeEmailRequest ChangeEmailRequest::fromJson(const Json& json) {
    requireObject(json);
    ChangeEmailRequest r;
    // The key is newEmail; a body that carries only email fails here.
    r.newEmail = J::require<std::string>(json, "newEmail");
    r.callbackURL = J::optional<std::string>(json, "callbackURL");
    return r;
}

Json ChangeEmailRequest::toJson() const {
    Json j = Json::object();
    j["newEmail"] = newEmail;
    J::setOptional(j, "callbackURL", callbackURL);
    return j;
}

// The token is required and the callback is not, so {"token": "abc"} is a complete body.
VerifyEmailRequest VerifyEmailRequest::fromJson(const Json& json) {
    requireObject(json);
    VerifyEmailRequest r;
    r.token = J::require<std::string>(json, "token");
    r.callbackURL = J::optional<std::string>(json, "callbackURL");
    return r;
}

Json VerifyEmailRequest::toJson() const {
    Json j = Json::object();
    j["token"] = token;
    J::setOptional(j, "callbackURL", callbackURL);
    return j;
}

// The provider alone is enough: {"providerId": "abc"} decodes with accountId absent, and encoding
// that record gives the same single key back.
UnlinkAccountRequest UnlinkAccountRequest::fromJson(const Json& json) {
    requireObject(json);
    UnlinkAccountRequest r;
    r.providerId = J::require<std::string>(json, "providerId");
    r.accountId = J::optional<std::string>(json, "accountId");
    return r;
}

Json UnlinkAccountRequest::toJson() const {
    Json j = Json::object();
    j["providerId"] = providerId;
    J::setOptional(j, "accountId", accountId);
    return j;
}

// The single key is required, so an empty object is refused after passing the shape check.
RevokeSessionRequest RevokeSessionRequest::fromJson(const Json& json) {
    requireObject(json);
    RevokeSessionRequest r;
    r.token = J::require<std::string>(json, "token");
    return r;
}

Json RevokeSessionRequest::toJson() const {
    Json j = Json::object();
    j["token"] = token;
    return j;
}

// The account id is required here, while the unlink and provider token requests treat the same key
// as optional.
AccountInfoRequest AccountInfoRequest::fromJson(const Json& json) {
    requireObject(json);
    AccountInfoRequest r;
    r.accountId = J::require<std::string>(json, "accountId");
    return r;
}

Json AccountInfoRequest::toJson() const {
    Json j = Json::object();
    j["accountId"] = accountId;
    return j;
}

// Shared by the refresh and access token requests through their aliases. Both give the same body,
// so nothing in the JSON tells which of the two is meant.
ProviderTokenRequest ProviderTokenRequest::fromJson(const Json& json) {
    requireObject(json);
    ProviderTokenRequest r;
    r.providerId = J::require<std::string>(json, "providerId");
    r.accountId = J::optional<std::string>(json, "accountId");
    r.userId = J::optional<std::string>(json, "userId");
    return r;
}

Json ProviderTokenRequest::toJson() const {
    Json j = Json::object();
    j["providerId"] = providerId;
    J::setOptional(j, "accountId", accountId);
    J::setOptional(j, "userId", userId);
    return j;
}

// The token may be absent but the new password may not. A body with only newPassword decodes, and
// encodes back to that one key.
ResetPasswordRequest ResetPasswordRequest::fromJson(const Json& json) {
    requireObject(json);
    ResetPasswordRequest r;
    r.token = J::optional<std::string>(json, "token");
    r.newPassword = J::require<std::string>(json, "newPassword");
    return r;
}

Json ResetPasswordRequest::toJson() const {
    Json j = Json::object();
    J::setOptional(j, "token", token);
    j["newPassword"] = newPassword;
    return j;
}

SetPasswordRequest SetPasswordRequest::fromJson(const Json& json) {
    requireObject(json);
    SetPasswordRequest r;
    r.password = J::require<std::string>(json, "password");
    r.revokeOtherSessions = J::optional<bool>(json, "revokeOtherSessions");
    return r;
}

Json SetPasswordRequest::toJson() const {
    Json j = Json::object();
    j["password"] = password;
    // Unset leaves the key out, while false is sent as false, so the receiver can tell no choice
    // from a refusal.
    J::setOptional(j, "revokeOtherSessions", revokeOtherSessions);
    return j;
}

// Both passwords are required, but they are not compared; two equal values decode without error.
ChangePasswordRequest ChangePasswordRequest::fromJson(const Json& json) {
    requireObject(json);
    ChangePasswordRequest r;
    r.currentPassword = J::require<std::string>(json, "currentPassword");
    r.newPassword = J::require<std::string>(json, "newPassword");
    r.revokeOtherSessions = J::optional<bool>(json, "revokeOtherSessions");
    return r;
}

Json ChangePasswordRequest::toJson() const {
    Json j = Json::object();
    j["currentPassword"] = currentPassword;
    j["newPassword"] = newPassword;
    J::setOptional(j, "revokeOtherSessions", revokeOtherSessions);
    return j;
}

// No key is required, so an empty object gives a record with nothing set. A null image reads the
// same as a missing one, so this record cannot express a request to clear the image with null.
UpdateUserRequest UpdateUserRequest::fromJson(const Json& json) {
    requireObject(json);
    UpdateUserRequest r;
    r.image = J::optional<std::string>(json, "image");
    r.name = J::optional<std::string>(json, "name");
    return r;
}

// With neither field set the result is an empty object and not null, because j starts as
// Json::object().
Json UpdateUserRequest::toJson() const {
    Json j = Json::object();
    J::setOptional(j, "image", image);
    J::setOptional(j, "name", name);
    return j;
}

// All three keys are optional and no combination is enforced: a body with neither token nor
// password decodes too. Code that needs one of them must check for itself.
DeleteUserRequest DeleteUserRequest::fromJson(const Json& json) {
    requireObject(json);
    DeleteUserRequest r;
    r.token = J::optional<std::string>(json, "token");
    r.password = J::optional<std::string>(json, "password");
    r.callbackURL = J::optional<std::string>(json, "callbackURL");
    return r;
}

Json DeleteUserRequest::toJson() const {
    Json j = Json::object();
    J::setOptional(j, "token", token);
    J::setOptional(j, "password", password);
    J::setOptional(j, "callbackURL", callbackURL);
    return j;
}

LinkSocialRequest LinkSocialRequest::fromJson(const Json& json) {
    requireObject(json);
    LinkSocialRequest r;
    r.provider = J::require<std::string>(json, "provider");
    r.callbackURL = J::optional<std::string>(json, "callbackURL");
    r.disableRedirect = J::optional<bool>(json, "disableRedirect");
    r.errorCallbackURL = J::optional<std::string>(json, "errorCallbackURL");
    // A plain string here, whereas SignInSocialRequest expects an object under the same key. A
    // body written for one does not fit the other.
    r.idToken = J::optional<std::string>(json, "idToken");
    r.requestSignUp = J::optional<bool>(json, "requestSignUp");
    r.scopes = J::optional<std::vector<std::string>>(json, "scopes");
    return r;
}

Json LinkSocialRequest::toJson() const {
    Json j = Json::object();
    j["provider"] = provider;
    J::setOptional(j, "callbackURL", callbackURL);
    J::setOptional(j, "disableRedirect", disableRedirect);
    J::setOptional(j, "errorCallbackURL", errorCallbackURL);
    J::setOptional(j, "idToken", idToken);
    J::setOptional(j, "requestSignUp", requestSignUp);
    // An unset list writes no key, while an empty one is written as an empty array.
    J::setOptional(j, "scopes", scopes);
    return j;
}

// Eight reply aliases share this pair. A field added for one route would be asked of all eight, so
// a reply that grows needs a record of its own.
StatusResponse StatusResponse::fromJson(const Json& json) {
    requireObject(json);
    StatusResponse r;
    r.status = J::require<bool>(json, "status");
    return r;
}

Json StatusResponse::toJson() const {
    Json j = Json::object();
    j["status"] = status;
    return j;
}

// The message is required even when status is true; a reply with status alone is refused.
StatusMessageResponse StatusMessageResponse::fromJson(const Json& json) {
    requireObject(json);
    StatusMessageResponse r;
    r.status = J::require<bool>(json, "status");
    r.message = J::require<std::string>(json, "message");
    return r;
}

Json StatusMessageResponse::toJson() const {
    Json j = Json::object();
    j["status"] = status;
    j["message"] = message;
    return j;
}

// Reads success where StatusMessageResponse reads status. A reply with the other key fails here,
// so the two records are not interchangeable.
DeleteUserResponse DeleteUserResponse::fromJson(const Json& json) {
    requireObject(json);
    DeleteUserResponse r;
    r.success = J::require<bool>(json, "success");
    r.message = J::require<std::string>(json, "message");
    return r;
}

Json DeleteUserResponse::toJson() const {
    Json j = Json::object();
    j["success"] = success;
    j["message"] = message;
    return j;
}

// All six fields are required. A reply that lacks only the refresh token is refused as a whole,
// even though its access token could be read.
ProviderTokenResponse ProviderTokenResponse::fromJson(const Json& json) {
    requireObject(json);
    ProviderTokenResponse r;
    r.tokenType = J::require<std::string>(json, "tokenType");
    r.idToken = J::require<std::string>(json, "idToken");
    r.accessToken = J::require<std::string>(json, "accessToken");
    r.refreshToken = J::require<std::string>(json, "refreshToken");
    r.accessTokenExpiresAt = requireFlexibleDate(json, "accessTokenExpiresAt");
    r.refreshTokenExpiresAt = requireFlexibleDate(json, "refreshTokenExpiresAt");
    return r;
}

Json ProviderTokenResponse::toJson() const {
    Json j = Json::object();
    j["tokenType"] = tokenType;
    j["idToken"] = idToken;
    j["accessToken"] = accessToken;
    j["refreshToken"] = refreshToken;
    // Both dates go through encodeDate, so they leave in the same form whatever form they arrived
    // in.
    j["accessTokenExpiresAt"] = encodeDate(accessTokenExpiresAt);
    j["refreshTokenExpiresAt"] = encodeDate(refreshTokenExpiresAt);
    return j;
}

// The user is checked before the status, so a reply lacking both is reported for the user.
VerifyEmailResponse VerifyEmailResponse::fromJson(const Json& json) {
    requireObject(json);
    VerifyEmailResponse r;
    if (!J::has(json, "user"))
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::keyNotFound, "user",
                                       "missing value");
    r.user = User::fromJson(json.at("user"));
    r.status = J::require<bool>(json, "status");
    return r;
}

Json VerifyEmailResponse::toJson() const {
    Json j = Json::object();
    j["user"] = user.toJson();
    j["status"] = status;
    return j;
}

ChangePasswordResponse ChangePasswordResponse::fromJson(const Json& json) {
    requireObject(json);
    ChangePasswordResponse r;
    // Optional, so callers cannot count on a new token after a password change; the user below is
    // required.
    r.token = J::optional<std::string>(json, "token");
    if (!J::has(json, "user"))
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::keyNotFound, "user",
                                       "missing value");
    r.user = User::fromJson(json.at("user"));
    return r;
}

Json ChangePasswordResponse::toJson() const {
    Json j = Json::object();
    J::setOptional(j, "token", token);
    j["user"] = user.toJson();
    return j;
}

// Only redirect is required. A missing status stays absent and does not turn into false, so
// callers can tell an unreported status from a failure.
LinkSocialResponse LinkSocialResponse::fromJson(const Json& json) {
    requireObject(json);
    LinkSocialResponse r;
    r.url = J::optional<std::string>(json, "url");
    r.redirect = J::require<bool>(json, "redirect");
    r.status = J::optional<bool>(json, "status");
    return r;
}

Json LinkSocialResponse::toJson() const {
    Json j = Json::object();
    J::setOptional(j, "url", url);
    j["redirect"] = redirect;
    J::setOptional(j, "status", status);
    return j;
}

// Every key is required. A reply without an image is refused, although the sign-up request lets
// the same key be missing.
AccountInfoResponse AccountInfoResponse::fromJson(const Json& json) {
    requireObject(json);
    AccountInfoResponse r;
    r.id = J::require<std::string>(json, "id");
    r.email = J::require<std::string>(json, "email");
    r.name = J::require<std::string>(json, "name");
    r.image = J::require<std::string>(json, "image");
    r.emailVerified = J::require<bool>(json, "emailVerified");
    // Read as a flat map of strings to strings, so a nested object below data does not fit.
    r.data = J::require<std::map<std::string, std::string>>(json, "data");
    return r;
}

Json AccountInfoResponse::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["email"] = email;
    j["name"] = name;
    j["image"] = image;
    j["emailVerified"] = emailVerified;
    j["data"] = data;
    return j;
}

SignInSocialRequest::IDToken SignInSocialRequest::IDToken::fromJson(const Json& json) {
    requireObject(json);
    IDToken t;
    t.token = J::require<std::string>(json, "token");
    t.nonce = J::optional<std::string>(json, "nonce");
    t.accessToken = J::optional<std::string>(json, "accessToken");
    t.refreshToken = J::optional<std::string>(json, "refreshToken");
    // The date is accepted in two forms. A bare number is taken as an offset from the date type's
    // reference date and never reaches flexibleDate; anything else goes there, with the key passed
    // along.
    if (J::has(json, "expiresAt")) {
        const auto& v = json.at("expiresAt");
        t.expiresAt = v.is_number() ? Date::fromTimeIntervalSinceReferenceDate(v.get<double>())
                                    : flexibleDate(v, "expiresAt");
    }
    return t;
}

Json SignInSocialRequest::IDToken::toJson() const {
    Json j = Json::object();
    j["token"] = token;
    J::setOptional(j, "nonce", nonce);
    J::setOptional(j, "accessToken", accessToken);
    J::setOptional(j, "refreshToken", refreshToken);
    // A date that came in as a number also leaves through encodeDate, so the text that was read is
    // not necessarily the text written.
    if (expiresAt) j["expiresAt"] = encodeDate(*expiresAt);
    return j;
}

SignInSocialRequest SignInSocialRequest::fromJson(const Json& json) {
    requireObject(json);
    SignInSocialRequest r;
    r.provider = J::require<std::string>(json, "provider");
    r.callbackURL = J::optional<std::string>(json, "callbackURL");
    r.newUserCallbackURL = J::optional<std::string>(json, "newUserCallbackURL");
    r.errorCallbackURL = J::optional<std::string>(json, "errorCallbackURL");
    // The nested token is checked by its own fromJson: an idToken object without a token inside
    // fails the whole request, while a missing idToken is accepted.
    if (J::has(json, "idToken")) r.idToken = IDToken::fromJson(json.at("idToken"));
    r.disableRedirect = J::optional<bool>(json, "disableRedirect");
    r.scopes = J::optional<std::vector<std::string>>(json, "scopes");
    r.requestSignUp = J::optional<bool>(json, "requestSignUp");
    r.loginHint = J::optional<std::string>(json, "loginHint");
    return r;
}

// Only provider is sure to be written. With provider and scopes set, the body holds just those two
// keys.
Json SignInSocialRequest::toJson() const {
    Json j = Json::object();
    j["provider"] = provider;
    J::setOptional(j, "callbackURL", callbackURL);
    J::setOptional(j, "newUserCallbackURL", newUserCallbackURL);
    J::setOptional(j, "errorCallbackURL", errorCallbackURL);
    if (idToken) j["idToken"] = idToken->toJson();
    J::setOptional(j, "disableRedirect", disableRedirect);
    J::setOptional(j, "scopes", scopes);
    J::setOptional(j, "requestSignUp", requestSignUp);
    J::setOptional(j, "loginHint", loginHint);
    return j;
}

}  // namespace betterauth
