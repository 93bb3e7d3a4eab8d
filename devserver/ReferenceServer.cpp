/*
 * Runs the whole substitute backend as one object: start() builds a test server with its parts,
 * adds the routes that belong to no part, and hands the transcript to the streaming part. The
 * settings and the synced history live outside the running state, behind one mutex that the
 * accessors and the route handlers share. Handlers take that mutex themselves when a request
 * comes, so it must be free while the server shuts down. The transcript and the edited text
 * survive a restart; the accounts, modes and other state of the parts do not.
 */
#include "devserver/ReferenceServer.h"

#include <stdexcept>

#include "devserver/GeneratedModels.h"
#include "devserver/SpeechStretches.h"
#include "platform/net/URLSession.h"

namespace velto::devserver {

using rt::Json;

// The state of one run. A start builds a new one, and references to its members die with it.
struct ReferenceServer::Running {
    // The parts stop the server when they go; the server itself goes last. The hub's routes
    // take what the others leave, so it comes first.
    TestServer server;
    ModelHub hub{server};
    AuthServer auth{server};
    StreamingServer streaming{server};
    ModesServer modes{server};
    VoiceSessionServer voice{server};
};

namespace {

// Gives the same body shape as the errors of the modes routes, so a client can read both alike.
Response errorReply(int status, const std::string& code, const std::string& message) {
    return Response::json(Json{{"error", message}, {"code", code}}.dump(), status);
}

Json catalogue() {
    return Json::array({{
        {"id", ReferenceServer::streamingModelName},
        {"name", ReferenceServer::streamingModelName},
        {"displayName", "Reference Streaming"},
        {"provider", "reference"},
        {"runtime", "cloud"},
        {"description", "Answers a fixed transcript as it streams."},
        {"languages", Json::array({"en"})},
        {"speed", 1.0},
        {"accuracy", 1.0},
        {"sampleRate", 16000},
        {"supportsStreamingInput", true},
        {"supportsStreamingOutput", true},
    }});
}

// A mark ends a sentence just when a space or the end of the text follows, so "Pi is 3.5. Yes!"
// gives "Pi is 3.5." and "Yes!": the point inside 3.5 is followed by a digit.
std::vector<std::string> sentences(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool end = (text[i] == '.' || text[i] == '!' || text[i] == '?') &&
                         (i + 1 == text.size() || text[i + 1] == ' ');
        if (!end) continue;
        out.push_back(text.substr(from, i + 1 - from));
        // Steps over the mark and the space after it. When the mark is the last character this
        // lands one past the size, which the test after the loop must catch, since substr() throws
        // for such a start.
        from = i + 2;
    }
    // Text after the last end mark is kept as a sentence of its own, so a transcript without
    // punctuation comes back whole.
    if (from < text.size()) out.push_back(text.substr(from));
    return out;
}

// Speaker turns of an uploaded WAV: each stretch of speech is one turn, the turns alternate
// between "S1" and "S2", and the transcript's sentences are dealt to them in order (the last
// turn that gets one takes the rest).
Json speakerUtterances(const std::string& wav, const std::string& transcript) {
    const auto turns = speechStretches(wav);
    const auto said = sentences(transcript);
    Json utterances = Json::array();
    // Stops at the shorter of the two lists. Four turns and two sentences give two utterances, and
    // the later turns are left out; no turns or no sentences give an empty array.
    for (std::size_t i = 0; i < turns.size() && i < said.size(); ++i) {
        std::string text = said[i];
        // Three turns and five sentences: the first two turns get one sentence each, and the third
        // gets sentences three to five joined by spaces.
        if (i + 1 == turns.size())
            for (std::size_t rest = i + 1; rest < said.size(); ++rest) text += " " + said[rest];
        utterances.push_back({{"text", text},
                              {"startTime", turns[i].start},
                              {"endTime", turns[i].end},
                              {"speakerId", "S" + std::to_string(i % 2 + 1)}});
    }
    return utterances;
}

}  // namespace

ReferenceServer::ReferenceServer() = default;

ReferenceServer::~ReferenceServer() {
    // Must run before the members go, since handlers still being served use the mutex and the
    // history.
    stop();
}

void ReferenceServer::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = std::make_unique<Running>();
    // The history is cleared here and not in stop(), so what was synced can still be read after
    // the server has stopped.
    history_.clear();
    historyOrder_.clear();
    // Both calls use running_, so they come after it is set, and they rely on the mutex held here
    // without taking it again.
    install();
    applyScript();
}

