#pragma once

#include <optional>

#include "BetterAuth/AnyCodable.h"

namespace betterauth {

// Marks the replies of every route but the e-mail sign-in.
struct EmptyContext {
    static EmptyContext fromJson(const Json&) { return {}; }
    Json toJson() const { return Json::object(); }
};

// Marks the reply of the e-mail sign-in.
struct SignInContext {
    static SignInContext fromJson(const Json&) { return {}; }
    Json toJson() const { return Json::object(); }
};

// The metadata of a decoded reply: its top-level members that the payload does not cover.
template <class Context>
struct BetterAuthContext {
    AnyCodableMap meta;

    static BetterAuthContext fromJson(const Json& json) {
        using velto::rt::DecodingError;
        if (!json.is_object() || !json.contains("meta"))
            throw DecodingError(DecodingError::Kind::keyNotFound, "meta", "missing value");
        const auto& meta = json.at("meta");
        if (!meta.is_object())
            throw DecodingError(DecodingError::Kind::typeMismatch, "meta", "expected an object");
        BetterAuthContext out;
        for (const auto& [key, value] : meta.items()) out.meta[key] = AnyCodable::fromJson(value);
        return out;
    }
    Json toJson() const {
        Json meta = Json::object();
        for (const auto& [key, value] : this->meta) meta[key] = value.toJson();
        return Json{{"meta", meta}};
    }
};

// How the session store keeps the session current.
struct SessionOptions {
    double refetchInterval = 0;  // seconds between polls; 0 or less: no polling
    double rateLimitWindow = 5.0;
    bool refetchOnWindowFocus = true;
    bool refetchWhenOffline = false;

    static const SessionOptions& defaultOptions() {
        static const SessionOptions value{};
        return value;
    }
};

// The optional query of the session route.
struct GetSessionOptions {
    std::optional<bool> disableCookieCache;
    std::optional<bool> disableRefresh;

    static GetSessionOptions fromJson(const Json& json) {
        return {velto::rt::json::optional<bool>(json, "disableCookieCache"),
                velto::rt::json::optional<bool>(json, "disableRefresh")};
    }
    Json toJson() const {
        Json j = Json::object();
        velto::rt::json::setOptional(j, "disableCookieCache", disableCookieCache);
        velto::rt::json::setOptional(j, "disableRefresh", disableRefresh);
        return j;
    }
};

}  // namespace betterauth
