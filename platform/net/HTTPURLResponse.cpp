/*
 * Reads two header fields of a response on demand and supplies a fixed phrase for a status code.
 * Both header readers go through HTTPHeaders::value, which joins repeated fields with ", ", so a
 * repeated field arrives as one string and is parsed as such. Nothing is cached; a change to
 * headerFields shows at the next call. The phrase lookup is static and depends on the code alone.
 */
#include "platform/net/HTTPURLResponse.h"

#include <cctype>
#include <charconv>

#include "runtime/Text.h"

namespace velto::platform {

std::int64_t HTTPURLResponse::expectedContentLength() const {
    auto v = headerFields.value("Content-Length");
    // -1 stands for an absent length and for an unusable one; 0 is a real length.
    if (!v) return -1;
    std::int64_t n = -1;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole value must be one decimal number within 64 bits. "12" gives 12, while "12, 12"
    // from a repeated field stops at the comma, "12 " stops at the space, and both give -1, as do
    // an empty value and an overflowing one.
    if (ec != std::errc() || p != v->data() + v->size() || n < 0) return -1;
    return n;
}

std::optional<std::string> HTTPURLResponse::mimeType() const {
    auto v = headerFields.value("Content-Type");
    if (!v) return std::nullopt;
    // Without a ';' find gives npos and the whole value is kept. "Text/HTML ; charset=utf-8" is
    // cut to "Text/HTML ", loses its end space below and leaves as "text/html".
    std::string type = v->substr(0, v->find(';'));
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
    std::size_t start = 0;
    while (start < type.size() && std::isspace(static_cast<unsigned char>(type[start]))) ++start;
    type = rt::text::asciiLowercased(type.substr(start));
    // A value such as "; charset=utf-8" has nothing before the parameters and counts as no type.
    if (type.empty()) return std::nullopt;
    return type;
}

std::string HTTPURLResponse::localizedString(int code) {
    switch (code) {
        case 100:
            return "continue";
        case 101:
            return "switching protocols";
        case 200:
            return "no error";
        case 201:
            return "created";
        case 202:
            return "accepted";
        case 203:
            return "non-authoritative information";
        case 204:
            return "no content";
        case 205:
            return "reset content";
        case 206:
            return "partial content";
        case 300:
            return "multiple choices";
        case 301:
            return "moved permanently";
        case 302:
            return "found";
        case 303:
            return "see other";
        case 304:
            return "not modified";
        case 305:
            return "needs proxy";
        case 307:
            return "temporarily redirected";
        case 308:
            return "permanently redirected";
        case 400:
            return "bad request";
        case 401:
            return "unauthorized";
        case 402:
            return "payment required";
        case 403:
            return "forbidden";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 406:
            return "unacceptable";
        case 407:
            return "proxy authentication required";
        case 408:
            return "request timed out";
        case 409:
            return "conflict";
        case 410:
            return "no longer exists";
        case 411:
            return "length required";
        case 412:
            return "precondition failed";
        case 413:
            return "request too large";
        case 414:
            return "requested URL too long";
        case 415:
            return "unsupported media type";
        case 416:
            return "requested range not satisfiable";
        case 417:
            return "expectation failed";
        case 422:
            return "unprocessable entity";
        case 429:
            return "too many requests";
        case 500:
            return "internal server error";
        case 501:
            return "unimplemented";
        case 502:
            return "bad gateway";
        case 503:
            return "service unavailable";
        case 504:
            return "gateway timed out";
        case 505:
            return "unsupported version";
        default:
            break;
    }
    // Codes without a phrase fall back to their class: 299 gives "success" and 418 gives "client
    // error". Codes outside 100 to 599, such as the default 0, end at the last return.
    if (code >= 100 && code < 200) return "informational";
    if (code >= 200 && code < 300) return "success";
    if (code >= 300 && code < 400) return "redirected";
    if (code >= 400 && code < 500) return "client error";
    if (code >= 500 && code < 600) return "server error";
    return "server error";
}

}  // namespace velto::platform
