#pragma once

#include <string>
#include <vector>

namespace velto::platform {

// How peers are verified. Certificates are always checked against the system's trust store
// (ca-certificates) and the host name; verification cannot be switched off.
struct TLSConfiguration {
    // PEM certificates trusted in addition to the system store, for local servers with a
    // certificate of their own (a development server, a test's self-signed certificate).
    std::vector<std::string> additionalTrustedCertificates;
};

}  // namespace velto::platform
