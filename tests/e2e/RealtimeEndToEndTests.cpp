// A realtime conversation through the whole application, as a user has it: a signed-in velto
// runs under a window manager with a system tray on the private display, a text field of another
// window has the focus, and "Start Realtime Conversation" is chosen from the tray icon's menu.
// The panel shows, the private microphone speaks a sentence, the reference server's voice
// session answers with a spoken reply (its subtitle in the panel, its tone on the private
// speaker) and, once the reply was heard, proposes a hand-off. Insert is clicked in the panel,
// the prompt lands in the focused field, the server hears "handoff.approve" with "inserted", and
// the panel is gone. Two processes run in real time here, so every wait polls its condition with
// a bounded deadline.
#include <QProcess>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "devserver/ReferenceServer.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Json.h"
#include "tests/e2e/DesktopTest.h"
#include "tests/e2e/Dictation.h"
#include "tests/support/Wav.h"

namespace velto::e2e {
namespace {

using devserver::VoiceSessionServer;
using Step = VoiceSessionServer::Step;
using Connection = VoiceSessionServer::Connection;

const char* const replyText = "Sure, I will draft that reply for you.";
// Long enough to be seen in the panel before the hand-off replaces it, even when reading the
// accessibility tree of a sanitizer build on a loaded machine takes seconds.
constexpr int replyMilliseconds = 8000;
const rt::Json handoff{{"title", "Reply to the team"},
                       {"prompt", "Thanks, I will send the report by Friday."},
                       {"targetAppGuess", "Text editor"},
                       {"intentSummary", "Draft a reply"}};

// A device of the private sound server (scripts/pulse-test-env) recorded as 48 kHz float
// samples: the speaker's monitor, to hear what was played; the microphone, to keep its loop
// going as a running capture does.
class Recording {
public:
    Recording() = default;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording() { stop(); }

    void start(const std::string& device, const fs::path& file) {
        file_ = file;
        parec_.setStandardOutputFile(QString::fromStdString(file.string()));
        parec_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        parec_.start(QStringLiteral("parec"),
                     {QString::fromStdString("--device=" + device),
                      QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                      QStringLiteral("--channels=1"), QStringLiteral("--raw"),
                      QStringLiteral("--latency-msec=20")});
        ASSERT_TRUE(parec_.waitForStarted(30000))
            << "parec (pulseaudio-utils, in scripts/packages.txt) did not start";
    }

    void stop() {
        if (parec_.state() == QProcess::NotRunning) return;
        parec_.terminate();
        if (!parec_.waitForFinished(10000)) {
            parec_.kill();
            parec_.waitForFinished(5000);
        }
    }

    std::vector<float> samples() const {
        const auto bytes = readFile(file_);
        std::vector<float> out(bytes.size() / sizeof(float));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
        return out;
    }

private:
    fs::path file_;
    QProcess parec_;
};

// Seconds of `samples` (48 kHz) in which a tone of `hz` sounds with at least `amplitude`,
// measured in blocks of 25 ms (a whole number of periods of 440 Hz) by the Goertzel filter.
double toneSeconds(const std::vector<float>& samples, double hz, double amplitude) {
    constexpr std::size_t block = 1200;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
    std::size_t loud = 0;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = at; i < at + block; ++i) {
            const double s0 = samples[i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (2 * std::sqrt(std::max(0.0, power)) / block >= amplitude) ++loud;
    }
    return static_cast<double>(loud * block) / 48000.0;
}

// What the private microphone plays, in a loop, from the end of its current pass on
// (scripts/pulse-test-env say); returns once it does.
void sayIntoTheMicrophone(const fs::path& wav) {
    const char* control = std::getenv("VELTO_PULSE_TEST_CONTROL");
    const char* dir = std::getenv("VELTO_PULSE_TEST_DIR");
    ASSERT_TRUE(control && dir) << "no private sound server (scripts/test-env)";
    ASSERT_EQ(QProcess::execute(QString::fromLatin1(control),
                                {QStringLiteral("say"), QString::fromLatin1(dir),
                                 QString::fromStdString(wav.string())}),
              0);
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(fs::path(dir) / "next.raw"); }, stepDeadline))
        << "the microphone's loop did not come round to " << wav;
}

class RealtimeConversationEndToEnd : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The reply's end and the hand-off wait until the application played the reply.
        VoiceSessionServer::Script script;
        script.onTurnEnd = VoiceSessionServer::assistantReply("Can you answer the team?",
                                                              replyText, replyMilliseconds, 1);
        script.onTurnEnd.pop_back();  // "assistant.speaking" false
        script.onPlaybackFinished = {
            Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", false}}),
            Step::frame({{"type", "handoff.proposed"}, {"handoff", handoff}})};
        reference.voice().setScript(script);
    }

    void TearDown() override {
        stop(velto);
        field.close();
        speaker.stop();
        microphone.stop();
        DesktopTest::TearDown();
    }

    // Whether the last voice session's messages satisfy `holds`.
    bool sessionSent(const std::function<bool(const Connection&)>& holds) {
        return reference.voice().waitFor(
            [&](const std::vector<Connection>& connections) {
                return !connections.empty() && holds(connections.back());
            },
            std::chrono::milliseconds(0));
    }

    static bool sent(const Connection& c, const std::string& type) {
        const auto types = c.types();
        return std::find(types.begin(), types.end(), type) != types.end();
    }

    FocusedTextField field;
    Recording speaker;
    Recording microphone;
};

