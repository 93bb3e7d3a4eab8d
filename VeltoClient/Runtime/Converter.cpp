/*
 * Gives requests their wire form and checks what comes back. Outgoing values pass through uriText,
 * or through pathSegment when they land in a path, and a JSON body brings its two header fields
 * with it. For a reply, bestContentType picks the documented type, and responseJSON collects the
 * body within the size limit and parses it. The methods are const and keep nothing between calls;
 * what they change is the request or the headers passed in.
 */
#include "VeltoClient/Runtime/Converter.h"

#include <cctype>

#include "platform/net/URL.h"
#include "runtime/Text.h"

namespace velto::client {

std::string uriText(std::string_view value) {
    return platform::addingPercentEncoding(value, platform::URLCharacterSet::unreserved);
}

std::optional<std::string> pathSegment(std::string_view value) {
    // Dots are unreserved characters, so percent-encoding would leave "." and ".." as they are;
    // they have to be refused, not escaped.
    if (value.empty() || value == "." || value == "..") return std::nullopt;
    return uriText(value);
}

std::string Converter::renderedPath(std::string_view pathTemplate,
                                    std::initializer_list<std::string_view> parameters) const {
    std::string out;
    auto next = parameters.begin();
    std::size_t pos = 0;
    while (true) {
        auto placeholder = pathTemplate.find("{}", pos);
        if (placeholder == std::string_view::npos) break;
        out.append(pathTemplate.substr(pos, placeholder - pos));
        // Tested before next is dereferenced. For the template "/a/{}" and the parameter
        // "cloud/s1" the result is "/a/cloud%2Fs1", so a slash in a value does not add a segment.
        if (next == parameters.end())
            throw RuntimeError(RuntimeError::Kind::invalidPathParameter, "missing parameter");
        auto segment = pathSegment(*next++);
        if (!segment)
            throw RuntimeError(RuntimeError::Kind::invalidPathParameter,
                               "a path parameter must not be empty, \".\" or \"..\"");
        out += *segment;
        // Steps over both braces. The search goes on in the template and not in out, so inserted
        // text is never taken for a placeholder.
        pos = placeholder + 2;
    }
    out.append(pathTemplate.substr(pos));
    return out;
}

void Converter::setQueryItemAsURI(HTTPRequest& request, std::string_view name,
                                  const std::optional<std::string>& value) const {
    if (!value) return;
    // The first item opens the query and later ones extend it: "/a" with x=1 and then y=2 becomes
    // "/a?x=1&y=2". A "?" inside a path parameter is already "%3F" by then and does not count.
    request.path += request.path.find('?') == std::string::npos ? "?" : "&";
    request.path += uriText(name) + "=" + uriText(*value);
}

void Converter::setHeaderFieldAsURI(platform::HTTPHeaders& headers, std::string_view name,
                                    const std::optional<std::string>& value) const {
    if (!value) return;
    headers.set(name, uriText(*value));
}

HTTPBody Converter::jsonBody(const Json& value, platform::HTTPHeaders& headers,
                             std::string_view contentType) const {
    std::string text;
    // The text is written before any header is set, so a failure leaves the headers as they were.
    // The original exception goes along with the RuntimeError.
    try {
        text = writeJSON(value, configuration_.jsonEncodingOptions);
    } catch (...) {
        throw RuntimeError(RuntimeError::Kind::failedToEncodeRequestBody, std::string(),
                           std::current_exception());
    }
    headers.set("Content-Type", contentType);
    // The length counts bytes, not characters, and is taken before text is moved into the body
    // below.
    headers.set("Content-Length", std::to_string(text.size()));
    return HTTPBody(std::move(text));
}

HTTPBody Converter::setRequiredRequestBodyAsBinary(const HTTPBody& body,
                                                   platform::HTTPHeaders& headers,
                                                   std::string_view contentType) const {
    headers.set("Content-Type", contentType);
    if (auto length = body.length()) headers.set("Content-Length", std::to_string(*length));
    // The returned copy shares the caller's body object; a file or stream is not read here.
    return body;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f ||
            std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

struct MediaType {
    std::string type;
    std::string subtype;
};

// "type/subtype; parameters" without the parameters; nothing when it does not read as one.
std::optional<MediaType> parseMediaType(std::string_view text) {
    // Without a ";" find gives npos and the whole text is kept. "Application/JSON ; charset=utf-8"
    // comes out as type "application" and subtype "json".
    auto essence = trim(text.substr(0, text.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto type = essence.substr(0, slash);
    // Only the first slash splits, so "a/b/c" leaves the subtype "b/c", which isToken refuses.
    auto subtype = essence.substr(slash + 1);
    if (!isToken(type) && type != "*") return std::nullopt;
    if (!isToken(subtype) && subtype != "*") return std::nullopt;
    return MediaType{rt::text::asciiLowercased(type), rt::text::asciiLowercased(subtype)};
}

}  // namespace

std::string Converter::bestContentType(const std::optional<std::string>& received,
                                       std::initializer_list<std::string_view> options) const {
    // The list must hold at least one option, since the first is read without a test.
    std::string first(*options.begin());
    if (!received) return first;
    auto media = parseMediaType(*received);
    if (!media || media->type == "*" || media->subtype == "*") return first;
    for (auto option : options) {
        auto documented = parseMediaType(option);
        // Parameters and letter case play no part in the match, and the option is returned in its
        // documented spelling, not in the received one.
        if (documented && documented->type == media->type && documented->subtype == media->subtype)
            return std::string(option);
    }
    std::string expected;
    for (auto option : options) expected += (expected.empty() ? "" : ", ") + std::string(option);
    throw RuntimeError(
        RuntimeError::Kind::unexpectedContentType,
        "expected: " + expected + ", received: " + media->type + "/" + media->subtype);
}

Json Converter::responseJSON(const std::optional<HTTPBody>& body) const {
    // Only an absent body counts as missing; one that is present but empty goes on to the parser.
    if (!body) throw RuntimeError(RuntimeError::Kind::missingRequiredResponseBody);
    return parseJSONText(body->collect(maximumResponseBodySize));
}

}  // namespace velto::client
