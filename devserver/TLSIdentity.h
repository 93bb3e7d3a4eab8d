#pragma once

#include <string>
#include <vector>

namespace velto::devserver {

// A certificate and its private key, PEM encoded, for a local TLS server.
struct TLSIdentity {
    std::string certificatePEM;
    std::string privateKeyPEM;

    // A new self-signed certificate (EC P-256, SHA-256, valid from a minute ago for one day)
    // whose subject alternative names are these host names and IP addresses. Clients trust it
    // by adding certificatePEM to their trusted certificates.
    static TLSIdentity selfSigned(const std::vector<std::string>& dnsNames = {"localhost"},
                                  const std::vector<std::string>& ipAddresses = {"127.0.0.1"});
};

}  // namespace velto::devserver
