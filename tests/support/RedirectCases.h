#pragma once

// The redirects a client's request may meet, to this server (another path) or to another one
// (another port of this host): the session cookie goes along only within the server.

#include <initializer_list>
#include <string>

namespace velto::testing {

struct RedirectCase {
    int status;
    bool sameServer;

    std::string name() const {
        return std::to_string(status) + (sameServer ? " same server" : " elsewhere");
    }
};

inline constexpr std::initializer_list<RedirectCase> kRedirectCases = {
    {301, false}, {302, false}, {303, false}, {307, false},
    {308, false}, {307, true},  {308, true}};

}  // namespace velto::testing
