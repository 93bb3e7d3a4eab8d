// One dictation on the folders people's machines have: a home whose name holds spaces, quotes,
// a line break and letters of several scripts; the runtime folder on another file system than
// the data (the recording is copied, not renamed, into History); a data disk or a settings disk
// that fills up while Velto runs. The transcript reaches the field, and the recording is kept
// whole, readable by its owner only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "tests/e2e/Dictation.h"
#include "tests/e2e/StoredHistory.h"
#include "tests/e2e/VeltoProcess.h"
#include "tests/support/SmallFileSystem.h"

namespace velto {
namespace {

using namespace e2e;
using devserver::ReferenceServer;

const char* const transcript = "Reference transcript: the folders hold my words.";

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class FoldersEndToEnd : public VeltoProcessTest {
public:
    void SetUp() override {
        reference.setFixedTranscript(transcript);
        VeltoProcessTest::SetUp();
        base = profile;
    }
    void TearDown() override {
        stop(velto);
        field.close();
        mounts.clear();
        profile = base;  // the whole profile goes, the odd folder in it too
        VeltoProcessTest::TearDown();
    }

    // The profile's XDG folders below a folder of this name instead.
    void moveProfileTo(const std::string& name) {
        profile = base / name;
        for (const char* folder : {"config", "data", "state", "cache"})
            fs::create_directories(profile / folder);
    }
    // A small file system of its own on one of the profile's folders.
    velto::testing::SmallFileSystem* mountOn(const char* folder, const char* size) {
        mounts.push_back(std::make_unique<velto::testing::SmallFileSystem>(profile / folder, size));
        return mounts.back().get();
    }

    // Signs in, starts velto beside the focused text window and dictates once; `beforeDictating`
    // runs once velto is up.
    void dictate(const std::function<void()>& beforeDictating) {
        signIn();
        {
            auto defaults = platform::UserDefaults::open(settingsFile());
            defaults->set(
                "selectedModelID",
                rt::PreferenceValue(std::string("cloud/") + ReferenceServer::streamingModelName));
            defaults->set("hasCompletedOnboarding", rt::PreferenceValue(true));
        }
        field.start(base / "text-field.txt");
        if (HasFatalFailure()) return;
        const auto runtime = privateRuntimeFolder();
        startVelto({{"XDG_RUNTIME_DIR", runtime.c_str()}});
        if (HasFatalFailure()) return;
        if (beforeDictating) beforeDictating();
        dictateIntoTheField(
            reference, field, transcript, [this] { return log(); }, [this] { return logAndStacks(); });
    }

    // The recording the dictation kept: a WAV file of all the speech, the owner's alone.
    void expectWholePrivateRecording(const fs::path& audio) {
        EXPECT_EQ(readFile(audio).substr(0, 4), "RIFF") << audio;
        EXPECT_GE(fs::exists(audio) ? fs::file_size(audio) : 0, spokenSeconds * 32000) << audio;
        EXPECT_EQ(modeOf(audio), 0600u) << audio;
    }

    // The saved dictation with its recording, waited for.
    std::optional<HistoryRow> savedDictation() {
        std::optional<HistoryRow> saved;
        waitUntil(
            [&] {
                for (auto& row : historyRows(historyStore()))
                    if (row.text == transcript && row.audioFilePath) saved = row;
                return saved.has_value();
            },
            stepDeadline);
        return saved;
    }

    fs::path base;
    FocusedTextField field;
    std::vector<std::unique_ptr<velto::testing::SmallFileSystem>> mounts;
};

// Where the profile's folders are, made before velto starts.
struct FolderSetup {
    const char* name;
    std::function<void(FoldersEndToEnd&)> prepare;
};

class FoldersDictation : public FoldersEndToEnd,
                         public ::testing::WithParamInterface<FolderSetup> {};

TEST_P(FoldersDictation, TheDictationAndItsRecordingAreKeptInHistory) {
    GetParam().prepare(*this);
    if (IsSkipped()) return;
    dictate({});
    if (HasFatalFailure()) return;
    const auto saved = savedDictation();
    ASSERT_TRUE(saved) << "no dictation with its recording in " << historyStore() << "; it holds:\n"
                       << describe(historyRows(historyStore())) << log();
    expectWholePrivateRecording(recording(*saved->audioFilePath));
    EXPECT_EQ(modeOf(historyStore().parent_path()), 0700u);
    EXPECT_EQ(modeOf(historyStore()), 0600u);
    expectNoSanitizerReport();
}

INSTANTIATE_TEST_SUITE_P(
    Setups, FoldersDictation,
    ::testing::Values(FolderSetup{"OddHomeName",
                                  [](FoldersEndToEnd& t) {
                                      t.moveProfileTo(
                                          "Zoë \"Q\" O'Brien $HOME `id` ;|\nИван 文件 🎤");
                                  }},
                      FolderSetup{"RuntimeOnAnotherFileSystem",
                                  [](FoldersEndToEnd& t) {
                                      auto* disk = t.mountOn("runtime", "64m");
                                      if (!disk->mounted()) GTEST_SKIP() << disk->reason();
                                  }}),
    [](const ::testing::TestParamInfo<FolderSetup>& info) { return info.param.name; });

// A data disk that fills up before the dictation ends: the recording cannot be stored in
// History, so the one the microphone wrote is kept whole where it was recorded, also once the
// HUD has gone and the dictation was left.
TEST_F(FoldersEndToEnd, ARecordingIsNotLostWhenTheDataDiskIsFull) {
    auto* disk = mountOn("data", "2m");
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    dictate([&] { disk->fill(); });
    if (HasFatalFailure()) return;
    const std::string persisted = "Persist result: audioFilePath=";
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto text = log();
            const auto at = text.find(persisted);
            return at != std::string::npos && text.find("HUD phase idle", at) != std::string::npos;
        },
        stepDeadline))
        << "the dictation was not left\n"
        << log();
    std::vector<fs::path> kept = temporaryRecordings();
    for (auto& row : historyRows(historyStore()))
        if (row.text == transcript && row.audioFilePath)
            kept.push_back(recording(*row.audioFilePath));
    ASSERT_FALSE(kept.empty()) << "the recording is gone\n" << log();
    const auto lost = [&] {
        return std::ranges::any_of(kept, [](const fs::path& audio) { return !fs::exists(audio); });
    };
    EXPECT_FALSE(waitUntil(lost, std::chrono::seconds(5))) << "the recording was deleted";
    for (const auto& audio : kept) expectWholePrivateRecording(audio);
    if (HasFailure()) ADD_FAILURE() << "velto's log:\n" << log();
    expectNoSanitizerReport();
}

// A settings disk that fills up while Velto runs: what only the settings keep (the model list's
// cache, the launch migration's flags, the session's diagnostics) is lost, and the dictation's
// words still reach the field.
TEST_F(FoldersEndToEnd, ADictationReachesTheFieldWhenTheSettingsDiskIsFull) {
    auto* disk = mountOn("config", "2m");
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    dictate([&] { disk->fill(); });
    if (HasFailure()) return;
    EXPECT_EQ(log().find("HUD phase error"), std::string::npos) << log();
    // The launch ran to its end: no step of it ended on a write the settings could not take.
    EXPECT_EQ(log().find("An effect ended with an error it did not handle"), std::string::npos)
        << log();
    expectNoSanitizerReport();
}

}  // namespace
}  // namespace velto
