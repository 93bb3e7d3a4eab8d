// One dictation through the whole application, as a user makes it: a signed-in velto runs as a
// process of its own on the private X display, a text field in another window has the focus,
// Ctrl+Alt+Space starts the dictation while the private microphone plays a spoken sentence,
// Ctrl+Alt+Space stops it, and the reference server's transcript arrives in the field. The
// history store holds the dictation with its recording, and the HUD went through recording,
// processing and completed. Two processes run in real time here, so every wait polls its
// condition with a bounded deadline.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/App/ApplicationContainer.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Models/CustomMode.h"
#include "Velto/Models/VocabularyEntry.h"
#include "devserver/ReferenceServer.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/persistence/ModelContext.h"
#include "runtime/Text.h"
#include "tests/e2e/Dictation.h"
#include "tests/e2e/StoredHistory.h"
#include "tests/e2e/VeltoProcess.h"

namespace velto {
namespace {

using namespace e2e;
using devserver::ReferenceServer;

const char* const transcript = "Reference transcript: send the report by Friday.";

// The positions of the log lines in order, or nothing when one is missing or out of order.
bool appearInOrder(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
        auto at = log.find(line, from);
        if (at == std::string::npos) return false;
        from = at + line.size();
    }
    return true;
}

// The one library critical the log check forgives, libatspi's release of the desktop it failed
// to make when the registry's application list timed out, and nothing else.
TEST(VeltoProcessLog, OnlyLibatspisReleaseAfterAMissingApplicationListIsForgiven) {
    const std::string missingList =
        "(process:1): dbind-WARNING **: 03:47:32.647: Couldn't get application list: Did not "
        "receive a reply.\n\n";
    const std::string nullRelease =
        "(process:1): GLib-GObject-CRITICAL **: 03:47:32.647: g_object_unref: assertion "
        "'G_IS_OBJECT (object)' failed\n";
    const std::string otherCritical =
        "(process:1): GLib-CRITICAL **: 03:47:33.000: g_hash_table_insert: assertion "
        "'hash_table != NULL' failed\n";
    const std::string otherWarning =
        "(process:1): dbind-WARNING **: 03:47:32.647: AT-SPI: Error in GetItems\n\n";
    struct Row {
        std::string log;
        bool forgiven;
    };
    for (const auto& row : std::vector<Row>{
             {"a\n" + missingList + nullRelease + "b\n", true},
             {nullRelease, false},
             {otherWarning + nullRelease, false},
             {missingList + otherCritical, false},
             {missingList + nullRelease + otherCritical, false},
         }) {
        SCOPED_TRACE(row.log);
        EXPECT_EQ(withoutLibraryLapses(row.log).find("-CRITICAL **") == std::string::npos,
                  row.forgiven);
    }
}

// The runtime's issue reports fail the application's tests: found as whole lines wherever they
// stand in the log, and other lines of the runtime or an issue merely mentioned are not taken.
TEST(VeltoProcessLog, RuntimeIssueReportsAreFoundAsWholeLines) {
    const std::string blocking =
        "10:02:03 [error] velto.runtime/Issue: A blocking network call was made on the main "
        "executor. (platform/net/URLSession.cpp:54)";
    const std::string unimplemented =
        "10:02:04 [error] velto.runtime/Issue: Unimplemented: 'AudioClient.stopRecording' (x:1)";
    struct Row {
        std::string log;
        std::vector<std::string> reports;
    };
    for (const auto& row : std::vector<Row>{
             {blocking, {blocking}},
             {"a\n" + blocking + "\nb\n" + unimplemented + "\n", {blocking, unimplemented}},
             {"10:02:03 [info] velto.runtime/Task: started\n", {}},
             {"10:02:03 [info] app.velto.Velto/Recording: no velto.runtime/Issue: here\n", {}},
         }) {
        SCOPED_TRACE(row.log);
        EXPECT_EQ(testing::runtimeIssueReports(row.log), row.reports);
    }
}

class DictationEndToEnd : public VeltoProcessTest {
protected:
    void SetUp() override {
        reference.setFixedTranscript(transcript);
        VeltoProcessTest::SetUp();
    }

    void TearDown() override {
        stop(velto);
        field.close();
        VeltoProcessTest::TearDown();
    }

    // The fresh profile's settings: the reference server's streaming model is the one chosen.
    void chooseStreamingModel() {
        auto defaults = platform::UserDefaults::open(settingsFile());
        defaults->set("selectedModelID", rt::PreferenceValue(std::string("cloud/") +
                                                             ReferenceServer::streamingModelName));
        // A user past onboarding, whose window would otherwise take the focus on first launch.
        defaults->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    }