TEST_F(RealtimeConversationEndToEnd, TrayRowSpokenTurnHeardReplyAndApprovedHandoffInsertedInTheField) {
    signIn();
    platform::UserDefaults::open(settingsFile())
        ->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    startWatched();
    if (HasFatalFailure()) return;
    field.start(profile / "text-field.txt");
    if (HasFatalFailure()) return;
    speaker.start("velto_test_speaker.monitor", profile / "speaker.f32");
    if (HasFatalFailure()) return;
    microphone.start("velto_test_mic", "/dev/null");
    if (HasFatalFailure()) return;
    // The user says nothing until the panel listens, then the sentence once: a user who kept
    // talking over the reply would take the turn back (barge-in) wherever its audio paused.
    std::ofstream(profile / "silence.wav", std::ios::binary)
        << testing::monoWav16(std::string(9600, '\0'), 48000);
    std::ofstream(profile / "sentence.wav", std::ios::binary) << testing::monoWav16(
        readFile(VELTO_E2E_FIXTURES "/dictation-speech.wav").substr(44) +
            std::string(96000 * 60, '\0'),
        48000);
    sayIntoTheMicrophone(profile / "silence.wav");
    if (HasFatalFailure()) return;

    // The row carries its "Beta" in the column after the tab, as assistive technology reads it.
    chooseFromTrayMenu("Start Realtime Conversation\tBeta");
    if (HasFatalFailure()) return;
    AccessibleApplication app(velto.processId());
    ASSERT_TRUE(waitUntil([&] { return app.find("Ready", ATSPI_ROLE_LABEL).has_value(); },
                          stepDeadline))
        << "the panel did not show a started session:\n"
        << app.describe() << log();
    sayIntoTheMicrophone(profile / "sentence.wav");
    if (HasFatalFailure()) return;
    // The user's turn opens as the microphone speaks (the panel says so while it lasts), and
    // goes to the server: opened, its speech, closed.
    const auto turnEnded = [&] { return sessionSent([](auto& c) { return sent(c, "user.turn.end"); }); };
    if (waitUntil([&] { return app.find("Listening", ATSPI_ROLE_LABEL) || turnEnded(); },
                  stepDeadline))
        screenshot("realtime-listening");
    ASSERT_TRUE(waitUntil(turnEnded, stepDeadline)) << "no turn reached the voice session\n"
                                                    << log();

    // The reply is spoken: its subtitle in the panel while its tone plays.
    EXPECT_TRUE(
        waitUntil([&] { return app.find(replyText, ATSPI_ROLE_LABEL).has_value(); }, stepDeadline))
        << "the reply's subtitle was not shown:\n"
        << app.describe() << log();
    screenshot("realtime-speaking");
    ASSERT_TRUE(waitUntil(
        [&] { return sessionSent([](auto& c) { return sent(c, "assistant.playback.finished"); }); },
        stepDeadline))
        << "the application never reported the reply played\n"
        << log();

    // The hand-off, proposed once the reply was heard, is approved with a click.
    const auto title = handoff["title"].get<std::string>();
    ASSERT_TRUE(
        waitUntil([&] { return app.find(title, ATSPI_ROLE_LABEL).has_value(); }, stepDeadline))
        << "the hand-off was not shown:\n"
        << app.describe() << log();
    screenshot("realtime-handoff");
    clickButton(app, "Insert");
    if (HasFatalFailure()) return;

    const auto prompt = handoff["prompt"].get<std::string>();
    EXPECT_TRUE(waitUntil([&] { return field.text() == prompt; }, stepDeadline))
        << "the field holds \"" << field.text() << "\"\n"
        << log();
    screenshot("realtime-inserted");
    EXPECT_TRUE(waitUntil(
        [&] {
            return sessionSent([](const Connection& c) {
                return c.ended && std::any_of(c.messages.begin(), c.messages.end(), [](auto& m) {
                           return m.value("type", "") == "handoff.approve" &&
                                  m.value("outcome", "") == "inserted";
                       });
            });
        },
        stepDeadline))
        << "the server did not hear the insertion, or the session did not end\n"
        << log();
    // The panel is gone.
    EXPECT_TRUE(waitUntil(
        [&] { return !app.find("Insert") && !app.find(title) && !app.find("End Session"); },
        stepDeadline))
        << app.describe();

    speaker.stop();
    // The reply was played to the speaker: most of its 440 Hz tone, at its level.
    EXPECT_GE(toneSeconds(speaker.samples(), 440, 0.25), 0.8 * replyMilliseconds / 1000.0);

    const auto connections = reference.voice().connections();
    ASSERT_EQ(connections.size(), 1u);
    const auto& session = connections[0];
    // As the signed-in user; the turn's audio between its start and its end; closed normally.
    EXPECT_NE(session.request.header("Cookie").value_or("").find(
                  devserver::AuthServer::sessionCookieName),
              std::string::npos);
    const auto types = session.types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "session.start");
    const auto turnStart = std::find(types.begin(), types.end(), "user.turn.start");
    EXPECT_LT(turnStart - types.begin(),
              std::find(types.begin(), types.end(), "user.turn.end") - types.begin());
    // At least the 0.35 s a turn stays open, as 24 kHz 16-bit samples.
    EXPECT_GE(session.audio.size(), std::size_t(0.35 * 48000));
    EXPECT_EQ(session.clientCloseCode, 1000);
    expectNoSanitizerReport();
}

}  // namespace
}  // namespace velto::e2e
