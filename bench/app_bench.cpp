// The application's own time from the second press of the recording shortcut to the paste. The
// real shell (global store, root and dictation features, HUD, live clients) runs signed in to a
// reference server on loopback that answers at once with a fixed transcript over the streaming
// protocol. Two stand-ins only: the microphone is an engine under the real recorder that captures
// a synthetic voice at the capture pace, and the pasteboard records the paste instead of typing
// Ctrl+V into another window. Everything runs in a throw-away profile; nothing reaches the user's
// settings, data or keyring.
//
// Per dictation the first press starts recording with live streaming and a second of speech is
// captured (not timed); then the second press is timed until the paste is issued. Wall time is
// that span; CPU time is the whole process's over it (the in-process server's share included).
// Counters split it: press -> recorder stopped -> final transcript -> clipboard -> paste. The
// last phase holds the application's deliberate 100 ms pause between copying and pasting.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Velto/App/AppShell.h"
#include "Velto/App/DesktopIntegration.h"
#include "Velto/App/QtMainExecutor.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioDeviceManager.h"
#include "Velto/Audio/AudioRecorder.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "Velto/Services/Transcription/ModelManager.h"
#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "bench/BenchApplication.h"
#include "devserver/ReferenceServer.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/Desktop.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velto::AppFeature;
using velto::core::RecordingPhase;
using velto::bench::BenchMicrophone;
using velto::bench::OneMicrophone;
using velto::bench::pumpUntil;
using velto::bench::QuietApplication;

constexpr const char* kEmail = "bench@velto.test";
constexpr const char* kPassword = "bench-password";
constexpr const char* kTranscript = "Please send the quarterly report to the whole team by Friday.";
constexpr double kSpeechSeconds = 1.0;

// ---- the stand-ins ----

// When each phase of the timed dictation ended, in steady-clock ticks (0: not yet).
struct Marks {
    std::atomic<Clock::rep> stopped{0}, transcribed{0}, copied{0}, pasted{0};
    std::mutex mutex;
    std::string copiedText;

    static void mark(std::atomic<Clock::rep>& at) { at = Clock::now().time_since_epoch().count(); }
    void reset() {
        stopped = transcribed = copied = pasted = 0;
        std::lock_guard lock(mutex);
        copiedText.clear();
    }
};

Marks& marks() {
    static Marks m;
    return m;
}

double millisecondsBetween(Clock::rep from, Clock::rep to) {
    return std::chrono::duration<double, std::milli>(Clock::duration(to - from)).count();
}

// The clipboard of the Qt application; the paste is recorded, not typed.
class RecordingPasteboard final : public velto::platform::Pasteboard {
public:
    void setString(const std::string& text) override {
        clipboard_.setString(text);
        {
            std::lock_guard lock(marks().mutex);
            marks().copiedText = text;
        }
        Marks::mark(marks().copied);
    }
    bool postPasteShortcut() override {
        Marks::mark(marks().pasted);
        return true;
    }

private:
    velto::QtPasteboard clipboard_{nullptr, nullptr};
};


// ---- the application ----


struct Application {
    std::filesystem::path profile;
    velto::devserver::ReferenceServer server;
    int argc = 1;
    char arg0[6] = "velto";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<velto::VeltoApplication> app;
    std::unique_ptr<velto::AudioRecorderActor> microphone;
    std::unique_ptr<velto::AppShell> shell;

    explicit Application(std::filesystem::path folder) : profile(std::move(folder)) {}

    const AppFeature::State& state() const { return shell->store().state(); }

    // The shortcut as the global key grab delivers it: down, then up.
    void pressShortcut() {
        shell->store().send(AppFeature::shortcutKeyDown{});
        shell->store().send(AppFeature::shortcutKeyUp{});
    }

    // A signed-in profile with the streaming cloud model selected. Empty when ready, else what
    // went wrong.
    std::string prepare() {
        server.start();
        server.setFixedTranscript(kTranscript);
        setenv("VELTO_API_URL", server.url().c_str(), 1);
        app = std::make_unique<velto::VeltoApplication>(argc, argv);
        velto::platform::DesktopServices::install(
            {nullptr, nullptr, std::make_shared<RecordingPasteboard>()});

        auto defaults = velto::platform::UserDefaults::standard();
        defaults->set("selectedModelID", velto::bench::streamingModel());
        defaults->set("selectedLanguage", std::string("en"));
        defaults->set("autoDetectLanguage", false);
        defaults->set("hasCompletedOnboarding", true);

        // The account is made on the server; the application signs in to it as a user would.
        auto& auth = velto::AuthManager::shared();
        try {
            server.signIn(kEmail, kPassword);
            auth.authClient().signIn().email({kEmail, kPassword});
        } catch (const std::exception& e) {
            return std::string("sign-in failed: ") + e.what();
        }

        microphone = velto::bench::makeMicrophone(*app, profile / "recordings");
        return {};
    }

