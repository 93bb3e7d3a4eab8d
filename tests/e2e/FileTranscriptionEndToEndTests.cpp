// One file transcription through the whole application, as a user makes it: a signed-in velto
// runs under a window manager with a system tray on the private display, "Transcribe File..." is
// chosen from the menu of its tray icon, a spoken two-speaker WAV is dragged out of another
// application's window and dropped on the file transcription window, and Transcribe is clicked.
// The reference server labels the speakers, and the history store keeps the transcript with its
// speakers and the audio. Two processes run in real time here, so every wait polls its
// condition with a bounded deadline.
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devserver/ReferenceServer.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Json.h"
#include "tests/e2e/DesktopTest.h"
#include "tests/e2e/StoredHistory.h"
#include "tests/e2e/VeltoProcess.h"
#include "tests/e2e/WavFile.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;
using devserver::ReferenceServer;

struct Voice {
    const char* espeakVoice;
    const char* sentence;
};
// Two voices that differ as two people do: an American man and a British woman.
const Voice firstSpeaker{"en-us", "Hello, this is the first speaker."};
const Voice secondSpeaker{"en-gb+f3", "And this is the second speaker answering."};
// Between the turns: longer than the reference server's turn gap.
constexpr double pauseSeconds = 1.0;

std::string bytes32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
    return out;
}

class FileTranscriptionEndToEnd : public DesktopTest {
protected:
    void SetUp() override {
        reference.setFixedTranscript(std::string(firstSpeaker.sentence) + " " +
                                     secondSpeaker.sentence);
        DesktopTest::SetUp();
    }

    void TearDown() override {
        if (dragSource.state() != QProcess::NotRunning) {
            dragSource.closeWriteChannel();
            if (!dragSource.waitForFinished(10000)) stop(dragSource);
        }
        DesktopTest::TearDown();
    }

    // The two voices one after the other with a pause between, in one WAV; the seconds the
    // first voice's file lasts come back in `firstSeconds`.
    fs::path speak(double& firstSeconds) {
        std::vector<Wav> turns;
        for (const auto* voice : {&firstSpeaker, &secondSpeaker}) {
            const auto path = profile / (std::string(voice->espeakVoice) + ".wav");
            QProcess espeak;
            espeak.setProcessChannelMode(QProcess::ForwardedChannels);
            espeak.start(QStringLiteral("espeak-ng"),
                         {QStringLiteral("-v"), QString::fromLatin1(voice->espeakVoice),
                          QStringLiteral("-w"), QString::fromStdString(path.string()),
                          QString::fromLatin1(voice->sentence)});
            EXPECT_TRUE(espeak.waitForFinished(30000) && espeak.exitCode() == 0)
                << "espeak-ng (a Debian package of scripts/packages.txt) did not speak";
            auto wav = readWav(path);
            EXPECT_TRUE(wav) << path;
            if (!wav) return {};
            turns.push_back(std::move(*wav));
        }
        const auto& format = turns[0].format;
        EXPECT_EQ(format, turns[1].format) << "the voices were spoken in different formats";
        const std::uint32_t byteRate = le32(format, 8);
        const std::uint32_t blockAlign =
            static_cast<unsigned char>(format[12]) | static_cast<unsigned char>(format[13]) << 8;
        firstSeconds = static_cast<double>(turns[0].samples.size()) / byteRate;
        std::string pause(
            static_cast<std::size_t>(pauseSeconds * byteRate / blockAlign) * blockAlign, '\0');
        const std::string samples = turns[0].samples + pause + turns[1].samples;
        std::string chunks = "fmt " + bytes32(static_cast<std::uint32_t>(format.size())) + format +
                             "data" + bytes32(static_cast<std::uint32_t>(samples.size())) + samples;
        const auto joined = profile / "two-speakers.wav";
        std::ofstream(joined, std::ios::binary)
            << "RIFF" << bytes32(static_cast<std::uint32_t>(4 + chunks.size())) << "WAVE" << chunks;
        return joined;
    }

    // The fresh profile's settings: a user past onboarding who chose the reference server's
    // model and asked for speaker labels.
    void storeSettings() {
        auto defaults = platform::UserDefaults::open(settingsFile());
        defaults->set("selectedModelID", rt::PreferenceValue(std::string("cloud/") +
                                                             ReferenceServer::streamingModelName));
        defaults->set("speakerLabelingEnabled", rt::PreferenceValue(true));
        defaults->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    }

