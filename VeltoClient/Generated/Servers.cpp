/*
 * Turns the configured address texts into URLs on each call, and throws if one is unusable.
 */
#include "VeltoClient/Generated/Servers.h"

#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "VeltoClient/Runtime/ClientError.h"

namespace velto::client::Servers {

namespace {
platform::URL checked(std::string_view text) {
    auto url = platform::URL::parse(text);
    // The scheme is tested separately because a relative reference could parse without one, and it
    // can't serve as a base URL.
    if (!url || !url->scheme())
        throw RuntimeError(RuntimeError::Kind::invalidServerURL, std::string(text));
    return *url;
}
}  // namespace

platform::URL Server1::url() {
    return checked(VeltoAPIEnvironment::productionText);
}
platform::URL Server2::url() {
    return checked(VeltoAPIEnvironment::localDevelopmentText);
}

}  // namespace velto::client::Servers
