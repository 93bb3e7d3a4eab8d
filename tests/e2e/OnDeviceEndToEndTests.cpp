// The on-device road as a user takes it: velto runs under a window manager with a tray on a
// profile with nothing stored but a finished walk-through, Settings is chosen from the tray
// icon's menu, the multilingual on-device model is picked on the models page, its download
// from the reference server's model hub (generated bundles with random weights) shows its
// progress until the model is ready, and a dictation with the shortcut recognises the
// microphone's speech on the device into another window's text field. The words are nonsense;
// that they are the ones the speech package gives for the kept recording with the same bundles
// is the proof that the application ran them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/ASR/AsrModels.h"
#include "devserver/GeneratedModels.h"
#include "devserver/ReferenceServer.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "tests/e2e/DesktopTest.h"
#include "tests/e2e/Dictation.h"
#include "tests/e2e/StoredHistory.h"
#include "tests/e2e/WavFile.h"

namespace velto::e2e {
namespace {

const char* const onDeviceModel = "local/parakeet-tdt-1.1b-v3";
// Its card on the models page.
const char* const modelShown = "Parakeet V3 (Multilingual)";
const char* const repository = devserver::multilingualRecognizerRepository;
const char* const modelFolder = "parakeet-tdt-0.6b-v3-coreml";
// The file the hub holds back until the test has seen the download's progress: the last one
// fetched, so that the bar stands near its download share meanwhile.
const char* const heldBackFile = "parakeet_vocab.json";

class OnDeviceDictationEndToEnd : public DesktopTest {
protected:
    void TearDown() override {
        // A test skipped without a tray never started the reference server.
        if (reference.isRunning()) reference.server().releaseAllStalls();
        stop(velto);
        field.close();
        DesktopTest::TearDown();
    }

    // Seconds of audio in the capture being written, at the byte rate its header gives (the
    // recorder writes what the microphone delivers, 48 kHz floats here: six times the bytes
    // of 16 kHz 16-bit audio, which this once took them for).
    double capturedSeconds() const {
        const auto captures = temporaryRecordings();
        const auto wav = captures.empty() ? std::nullopt : readWav(captures.front());
        return wav && wav->byteRate() ? static_cast<double>(wav->samples.size()) / wav->byteRate() : 0;
    }

    // The texts of the models page's download line seen so far, each once, in order.
    void noteDownloadLine(AccessibleApplication& app, std::vector<std::string>& seen) {
        for (const auto& line : app.names())
            if ((line.find("% ") != std::string::npos || line.rfind("Download", 0) == 0 ||
                 line == "Model ready") &&
                (seen.empty() || seen.back() != line))
                seen.push_back(line);
    }

    FocusedTextField field;
};

TEST_F(OnDeviceDictationEndToEnd, PickTheOnDeviceModelWatchItsDownloadAndDictateWithIt) {
    platform::UserDefaults::open(settingsFile())
        ->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    // The hub holds the vocabulary back until the test lets it go.
    // (Shared: a request may come after the test's end, until velto stops.)
    const auto held = std::make_shared<std::atomic<bool>>(false);
    reference.hub().setFileHandler(repository, heldBackFile, [held](devserver::Exchange& ex) {
        *held = true;
        ex.stall();
        ex.respond(devserver::Response::text(
            devserver::generatedModelRepositories().at(repository).at(heldBackFile)));
    });
    const auto runtime = privateRuntimeFolder();
    startWatched({{"XDG_RUNTIME_DIR", runtime.c_str()}});
    if (HasFatalFailure()) return;

    openSettingsFromTheTray();
    if (HasFatalFailure()) return;
    AccessibleApplication app(velto.processId());
    pickModel(app, modelShown, onDeviceModel);
    if (HasFatalFailure()) return;

    // The download runs until the held-back file; its line shows how far it came: every file
    // but the small vocabulary is in, the bar stands past half (the loads come after).
    std::vector<std::string> seen;
    const auto percentShown = [&]() -> std::optional<int> {
        if (seen.empty()) return std::nullopt;
        const auto percent = seen.back().find("% Downloading local ASR assets");
        if (percent == std::string::npos) return std::nullopt;
        return std::stoi(seen.back().substr(0, percent));
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            noteDownloadLine(app, seen);
            return *held && percentShown() > 50;
        },
        stepDeadline))
        << "the models page showed no download progress past half while the last file was "
        << (*held ? "" : "not yet ") << "held back; it showed " << ::testing::PrintToString(seen)
        << "\n"
        << app.describe() << log();
    EXPECT_LT(*percentShown(), 100);
    screenshot("on-device-model-downloading");
    reference.server().releaseAllStalls();
    ASSERT_TRUE(waitUntil(
        [&] {
            noteDownloadLine(app, seen);
            return !seen.empty() && seen.back() == "Model ready";
        },
        stepDeadline))
        << "the download did not end with the model ready; the page showed "
        << ::testing::PrintToString(seen) << "\n"
        << log();
    screenshot("on-device-model-ready");
    // Every percentage shown on the way is at least the one before (the loads after the
    // download pass too fast to be seen each time).
    int last = -1;
    for (const auto& line : seen) {
        const auto percent = line.find("% ");
        if (percent == std::string::npos) continue;
        const int value = std::stoi(line.substr(0, percent));
        EXPECT_GE(value, last) << ::testing::PrintToString(seen);
        last = value;
    }

    // The downloaded copy is the hub's.
    const auto folder = profile / "data" / "Sonaro" / "Models" / modelFolder;
    const auto downloaded = devserver::readFileTree(folder);
    for (const auto& [path, content] : devserver::generatedModelRepositories().at(repository)) {
        auto it = downloaded.find(path);
        EXPECT_TRUE(it != downloaded.end() && it->second == content) << path;
    }

    // A dictation into another window's field with the shortcut, on the device.
    field.start(profile / "text-field.txt");
    if (HasFatalFailure()) return;
    auto keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    dictateWithTheShortcut(
        *keys, [&] { return capturedSeconds() >= spokenSeconds; },
        "the microphone's speech was not recorded", [this] { return logAndStacks(); });
    if (HasFatalFailure()) return;

    std::optional<HistoryRow> saved;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto& row : historyRows(historyStore()))
                if (row.audioFilePath) saved = row;
            return saved.has_value();
        },
        stepDeadline))
        << "no dictation with its recording in " << historyStore() << "; it holds:\n"
        << describe(historyRows(historyStore())) << log();

    // The speech package on the same bundles and the kept recording.
    sonaro::MLModelConfiguration cpu;
    cpu.computeUnits = sonaro::MLComputeUnits::cpuOnly;
    auto manager = sonaro::AsrManager::make();
    manager->initialize(sonaro::AsrModels::load(folder, cpu, sonaro::AsrModelVersion::v3));
    const auto expected =
        manager->transcribe(recording(*saved->audioFilePath), sonaro::AudioSource::system).text;
    ASSERT_FALSE(expected.empty()) << "the generated model heard nothing in the recording";
    EXPECT_EQ(saved->text, expected);
    EXPECT_TRUE(waitUntil([&] { return field.text() == expected; }, stepDeadline))
        << "the field holds \"" << field.text() << "\", the speech package gave \"" << expected
        << "\"\n"
        << log();
    // Nothing of it went to a server.
    EXPECT_TRUE(reference.streaming().connections().empty());
    expectNoSanitizerReport();
}

}  // namespace
}  // namespace velto::e2e
