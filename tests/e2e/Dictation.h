#pragma once

// A dictation as a user makes it, for the end-to-end tests: a text field focused in another
// application's window (velto_e2e_text_window), the shortcut pressed while the private
// microphone plays a spoken sentence, pressed again once the server heard enough.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devserver/ReferenceServer.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "tests/e2e/VeltoProcess.h"

namespace velto::e2e {

// How much speech the server must have received before the dictation is stopped.
constexpr double spokenSeconds = 1.5;

// The window with the focused field; the field's text is written to a file on every change.
class FocusedTextField {
public:
    FocusedTextField() = default;
    FocusedTextField(const FocusedTextField&) = delete;
    FocusedTextField& operator=(const FocusedTextField&) = delete;
    ~FocusedTextField() { close(); }

    // Starts the window and waits until its field has the keyboard focus.
    void start(const std::filesystem::path& textFile) {
        file_ = textFile;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        window_.setProcessEnvironment(env);
        window_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        window_.start(QStringLiteral(VELTO_E2E_TEXT_WINDOW),
                      {QString::fromStdString(file_.string())});
        ASSERT_TRUE(window_.waitForStarted(30000));
        std::string said;
        ASSERT_TRUE(waitUntil(
            [&] {
                said += window_.readAllStandardOutput().toStdString();
                return said.find("ready") != std::string::npos;
            },
            stepDeadline))
            << "the text window did not get the focus";
    }

    std::string text() const { return readFile(file_); }

    void close() {
        if (window_.state() == QProcess::NotRunning) return;
        window_.closeWriteChannel();
        if (window_.waitForFinished(10000)) return;
        window_.kill();
        window_.waitForFinished(5000);
    }

private:
    std::filesystem::path file_;
    QProcess window_;
};

// Whether the last streaming run received `spokenSeconds` of audio.
inline bool heardSpeech(devserver::ReferenceServer& reference) {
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

// One dictation with the shortcut: pressed, held open until `heard` (or the step's deadline,
// failing with `unheard` and the stacks), pressed again.
inline void dictateWithTheShortcut(platform::X11KeySynthesizer& keys,
                                   const std::function<bool()>& heard, const char* unheard,
                                   const std::function<std::string()>& stacks) {
    ASSERT_TRUE(keys.tap({"Control_L", "Alt_L", "space"}));
    ASSERT_TRUE(waitUntil(heard, stepDeadline)) << unheard << "\n" << stacks();
    ASSERT_TRUE(keys.tap({"Control_L", "Alt_L", "space"}));
}

// The shortcut (Ctrl+Alt+Space), speech until the server heard enough, the shortcut again.
// The chosen server model streams only once the model catalogue lists it: the launch loads
// the catalogue after it reports itself, and a dictation started before the catalogue came is
// recorded for a whole-file transcription, without a stream. So the shortcut waits for the
// catalogue, as a user waits for the models to show. `stacks` says where the application
// stands when no speech arrives.
inline void dictateThroughTheShortcut(devserver::ReferenceServer& reference,
                                      platform::X11KeySynthesizer& keys,
                                      const std::function<std::string()>& log,
                                      const std::function<std::string()>& stacks) {
    ASSERT_TRUE(waitUntil(
        [&] { return log().find("ModelManager: Fetched ") != std::string::npos; }, stepDeadline))
        << "the model catalogue was not loaded\n"
        << log();
    dictateWithTheShortcut(
        keys, [&] { return heardSpeech(reference); }, "no speech reached the streaming server",
        stacks);
}

// A dictation through the shortcut (dictateThroughTheShortcut) that ends with the focused field
// holding `transcript`.
inline void dictateIntoTheField(devserver::ReferenceServer& reference, const FocusedTextField& field,
                                const std::string& transcript,
                                const std::function<std::string()>& log,
                                const std::function<std::string()>& stacks) {
    auto keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    dictateThroughTheShortcut(reference, *keys, log, stacks);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(waitUntil([&] { return field.text() == transcript; }, stepDeadline))
        << "the field holds \"" << field.text() << "\"\n"
        << log();
}

}  // namespace velto::e2e
