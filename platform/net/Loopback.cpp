#include "platform/net/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string>

#include "runtime/Text.h"

namespace velto::platform {

bool isLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string h = rt::text::asciiLowercased(host);
    // "localhost." is the same name, fully qualified.
    if (h == "localhost" || h == "localhost.") return true;
    // inet_pton takes only complete literals: four decimal parts, or an IPv6 address.
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace velto::platform
