#pragma once

#include <concepts>
#include <string>
#include <utility>

#include "runtime/Error.h"

namespace velto::rt {

// An error enumeration of the common shape: a kind, the values its kinds carry and a text for
// each. The cases struct holds the Kind enumeration, the values as members (with their
// defaults) and the text of a kind; the error keeps its name as an alias:
//
//     struct AuthErrorCases;
//     using AuthError = rt::KindError<AuthErrorCases>;
//     struct AuthErrorCases {
//         enum class Kind { networkError, notAuthenticated };
//         std::string describe(Kind kind) const;  // reads the values below
//         std::string message;                    // networkError only
//     };
//
// An error is made of its kind and then its values in member order
// (`AuthError(AuthError::Kind::networkError, "offline")`); static functions of the cases struct
// are the error's named constructors. Errors whose cases compare equal compare equal by kind and
// values.
template <class Cases>
class KindError : public Error, public Cases {
public:
    using Kind = typename Cases::Kind;

    template <class... Values>
    explicit KindError(Kind kind, Values&&... values)
        : Cases{std::forward<Values>(values)...}, kind(kind) {}

    std::string description() const override { return Cases::describe(kind); }
    std::string errorDescription() const { return description(); }

    friend bool operator==(const KindError& a,
                           const KindError& b) requires std::equality_comparable<Cases> {
        return a.kind == b.kind && static_cast<const Cases&>(a) == static_cast<const Cases&>(b);
    }

    Kind kind;
};

}  // namespace velto::rt
