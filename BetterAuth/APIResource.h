/*
 * Splits a reply body into a typed payload and leftover members, and joins the two again on
 * encoding.
 */
#pragma once

#include <set>
#include <string>

#include "BetterAuth/Coding.h"
#include "BetterAuth/Contexts.h"
#include "runtime/Logger.h"

namespace betterauth {

void logMetadataFailure(const std::string& error);

// A decoded reply: the payload read from the whole body, and every other top-level member of
// the body as metadata.
template <class T, class Context>
struct APIResource {
    T data;
    BetterAuthContext<Context> context;

    static APIResource decode(const Json& body) {
        APIResource out{Coding<T>::decode(body), {}};
        std::set<std::string> known;
        try {
            // Encoding the payload again shows which keys it covers: with members a and b in the
            // body and a type that writes only a, b becomes metadata.
            Json encoded = Coding<T>::encode(out.data);
            if (encoded.is_object())
                for (const auto& [key, value] : encoded.items()) known.insert(key);
            if (!body.is_object())
                throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::typeMismatch, "",
                                               "the body is not an object");
            for (const auto& [key, value] : body.items())
                if (!known.count(key)) out.context.meta[key] = AnyCodable::fromJson(value);
        } catch (const std::exception& e) {
            // Only a payload failure reaches the caller. A metadata failure is logged, and entries
            // added before it stay.
            logMetadataFailure(velto::rt::describe(e));
        }
        return out;
    }

    Json encode() const {
        Json out = Coding<T>::encode(data);
        // Returning early leaves a payload that is not an object, such as an array, as it is.
        // Below, metadata replaces a payload member of the same name.
        if (context.meta.empty()) return out;
        for (const auto& [key, value] : context.meta) out[key] = value.toJson();
        return out;
    }
};

}  // namespace betterauth
