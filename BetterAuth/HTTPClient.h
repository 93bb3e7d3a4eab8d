#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BetterAuth/APIResource.h"
#include "BetterAuth/BetterAuthRoute.h"
#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/Events.h"
#include "BetterAuth/Registry.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"

namespace betterauth {

// The body of a successful reply, after the response hooks, and the metadata they added.
struct RawReply {
    std::string body;
    AnyCodableMap meta;
};

// Sends the requests of the authentication client. Calls block: make them from a task.
class HTTPClientProtocol {
public:
    virtual ~HTTPClientProtocol() = default;
    virtual std::shared_ptr<CookieStorageProtocol> cookieStorage() const = 0;
    // Sends a route with an optional body and query; plugin hooks run when an action is given.
    // Throws BetterAuthApiError for an error reply, BetterAuthLibraryError, transport errors.
    virtual RawReply send(const std::optional<MiddlewareAction>& action, const AuthRoutable& route,
                          std::optional<AnyEncodable> body, std::optional<AnyEncodable> query) = 0;

    // The reply decoded as a resource of T with context C.
    template <class T, class C>
    APIResource<T, C> request(const std::optional<MiddlewareAction>& action,
                              const AuthRoutable& route, std::optional<AnyEncodable> body = {},
                              std::optional<AnyEncodable> query = {}) {
        RawReply reply = send(action, route, std::move(body), std::move(query));
        auto resource = APIResource<T, C>::decode(velto::rt::json::parse(reply.body));
        for (auto& [key, value] : reply.meta) resource.context.meta[key] = std::move(value);
        return resource;
    }
    template <class T, class C>
    APIResource<T, C> request(const AuthRoutable& route) {
        return request<T, C>(std::nullopt, route);
    }
    template <class T, class C, class Body>
    APIResource<T, C> request(const AuthRoutable& route, const Body& body) {
        return request<T, C>(std::nullopt, route, AnyEncodable::record(body));
    }
    template <class T, class C, class Query>
    APIResource<T, C> requestWithQuery(const AuthRoutable& route, const Query& query) {
        return request<T, C>(std::nullopt, route, std::nullopt, AnyEncodable::record(query));
    }
};

// The items of a query value: one per member of its JSON object (null members left out,
// arrays joined with ","); none when it is not an object.
std::vector<velto::platform::URLQueryItem> makeQueryItems(const AnyEncodable& query);
void appendQueryItems(const std::vector<velto::platform::URLQueryItem>& items,
                      velto::platform::URLRequest& request);

class HTTPClient final : public HTTPClientProtocol {
public:
    // `configuration` is the base of the client's own session; its cookie store is replaced by
    // `cookieStorage` (a new CookieStorage when none) and its policy by accept-always. `clock`
    // times requestTimeLimit (the continuous clock when none).
    HTTPClient(URL baseURL, std::shared_ptr<PluginRegistry> pluginRegistry,
               std::shared_ptr<CookieStorageProtocol> cookieStorage = nullptr,
               velto::platform::URLSessionConfiguration configuration =
                   velto::platform::URLSessionConfiguration::defaultConfiguration(),
               std::shared_ptr<velto::rt::Clock> clock = nullptr);

    // The whole of one request, however its reply trickles in (the idle limit never fires while
    // bytes keep coming): far beyond any answer of the authentication routes.
    static constexpr velto::rt::Duration requestTimeLimit = velto::rt::seconds(300);

    std::shared_ptr<CookieStorageProtocol> cookieStorage() const override { return cookieStorage_; }
    RawReply send(const std::optional<MiddlewareAction>& action, const AuthRoutable& route,
                  std::optional<AnyEncodable> body, std::optional<AnyEncodable> query) override;

    const URL& baseURL() const { return baseURL_; }
    velto::platform::URLRequest makeURLRequest(const HTTPRequestContext& context) const;

private:
    URL baseURL_;
    std::shared_ptr<PluginRegistry> pluginRegistry_;
    std::shared_ptr<CookieStorageProtocol> cookieStorage_;
    std::unique_ptr<velto::platform::URLSession> session_;
    std::shared_ptr<velto::rt::Clock> clock_;
};

}  // namespace betterauth