void ReferenceServer::stop() {
    std::unique_ptr<Running> running;
    {
        std::lock_guard lock(mutex_);
        // From here on the object counts as stopped, though connections may still be closing. A
        // second stop() moves out a null pointer and does nothing.
        running = std::move(running_);
    }
    // Outside the lock: the routes being served take it before they can end.
    running.reset();
}

bool ReferenceServer::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_ != nullptr;
}

std::string ReferenceServer::url() const {
    std::lock_guard lock(mutex_);
    return running_ ? running_->server.baseURL() : std::string();
}

void ReferenceServer::setFixedTranscript(std::string text) {
    std::lock_guard lock(mutex_);
    transcript_ = std::move(text);
    // While stopped the text is just stored, and start() passes it on. Uploads need no such step,
    // as their route reads the transcript at request time.
    if (running_) applyScript();
}

std::string ReferenceServer::fixedTranscript() const {
    std::lock_guard lock(mutex_);
    return transcript_;
}

void ReferenceServer::setEditedText(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    editedText_ = std::move(text);
}

// Needs the mutex held and a running server, as it uses running_ without a check.
void ReferenceServer::applyScript() {
    StreamingServer::Script script;
    // The whole transcript is the run's one final, sent when the client stops the run.
    script.beforeTerminated = {{{"type", "final"}, {"text", transcript_}, {"formatted", true}}};
    running_->streaming.setScript(std::move(script));
}

// The lock covers the lookup, not the use of the reference: stop() destroys the object, and a
// later start() makes another, so callers must fetch it again after a restart. The accessors below
// work the same way.
TestServer& ReferenceServer::server() {
    std::lock_guard lock(mutex_);
    if (!running_) throw std::logic_error("the reference server is not running");
    return running_->server;
}

AuthServer& ReferenceServer::auth() {
    std::lock_guard lock(mutex_);
    if (!running_) throw std::logic_error("the reference server is not running");
    return running_->auth;
}

StreamingServer& ReferenceServer::streaming() {
    std::lock_guard lock(mutex_);
    if (!running_) throw std::logic_error("the reference server is not running");
    return running_->streaming;
}

VoiceSessionServer& ReferenceServer::voice() {
    std::lock_guard lock(mutex_);
    if (!running_) throw std::logic_error("the reference server is not running");
    return running_->voice;
}

ModelHub& ReferenceServer::hub() {
    std::lock_guard lock(mutex_);
    if (!running_) throw std::logic_error("the reference server is not running");
    return running_->hub;
}

ModesServer& ReferenceServer::modes() {
    std::lock_guard lock(mutex_);
    if (!running_) throw std::logic_error("the reference server is not running");
    return running_->modes;
}

// Takes the mutex itself, so it must not be called with the mutex held. An id enters the order
// list together with its first item, which keeps at() from throwing.
std::vector<Json> ReferenceServer::syncedHistory() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& id : historyOrder_) out.push_back(history_.at(id));
    return out;
}

std::string ReferenceServer::signIn(const std::string& email, const std::string& password) {
    std::string base;
    {
        // Held just long enough to copy the address. Keeping it through the requests would make
        // other callers and routes wait on the network.
        std::lock_guard lock(mutex_);
        if (!running_) throw std::logic_error("the reference server is not running");
        base = running_->server.baseURL();
    }
    auto post = [&](const std::string& path, const Json& body) {
        auto url = platform::URL::parse(base + path);
        if (!url) throw std::runtime_error("bad reference server URL " + base);
        platform::URLRequest request(*url);
        request.httpMethod = "POST";
        // The session cookie is to be read from the reply and given to the caller, not kept by the
        // client's own cookie handling.
        request.httpShouldHandleCookies = false;
        request.body = platform::RequestBody::data(body.dump(), "application/json");
        platform::URLSession session(platform::URLSessionConfiguration::ephemeral());
        return session.data(request);
    };
    // Signing in first lets the same account be used again within a run. A 401 leads to making the
    // account; other failures go straight to the check below.
    auto reply = post("/api/auth/sign-in/email", {{"email", email}, {"password", password}});
    if (reply.response.statusCode == 401)
        reply = post("/api/auth/sign-up/email",
                     {{"email", email}, {"password", password}, {"name", "Reference User"}});
    auto cookie = reply.response.value("Set-Cookie");
    // A success without a cookie counts as a failure too, because the cookie is the result.
    if (!reply.response.isSuccess() || !cookie)
        throw std::runtime_error("signing in to the reference server failed with status " +
                                 std::to_string(reply.response.statusCode) + ": " + reply.data);
    return *cookie;
}

