/*
 * Serves two versioned in-memory stores, modes and vocabulary entries, through list, create,
 * update and delete routes that one installer registers for both. A request first waits out a
 * stall if one was asked for, then takes the mutex, then meets a forced failure if one is due, and
 * then reaches the store; the mutex stays held until the reply is handed over. Callers in the same
 * process change the stores under the same mutex, which is how a client's expected version goes
 * stale. A store pairs a list of ids in creation order with a map by id, and the two must change
 * together.
 */
#include "devserver/ModesServer.h"

#include <algorithm>
#include <chrono>

namespace velto::devserver {

using rt::Json;

namespace {

Response error(int status, const std::string& code, const std::string& message) {
    return Response::json(Json{{"error", message}, {"code", code}}.dump(), status);
}

// Malformed JSON and valid JSON that is not an object, such as an array, both give nothing, so a
// handler that gets a value may look fields up by key.
std::optional<Json> jsonBody(const RecordedRequest& r) {
    try {
        auto j = Json::parse(r.body);
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool isText(const Json& j, const char* key) {
    // The presence test comes first because a const object must not be indexed by a key it lacks.
    return j.contains(key) && j[key].is_string();
}

// The fields a client may set on an item of this kind.
const std::vector<std::string>& writableFields(bool isMode) {
    // "id", "version" and the two times are not listed, so a client cannot set them; a body field
    // outside the list is dropped without an error.
    static const std::vector<std::string> mode = {"name",      "instructions", "iconName",
                                                  "language",  "translateTo",  "vocabulary",
                                                  "isEnabled", "sortOrder"};
    static const std::vector<std::string> entry = {"input", "replacement", "isEnabled"};
    return isMode ? mode : entry;
}

}  // namespace

ModesServer::ModesServer(TestServer& server) : ModesServer(server, Options{}) {}

ModesServer::ModesServer(TestServer& server, Options options)
    : server_(server), options_(std::move(options)) {
    // The member pointer tells the shared handlers which store to work on, and the flag turns on
    // the rules that apply to modes alone.
    install("/api/modes", &ModesServer::modes_, true);
    install("/api/vocabulary", &ModesServer::entries_, false);
}

ModesServer::~ModesServer() {
    server_.stop();
}

double ModesServer::now() const {
    // put() and change() call this with the mutex held, so the clock function given in the options
    // must not call back into this object: the mutex is not recursive.
    if (options_.nowMilliseconds) return options_.nowMilliseconds();
    using namespace std::chrono;
    return static_cast<double>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::vector<Json> ModesServer::list(const Collection& c) {
    std::vector<Json> out;
    // Every id in `order` needs an entry in `items`, or at() throws here.
    for (const auto& id : c.order) out.push_back(c.items.at(id));
    return out;
}

std::vector<Json> ModesServer::modes() const {
    std::lock_guard lock(mutex_);
    return list(modes_);
}

std::vector<Json> ModesServer::entries() const {
    std::lock_guard lock(mutex_);
    return list(entries_);
}

std::optional<Json> ModesServer::mode(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = modes_.items.find(id);
    if (it == modes_.items.end()) return std::nullopt;
    return it->second;
}

std::optional<Json> ModesServer::entry(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.items.find(id);
    if (it == entries_.items.end()) return std::nullopt;
    return it->second;
}

// Needs the mutex held and a string "id". A known id has its whole item replaced but keeps its
// place in the order; its old version is not carried over, so an item given without one goes back
// to 1.
void ModesServer::put(Collection& c, Json item) {
    const std::string id = item.at("id");
    if (!item.contains("version")) item["version"] = 1;
    if (!item.contains("isEnabled")) item["isEnabled"] = true;
    if (!item.contains("createdAt")) item["createdAt"] = now();
    if (!item.contains("updatedAt")) item["updatedAt"] = item["createdAt"];
    if (!c.items.contains(id)) c.order.push_back(id);
    c.items[id] = std::move(item);
}

// Needs the mutex held; an unknown id throws from at(). The raise comes after the patch, so a
// patch with "version" 5 leaves 6. A null in the patch is stored as null, while the update route
// removes the field.
void ModesServer::change(Collection& c, const std::string& id, const Json& patch) {
    auto& item = c.items.at(id);
    for (const auto& [key, value] : patch.items()) item[key] = value;
    item["version"] = item["version"].get<std::int64_t>() + 1;
    item["updatedAt"] = now();
}

void ModesServer::putMode(Json mode) {
    std::lock_guard lock(mutex_);
    if (!mode.contains("vocabulary")) mode["vocabulary"] = Json::array();
    // The count before insertion is the next free position: with two modes stored, a new third one
    // gets 2.
    if (!mode.contains("sortOrder"))
        mode["sortOrder"] = static_cast<std::int64_t>(modes_.order.size());
    put(modes_, std::move(mode));
}

void ModesServer::putEntry(Json entry) {
    std::lock_guard lock(mutex_);
    put(entries_, std::move(entry));
}

void ModesServer::changeMode(const std::string& id, const Json& patch) {
    std::lock_guard lock(mutex_);
    change(modes_, id, patch);
}

void ModesServer::changeEntry(const std::string& id, const Json& patch) {
    std::lock_guard lock(mutex_);
    change(entries_, id, patch);
}

void ModesServer::removeMode(const std::string& id) {
    std::lock_guard lock(mutex_);
    modes_.items.erase(id);
    std::erase(modes_.order, id);
}

void ModesServer::failNext(std::string method, std::string pathPrefix, int status, int count) {
    std::lock_guard lock(mutex_);
    // Rules are tried in the order they were added. After one for two 500s and another for a 503
    // on the same path, matching requests get 500, 500, 503. Spent rules stay in the list and are
    // skipped.
    failures_.push_back({std::move(method), std::move(pathPrefix), status, count});
}

void ModesServer::raceNextUpdates(int count) {
    std::lock_guard lock(mutex_);
    // Sets the count and does not add to what is left of an earlier one. Updates of modes and of
    // entries draw on the same count.
    races_ = count;
}

void ModesServer::stallNext(std::string method, std::string pathPrefix, int count) {
    std::lock_guard lock(mutex_);
    // The zero fills the status field, which stalls do not use.
    stalls_.push_back({std::move(method), std::move(pathPrefix), 0, count});
}

void ModesServer::stallIfAsked(Exchange& exchange) {
    const auto& request = exchange.request();
    bool stall = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& s : stalls_) {
            if (s.remaining <= 0 || s.method != request.method ||
                request.path.compare(0, s.prefix.size(), s.prefix) != 0)
                continue;
            --s.remaining;
            stall = true;
            break;
        }
    }
    // The wait happens after the mutex is released; otherwise one stalled request would block the
    // other routes and the accessors until its release.
    if (stall) exchange.stall();
}

// Called with the mutex held.
std::optional<Response> ModesServer::forcedFailure(const RecordedRequest& request) {
    for (auto& f : failures_) {
        if (f.remaining <= 0 || f.method != request.method ||
            request.path.compare(0, f.prefix.size(), f.prefix) != 0)
            continue;
        --f.remaining;
        return error(f.status, "FORCED", "Forced failure");
    }
    return std::nullopt;
}

void ModesServer::install(const std::string& base, Collection ModesServer::*collection,
                          bool isMode) {
    const std::string kind = isMode ? "Mode" : "Entry";
    const std::string currentKey = isMode ? "currentMode" : "currentEntry";

    server_.route("GET", base, [this, collection](Exchange& ex) {
        stallIfAsked(ex);
        std::lock_guard lock(mutex_);
        // Comes before the body or id is looked at, so a forced failure also answers a request
        // that would have been refused, and the store stays as it was.
        if (auto f = forcedFailure(ex.request())) return ex.respond(*f);
        Json array = Json::array();
        // list() returns copies, so moving the items out leaves the store intact.
        for (auto& item : list(this->*collection)) array.push_back(std::move(item));
        ex.respond(Response::json(array.dump()));
    });

    server_.route("POST", base, [this, collection, isMode, kind](Exchange& ex) {
        stallIfAsked(ex);
        std::lock_guard lock(mutex_);
        if (auto f = forcedFailure(ex.request())) return ex.respond(*f);
        auto body = jsonBody(ex.request());
        const bool valid = body && isText(*body, "id") &&
                           (isMode ? isText(*body, "name") && isText(*body, "instructions")
                                   : isText(*body, "input"));
        if (!valid) return ex.respond(error(400, "INVALID_BODY", "Missing required fields"));
        auto& c = this->*collection;
        const std::string id = (*body)["id"];
        // Checked before the limit, so repeating a known id on a full store gives 409, not 403.
        if (c.items.contains(id))
            return ex.respond(error(409, "ALREADY_EXISTS", kind + " already exists"));
        // With the default limit of 10, the eleventh mode is refused. Entries have no limit.
        if (isMode && c.items.size() >= options_.modeLimit)
            return ex.respond(error(403, "LIMIT_EXCEEDED", "Mode limit reached"));
        Json item = {{"id", id}};
        // Null fields are left out of the new item, as if the client had not sent them.
        for (const auto& key : writableFields(isMode))
            if (body->contains(key) && !(*body)[key].is_null()) item[key] = (*body)[key];
        if (isMode) {
            if (!item.contains("iconName")) item["iconName"] = "sparkle";
            if (!item.contains("vocabulary")) item["vocabulary"] = Json::array();
            item["sortOrder"] = static_cast<std::int64_t>(c.items.size());
        }
        // Set after the body's fields were copied, so a new item starts enabled whatever the body
        // says; the same holds for a mode's "sortOrder" above.
        item["version"] = 1;
        item["isEnabled"] = true;
        item["createdAt"] = now();
        item["updatedAt"] = item["createdAt"];
        c.order.push_back(id);
        c.items[id] = item;
        ex.respond(Response::json(item.dump(), 201));
    });

    server_.route(
        "PUT", base + "/*", [this, collection, isMode, kind, currentKey, base](Exchange& ex) {
            stallIfAsked(ex);
            std::lock_guard lock(mutex_);
            if (auto f = forcedFailure(ex.request())) return ex.respond(*f);
            auto& c = this->*collection;
            // Skips the base and its slash: for "/api/modes/m1" the base has 10 characters, and
            // the text from 11 on is "m1".
            const std::string id = ex.request().path.substr(base.size() + 1);
            auto body = jsonBody(ex.request());
            // A version sent as text or as a fraction is refused too. This precedes the lookup, so
            // a bad body for an unknown id gives 400, not 404.
            if (!body || !body->contains("expectedVersion") ||
                !(*body)["expectedVersion"].is_number_integer())
                return ex.respond(error(400, "INVALID_BODY", "Missing expectedVersion"));
            auto it = c.items.find(id);
            if (it == c.items.end())
                return ex.respond(error(404, "NOT_FOUND", kind + " not found"));
            auto& item = it->second;
            // A race is spent just on an update whose version matches. With 3 stored and 3
            // expected, change() raises the item to 4, and the comparison below then answers 409
            // with version 4. `item` refers to the stored element, so it sees the raise.
            if (races_ > 0 && (*body)["expectedVersion"].get<std::int64_t>() ==
                                  item["version"].get<std::int64_t>()) {
                --races_;
                change(c, id, Json::object());
            }
            if ((*body)["expectedVersion"].get<std::int64_t>() !=
                item["version"].get<std::int64_t>()) {
                Json reply = {{"error", "Version conflict"},
                              {"code", "VERSION_CONFLICT"},
                              {currentKey, item}};
                return ex.respond(Response::json(reply.dump(), 409));
            }
            Json patch = Json::object();
            for (const auto& key : writableFields(isMode))
                if (body->contains(key)) patch[key] = (*body)[key];
            // An update carries the whole item: an optional text it leaves out is cleared.
            for (const char* key : {"replacement", "language", "translateTo"})
                if (isMode == (std::string_view(key) != "replacement") && !patch.contains(key))
                    patch[key] = nullptr;
            // Null stands for removal, whether the client sent it or the loop above filled it in.
            // A mode with "language" "en" updated by just a new "name" loses "language" but keeps
            // "instructions", which is not among the cleared fields.
            for (const auto& [key, value] : patch.items()) {
                if (value.is_null())
                    item.erase(key);
                else
                    item[key] = value;
            }
            item["version"] = item["version"].get<std::int64_t>() + 1;
            item["updatedAt"] = now();
            ex.respond(Response::json(item.dump()));
        });

    server_.route("DELETE", base + "/*", [this, collection, kind, base](Exchange& ex) {
        stallIfAsked(ex);
        std::lock_guard lock(mutex_);
        if (auto f = forcedFailure(ex.request())) return ex.respond(*f);
        auto& c = this->*collection;
        const std::string id = ex.request().path.substr(base.size() + 1);
        // No version is asked for: a delete succeeds even when the client's copy is out of date.
        if (!c.items.erase(id)) return ex.respond(error(404, "NOT_FOUND", kind + " not found"));
        std::erase(c.order, id);
        ex.respond(Response::json(Json{{"success", true}}.dump()));
    });
}

}  // namespace velto::devserver
