/*
 * Converts the session, user and account records to and from JSON. Reading first checks that the
 * value is an object, then picks out its members by key, and writing builds the object again under
 * the same keys. The two user types share one reader and one writer template, and SessionUser adds
 * its plugin entries around them. Session is composed of the other conversions, and the
 * description() methods pass the toJson() result through one shared printer.
 */
#include "BetterAuth/Models.h"

#include <array>

namespace betterauth {

namespace J = velto::rt::json;

void logMetadataFailure(const std::string& error) {
    velto::rt::Logger("app.velto.BetterAuth", "APIResource")
        .debug("Failed to decode metadata: " + error);
}

namespace {

// dump() throws when a string is not valid UTF-8, and the catch turns that into an empty text
// instead of an exception from description().
std::string pretty(const Json& json) {
    try {
        return json.dump(2);
    } catch (...) {
        return "";
    }
}

// Runs ahead of the member lookups, so that an array, a number or null is reported as a type
// mismatch of the value itself.
void requireObject(const Json& json) {
    if (!json.is_object())
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::typeMismatch, "",
                                       "expected an object");
}

// Must list the same keys that readUser() reads: a key missing here would also turn up in
// SessionUser::pluginData.
const std::array<const char*, 7> userKeys = {
    "id", "email", "name", "image", "emailVerified", "createdAt", "updatedAt"};

// A template because User and SessionUser have no common base; both must keep these seven field
// names.
template <class U>
void readUser(const Json& json, U& u) {
    requireObject(json);
    u.id = J::require<std::string>(json, "id");
    u.email = J::require<std::string>(json, "email");
    u.name = J::require<std::string>(json, "name");
    u.image = J::optional<std::string>(json, "image");
    u.emailVerified = J::require<bool>(json, "emailVerified");
    u.createdAt = requireFlexibleDate(json, "createdAt");
    u.updatedAt = requireFlexibleDate(json, "updatedAt");
}

template <class U>
Json writeUser(const U& u) {
    Json j = Json::object();
    j["id"] = u.id;
    j["email"] = u.email;
    j["name"] = u.name;
    J::setOptional(j, "image", u.image);
    j["emailVerified"] = u.emailVerified;
    j["createdAt"] = encodeDate(u.createdAt);
    j["updatedAt"] = encodeDate(u.updatedAt);
    return j;
}

}  // namespace

SessionData SessionData::fromJson(const Json& json) {
    requireObject(json);
    // The values fill the struct by position, so they must follow the declaration order in
    // SessionData. The last three are all dates, and swapping two of them would still compile.
    return {
        J::require<std::string>(json, "id"),         J::require<std::string>(json, "userId"),
        J::require<std::string>(json, "token"),      J::optional<std::string>(json, "ipAddress"),
        J::optional<std::string>(json, "userAgent"), requireFlexibleDate(json, "expiresAt"),
        requireFlexibleDate(json, "createdAt"),      requireFlexibleDate(json, "updatedAt")};
}

Json SessionData::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["userId"] = userId;
    j["token"] = token;
    J::setOptional(j, "ipAddress", ipAddress);
    J::setOptional(j, "userAgent", userAgent);
    j["expiresAt"] = encodeDate(expiresAt);
    j["createdAt"] = encodeDate(createdAt);
    j["updatedAt"] = encodeDate(updatedAt);
    return j;
}

std::string SessionData::description() const {
    return pretty(toJson());
}

User User::fromJson(const Json& json) {
    User u;
    readUser(json, u);
    return u;
}

Json User::toJson() const {
    return writeUser(*this);
}
std::string User::description() const {
    return pretty(toJson());
}

SessionUser SessionUser::fromJson(const Json& json) {
    SessionUser u;
    readUser(json, u);
    // A second pass collects what readUser() did not take: given "id", "email" and "role", only
    // "role" goes into pluginData.
    for (const auto& [key, value] : json.items()) {
        bool fixed = false;
        for (const char* k : userKeys) fixed = fixed || key == k;
        if (!fixed) u.pluginData[key] = AnyCodable::fromJson(value);
    }
    return u;
}

Json SessionUser::toJson() const {
    // Written first, because the contains() test below can only see keys already in j.
    Json j = writeUser(*this);
    // The fixed fields win over a plugin entry of the same name.
    for (const auto& [key, value] : pluginData)
        if (!j.contains(key)) j[key] = value.toJson();
    return j;
}

std::string SessionUser::description() const {
    return pretty(toJson());
}

Session Session::fromJson(const Json& json) {
    requireObject(json);
    // Both members are tested before at() is used, so a missing one is reported as a DecodingError
    // that names its key.
    if (!J::has(json, "session"))
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::keyNotFound, "session",
                                       "missing value");
    if (!J::has(json, "user"))
        throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::keyNotFound, "user",
                                       "missing value");
    return {SessionData::fromJson(json.at("session")), SessionUser::fromJson(json.at("user"))};
}

Json Session::toJson() const {
    // A brace list of pairs that each begin with a string becomes a JSON object, not an array.
    return Json{{"session", session.toJson()}, {"user", user.toJson()}};
}
std::string Session::description() const {
    return pretty(toJson());
}

Account Account::fromJson(const Json& json) {
    requireObject(json);
    // Filled by position as well: the JSON member "providerId" lands in the field provider.
    return {J::require<std::string>(json, "id"),
            J::require<std::string>(json, "providerId"),
            J::require<std::string>(json, "accountId"),
            J::require<std::string>(json, "userId"),
            J::require<std::vector<std::string>>(json, "scopes"),
            requireFlexibleDate(json, "createdAt"),
            requireFlexibleDate(json, "updatedAt")};
}

Json Account::toJson() const {
    return Json{{"id", id},
                {"providerId", provider},
                {"accountId", accountId},
                {"userId", userId},
                {"scopes", scopes},
                {"createdAt", encodeDate(createdAt)},
                {"updatedAt", encodeDate(updatedAt)}};
}

}  // namespace betterauth
