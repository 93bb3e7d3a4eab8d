#pragma once

#include <string_view>

namespace velto::platform {

// Whether `host` (as URL::host() gives it; brackets around an IPv6 literal are allowed) names
// this machine's loopback interface: "localhost", an IPv4 literal in 127.0.0.0/8 or ::1. Every
// other name is judged no loopback whatever its text: "127.attacker.example" or
// "localhost.attacker.example" resolve wherever their owner wants.
bool isLoopbackHost(std::string_view host);

}  // namespace velto::platform