    // A signed-in velto beside the focused text window, and one dictation as a user makes it.
    // `keys` stays open for more.
    void dictate(std::unique_ptr<platform::X11KeySynthesizer>& keys) {
        signIn();
        chooseStreamingModel();
        field.start(profile / "text-field.txt");
        if (HasFatalFailure()) return;
        const auto runtime = privateRuntimeFolder();
        startVelto({{"XDG_RUNTIME_DIR", runtime.c_str()}});
        if (HasFatalFailure()) return;
        keys = platform::X11KeySynthesizer::open();
        ASSERT_TRUE(keys);
        dictateThroughTheShortcut(
            reference, *keys, [this] { return log(); }, [this] { return logAndStacks(); });
    }

    std::string fieldText() const { return field.text(); }

    // Escape pressed while the dictation waits in processing ends it: the HUD goes from
    // processing to idle. `what` names the wait in the failure.
    void escapeEndsTheDictation(platform::X11KeySynthesizer& keys, const char* what) {
        ASSERT_TRUE(keys.tap({"Escape"}));
        EXPECT_TRUE(waitUntil(
            [&] {
                return appearInOrder(
                    log(), {"HUD phase recording", "HUD phase processing", "HUD phase idle"});
            },
            stepDeadline))
            << "Escape did not end " << what << "\n"
            << logAndStacks();
    }
    // An ended dictation delivered nothing: no completion, an empty field, nothing kept.
    void expectNothingDelivered() {
        const auto text = log();
        EXPECT_EQ(text.find("HUD phase completed"), std::string::npos) << text;
        EXPECT_EQ(fieldText(), "");
        for (const auto& row : historyRows(historyStore())) EXPECT_NE(row.text, transcript);
    }

    // The bodies of the edit requests the reference server received, in order.
    std::vector<rt::Json> editRequests() {
        std::vector<rt::Json> bodies;
        for (const auto& request : reference.server().requests())
            if (request.path == "/api/edit") bodies.push_back(rt::json::parse(request.body));
        return bodies;
    }

    FocusedTextField field;
};

TEST_F(DictationEndToEnd, ShortcutSpeechShortcutPastesTheTranscriptAndKeepsTheDictation) {
    std::unique_ptr<platform::X11KeySynthesizer> keys;
    dictate(keys);
    if (HasFatalFailure()) return;

    EXPECT_TRUE(waitUntil([&] { return fieldText() == transcript; }, stepDeadline))
        << "the field holds \"" << fieldText() << "\"\n"
        << log();

    // Streamed as the signed-in user, and stopped rather than cancelled.
    auto connections = reference.streaming().connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_NE(connections[0].request.header("Cookie").value_or("").find(
                  devserver::AuthServer::sessionCookieName),
              std::string::npos);
    const auto sent = connections[0].types();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "stop_run"), sent.end());

    std::optional<HistoryRow> saved;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (auto& row : historyRows(historyStore()))
                if (row.text == transcript && row.audioFilePath) saved = row;
            return saved.has_value();
        },
        stepDeadline))
        << "no dictation with its recording in " << historyStore() << "; it holds:\n"
        << describe(historyRows(historyStore())) << log();
    if (saved) {
        // Stored as a name in the recordings folder of the profile's data.
        const auto audio = recording(*saved->audioFilePath);
        // A WAV file holding at least the speech the server heard (16-bit samples at 16 kHz
        // or more).
        EXPECT_EQ(readFile(audio).substr(0, 4), "RIFF") << audio;
        EXPECT_GE(fs::exists(audio) ? fs::file_size(audio) : 0, spokenSeconds * 32000) << audio;
    }

    EXPECT_TRUE(waitUntil(
        [&] {
            return appearInOrder(
                log(), {"HUD phase recording", "HUD phase processing", "HUD phase completed"});
        },
        stepDeadline))
        << log();

    expectNoSanitizerReport();
}

