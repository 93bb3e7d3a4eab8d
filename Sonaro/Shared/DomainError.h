#pragma once

#include <string>

#include "runtime/Error.h"

namespace sonaro {

// An error identified by a domain and a numeric code, with a readable description (the form
// the platform's own errors take; used where callers match on domain and code).
class DomainError : public velto::rt::Error {
public:
    DomainError(std::string domain, int code, std::string description)
        : domain(std::move(domain)), code(code), localizedDescription(std::move(description)) {}
    std::string description() const override { return localizedDescription; }

    std::string domain;
    int code;
    std::string localizedDescription;
};

}  // namespace sonaro