// Called by start() with the mutex held. It just registers handlers; the locks inside them are
// taken later, on the requests. They keep `this`, which is valid because the server is stopped
// before the object goes.
void ReferenceServer::install() {
    TestServer& s = running_->server;
    running_->hub.addOnFirstRequest([] { return generatedModelRepositories(); });

    // Takes this exact path; the longer listing paths below it stay with the hub. The reply is
    // built once, at registration.
    s.route("GET", "/api/models", Response::json(catalogue().dump()));

    s.route("GET", "/api/history", [this](Exchange& ex) {
        Json items = Json::array();
        // syncedHistory() locks and returns copies, so the handler takes no lock and may move the
        // items out.
        for (auto& item : syncedHistory()) items.push_back(std::move(item));
        ex.respond(Response::json(items.dump()));
    });
    s.route("POST", "/api/history/sync", [this](Exchange& ex) {
        Json body;
        try {
            body = Json::parse(ex.request().body);
        } catch (const std::exception&) {
            return ex.respond(errorReply(400, "INVALID_BODY", "The body is not JSON"));
        }
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array())
            return ex.respond(errorReply(400, "INVALID_BODY", "\"items\" must be an array"));
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            for (const auto& item : body["items"]) {
                // An item without a text id is skipped, not refused: the reply still reports
                // success, and "count" leaves it out.
                if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) continue;
                auto id = item["id"].get<std::string>();
                // A known id keeps its first place while its item is replaced. Sending "a", "b"
                // and "a" again counts 3 but stores two items, with the later "a" first.
                if (!history_.count(id)) historyOrder_.push_back(id);
                history_[id] = item;
                ++count;
            }
        }
        ex.respond(Response::json(Json{{"success", true}, {"count", count}}.dump()));
    });

    s.route("POST", "/api/track", Response::json(R"({"success":true})"));
    // No release is newer than the running build.
    s.route("GET", "/api/releases/latest", Response::json("{}", 404));
    s.route("GET", "/api/releases/changelog", Response::json("[]"));

    s.route("POST", "/api/edit", [this](Exchange& ex) {
        Json body;
        try {
            body = Json::parse(ex.request().body);
        } catch (const std::exception&) {
            return ex.respond(errorReply(400, "INVALID_BODY", "The body is not JSON"));
        }
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
            return ex.respond(errorReply(400, "INVALID_BODY", "\"text\" must be a string"));
        const auto text = body["text"].get<std::string>();
        std::optional<std::string> edited;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock so that the reply can be built and sent without it.
            edited = editedText_;
        }
        // "wasEdited" tells whether an edited text is set, not whether it differs: one equal to
        // the text sent still counts as an edit.
        ex.respond(Response::json(Json{
            {"text", edited.value_or(text)},
            {"originalText", text},
            {"success", true},
            {"wasEdited", edited.has_value()},
            {"provider", "reference"}}.dump()));
    });

    s.route("POST", "/api/transcribe", [this](Exchange& ex) {
        if (ex.request().bodyLength == 0)
            return ex.respond(errorReply(400, "EMPTY_AUDIO", "No audio was sent"));
        const auto model = ex.request().header("X-Model-ID").value_or("");
        // Read once, so that "text" and the utterances agree even if the transcript is changed
        // during the request.
        const auto transcript = fixedTranscript();
        // A body for which wavDuration() finds no length is still accepted, with a duration of 0.
        // A missing model header is echoed as an empty name.
        Json reply{{"text", transcript},
                   {"language", "en"},
                   {"duration", wavDuration(ex.request().body, ex.request().bodyLength).value_or(0.0)},
                   {"modelUsed", model},
                   {"provider", "reference"}};
        // Without the header, or with a value other than "true", the reply has no "utterances"
        // key; with it the key is there even when the array is empty.
        if (ex.request().header("X-Diarize") == "true")
            reply["utterances"] = speakerUtterances(ex.request().body, transcript);
        ex.respond(Response::json(reply.dump()));
    });
}

}  // namespace velto::devserver
