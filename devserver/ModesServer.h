#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/TestServer.h"
#include "runtime/Json.h"

namespace velto::devserver {

// A substitute for the product server's custom-mode ("/api/modes") and vocabulary
// ("/api/vocabulary") routes on a TestServer, keeping items in memory with versions: list,
// create (201; 409 for a known id; 403 for a mode beyond the limit), update with an expected
// version (200; 404; 409 with the current item), delete (200; 404). Times are milliseconds since
// 1970 from `nowMilliseconds`. Errors are JSON objects with "error" and "code".
class ModesServer {
public:
    struct Options {
        std::size_t modeLimit = 10;
        std::function<double()> nowMilliseconds;  // the system clock when null
    };

    explicit ModesServer(TestServer& server);
    ModesServer(TestServer& server, Options options);
    // Stops the server: its routes use this object.
    ~ModesServer();
    ModesServer(const ModesServer&) = delete;
    ModesServer& operator=(const ModesServer&) = delete;

    // The stored items, in creation order.
    std::vector<rt::Json> modes() const;
    std::vector<rt::Json> entries() const;
    std::optional<rt::Json> mode(const std::string& id) const;
    std::optional<rt::Json> entry(const std::string& id) const;

    // Another device's doing: stores the item as given (a new one gets version 1 and times),
    // or changes the fields of `patch` and raises the version.
    void putMode(rt::Json mode);
    void putEntry(rt::Json entry);
    void changeMode(const std::string& id, const rt::Json& patch);
    void changeEntry(const std::string& id, const rt::Json& patch);
    void removeMode(const std::string& id);

    // The next `count` requests of `method` whose path starts with `pathPrefix` get `status`
    // with an error body, untouched by the store.
    void failNext(std::string method, std::string pathPrefix, int status, int count = 1);
    // The next `count` such requests wait for TestServer::releaseStall before they are served.
    void stallNext(std::string method, std::string pathPrefix, int count = 1);
    // Another device changes the item just before each of the next `count` updates that would
    // have been accepted, so they find a newer version.
    void raceNextUpdates(int count);

private:
    struct Collection {
        std::vector<std::string> order;
        std::map<std::string, rt::Json> items;
    };
    struct Failure {
        std::string method;
        std::string prefix;
        int status;
        int remaining;
    };

    void install(const std::string& base, Collection ModesServer::*collection, bool isMode);
    std::optional<Response> forcedFailure(const RecordedRequest& request);
    void stallIfAsked(Exchange& exchange);
    double now() const;
    void put(Collection& c, rt::Json item);
    void change(Collection& c, const std::string& id, const rt::Json& patch);
    static std::vector<rt::Json> list(const Collection& c);

    TestServer& server_;
    Options options_;
    mutable std::mutex mutex_;
    Collection modes_;
    Collection entries_;
    std::vector<Failure> failures_;
    std::vector<Failure> stalls_;
    int races_ = 0;
};

}  // namespace velto::devserver
