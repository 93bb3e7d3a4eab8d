#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/net/HTTPCookie.h"
#include "platform/net/URL.h"
#include "runtime/Date.h"

namespace betterauth {

// The single cookie texts of a header value that joins several Set-Cookie lines with commas.
// A comma inside an Expires date (after the weekday) does not split.
std::vector<std::string> splitSetCookieHeader(std::string_view header);

// The cookies of Set-Cookie text received for `url` (scheme, host and port): name and value,
// Path ("/" when absent), Max-Age, Expires, Secure, HttpOnly and SameSite. The domain is always
// the URL's host. Text that makes no cookie is skipped.
std::vector<velto::platform::HTTPCookie> parseSetCookieHeader(
    std::string_view header, const velto::platform::URL& url,
    velto::rt::Date now = velto::rt::Date::systemNow());

}  // namespace betterauth
