#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/AuthServer.h"
#include "devserver/ModelHub.h"
#include "devserver/ModesServer.h"
#include "devserver/StreamingServer.h"
#include "devserver/TestServer.h"
#include "devserver/VoiceSessionServer.h"
#include "runtime/Json.h"

namespace velto::devserver {

// The product's server as the application sees it, on loopback over plain HTTP: the
// authentication routes, the model catalogue with one streaming cloud model, history sync and
// list, usage tracking, releases (none newer), custom modes and vocabulary, AI editing (the text
// comes back unedited, or as the edited text set), whole-file transcription, the streaming
// protocol and the voice session (VoiceSessionServer: every turn gets a short spoken reply).
// Every transcription answers the fixed transcript. An upload asking for speaker labels
// ("X-Diarize: true") gets them by a fixed rule: each stretch of speech in a 16-bit PCM WAV
// (speechStretches) is one turn, the turns alternate between the speakers "S1" and "S2", and the
// transcript's sentences are dealt to them in order, the last turn taking the rest. It is the
// model hub too (ModelHub, with the generated on-device models of generatedModelRepositories(),
// made on the first hub request). For end-to-end tests, benchmarks and local runs of the
// application (VELTO_API_URL=url(), REGISTRY_URL=url()).
class ReferenceServer {
public:
    // The catalogue's only model: "cloud/<streamingModelName>" selects it.
    static constexpr const char* streamingModelName = "reference-streaming";
    static constexpr const char* defaultTranscript = "The quick brown fox jumps over the lazy dog.";

    ReferenceServer();
    // Stops the server.
    ~ReferenceServer();
    ReferenceServer(const ReferenceServer&) = delete;
    ReferenceServer& operator=(const ReferenceServer&) = delete;

    // Listens on 127.0.0.1 with an ephemeral port; a started server is left as it is.
    void start();
    // Closes every connection; start() listens afresh (on another port, with no users).
    void stop();
    bool isRunning() const;

    // "http://127.0.0.1:<port>", the application's base URL. Empty while stopped.
    std::string url() const;

    // What every streaming run and upload answers from now on.
    void setFixedTranscript(std::string text);
    std::string fixedTranscript() const;
    // What every AI edit answers from now on, as an edit of the text it was sent; nothing (as at
    // first) sends the text back unedited.
    void setEditedText(std::optional<std::string> text);

    // Makes an account (the e-mail once) and signs it in; returns the Set-Cookie text of the
    // session, as the application's cookie store would receive it from `url()`.
    std::string signIn(const std::string& email = "dictation@velto.test",
                       const std::string& password = "reference-password");

    // The history items the application synced, in arrival order (last version of each id).
    std::vector<rt::Json> syncedHistory() const;

    // The parts, for assertions; valid while running.
    TestServer& server();
    AuthServer& auth();
    StreamingServer& streaming();
    ModesServer& modes();
    VoiceSessionServer& voice();
    ModelHub& hub();

private:
    struct Running;
    void applyScript();
    void install();

    mutable std::mutex mutex_;
    std::string transcript_ = defaultTranscript;
    std::optional<std::string> editedText_;
    std::vector<std::string> historyOrder_;
    std::map<std::string, rt::Json> history_;
    std::unique_ptr<Running> running_;
};

}  // namespace velto::devserver
