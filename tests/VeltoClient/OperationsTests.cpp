// Every operation against the in-process test server: the request the client sends and the
// output it makes of each documented status, of undocumented ones and of malformed answers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "VeltoClient/Configuration/VeltoAuthCookieMiddleware.h"
#include "VeltoClient/Generated/Client.h"
#include "devserver/TestServer.h"
#include "platform/net/URLError.h"
#include "runtime/Task.h"

namespace velto::client {
namespace {

namespace S = Components::Schemas;
namespace Op = Operations;
using devserver::Response;
using platform::URL;

const char* const sessionCookie = "__Secure-better-auth.session_token=s3cr3t-value.sig";
const char* const itemID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

const std::string entryJSON =
    R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","input":"gpt","replacement":"GPT","isEnabled":true,"version":7,"createdAt":1000,"updatedAt":2000})";
const std::string modeJSON =
    R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Mail","instructions":"Be brief","iconName":"envelope","vocabulary":[{"id":"A","input":"asap"}],"isEnabled":true,"sortOrder":1,"version":4,"createdAt":1000,"updatedAt":2000})";
const std::string errorJSON = R"({"error":"Nope","code":"E_NOPE"})";

// A body stream that does not know its length.
class StringReader : public platform::BodyReader {
public:
    explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t read(char* buffer, std::size_t capacity) override {
        auto n = std::min(capacity, bytes_.size() - offset_);
        std::copy_n(bytes_.data() + offset_, n, buffer);
        offset_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t offset_ = 0;
};

template <class Output>
std::optional<Undocumented> undocumentedOf(const Output& output) {
    if (auto* u = std::get_if<Undocumented>(&output.value)) return *u;
    return std::nullopt;
}

// The underlying error of a client error, rethrown as its own type.
template <class E>
std::optional<E> underlying(const ClientError& error) {
    try {
        if (error.underlyingError) std::rethrow_exception(error.underlyingError);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

class ClientOperations : public ::testing::Test {
protected:
    Client makeClient(const std::string& base, URLSessionTransport::Configuration transport = {}) {
        if (!transport.session) transport.session = session;
        auto middleware =
            std::make_shared<VeltoAuthCookieMiddleware>([this]() -> std::optional<std::string> {
                ++cookieReads;
                std::lock_guard lock(mutex);
                return cookie;
            });
        return Client(*URL::parse(base), Configuration{},
                      std::make_shared<URLSessionTransport>(transport), {middleware});
    }
    Client client() { return makeClient(server.baseURL()); }
    void setCookie(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        cookie = std::move(value);
    }

    devserver::TestServer server;
    std::shared_ptr<platform::URLSession> session =
        std::make_shared<platform::URLSession>(platform::URLSessionConfiguration::ephemeral());
    std::mutex mutex;
    std::optional<std::string> cookie = std::string(sessionCookie);
    std::atomic<int> cookieReads{0};
};

// One call of every operation with a plain input.
struct OperationCall {
    const char* id;
    const char* method;
    std::string path;
    int successStatus;
    std::function<std::optional<Undocumented>(const Client&)> call;
};

std::vector<OperationCall> allOperations() {
    auto upload = Op::Transcribe_upload::Input{
        {"cloud/s1"}, Op::Transcribe_upload::Input::Body::audioWav(HTTPBody("RIFF"))};
    std::string item = std::string("/") + itemID;
    return {
        {"transcribe.upload", "POST", "/api/transcribe", 200,
         [upload](const Client& c) { return undocumentedOf(c.transcribe_upload(upload)); }},
        {"history.sync", "POST", "/api/history/sync", 200,
         [](const Client& c) { return undocumentedOf(c.history_sync()); }},
        {"history.list", "GET", "/api/history", 200,
         [](const Client& c) { return undocumentedOf(c.history_list()); }},
        {"models.list", "GET", "/api/models", 200,
         [](const Client& c) { return undocumentedOf(c.models_list()); }},
        {"track.create", "POST", "/api/track", 200,
         [](const Client& c) { return undocumentedOf(c.track_create()); }},
        {"vocabulary.list", "GET", "/api/vocabulary", 200,
         [](const Client& c) { return undocumentedOf(c.vocabulary_list()); }},
        {"vocabulary.create", "POST", "/api/vocabulary", 201,
         [](const Client& c) { return undocumentedOf(c.vocabulary_create()); }},
        {"vocabulary.bulkDelete", "DELETE", "/api/vocabulary", 200,
         [](const Client& c) { return undocumentedOf(c.vocabulary_bulkDelete()); }},
        {"vocabulary.update", "PUT", "/api/vocabulary" + item, 200,
         [](const Client& c) {
             return undocumentedOf(c.vocabulary_update(Op::Vocabulary_update::Input::Path{itemID}));
         }},
        {"vocabulary.deleteOne", "DELETE", "/api/vocabulary" + item, 200,
         [](const Client& c) {
             return undocumentedOf(
                 c.vocabulary_deleteOne(Op::Vocabulary_deleteOne::Input::Path{itemID}));
         }},
        {"modes.list", "GET", "/api/modes", 200,
         [](const Client& c) { return undocumentedOf(c.modes_list()); }},
        {"modes.create", "POST", "/api/modes", 201,
         [](const Client& c) { return undocumentedOf(c.modes_create()); }},
        {"modes.bulkDelete", "DELETE", "/api/modes", 200,
         [](const Client& c) { return undocumentedOf(c.modes_bulkDelete()); }},
        {"modes.update", "PUT", "/api/modes" + item, 200,
         [](const Client& c) {
             return undocumentedOf(c.modes_update(Op::Modes_update::Input::Path{itemID}));
         }},
        {"modes.deleteOne", "DELETE", "/api/modes" + item, 200,
         [](const Client& c) {
             return undocumentedOf(c.modes_deleteOne(Op::Modes_deleteOne::Input::Path{itemID}));
         }},
        {"releases.getLatest", "GET", "/api/releases/latest", 200,
         [](const Client& c) { return undocumentedOf(c.releases_getLatest()); }},
        {"releases.getChangelog", "GET", "/api/releases/changelog", 200,
         [](const Client& c) { return undocumentedOf(c.releases_getChangelog()); }},
        {"edit.create", "POST", "/api/edit", 200,
         [](const Client& c) { return undocumentedOf(c.edit_create()); }},
    };
}

TEST_F(ClientOperations, RequestsCarryMethodPathQueryHeadersAndBody) {
    server.route("", "/*", Response::text("teapot", 418));
    using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case {
        const char* name;
        std::function<void(const Client&)> call;
        std::string method;
        std::string path;
        std::string query;
        Headers headers = {};
        std::optional<std::string> json = {};  // the body, compared as JSON
        std::optional<std::string> raw = {};   // the body, compared byte for byte
    };
    std::string item = std::string("/") + itemID;
    auto stream = HTTPBody::stream([] { return std::make_unique<StringReader>("chunked audio"); },
                                   std::nullopt);
    const std::vector<Case> table = {
        {"upload with language",
         [](const Client& c) {
             c.transcribe_upload({"cloud/s1", "pt-BR"},
                                 Op::Transcribe_upload::Input::Body::audioWav(HTTPBody("RIFF")));
         },
         "POST",
         "/api/transcribe",
         "",
         {{"X-Model-ID", "cloud%2Fs1"},
          {"X-Language", "pt-BR"},
          {"Content-Type", "audio/wav"},
          {"Content-Length", "4"}},
         {},
         "RIFF"},
        {"upload of a stream of unknown length",
         [stream](const Client& c) {
             c.transcribe_upload({"s1"}, Op::Transcribe_upload::Input::Body::binary(stream));
         },
         "POST",
         "/api/transcribe",
         "",
         {{"X-Model-ID", "s1"},
          {"X-Language", std::nullopt},
          {"Content-Type", "application/octet-stream"},
          {"Content-Length", std::nullopt}},
         {},
         "chunked audio"},
        {"upload of m4a",
         [](const Client& c) {
             c.transcribe_upload({"s1"},
                                 Op::Transcribe_upload::Input::Body::audioM4a(HTTPBody("m4a")));
         },
         "POST",
         "/api/transcribe",
         "",
         {{"Content-Type", "audio/m4a"}},
         {},
         "m4a"},
        {"history sync",
         [](const Client& c) {
             S::HistoryItem item{
                 "ID", 1500, 2.5, "cloud/s1", "", "unknown", S::HistoryItem::RuntimePayload::cloud};
             item.isFavorite = false;
             c.history_sync({}, Op::History_sync::Input::Body{{{item}}});
         },
         "POST",
         "/api/history/sync",
         "",
         {{"Content-Type", "application/json; charset=utf-8"}},
         R"({"items":[{"id":"ID","timestamp":1500.0,"duration":2.5,"modelId":"cloud/s1","modelName":"","provider":"unknown","runtime":"cloud","isFavorite":false}]})"},
        {"history sync without a body",
         [](const Client& c) { c.history_sync(); },
         "POST",
         "/api/history/sync",
         "",
         {{"Content-Type", std::nullopt}}},
        {"history list", [](const Client& c) { c.history_list(); }, "GET", "/api/history", ""},
        {"models list", [](const Client& c) { c.models_list(); }, "GET", "/api/models", ""},
        {"track, written sorted and pretty with escaped slashes",
         [](const Client& c) {
             c.track_create({}, Op::Track_create::Input::Body{{"cloud/s1", 1.5}});
         },
         "POST",
         "/api/track",
         "",
         {{"Content-Type", "application/json; charset=utf-8"}},
         {},
         "{\n  \"duration\" : 1.5,\n  \"modelId\" : \"cloud\\/s1\"\n}"},
        {"vocabulary list", [](const Client& c) { c.vocabulary_list(); }, "GET", "/api/vocabulary",
         ""},
        {"vocabulary create without replacement",
         [](const Client& c) {
             c.vocabulary_create({}, Op::Vocabulary_create::Input::Body{{itemID, "gpt"}});
         },
         "POST",
         "/api/vocabulary",
         "",
         {},
         std::string(R"({"id":")") + itemID + R"(","input":"gpt"})"},
        {"vocabulary create without a body",
         [](const Client& c) { c.vocabulary_create(); },
         "POST",
         "/api/vocabulary",
         "",
         {{"Content-Type", std::nullopt}}},
        {"vocabulary bulk delete sends its body on DELETE",
         [](const Client& c) {
             c.vocabulary_bulkDelete({}, Op::Vocabulary_bulkDelete::Input::Body{{{"A", "B"}}});
         },
         "DELETE",
         "/api/vocabulary",
         "",
         {},
         R"({"ids":["A","B"]})"},
        {"vocabulary update with only the required members",
         [](const Client& c) {
             c.vocabulary_update(
                 Op::Vocabulary_update::Input::Path{itemID}, {},
                 Op::Vocabulary_update::Input::Body{{"gpt", std::nullopt, std::nullopt, 3}});
         },
         "PUT",
         "/api/vocabulary" + item,
         "",
         {},
         R"({"input":"gpt","expectedVersion":3})"},
        {"vocabulary delete one sends no body",
         [](const Client& c) {
             c.vocabulary_deleteOne(Op::Vocabulary_deleteOne::Input::Path{itemID});
         },
         "DELETE",
         "/api/vocabulary" + item,
         "",
         {{"Content-Type", std::nullopt}}},
        {"modes list", [](const Client& c) { c.modes_list(); }, "GET", "/api/modes", ""},
        {"mode create without icon",
         [](const Client& c) {
             c.modes_create({}, Op::Modes_create::Input::Body{{itemID, "Mail", "Be brief"}});
         },
         "POST",
         "/api/modes",
         "",
         {},
         std::string(R"({"id":")") + itemID + R"(","name":"Mail","instructions":"Be brief"})"},
        {"modes bulk delete",
         [](const Client& c) {
             c.modes_bulkDelete({}, Op::Modes_bulkDelete::Input::Body{{{"A"}}});
         },
         "DELETE",
         "/api/modes",
         "",
         {},
         R"({"ids":["A"]})"},
        {"mode update with only the required members",
         [](const Client& c) {
             c.modes_update(Op::Modes_update::Input::Path{itemID}, {},
                            Op::Modes_update::Input::Body{{"Mail", "Be brief", "envelope"}});
         },
         "PUT",
         "/api/modes" + item,
         "",
         {},
         R"({"name":"Mail","instructions":"Be brief","iconName":"envelope","expectedVersion":0})"},
        {"mode delete one",
         [](const Client& c) { c.modes_deleteOne(Op::Modes_deleteOne::Input::Path{itemID}); },
         "DELETE", "/api/modes" + item, ""},
        {"latest nightly release",
         [](const Client& c) {
             c.releases_getLatest(Op::Releases_getLatest::Input::Query{
                 Op::Releases_getLatest::Input::Query::ChannelPayload::nightly});
         },
         "GET", "/api/releases/latest", "channel=nightly"},
        {"latest release of no channel", [](const Client& c) { c.releases_getLatest(); }, "GET",
         "/api/releases/latest", ""},
        {"changelog", [](const Client& c) { c.releases_getChangelog(); }, "GET",
         "/api/releases/changelog", ""},
        {"edit",
         [](const Client& c) {
             S::EditRequest request{"hello"};
             request.context = S::EditRequest::ContextPayload{};
             request.context->mode =
                 S::EditRequest::ContextPayload::ModePayload{std::nullopt, "general"};
             c.edit_create({}, Op::Edit_create::Input::Body{request});
         },
         "POST",
         "/api/edit",
         "",
         {},
         R"({"text":"hello","context":{"mode":"general"}})"},
        {"path parameters travel as URI text",
         [](const Client& c) {
             c.vocabulary_deleteOne(Op::Vocabulary_deleteOne::Input::Path{"a b/c?d#\xc3\xa9"});
         },
         "DELETE", "/api/vocabulary/a%20b%2Fc%3Fd%23%C3%A9", ""},
        {"header parameters travel as URI text",
         [](const Client& c) {
             c.transcribe_upload({"cloud/s1\r\nX-Injected: 1"},
                                 Op::Transcribe_upload::Input::Body::binary(HTTPBody("x")));
         },
         "POST",
         "/api/transcribe",
         "",
         {{"X-Model-ID", "cloud%2Fs1%0D%0AX-Injected%3A%201"}, {"X-Injected", std::nullopt}},
         {},
         "x"},
        {"accept list with qualities",
         [](const Client& c) {
             using Entry = AcceptHeaderContentType<AcceptableContentType>;
             c.history_list(Op::History_list::Input::Headers{
                 {Entry{AcceptableContentType::json()},
                  Entry{AcceptableContentType::other("text/plain"), QualityValue(0.5)}}});
         },
         "GET",
         "/api/history",
         "",
         {{"Accept", "application/json, text/plain; q=0.500"}}},
    };
    auto c = client();
    for (const auto& test : table) {
        SCOPED_TRACE(test.name);
        server.clearRequests();
        try {
            test.call(c);
        } catch (const std::exception& e) {
            ADD_FAILURE() << rt::describe(e);
            continue;
        }
        auto request = server.lastRequest();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, test.method);
        EXPECT_EQ(request->path, test.path);
        EXPECT_EQ(request->query, test.query);
        EXPECT_EQ(request->header("Cookie"), sessionCookie);
        bool acceptGiven = false;
        for (const auto& [name, value] : test.headers) {
            EXPECT_EQ(request->header(name), value) << name;
            acceptGiven = acceptGiven || name == "Accept";
        }
        if (!acceptGiven) {
            EXPECT_EQ(request->header("Accept"), "application/json");
        }
        if (test.json) {
            EXPECT_EQ(Json::parse(request->body), Json::parse(*test.json));
            EXPECT_EQ(request->header("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(request->header("Content-Length"), std::to_string(request->body.size()));
        } else if (test.raw) {
            EXPECT_EQ(request->body, *test.raw);
        } else {
            EXPECT_EQ(request->bodyLength, 0u);
            EXPECT_FALSE(request->header("Content-Type"));
        }
    }
}

TEST_F(ClientOperations, DocumentedStatusesBecomeTheirCases) {
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        Response response;
        std::function<void(const Client&)> check;
    };
    auto json = [](std::string body, int status,
                   const char* type = "application/json; charset=utf-8") {
        return Response{status, {{"Content-Type", type}}, std::move(body)};
    };
    std::string item = std::string("/") + itemID;
    auto upload = [](const Client& c) {
        return c.transcribe_upload({"s1"},
                                   Op::Transcribe_upload::Input::Body::audioWav(HTTPBody("RIFF")));
    };
    const std::vector<Case> table = {
        {"upload 200", "POST", "/api/transcribe",
         json(
             R"({"text":"hi","language":"en","duration":1.5,"modelUsed":"s1","provider":"sarvam","confidence":null})",
             200),
         [&](const Client& c) {
             EXPECT_EQ(upload(c).ok().body.json,
                       (S::TranscriptionResponse{"hi", std::nullopt, "en", 1.5, "s1", "sarvam"}));
         }},
        {"upload 400", "POST", "/api/transcribe", json(errorJSON, 400),
         [&](const Client& c) { EXPECT_EQ(upload(c).badRequest().body.json.code, "E_NOPE"); }},
        {"upload 413", "POST", "/api/transcribe", json(R"({"error":"too big"})", 413),
         [&](const Client& c) {
             EXPECT_EQ(upload(c).contentTooLarge().body.json,
                       (S::ErrorResponse{"too big", std::nullopt}));
         }},
        {"upload 500", "POST", "/api/transcribe", json(errorJSON, 500),
         [&](const Client& c) {
             EXPECT_EQ(upload(c).internalServerError().body.json.error, "Nope");
         }},
        {"upload 401 is undocumented", "POST", "/api/transcribe", json(errorJSON, 401),
         [&](const Client& c) { EXPECT_EQ(undocumentedOf(upload(c))->statusCode, 401); }},
        {"history sync 200", "POST", "/api/history/sync",
         json(R"({"success":false,"count":3})", 200),
         [](const Client& c) {
             EXPECT_EQ(c.history_sync().ok().body.json, (S::HistorySyncResponse{false, 3}));
         }},
        {"history list 200 empty", "GET", "/api/history", json("[]", 200),
         [](const Client& c) { EXPECT_TRUE(c.history_list().ok().body.json.empty()); }},
        {"history list 200", "GET", "/api/history",
         json(
             R"([{"id":"X","timestamp":1500,"duration":1,"modelId":"local/p","runtime":"local","tags":["t"]}])",
             200),
         [](const Client& c) {
             auto items = c.history_list().ok().body.json;
             ASSERT_EQ(items.size(), 1u);
             EXPECT_EQ(items[0].timestamp, 1500.0);
             EXPECT_EQ(items[0].tags, std::vector<std::string>{"t"});
         }},
        {"history list 201 is undocumented", "GET", "/api/history", json("[]", 201),
         [](const Client& c) { EXPECT_EQ(undocumentedOf(c.history_list())->statusCode, 201); }},
        {"models 200", "GET", "/api/models",
         json(
             R"([{"id":"s1","name":"n","displayName":"d","runtime":"cloud","sampleRate":16000,"supportsStreamingInput":true,"supportsStreamingOutput":false}])",
             200),
         [](const Client& c) {
             EXPECT_EQ(c.models_list().ok().body.json.at(0).sampleRate, 16000);
         }},
        {"track 200", "POST", "/api/track", json(R"({"success":true})", 200),
         [](const Client& c) { EXPECT_TRUE(c.track_create().ok().body.json.success); }},
        {"track 401 is documented", "POST", "/api/track", json(R"({"error":"signed out"})", 401),
         [](const Client& c) {
             EXPECT_EQ(c.track_create().unauthorized().body.json.error, "signed out");
         }},
        {"vocabulary list 200", "GET", "/api/vocabulary", json("[" + entryJSON + "]", 200),
         [](const Client& c) { EXPECT_EQ(c.vocabulary_list().ok().body.json.at(0).version, 7); }},
        {"vocabulary create 201", "POST", "/api/vocabulary", json(entryJSON, 201),
         [](const Client& c) {
             EXPECT_EQ(c.vocabulary_create().created().body.json.updatedAt, 2000.0);
         }},
        {"vocabulary create 409", "POST", "/api/vocabulary", json(R"({"error":"exists"})", 409),
         [](const Client& c) {
             EXPECT_EQ(c.vocabulary_create().conflict().body.json.error, "exists");
         }},
        {"vocabulary create 403 is undocumented", "POST", "/api/vocabulary",
         json(R"({"error":"limit"})", 403),
         [](const Client& c) {
             EXPECT_EQ(undocumentedOf(c.vocabulary_create())->statusCode, 403);
         }},
        {"vocabulary bulk delete 200", "DELETE", "/api/vocabulary", json(R"({"deleted":3})", 200),
         [](const Client& c) { EXPECT_EQ(c.vocabulary_bulkDelete().ok().body.json.deleted, 3.0); }},
        {"vocabulary update 200", "PUT", "/api/vocabulary" + item, json(entryJSON, 200),
         [](const Client& c) {
             EXPECT_EQ(c.vocabulary_update(Op::Vocabulary_update::Input::Path{itemID})
                           .ok()
                           .body.json.input,
                       "gpt");
         }},
        {"vocabulary update 404", "PUT", "/api/vocabulary" + item, json(errorJSON, 404),
         [](const Client& c) {
             EXPECT_EQ(c.vocabulary_update(Op::Vocabulary_update::Input::Path{itemID})
                           .notFound()
                           .body.json.code,
                       "E_NOPE");
         }},
        {"vocabulary update 409", "PUT", "/api/vocabulary" + item,
         json(R"({"error":"stale","code":"VERSION_CONFLICT","currentEntry":)" + entryJSON + "}",
              409),
         [](const Client& c) {
             auto conflict = c.vocabulary_update(Op::Vocabulary_update::Input::Path{itemID})
                                 .conflict()
                                 .body.json;
             EXPECT_EQ(conflict.code, "VERSION_CONFLICT");
             EXPECT_EQ(conflict.currentEntry.version, 7);
         }},
        {"vocabulary delete one 200", "DELETE", "/api/vocabulary" + item,
         json(R"({"success":false})", 200),
         [](const Client& c) {
             EXPECT_FALSE(c.vocabulary_deleteOne(Op::Vocabulary_deleteOne::Input::Path{itemID})
                              .ok()
                              .body.json.success);
         }},
        {"vocabulary delete one 404", "DELETE", "/api/vocabulary" + item, json(errorJSON, 404),
         [](const Client& c) {
             EXPECT_EQ(c.vocabulary_deleteOne(Op::Vocabulary_deleteOne::Input::Path{itemID})
                           .notFound()
                           .body.json.error,
                       "Nope");
         }},
        {"vocabulary list 404 is undocumented", "GET", "/api/vocabulary", json(errorJSON, 404),
         [](const Client& c) { EXPECT_EQ(undocumentedOf(c.vocabulary_list())->statusCode, 404); }},
        {"modes list 200", "GET", "/api/modes", json("[" + modeJSON + "]", 200),
         [](const Client& c) {
             EXPECT_EQ(c.modes_list().ok().body.json.at(0).vocabulary.at(0).input, "asap");
         }},
        {"mode create 201", "POST", "/api/modes", json(modeJSON, 201),
         [](const Client& c) { EXPECT_EQ(c.modes_create().created().body.json.version, 4); }},
        {"mode create 409", "POST", "/api/modes", json(errorJSON, 409),
         [](const Client& c) { EXPECT_EQ(c.modes_create().conflict().body.json.code, "E_NOPE"); }},
        {"mode create 403 is undocumented", "POST", "/api/modes", json(R"({"error":"limit"})", 403),
         [](const Client& c) { EXPECT_EQ(undocumentedOf(c.modes_create())->statusCode, 403); }},
        {"modes bulk delete 200", "DELETE", "/api/modes", json(R"({"deleted":1.0})", 200),
         [](const Client& c) { EXPECT_EQ(c.modes_bulkDelete().ok().body.json.deleted, 1.0); }},
        {"mode update 200", "PUT", "/api/modes" + item, json(modeJSON, 200),
         [](const Client& c) {
             EXPECT_EQ(
                 c.modes_update(Op::Modes_update::Input::Path{itemID}).ok().body.json.sortOrder, 1);
         }},
        {"mode update 404", "PUT", "/api/modes" + item, json(errorJSON, 404),
         [](const Client& c) {
             EXPECT_EQ(
                 c.modes_update(Op::Modes_update::Input::Path{itemID}).notFound().body.json.error,
                 "Nope");
         }},
        {"mode update 409", "PUT", "/api/modes" + item,
         json(R"({"error":"stale","code":"VERSION_CONFLICT","currentMode":)" + modeJSON + "}", 409),
         [](const Client& c) {
             EXPECT_EQ(c.modes_update(Op::Modes_update::Input::Path{itemID})
                           .conflict()
                           .body.json.currentMode.version,
                       4);
         }},
        {"mode delete one 200", "DELETE", "/api/modes" + item, json(R"({"success":true})", 200),
         [](const Client& c) {
             EXPECT_TRUE(c.modes_deleteOne(Op::Modes_deleteOne::Input::Path{itemID})
                             .ok()
                             .body.json.success);
         }},
        {"mode delete one 404", "DELETE", "/api/modes" + item, json(errorJSON, 404),
         [](const Client& c) {
             EXPECT_NO_THROW(
                 c.modes_deleteOne(Op::Modes_deleteOne::Input::Path{itemID}).notFound());
         }},
        {"latest release 200 without a content type", "GET", "/api/releases/latest",
         Response{
             200,
             {},
             R"({"version":"1.4","buildNumber":42,"channel":"stable","fileName":"f","fileSize":10,"fileUrl":"u","pubDate":"d"})"},
         [](const Client& c) {
             auto release = c.releases_getLatest().ok().body.json;
             EXPECT_EQ(release.buildNumber, 42.0);
             EXPECT_FALSE(release.releaseNotes);
         }},
        {"latest release 404 is never read", "GET", "/api/releases/latest",
         Response::text("<html>gone", 404),
         [](const Client& c) { EXPECT_NO_THROW(c.releases_getLatest().notFound()); }},
        {"changelog 200", "GET", "/api/releases/changelog",
         json(R"([{"version":"1.0","title":"First","releaseNotes":null,"pubDate":"2024-01-01"}])",
              200),
         [](const Client& c) {
             auto notes = c.releases_getChangelog().ok().body.json;
             ASSERT_EQ(notes.size(), 1u);
             EXPECT_FALSE(notes[0].releaseNotes);
         }},
        {"edit 200", "POST", "/api/edit",
         json(
             R"({"text":"Hi.","originalText":"hi","success":true,"wasEdited":true,"provider":"p","durationMs":12.5})",
             200),
         [](const Client& c) { EXPECT_EQ(c.edit_create().ok().body.json.durationMs, 12.5); }},
        {"edit 400", "POST", "/api/edit", json(errorJSON, 400),
         [](const Client& c) { EXPECT_EQ(c.edit_create().badRequest().body.json.error, "Nope"); }},
        {"edit 500", "POST", "/api/edit", json(errorJSON, 500),
         [](const Client& c) {
             EXPECT_EQ(c.edit_create().internalServerError().body.json.error, "Nope");
         }},
    };
    auto c = client();
    for (const auto& test : table) {
        SCOPED_TRACE(test.name);
        server.route(test.method, test.path, test.response);
        try {
            test.check(c);
        } catch (const std::exception& e) {
            ADD_FAILURE() << rt::describe(e);
        }
    }
}

TEST_F(ClientOperations, EveryOperationReturnsUndocumentedStatusesWithTheirPayload) {
    server.route("", "/*",
                 Response{503, {{"Retry-After", "5"}, {"Content-Type", "text/plain"}}, "down"});
    auto c = client();
    for (const auto& op : allOperations()) {
        SCOPED_TRACE(op.id);
        try {
            auto undocumented = op.call(c);
            ASSERT_TRUE(undocumented);
            EXPECT_EQ(undocumented->statusCode, 503);
            EXPECT_EQ(undocumented->payload.headerFields.value("Retry-After"), "5");
            ASSERT_TRUE(undocumented->payload.body);
            EXPECT_EQ(undocumented->payload.body->collect(1024), "down");
        } catch (const std::exception& e) {
            ADD_FAILURE() << rt::describe(e);
        }
    }
}

TEST_F(ClientOperations, MalformedOrMistypedAnswersToDocumentedStatusesFailTheCall) {
    struct Answer {
        const char* name;
        std::function<Response(int status)> make;
        const char* cause;
        bool decodingError = false;  // the underlying error is the decoding error
    };
    const std::vector<Answer> answers = {
        {"malformed JSON", [](int s) { return Response::json("{\"text\": ", s); },
         "Failed to read the response", true},
        {"wrong shape", [](int s) { return Response::json("{\"unexpected\":true}", s); },
         "Failed to read the response", true},
        {"number beyond a double", [](int s) { return Response::json("{\"n\":1e400}", s); },
         "Failed to read the response", true},
        {"HTML", [](int s) { return Response::text("<html></html>", s); },
         "Unexpected content type"},
        {"no body",
         [](int s) {
             return Response{s, {{"Content-Type", "application/json"}}, ""};
         },
         "Missing required response body"},
    };
    auto c = client();
    for (const auto& answer : answers) {
        for (const auto& op : allOperations()) {
            SCOPED_TRACE(std::string(answer.name) + " / " + op.id);
            server.route(op.method, op.path, answer.make(op.successStatus));
            try {
                op.call(c);
                ADD_FAILURE() << "no error";
            } catch (const ClientError& e) {
                EXPECT_EQ(e.operationID, op.id);
                ASSERT_TRUE(e.response);
                EXPECT_EQ(e.response->status, op.successStatus);
                EXPECT_NE(e.causeDescription.find(answer.cause), std::string::npos)
                    << e.causeDescription;
                if (answer.decodingError) {
                    EXPECT_TRUE(underlying<rt::DecodingError>(e));
                }
                EXPECT_EQ(e.description().find("s3cr3t"), std::string::npos);
            }
        }
    }
}

TEST_F(ClientOperations, ResponseContentTypes) {
    const std::vector<std::pair<std::optional<std::string>, bool>> table = {
        {std::nullopt, true},
        {"application/json", true},
        {"Application/JSON; charset=UTF-8", true},
        {"*/*", true},
        {"application/*", true},
        {"not a media type", true},
        {"text/html; charset=utf-8", false},
        {"application/problem+json", false},
        {"text/json", false},
    };
    auto c = client();
    for (const auto& [type, decodes] : table) {
        SCOPED_TRACE(type.value_or("<none>"));
        Response response{200, {}, "[]"};
        if (type) response.header("Content-Type", *type);
        server.route("GET", "/api/history", response);
        if (decodes) {
            EXPECT_NO_THROW(c.history_list().ok());
        } else {
            try {
                c.history_list();
                ADD_FAILURE() << "no error";
            } catch (const ClientError& e) {
                EXPECT_NE(e.causeDescription.find("expected: application/json"), std::string::npos);
            }
        }
    }
}

TEST_F(ClientOperations, CookieMiddlewareSendsTheProvidersTextOncePerRequest) {
    server.route("GET", "/api/history", Response::json("[]"));
    auto c = client();
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> table = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"a=1; b=2", "a=1; b=2"},
    };
    for (const auto& [provided, sent] : table) {
        SCOPED_TRACE(provided.value_or("<none>"));
        setCookie(provided);
        cookieReads = 0;
        server.clearRequests();
        c.history_list();
        c.history_list();
        EXPECT_EQ(cookieReads.load(), 2);
        for (const auto& request : server.requests()) EXPECT_EQ(request.header("Cookie"), sent);
    }
}

TEST_F(ClientOperations, TheCookieFollowsARedirectOnlyWithinTheServer) {
    // Another server on this host: the session's cookie store picks cookies by host, not port.
    devserver::TestServer elsewhere;
    elsewhere.route("", "/*", Response::json("[]"));
    server.route("GET", "/api/moved", Response::json("[]"));
    // The server once refreshed the session cookie through its replies.
    server.route(
        "GET", "/api/refresh",
        Response::json("[]").header("Set-Cookie", std::string(sessionCookie) + "; Path=/"));
    auto c = client();
    struct Case {
        int status;
        bool sameServer;
    };
    for (auto [status, sameServer] : {Case{301, false}, Case{302, false}, Case{303, false},
                                      Case{307, false}, Case{308, false}, Case{302, true},
                                      Case{307, true}}) {
        for (bool stored : {false, true}) {
            SCOPED_TRACE(std::to_string(status) + (sameServer ? " same server" : " elsewhere") +
                         (stored ? ", cookie stored" : ""));
            if (stored) {
                platform::URLRequest refresh(*URL::parse(server.url("/api/refresh")));
                session->data(refresh);
            }
            auto& target = sameServer ? server : elsewhere;
            const auto location = target.url(sameServer ? "/api/moved" : "/api/history");
            server.route("GET", "/api/history", Response::redirect(location, status));
            server.clearRequests();
            elsewhere.clearRequests();
            c.history_list();
            auto landed = target.lastRequest();
            ASSERT_TRUE(landed);
            EXPECT_EQ(landed->header("Cookie").has_value(), sameServer);
            if (sameServer) EXPECT_EQ(landed->header("Cookie"), sessionCookie);
        }
    }
}

TEST_F(ClientOperations, ACookieWithALineBreakIsRefusedAndNeverShown) {
    server.route("GET", "/api/history", Response::json("[]"));
    auto c = client();
    for (const auto& text : std::vector<std::string>{"session=abc\r\nX-Evil: 1", "session=abc\nx",
                                                     std::string("session=abc\0b", 13)}) {
        SCOPED_TRACE(text.size());
        setCookie(text);
        try {
            c.history_list();
            ADD_FAILURE() << "no error";
        } catch (const ClientError& e) {
            EXPECT_NE(e.causeDescription.find("VeltoAuthCookieMiddleware"), std::string::npos);
            EXPECT_EQ(e.description().find("session=abc"), std::string::npos);
            ASSERT_TRUE(underlying<VeltoAuthCookieMiddleware::Error>(e));
        }
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// Sends nothing: it records what would have gone out.
struct RecordingTransport : ClientTransport {
    HTTPExchangeResult send(const HTTPRequest& request, const std::optional<HTTPBody>&,
                            const URL& baseURL, std::string_view) const override {
        std::lock_guard lock(mutex);
        sent.emplace_back(baseURL.absoluteString(), request);
        return {HTTPResponse{204, {}}, std::nullopt};
    }
    mutable std::mutex mutex;
    mutable std::vector<std::pair<std::string, HTTPRequest>> sent;
};

TEST(CookieMiddleware, TheCookieGoesOnlyOverHTTPSOrToThisMachine) {
    struct Case {
        const char* base;
        bool sent;
    };
    const std::vector<Case> table = {
        {"https://api.example.com", true},      {"http://127.0.0.1:8080", true},
        {"http://localhost:3000/prefix", true}, {"http://api.example.com", false},
        {"http://192.168.1.20:3000", false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.base);
        auto transport = std::make_shared<RecordingTransport>();
        auto middleware = std::make_shared<VeltoAuthCookieMiddleware>(
            [] { return std::optional<std::string>("s=1"); });
        Client client(*URL::parse(c.base), {}, transport, {middleware});
        if (c.sent) {
            EXPECT_TRUE(undocumentedOf(client.models_list()));
            ASSERT_EQ(transport->sent.size(), 1u);
            EXPECT_EQ(transport->sent[0].second.headerFields.value("Cookie"), "s=1");
        } else {
            try {
                client.models_list();
                ADD_FAILURE() << "no error";
            } catch (const ClientError& e) {
                auto refusal = underlying<VeltoAuthCookieMiddleware::Error>(e);
                ASSERT_TRUE(refusal);
                EXPECT_EQ(refusal->kind, VeltoAuthCookieMiddleware::Error::Kind::insecureTransport);
                EXPECT_EQ(e.description().find("s=1"), std::string::npos);
            }
            EXPECT_TRUE(transport->sent.empty());
        }
    }
    // Without a cookie there is nothing to protect.
    auto transport = std::make_shared<RecordingTransport>();
    auto none =
        std::make_shared<VeltoAuthCookieMiddleware>([] { return std::optional<std::string>(); });
    Client plain(*URL::parse("http://api.example.com"), {}, transport, {none});
    EXPECT_TRUE(undocumentedOf(plain.models_list()));
    EXPECT_FALSE(transport->sent.at(0).second.headerFields.contains("Cookie"));
}

TEST_F(ClientOperations, PathParametersThatNameAnotherResourceAreRefused) {
    server.route("", "/*", Response::text("teapot", 418));
    auto c = client();
    for (const char* id : {"", ".", ".."}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(c.vocabulary_deleteOne(Op::Vocabulary_deleteOne::Input::Path{id}),
                     ClientError);
        EXPECT_THROW(c.modes_update(Op::Modes_update::Input::Path{id}), ClientError);
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(pathSegment("..."), "...");
}

TEST_F(ClientOperations, OperationPathsFollowThePrefixOfTheServerURL) {
    server.route("GET", "/velto/api/history", Response::json("[]"));
    auto base = VeltoAPIEndpoints::validatedBaseURL(server.baseURL() + "/velto///?ignored=1");
    ASSERT_TRUE(base);
    auto c = makeClient(VeltoAPIEndpoints(*base).apiServerURL.absoluteString());
    EXPECT_NO_THROW(c.history_list().ok());
    EXPECT_EQ(server.lastRequest()->target, "/velto/api/history");
    EXPECT_NO_THROW(c.releases_getLatest(Op::Releases_getLatest::Input::Query{
        Op::Releases_getLatest::Input::Query::ChannelPayload::stable}));
    EXPECT_EQ(server.lastRequest()->target, "/velto/api/releases/latest?channel=stable");
}

TEST_F(ClientOperations, TransportFailuresNameTheOperationButNotTheCookie) {
    int closedPort = [] {
        devserver::TestServer gone;
        return gone.port();
    }();
    auto c = makeClient("http://127.0.0.1:" + std::to_string(closedPort));
    try {
        c.vocabulary_update(
            Op::Vocabulary_update::Input::Path{itemID}, {},
            Op::Vocabulary_update::Input::Body{{"gpt", std::nullopt, std::nullopt, 1}});
        FAIL() << "no error";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.operationID, "vocabulary.update");
        EXPECT_EQ(e.causeDescription, "Transport threw an error.");
        EXPECT_TRUE(underlying<platform::URLError>(e));
        ASSERT_TRUE(e.request);
        EXPECT_FALSE(e.request->headerFields.contains("Cookie"));
        EXPECT_EQ(std::any_cast<Op::Vocabulary_update::Input>(e.operationInput).path.id, itemID);
        auto text = e.description();
        EXPECT_NE(text.find("vocabulary.update"), std::string::npos);
        EXPECT_NE(text.find(std::string("PUT /api/vocabulary/") + itemID), std::string::npos);
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    }
}

TEST_F(ClientOperations, ResponseBodiesAreReadWithinACap) {
    std::string big = "[" + std::string(4000, ' ') + "]";
    server.route("GET", "/api/history", Response::json(big));
    auto capped = makeClient(server.baseURL(), {.maximumResponseBodySize = 1024});
    try {
        capped.history_list();
        FAIL() << "no error";
    } catch (const ClientError& e) {
        auto transport = underlying<platform::URLError>(e);
        ASSERT_TRUE(transport);
        EXPECT_EQ(transport->kind, platform::URLError::Kind::dataLengthExceedsMaximum);
    }
    EXPECT_NO_THROW(client().history_list().ok());
}

TEST_F(ClientOperations, CancellingTheTaskEndsAWaitingCall) {
    server.route("GET", "/api/history", [](devserver::Exchange& exchange) {
        exchange.stall();
        exchange.respond(Response::json("[]"));
    });
    auto c = client();
    auto task = rt::Task::detached([c] { return c.history_list(); });
    ASSERT_TRUE(server.waitForRequests(1));
    task.cancel();
    EXPECT_THROW(task.value(), rt::CancellationError);
    server.releaseAllStalls();
}

}  // namespace
}  // namespace velto::client