// What the user keeps in the stores, the personal vocabulary and a chosen custom mode, goes to
// the streaming server with the run's configuration, where the recognition uses it. Both are
// synced: the account holds them as the application's store does. The mode's instructions then
// have the server edit the transcript, and the edited text is what the field receives.
TEST_F(DictationEndToEnd, TheVocabularyAndTheChosenModeReachTheStreamingServerAndTheEdit) {
    const std::string edited = "Arr, send ye report by Friday.";
    reference.setEditedText(edited);
    const auto entryId = rt::Uuid::random(), modeId = rt::Uuid::random(),
               pairId = rt::Uuid::random();
    {
        auto opened = ApplicationContainer::open(profile / "data" / applicationId() / "Velto.store");
        platform::persistence::ModelContext context(opened.container);
        context.setAutosaveEnabled(false);
        const auto now = rt::Date::systemNow();
        context.insert(VocabularyEntry::make(entryId, "veltoh", std::string("Velto"), true, 1,
                                             SyncStatus::synced, now, now));
        CustomMode::Fields mode{.id = modeId,
                                .name = "Pirate",
                                .instructions = "Answer as a pirate.",
                                .iconName = "sparkle",
                                .language = std::string("en"),
                                .translateTo = std::string("fr"),
                                .vocabulary = {{pairId, "k8s", "Kubernetes"}},
                                .version = 1,
                                .createdAt = now,
                                .updatedAt = now};
        context.insert(CustomMode::make(mode));
        context.save();
    }
    reference.modes().putEntry(
        {{"id", entryId.uuidString()}, {"input", "veltoh"}, {"replacement", "Velto"}});
    rt::Json pair = rt::Json::object();
    pair["id"] = pairId.uuidString();
    pair["input"] = "k8s";
    pair["replacement"] = "Kubernetes";
    reference.modes().putMode({{"id", modeId.uuidString()},
                               {"name", "Pirate"},
                               {"instructions", "Answer as a pirate."},
                               {"iconName", "sparkle"},
                               {"language", "en"},
                               {"translateTo", "fr"},
                               {"vocabulary", rt::Json::array({pair})}});
    platform::UserDefaults::open(settingsFile())
        ->set("selectedMode", rt::PreferenceValue(modeId.uuidString()));
    std::unique_ptr<platform::X11KeySynthesizer> keys;
    dictate(keys);
    if (HasFatalFailure()) return;

    auto connections = reference.streaming().connections();
    ASSERT_FALSE(connections.empty()) << log();
    std::optional<rt::Json> config;
    for (const auto& message : connections[0].messages)
        if (message.value("type", "") == "configure") config = message.value("config", rt::Json());
    ASSERT_TRUE(config) << log();
    const auto replacing = [](const char* input, const char* replacement) {
        rt::Json entry = rt::Json::object();
        entry["input"] = input;
        entry["replacement"] = replacement;
        return rt::Json::array({entry});
    };
    EXPECT_EQ(config->value("vocabulary", rt::Json()), rt::Json::array({"veltoh"})) << *config;
    EXPECT_EQ(config->value("vocabularyWithReplacements", rt::Json()), replacing("veltoh", "Velto"));
    EXPECT_EQ(config->value("transcriptionMode", ""), rt::text::asciiLowercased(modeId.uuidString()));
    EXPECT_EQ(config->value("modeInstructions", ""), "Answer as a pirate.");
    EXPECT_EQ(config->value("modeVocabulary", rt::Json()), replacing("k8s", "Kubernetes"));
    EXPECT_EQ(config->value("translateTo", ""), "fr");

    EXPECT_TRUE(waitUntil([&] { return fieldText() == edited; }, stepDeadline))
        << "the field holds \"" << fieldText() << "\"\n"
        << log();
    const auto edits = editRequests();
    ASSERT_EQ(edits.size(), 1u) << log();
    EXPECT_EQ(edits[0].value("text", ""), transcript);
    EXPECT_EQ(edits[0].value("customInstructions", ""), "Answer as a pirate.");
    expectNoSanitizerReport();
}

// Escape while the server edits the transcript ends the dictation at once: the edit is not
// waited for, and nothing is delivered. The application's own limit for the edit is a minute;
// the server holds it until the test ends.
TEST_F(DictationEndToEnd, EscapeDuringTheEditEndsTheDictationWithNothingDelivered) {
    platform::UserDefaults::open(settingsFile())
        ->set("selectedMode", rt::PreferenceValue(std::string("email")));
    reference.server().route("POST", "/api/edit",
                             [](devserver::Exchange& exchange) { exchange.stall(); });
    std::unique_ptr<platform::X11KeySynthesizer> keys;
    dictate(keys);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return !editRequests().empty(); }, stepDeadline)) << log();
    EXPECT_EQ(editRequests().front()["context"].value("mode", ""), "email");

    escapeEndsTheDictation(*keys, "the dictation while the edit was under way");
    if (HasFatalFailure()) return;
    expectNothingDelivered();
    expectNoSanitizerReport();
}

// Escape during processing ends the dictation: the server never ends the run, so the dictation
// waits on it in processing when Escape is pressed, and nothing is delivered or kept.
TEST_F(DictationEndToEnd, EscapeDuringProcessingEndsTheDictationWithNothingDelivered) {
    devserver::StreamingServer::Script endless;
    endless.terminate = false;
    reference.streaming().setScript(endless);
    std::unique_ptr<platform::X11KeySynthesizer> keys;
    dictate(keys);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil(
        [&] {
            return appearInOrder(log(), {"HUD phase recording", "HUD phase processing"});
        },
        stepDeadline))
        << log();

    escapeEndsTheDictation(*keys, "the processing");
    if (HasFatalFailure()) return;
    // The run is abandoned by the application, not finished by the server.
    EXPECT_TRUE(reference.streaming().waitFor(
        [](const std::vector<devserver::StreamingServer::Connection>& connections) {
            return !connections.empty() && connections.back().ended;
        },
        stepDeadline));
    // Its recording goes with it: no capture is left in the temporary folders.
    EXPECT_TRUE(waitUntil([&] { return temporaryRecordings().empty(); }, stepDeadline))
        << temporaryRecordings().front();
    expectNothingDelivered();
    expectNoSanitizerReport();
}

}  // namespace
}  // namespace velto