    // The shell, with or without its HUD, launched and ready for a dictation. Empty when ready,
    // else what went wrong.
    std::string open(bool hud) {
        shell.reset();
        auto* actor = microphone.get();
        velto::AppShell::Options options;
        options.globalInput = false;
        options.hud = hud;
        options.out = &launchLog;
        options.prepare = [actor](velto::rt::DependencyValues& values) {
            auto audioClient = velto::AudioRecorderActor::client(
                [actor]() -> velto::AudioRecorderActor& { return *actor; });
            auto stop = audioClient.stopRecording;
            audioClient.stopRecording = [stop] {
                auto url = stop();
                Marks::mark(marks().stopped);
                return url;
            };
            values.set<velto::AudioClient>(audioClient);
            auto transcription = velto::TranscriptionClient::liveValue();
            auto finish = transcription.stopStreaming;
            transcription.stopStreaming = [finish] {
                auto result = finish();
                Marks::mark(marks().transcribed);
                return result;
            };
            values.set<velto::TranscriptionClient>(transcription);
        };
        shell = std::make_unique<velto::AppShell>(*app, std::move(options));
        shell->scheduleLaunch();
        return velto::bench::awaitSignedInLaunch(*shell);
    }

    void quit() {
        shell.reset();
        microphone.reset();
        app.reset();
    }

    std::ostringstream launchLog;
};

Application* application = nullptr;
bool failed = false;

void fail(benchmark::State& bench, const std::string& why) {
    failed = true;
    bench.SkipWithError(why.c_str());
}

void BM_SecondKeyPressToPaste(benchmark::State& bench) {
    auto& a = *application;
    if (auto failure = a.open(bench.range(0) != 0); !failure.empty()) {
        fail(bench, failure);
        return;
    }
    double stopped = 0, transcribed = 0, copied = 0, pasted = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        marks().reset();
        a.pressShortcut();
        const bool speaking = pumpUntil(
            [&] {
                const auto& r = a.state().recording;
                return r.phase.is(RecordingPhase::Case::recording) && !r.isStartingRecording &&
                       r.isStreamingMode && r.duration >= kSpeechSeconds;
            },
            20s);
        if (!speaking) {
            fail(bench, "the first press did not start a streaming recording");
            break;
        }
        const auto pressed = Clock::now().time_since_epoch().count();
        bench.ResumeTiming();

        a.pressShortcut();
        const bool delivered = pumpUntil([] { return marks().pasted != 0; }, 20s);

        bench.PauseTiming();
        if (!delivered) {
            fail(bench, "the second press did not end in a paste");
            break;
        }
        {
            std::lock_guard lock(marks().mutex);
            if (marks().copiedText != kTranscript) {
                fail(bench, "pasted \"" + marks().copiedText + "\"");
                break;
            }
        }
        bench.SetIterationTime(millisecondsBetween(pressed, marks().pasted) / 1000);
        stopped += millisecondsBetween(pressed, marks().stopped);
        transcribed += millisecondsBetween(marks().stopped, marks().transcribed);
        copied += millisecondsBetween(marks().transcribed, marks().copied);
        pasted += millisecondsBetween(marks().copied, marks().pasted);
        // The dictation is stored before the next one starts, as a user's pace allows.
        if (!pumpUntil([&] { return a.state().recording.persistedAudioPath.has_value(); }, 20s)) {
            fail(bench, "the dictation was not saved to the history");
            break;
        }
        bench.ResumeTiming();
    }
    const auto average = benchmark::Counter::kAvgIterations;
    bench.counters["press_to_stopped_ms"] = benchmark::Counter(stopped, average);
    bench.counters["stopped_to_final_ms"] = benchmark::Counter(transcribed, average);
    bench.counters["final_to_copied_ms"] = benchmark::Counter(copied, average);
    bench.counters["copied_to_pasted_ms"] = benchmark::Counter(pasted, average);
}
// With the HUD (the application as users run it) and without, which shows the HUD's share.
BENCHMARK(BM_SecondKeyPressToPaste)
    ->ArgName("hud")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto profile = velto::bench::makeProfile("velto-app-bench");
    if (profile.empty()) {
        std::perror("app_bench: no temporary profile");
        return 1;
    }
    int status = 0;
    {
        QuietApplication quiet(profile / "velto.log");
        Application app(profile);
        application = &app;
        if (auto failure = app.prepare(); !failure.empty()) {
            quiet.report("app_bench: " + failure + "\n" + quiet.tail());
            status = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
            if (failed) quiet.report("app_bench: the application's last lines:\n" + quiet.tail());
        }
        app.quit();
        application = nullptr;
    }
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    return status;
}
