// One dictation through the whole application, as a user makes it: a signed-in velto runs as a
// process of its own on the private X display, a text field in another window has the focus,
// Ctrl+Alt+Space starts the dictation while the private microphone plays a spoken sentence,
// Ctrl+Alt+Space stops it, and the reference server's transcript arrives in the field. The
// history store holds the dictation with its recording, and the HUD went through recording,
// processing and completed. Two processes run in real time here, so every wait polls its
// condition with a bounded deadline.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/KeychainStorage.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Audio/AudioStorageService.h"
#include "Velto/Models/TranscriptionHistoryItem.h"
#include "devserver/ReferenceServer.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/net/URL.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using devserver::ReferenceServer;
using namespace std::chrono_literals;

// Deadlines are generous: an AddressSanitizer build of the application starts and runs
// alongside every other test of the suite.
constexpr auto launchDeadline = 120s;
constexpr auto stepDeadline = 60s;
// How much speech the server must have received before the dictation is stopped.
constexpr double spokenSeconds = 1.5;

const char* const transcript = "Reference transcript: send the report by Friday.";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `condition` until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > deadline.count()) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(25);
    }
    return true;
}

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

struct HistoryRow {
    std::string text;
    std::optional<std::string> audioFilePath;
};

// The dictations in the application's store, read-only, beside the running application.
std::vector<HistoryRow> historyRows(const fs::path& store) {
    std::vector<HistoryRow> rows;
    if (!fs::exists(store)) return rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 2000);
    using Keys = TranscriptionHistoryItem::Keys;
    const auto& entity = TranscriptionHistoryItem::entityDescription();
    const std::string sql = "SELECT \"" + entity.attribute(Keys::text.index()).columnName +
                            "\", \"" + entity.attribute(Keys::audioFilePath.index()).columnName +
                            "\" FROM \"" + entity.tableName() + "\"";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            HistoryRow row;
            if (auto* text = sqlite3_column_text(statement, 0))
                row.text = reinterpret_cast<const char*>(text);
            if (auto* path = sqlite3_column_text(statement, 1))
                row.audioFilePath = reinterpret_cast<const char*>(path);
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

std::string describe(const std::vector<HistoryRow>& rows) {
    std::string out;
    for (const auto& row : rows)
        out += "  \"" + row.text + "\" audio " + row.audioFilePath.value_or("(none)") + "\n";
    return out.empty() ? "  (no rows)\n" : out;
}

