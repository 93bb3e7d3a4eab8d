#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BetterAuth/APIResource.h"
#include "BetterAuth/AnyCodable.h"
#include "BetterAuth/Coding.h"

namespace betterauth {

// The server's session record.
struct SessionData {
    std::string id;
    std::string userId;
    std::string token;
    std::optional<std::string> ipAddress;
    std::optional<std::string> userAgent;
    Date expiresAt;
    Date createdAt;
    Date updatedAt;
    static SessionData fromJson(const Json& json);
    Json toJson() const;
    // Pretty JSON, dates as seconds since 2001; empty on failure. Holds the token: never log it.
    std::string description() const;
};

// A user record as replies carry it.
struct User {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> image;
    bool emailVerified = false;
    Date createdAt;
    Date updatedAt;
    static User fromJson(const Json& json);
    Json toJson() const;
    std::string description() const;
};

// The user of a session, with every member beyond the seven fixed ones kept in `pluginData`.
struct SessionUser {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> image;
    bool emailVerified = false;
    Date createdAt;
    Date updatedAt;
    AnyCodableMap pluginData;
    static SessionUser fromJson(const Json& json);
    Json toJson() const;
    std::string description() const;
};

struct Session {
    SessionData session;
    SessionUser user;
    static Session fromJson(const Json& json);
    Json toJson() const;
    std::string description() const;
};

// A payload that may be missing or malformed: a failed decoding holds nothing.
template <class T>
struct PluginOptional {
    std::optional<T> value;
    static PluginOptional fromJson(const Json& json) {
        try {
            return {Coding<T>::decode(json)};
        } catch (...) {
            return {std::nullopt};
        }
    }
    Json toJson() const {
        if (!value) return nullptr;
        try {
            return Coding<T>::encode(*value);
        } catch (...) {
            return nullptr;
        }
    }
};

// A resource whose payload is a plugin-optional value, unwrapped.
template <class T, class C>
APIResource<std::optional<T>, C> unwrap(APIResource<PluginOptional<T>, C> resource) {
    return {std::move(resource.data.value), std::move(resource.context)};
}

// A linked sign-in account.
struct Account {
    std::string id;
    std::string provider;  // JSON "providerId"
    std::string accountId;
    std::string userId;
    std::vector<std::string> scopes;
    Date createdAt;
    Date updatedAt;
    static Account fromJson(const Json& json);
    Json toJson() const;
};

}  // namespace betterauth
