#pragma once

#include <string>
#include <string_view>

namespace velto::platform {

// The Public Suffix List (libpsl: the system's list when newer, else the library's own).
// Domains are compared lower-cased, without a leading or trailing dot.
class PublicSuffix {
public:
    // "uk", "co.uk", "github.io": names under which unrelated parties register. Unknown
    // top-level names count too ("*" rule), as browsers take them.
    static bool isPublicSuffix(std::string_view domain);
    // The shortest name above a public suffix ("example.co.uk" for "a.b.example.co.uk"), or
    // the domain itself for an address, a suffix or a name the list cannot place.
    static std::string registrableDomain(std::string_view domain);
};

}  // namespace velto::platform