class DictationEndToEnd : public ::testing::Test {
protected:
    // QProcess wants an application object; the test's own main has none.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "velto_e2e_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) application = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete application;
        application = nullptr;
    }
    static inline QCoreApplication* application = nullptr;

    void SetUp() override {
        for (const char* name : {"DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"})
            if (!std::getenv(name))
                GTEST_SKIP() << name << " is not set: run under scripts/test-env";
        auto pattern = (fs::temp_directory_path() / "velto-e2e.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        profile = pattern;
        for (const char* folder : {"config", "data", "state", "cache"})
            fs::create_directories(profile / folder);
        logFile = profile / "velto.log";
        textFile = profile / "text-field.txt";
        reference.setFixedTranscript(transcript);
        reference.start();
    }

    void TearDown() override {
        stop(velto);
        if (textWindow.state() != QProcess::NotRunning) {
            textWindow.closeWriteChannel();
            if (!textWindow.waitForFinished(10000)) stop(textWindow);
        }
        reference.stop();
        if (!profile.empty()) {
            std::error_code ec;
            fs::remove_all(profile, ec);
        }
    }

    static void stop(QProcess& process) {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // The signed-in account as the application keeps it: the session cookie in the keyring
    // item of its authentication client, received from the server it is configured with.
    void signIn() {
        const auto setCookie = reference.signIn();
        betterauth::CookieStorage cookies(
            std::make_shared<betterauth::KeychainStorage>("app.velto.Velto.auth"),
            betterauth::CookieStorage::defaultCookiePrefixes());
        cookies.storeSetCookieHeader(setCookie,
                                     *platform::URL::parse(reference.url() + "/api/auth"));
        ASSERT_TRUE(cookies.getSessionCookie())
            << "the session cookie was not stored: " << setCookie;
    }

    // The fresh profile's settings: the reference server's streaming model is the one chosen.
    void chooseStreamingModel() {
        auto defaults = platform::UserDefaults::open(profile / "config" / "velto" /
                                                     (applicationId() + ".sqlite3"));
        defaults->set("selectedModelID", rt::PreferenceValue(std::string("cloud/") +
                                                             ReferenceServer::streamingModelName));
        // A user past onboarding, whose window would otherwise take the focus on first launch.
        defaults->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    }

    void startTextWindow() {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        textWindow.setProcessEnvironment(env);
        textWindow.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        textWindow.start(QStringLiteral(VELTO_E2E_TEXT_WINDOW),
                         {QString::fromStdString(textFile.string())});
        ASSERT_TRUE(textWindow.waitForStarted(30000));
        std::string said;
        ASSERT_TRUE(waitUntil(
            [&] {
                said += textWindow.readAllStandardOutput().toStdString();
                return said.find("ready") != std::string::npos;
            },
            stepDeadline))
            << "the text window did not get the focus";
    }

    void startVelto() {
        auto env = QProcessEnvironment::systemEnvironment();
        // The application as users run it: its live clients, not the test context.
        env.remove(QStringLiteral("VELTO_TESTING"));
        env.remove(QStringLiteral("VELTO_DEFAULTS_DIR"));
        auto set = [&](const char* name, const std::string& value) {
            env.insert(QString::fromLatin1(name), QString::fromStdString(value));
        };
        set("XDG_CONFIG_HOME", (profile / "config").string());
        set("XDG_DATA_HOME", (profile / "data").string());
        set("XDG_STATE_HOME", (profile / "state").string());
        set("XDG_CACHE_HOME", (profile / "cache").string());
        set("QT_QPA_PLATFORM", "xcb");
        set("VELTO_API_URL", reference.url());
        set("VELTO_LOG_STDERR", "1");
        velto.setProcessEnvironment(env);
        velto.setStandardOutputFile(QString::fromStdString(logFile.string()));
        velto.setProcessChannelMode(QProcess::MergedChannels);
        velto.start(QStringLiteral(VELTO_EXECUTABLE), {});
        ASSERT_TRUE(velto.waitForStarted(30000));
        // The shortcut is grabbed before the launch is reported.
        ASSERT_TRUE(waitUntil([&] { return log().find("Velto initialized") != std::string::npos; },
                              launchDeadline))
            << "velto did not finish launching\n"
            << log();
    }

    // A signed-in velto beside the focused text window, and one dictation as a user makes it:
    // the shortcut, speech into the microphone until the server heard enough, the shortcut
    // again. `keys` stays open for more.
    void dictate(std::unique_ptr<platform::X11KeySynthesizer>& keys) {
        signIn();
        chooseStreamingModel();
        startTextWindow();
        startVelto();
        keys = platform::X11KeySynthesizer::open();
        ASSERT_TRUE(keys);
        ASSERT_TRUE(keys->tap({"Control_L", "Alt_L", "space"}));
        ASSERT_TRUE(waitUntil([&] { return heardSpeech(); }, stepDeadline))
            << "no speech reached the streaming server\n"
            << log();
        ASSERT_TRUE(keys->tap({"Control_L", "Alt_L", "space"}));
    }

    std::string log() const { return readFile(logFile); }
    // The WAV files below the runtime folder, where captures are written before they are kept.
    static std::vector<fs::path> temporaryRecordings() {
        std::vector<fs::path> found;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        if (!runtime) return found;
        for (fs::recursive_directory_iterator it(runtime, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().extension() == ".wav") found.push_back(it->path());
        return found;
    }
    std::string fieldText() const { return readFile(textFile); }

    bool heardSpeech() {
        return reference.streaming().waitFor(
            [](const std::vector<devserver::StreamingServer::Connection>& connections) {
                if (connections.empty()) return false;
                const auto& c = connections.back();
                auto rate = c.request.queryItems()["sample_rate"];
                const double bytesPerSecond = 2.0 * (rate.empty() ? 16000 : std::stoi(rate));
                return static_cast<double>(c.audio.size()) >= spokenSeconds * bytesPerSecond;
            },
            std::chrono::milliseconds(0));
    }

    ReferenceServer reference;
    fs::path profile;
    fs::path logFile;
    fs::path textFile;
    QProcess velto;
    QProcess textWindow;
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

    // The history manager's own store beside the application's.
    const auto store = profile / "data" / applicationId() / "default.store";
    std::optional<HistoryRow> saved;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (auto& row : historyRows(store))
                if (row.text == transcript && row.audioFilePath) saved = row;
            return saved.has_value();
        },
        stepDeadline))
        << "no dictation with its recording in " << store << "; it holds:\n"
        << describe(historyRows(store)) << log();
    if (saved) {
        // Stored as a name in the recordings folder of the profile's data.
        fs::path audio = *saved->audioFilePath;
        if (audio.is_relative())
            audio = profile / "data" / applicationId() /
                    fs::path(AudioStorageService::recordingsPath) / audio;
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

    const auto text = log();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
        EXPECT_EQ(text.find(report), std::string::npos) << text;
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
        [&] { return appearInOrder(log(), {"HUD phase recording", "HUD phase processing"}); },
        stepDeadline))
        << log();

    ASSERT_TRUE(keys->tap({"Escape"}));
    EXPECT_TRUE(waitUntil(
        [&] {
            return appearInOrder(log(), {"HUD phase recording", "HUD phase processing",
                                         "HUD phase idle"});
        },
        stepDeadline))
        << "Escape did not end the processing\n"
        << log();
    // The run is abandoned by the application, not finished by the server.
    EXPECT_TRUE(reference.streaming().waitFor(
        [](const std::vector<devserver::StreamingServer::Connection>& connections) {
            return !connections.empty() && connections.back().ended;
        },
        stepDeadline));
    // Its recording goes with it: no capture is left in the temporary folders.
    EXPECT_TRUE(waitUntil([&] { return temporaryRecordings().empty(); }, stepDeadline))
        << temporaryRecordings().front();
    const auto text = log();
    EXPECT_EQ(text.find("HUD phase completed"), std::string::npos) << text;
    EXPECT_EQ(fieldText(), "");
    const auto store = profile / "data" / applicationId() / "default.store";
    for (const auto& row : historyRows(store)) EXPECT_NE(row.text, transcript);
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
        EXPECT_EQ(text.find(report), std::string::npos) << text;
}

}  // namespace
}  // namespace velto