    void startDragSource(const fs::path& file) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        dragSource.setProcessEnvironment(env);
        dragSource.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        dragSource.start(QStringLiteral(VELTO_E2E_DRAG_SOURCE),
                         {QString::fromStdString(file.string())});
        ASSERT_TRUE(dragSource.waitForStarted(30000));
        ASSERT_TRUE(waitUntil([&] { return said("ready"); }, stepDeadline))
            << "the drag source window was not shown";
    }

    bool said(const std::string& line) {
        dragSourceOutput += dragSource.readAllStandardOutput().toStdString();
        return dragSourceOutput.find(line + "\n") != std::string::npos;
    }

    // A press in the source window, a move past the drag distance and on to `target`, held
    // there until the target takes the drag, and the release.
    void dragAndDrop(ScreenRect target) {
        std::optional<ScreenRect> source;
        ASSERT_TRUE(
            waitUntil([&] { return (source = windowTitled("Velto drag source")).has_value(); },
                      stepDeadline));
        // A point of the target the source window does not cover.
        std::optional<ScreenPoint> drop;
        for (auto p : {target.centre(), ScreenPoint{target.x + 40, target.y + 80},
                       ScreenPoint{target.x + target.width - 40, target.y + target.height - 40},
                       ScreenPoint{target.x + 40, target.y + target.height - 40}})
            if (!source->contains(p)) {
                drop = p;
                break;
            }
        ASSERT_TRUE(drop) << "the source window covers the target";
        const auto from = source->centre();
        ASSERT_TRUE(pressAt(from));
        for (int step = 1; step <= 4; ++step) moveTo({from.x + 8 * step, from.y + 8 * step});
        int jiggle = 0;
        const bool accepted = waitUntil(
            [&] {
                moveTo({drop->x + (++jiggle % 2), drop->y});
                return said("accepted");
            },
            stepDeadline);
        ASSERT_TRUE(release());
        ASSERT_TRUE(accepted) << "the window never took the drag\n" << dragSourceOutput << log();
        ASSERT_TRUE(waitUntil([&] { return said("dropped") || said("refused"); }, stepDeadline));
        ASSERT_TRUE(said("dropped")) << dragSourceOutput;
    }

    QProcess dragSource;
    std::string dragSourceOutput;
};

TEST_F(FileTranscriptionEndToEnd, TrayMenuDropAndTranscribeKeepTheSpeakersAndTheAudio) {
    double firstSeconds = 0;
    const auto file = speak(firstSeconds);
    ASSERT_FALSE(file.empty());
    signIn();
    storeSettings();
    startWatched();
    if (HasFatalFailure()) return;

    chooseFromTrayMenu("Transcribe File...");
    if (HasFatalFailure()) return;
    std::optional<ScreenRect> window;
    ASSERT_TRUE(waitUntil([&] { return (window = windowTitled("Transcribe File")).has_value(); },
                          stepDeadline))
        << "\"Transcribe File...\" opened no window\n"
        << log();

    startDragSource(file);
    if (HasFatalFailure()) return;
    dragAndDrop(*window);
    if (HasFatalFailure()) return;

    // The dropped file is read (its name on the card) before it can be transcribed.
    AccessibleApplication app(velto.processId());
    ASSERT_TRUE(waitUntil(
        [&] {
            return app.find(file.filename().string(), ATSPI_ROLE_LABEL) &&
                   app.enabled("Transcribe", ATSPI_ROLE_PUSH_BUTTON) == true;
        },
        stepDeadline))
        << "the dropped file was not taken; the window shows:\n"
        << app.describe() << log();
    clickButton(app, "Transcribe");
    if (HasFatalFailure()) return;

    const auto transcript = reference.fixedTranscript();
    std::optional<HistoryRow> saved;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (auto& row : historyRows(historyStore()))
                if (row.text == transcript && row.audioFilePath && row.diarizedUtterances)
                    saved = row;
            return saved.has_value();
        },
        stepDeadline))
        << "no transcription with its speakers and audio in " << historyStore() << "; it holds:\n"
        << describe(historyRows(historyStore())) << log();
    EXPECT_TRUE(
        waitUntil([&] { return app.find(transcript, ATSPI_ROLE_LABEL).has_value(); }, stepDeadline))
        << "the window does not show the transcript:\n"
        << app.describe();
    screenshot("file-transcription");

    // The upload asked for the speakers.
    bool askedForSpeakers = false;
    for (const auto& request : reference.server().requests())
        if (request.path == "/api/transcribe")
            askedForSpeakers = request.header("X-Diarize") == std::optional<std::string>("true");
    EXPECT_TRUE(askedForSpeakers);

    if (!saved) return;
    EXPECT_EQ(saved->diarizationStatus, "ready");
    const auto utterances = rt::Json::parse(*saved->diarizedUtterances);
    ASSERT_EQ(utterances.size(), 2u) << utterances.dump();
    EXPECT_EQ(utterances[0]["speakerId"], "S1");
    EXPECT_EQ(utterances[0]["text"], firstSpeaker.sentence);
    EXPECT_EQ(utterances[1]["speakerId"], "S2");
    EXPECT_EQ(utterances[1]["text"], secondSpeaker.sentence);
    // The second turn starts in the pause after the first voice, not inside it.
    EXPECT_LE(utterances[0]["endTime"].get<double>(), firstSeconds);
    EXPECT_GE(utterances[1]["startTime"].get<double>(), firstSeconds);
    EXPECT_LE(utterances[1]["startTime"].get<double>(), firstSeconds + pauseSeconds + 0.1);

    // The audio is the dropped file, kept in the recordings folder.
    const auto audio = recording(*saved->audioFilePath);
    EXPECT_EQ(audio.parent_path(), recording("x").parent_path()) << audio;
    EXPECT_TRUE(fs::exists(audio)) << audio;
    EXPECT_TRUE(readFile(audio) == readFile(file)) << audio << " differs from " << file;

    expectNoSanitizerReport();
}

}  // namespace
}  // namespace velto::e2e
