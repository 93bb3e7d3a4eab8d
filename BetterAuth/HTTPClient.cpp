/*
 * Turns a route with an optional body and query into an HTTP request, sends it, and returns the
 * raw reply or throws. When an action is given, plugins first change the request context, the URL
 * request is then built from the result, and the same plugins may change a successful reply before
 * the caller gets it. The session uses the same cookie store that the client hands to its callers.
 */
#include "BetterAuth/HTTPClient.h"

#include <cmath>
#include <sstream>

#include "BetterAuth/Errors.h"
#include "platform/net/RequestTimeLimit.h"
#include "platform/net/URLError.h"

namespace betterauth {

using velto::platform::URLComponents;
using velto::platform::URLQueryItem;
using velto::platform::URLRequest;

namespace {

std::string numberText(const Json& value) {
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    double d = value.get<double>();
    // Whole doubles below 1e15 in size lose their fraction, so 3.0 gives "3". The rest get 17
    // significant digits, enough to read back the same double, so 0.1 gives "0.10000000000000001".
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
        return std::to_string(static_cast<std::int64_t>(d));
    std::ostringstream out;
    out.precision(17);
    out << d;
    return out.str();
}

std::string plainText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return numberText(value);
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    // Nulls, objects and nested arrays end up here as JSON text, so makeQueryItem() joins
    // [1,null,[2,3]] to "1,null,[2,3]".
    return value.dump();
}

std::optional<URLQueryItem> makeQueryItem(const std::string& name, const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_array()) {
        // An empty array still yields an item, with an empty value, whereas a null yields none.
        std::string joined;
        bool first = true;
        for (const auto& element : value) {
            if (!first) joined += ",";
            joined += plainText(element);
            first = false;
        }
        return URLQueryItem{name, joined};
    }
    return URLQueryItem{name, plainText(value)};
}

}  // namespace

std::vector<URLQueryItem> makeQueryItems(const AnyEncodable& query) {
    std::vector<URLQueryItem> items;
    Json json;
    try {
        json = query.toJson();
    } catch (...) {
        // A query that cannot be turned into JSON is dropped and the request goes out without it.
        // A body that fails in the same way makes makeURLRequest() throw instead.
        return items;
    }
    if (!json.is_object()) return items;
    for (const auto& [key, value] : json.items())
        if (auto item = makeQueryItem(key, value)) items.push_back(std::move(*item));
    return items;
}

void appendQueryItems(const std::vector<URLQueryItem>& items, URLRequest& request) {
    URLComponents c(request.url);
    // Items already in the URL are kept and come first, so a name present in both lists appears
    // twice.
    auto existing = c.queryItems().value_or(std::vector<URLQueryItem>{});
    existing.insert(existing.end(), items.begin(), items.end());
    c.setQueryItems(existing);
    if (auto url = c.url()) request.url = *url;
}

HTTPClient::HTTPClient(URL baseURL, std::shared_ptr<PluginRegistry> pluginRegistry,
                       std::shared_ptr<CookieStorageProtocol> cookieStorage,
                       velto::platform::URLSessionConfiguration configuration,
                       std::shared_ptr<velto::rt::Clock> clock)
    : baseURL_(std::move(baseURL)),
      pluginRegistry_(pluginRegistry ? std::move(pluginRegistry)
                                     : std::make_shared<PluginRegistry>()),
      cookieStorage_(cookieStorage ? std::move(cookieStorage) : std::make_shared<CookieStorage>()) {
    // These settings must be made before the configuration is moved into the session below.
    configuration.httpCookieStorage = cookieStorage_;
    configuration.httpCookieAcceptPolicy = velto::platform::HTTPCookieAcceptPolicy::always;
    configuration.httpShouldSetCookies = true;
    // The routes answer in JSON and never redirect: a redirect would take the session cookie
    // to, and a session from, another server (the jar picks cookies by host, not port).
    configuration.httpMaximumRedirects = 0;
    session_ = std::make_unique<velto::platform::URLSession>(std::move(configuration));
    clock_ = clock ? std::move(clock) : velto::rt::ContinuousClock::shared();
}

URLRequest HTTPClient::makeURLRequest(const HTTPRequestContext& context) const {
    // The Origin header is built from scheme, host and port alone, without the path of the base
    // URL. The whole base URL is used only if those parts form no string.
    URLComponents origin;
    origin.scheme = baseURL_.scheme();
    URLComponents base(baseURL_);
    origin.percentEncodedHost = base.percentEncodedHost;
    origin.port = baseURL_.port();
    std::string originText = origin.string().value_or(baseURL_.absoluteString());

    URLRequest request(baseURL_.appendingPathComponent(context.path));
    request.timeoutInterval = velto::rt::seconds(60);
    request.httpMethod = context.method;
    request.httpShouldHandleCookies = true;
    request.setValue("application/json", "Content-Type");
    request.setValue(originText, "Origin");
    // Set after the defaults, so that a hook's value for Content-Type or Origin comes later than
    // the one above.
    for (const auto& [field, value] : context.headers) request.setValue(value, field);
    if (context.body) {
        request.body = velto::platform::RequestBody::data(context.body->toJson().dump());
    } else if (context.method == "POST") {
        // A POST without a body still carries an empty JSON object, in keeping with its content
        // type; other methods then send no body.
        request.body = velto::platform::RequestBody::data("{}");
    }
    if (context.query) appendQueryItems(makeQueryItems(*context.query), request);
    return request;
}

RawReply HTTPClient::send(const std::optional<MiddlewareAction>& action, const AuthRoutable& route,
                          std::optional<AnyEncodable> body, std::optional<AnyEncodable> query) {
    HTTPRequestContext context{route.path, route.method, {}, std::move(body), std::move(query)};
    std::vector<std::shared_ptr<Pluggable>> plugins;
    if (action) {
        plugins = pluginRegistry_->allPlugins();
        // Hooks must run before makeURLRequest(), which reads the context they change. The list is
        // kept for the reply, so a plugin registered while the request is under way does not see
        // it.
        for (const auto& plugin : plugins) plugin->processRequest(*action, context);
    }
    URLRequest request = makeURLRequest(context);
    auto result = [&] {
        try {
            return velto::platform::withinTimeLimit(*clock_, requestTimeLimit,
                                                    [&] { return session_->data(request); });
        } catch (const velto::platform::URLError& e) {
            // Only a refused redirect is reworded as a library error; other transport errors reach
            // the caller unchanged.
            if (e.kind != velto::platform::URLError::Kind::httpTooManyRedirects) throw;
            throw BetterAuthLibraryError(
                "The authentication server redirected the request; redirects are not followed");
        }
    }();
    int status = result.response.statusCode;
    if (status < 200 || status > 399) {
        std::optional<CoreError> core;
        try {
            core = CoreError::fromJson(velto::rt::json::parse(result.data));
        } catch (...) {
        }
        // Thrown outside the try block, since its catch-all would swallow it. An error body that
        // is not the expected JSON, such as an HTML page with status 500, leaves core empty and
        // gives a library error naming the status.
        if (core) throw BetterAuthApiError::fromResponse(core->code, core->message, status);
        throw BetterAuthLibraryError("HTTP request failed with status code " +
                                     std::to_string(status));
    }
    HTTPResponseContext response{std::move(result.response), std::move(result.data), {}};
    // Error replies have thrown by now, so response hooks see only statuses 200 to 399.
    if (action)
        for (const auto& plugin : plugins) plugin->processResponse(*action, response);
    return RawReply{std::move(response.bodyData), std::move(response.meta)};
}

}  // namespace betterauth
