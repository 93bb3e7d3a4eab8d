// The selected on-device model's download: readiness only for files that pass the checks, one
// progress bar over the batch and live-preview downloads, failures and the retry, and the model
// client's view of the state.

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Velto/Services/Transcription/LocalStreamingModelLoader.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/Services/Transcription/ModelDownloadManager.h"
#include "Velto/Services/Transcription/ModelManager.h"
#include "Velto/Services/Transcription/ParakeetASRLoader.h"
#include "tests/Velto/Services/Transcription/OnDeviceTestSupport.h"

namespace velto::ondevicetest {
namespace {

using Progress = sonaro::DownloadUtils::DownloadProgress;
using Phase = sonaro::DownloadUtils::DownloadPhase;
using State = ModelDownloadState;

class DownloadManagerTest : public OnDeviceTest {
protected:
    ParakeetASRLoader batch{{clock, defaults}};
    LocalStreamingModelLoader preview{{clock, defaults}};
    ModelDownloadManager manager{{defaults, &batch, &preview}};
    std::mutex mutex;
    std::vector<State> seen;
    rt::Subscription recording = manager.observe([this](const State& s) {
        std::lock_guard lock(mutex);
        seen.push_back(s);
    });

    std::vector<ModelDownloadProgressData> progressSeen() {
        std::lock_guard lock(mutex);
        std::vector<ModelDownloadProgressData> out;
        for (const auto& s : seen)
            if (auto* d = std::get_if<State::downloading>(&s.value))
                if (d->progress) out.push_back(*d->progress);
        return out;
    }
};

TEST(DownloadProgress, ReportsMapToOneBarWithPhaseTextsAndDetails) {
    const auto& english = ParakeetModel::defaultModel();                  // with live preview
    const auto& multilingual = ParakeetModel::availableModels().front();  // without
    struct Case {
        bool previewLoader;
        const ParakeetModel* model;
        Progress report;
        ModelDownloadProgressData shown;
    } cases[] = {
        {false,
         &multilingual,
         {0.5, Phase::downloading(3, 12)},
         {0.5, "Downloading local ASR assets", "3/12 files"}},
        {false,
         &english,
         {0.5, Phase::downloading(3, 12)},
         {0.425, "Downloading local ASR assets", "3/12 files"}},
        {false,
         &multilingual,
         {1.2, Phase::downloading(0, 0)},
         {1.0, "Downloading local ASR assets", std::nullopt}},
        {false,
         &multilingual,
         {-0.1, Phase::compiling("Encoder.mlmodelc")},
         {0.0, "Compiling local ASR models", "Encoder.mlmodelc"}},
        {false,
         &english,
         {0, Phase::compiling("")},
         {0, "Compiling local ASR models", std::nullopt}},
        {false,
         &english,
         {0, Phase::listing()},
         {0, "Listing local ASR assets", "Parakeet V2 (English)"}},
        {true,
         nullptr,
         {0, Phase::listing()},
         {0.85, "Listing realtime preview assets", "parakeet-eou-streaming/320ms"}},
        {true,
         nullptr,
         {0.5, Phase::downloading(1, 4)},
         {0.925, "Downloading realtime preview assets", "1/4 files"}},
        {true,
         nullptr,
         {1.0, Phase::compiling("decoder.mlmodelc")},
         {1.0, "Compiling realtime preview models", "decoder.mlmodelc"}},
    };
    for (const auto& c : cases) {
        auto shown = c.previewLoader ? ModelDownloadManager::previewProgress(c.report)
                                     : ModelDownloadManager::batchProgress(c.report, *c.model);
        EXPECT_NEAR(shown.fractionCompleted, c.shown.fractionCompleted, 1e-9)
            << c.shown.phaseDescription;
        EXPECT_EQ(shown.phaseDescription, c.shown.phaseDescription);
        EXPECT_EQ(shown.detail, c.shown.detail) << c.shown.phaseDescription;
    }
}

TEST_F(DownloadManagerTest, ReadyOnlyWhenEveryFilePassesItsChecks) {
    selectModel("local/parakeet-tdt-1.1b-v3");
    manager.checkModelStatus();
    EXPECT_EQ(manager.downloadState(), State{State::idle{}});
    writeBatchModel(v3Folder());
    manager.checkModelStatus();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
    // An existing but empty bundle folder does not count.
    fs::remove_all(v3Folder() / "Encoder.mlmodelc");
    fs::create_directories(v3Folder() / "Encoder.mlmodelc");
    manager.checkModelStatus();
    EXPECT_EQ(manager.downloadState(), State{State::idle{}});

    // The English model also needs the live-preview model.
    selectModel("local/parakeet-tdt-0.6b-v2");
    writeBatchModel(v2Folder());
    manager.checkModelStatus();
    EXPECT_EQ(manager.downloadState(), State{State::idle{}});
    writePreviewModel();
    manager.checkModelStatus();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});

    // A cloud selection checks the default on-device model.
    selectModel("cloud/q7-ultra");
    EXPECT_EQ(manager.selectedModel().name, "parakeet-tdt-0.6b-v2");
    EXPECT_EQ(manager.modelDirectory(), v2Folder());
    manager.checkModelStatus();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
}

// A download cut off after the files the checks read (the connection lost on a side file listed
// after the vocabulary) is no ready model: the loader, which judges the copy by its listing,
// would download again.
TEST_F(DownloadManagerTest, ACutDownloadIsNotReady) {
    selectModel("local/parakeet-tdt-1.1b-v3");
    addBatchRepository(v3Repo);
    addCutLateSideFile(hub, v3Repo);
    manager.startDownload();
    ASSERT_TRUE(manager.downloadState().is<State::failed>());
    ASSERT_TRUE(fs::exists(v3Folder() / "parakeet_vocab.json"));

    // As the next start finds it.
    ModelDownloadManager restarted{{defaults, &batch, &preview}};
    restarted.checkModelStatus();
    EXPECT_TRUE(restarted.downloadState().is<State::idle>());

    hub.setFileResponse(v3Repo, lateSideFile, sonaro::hubtest::Response::text(lateSideContent));
    restarted.startDownload();
    EXPECT_EQ(restarted.downloadState(), State{State::ready{}});
    EXPECT_TRUE(fs::exists(v3Folder() / lateSideFile));
}

TEST_F(DownloadManagerTest, WithEveryFilePresentNoLoaderIsCalled) {
    selectModel("local/parakeet-tdt-1.1b-v3");
    writeBatchModel(v3Folder());
    manager.startDownload();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
    EXPECT_EQ(batch.loadCount(), 0);
    EXPECT_EQ(hub.server.requestCount(), 0u);
}

TEST_F(DownloadManagerTest, ProgressRunsThroughTheBatchThenThePreviewShare) {
    selectModel("local/parakeet-tdt-0.6b-v2");
    addBatchRepository(v2Repo);
    addPreviewRepository();
    manager.startDownload();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});

    const auto progress = progressSeen();
    const ModelDownloadProgressData preparing{0.85, "Preparing realtime preview",
                                              "Downloading local streaming assets"};
    auto at = std::find(progress.begin(), progress.end(), preparing);
    ASSERT_NE(at, progress.end());
    ASSERT_NE(at, progress.begin());
    ASSERT_NE(at + 1, progress.end());
    for (auto it = progress.begin(); it != at; ++it) {
        EXPECT_LE(it->fractionCompleted, 0.85);
        EXPECT_NE(it->phaseDescription.find("local ASR"), std::string::npos);
    }
    for (auto it = at + 1; it != progress.end(); ++it) {
        EXPECT_GE(it->fractionCompleted, 0.85);
        EXPECT_NE(it->phaseDescription.find("realtime preview"), std::string::npos);
    }
    // One bar: the batch model's several loads never send it back.
    for (std::size_t k = 1; k < progress.size(); ++k)
        EXPECT_GE(progress[k].fractionCompleted, progress[k - 1].fractionCompleted)
            << k << ": " << progress[k].phaseDescription << " after "
            << progress[k - 1].phaseDescription;
    // Each phase fills its share: the batch ends at 0.85, the preview at the full bar.
    EXPECT_DOUBLE_EQ((at - 1)->fractionCompleted, 0.85);
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);
    // The first state after the start is "downloading" without progress.
    std::lock_guard lock(mutex);
    auto first = std::find_if(seen.begin(), seen.end(),
                              [](const State& s) { return s.is<State::downloading>(); });
    ASSERT_NE(first, seen.end());
    EXPECT_FALSE(std::get<State::downloading>(first->value).progress);
}

TEST_F(DownloadManagerTest, AFailedDownloadIsReportedAndTheRetryStartsOver) {
    selectModel("local/parakeet-tdt-1.1b-v3");
    addBatchRepository(v3Repo);
    hub.setFileResponse(v3Repo, "parakeet_vocab.json", sonaro::hubtest::Response::text("no", 500));
    manager.startDownload();
    auto state = manager.downloadState();
    ASSERT_TRUE(state.is<State::failed>());
    EXPECT_FALSE(std::get<State::failed>(state.value).message.empty());

    // A retry clears what the failed attempt left and downloads again.
    hub.setFileResponse(v3Repo, "parakeet_vocab.json",
                        sonaro::hubtest::Response::text(batchVocabularyJson()));
    writeText(v3Folder() / "leftover.bin", "partial");
    manager.retryDownload();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
    EXPECT_FALSE(fs::exists(v3Folder() / "leftover.bin"));
    EXPECT_TRUE(batch.cachedManager());
}

// A hub that trickles a model file within its listed size, a byte now and then, never lets the
// request's idle time-out fire: "Downloading..." stood for as long as the hub kept on. The
// transfer ends at its limit by the listed size (1800 s, and 256 s for 4 MiB at 16 KiB/s) in a
// failure with Retry, which then downloads the file as usual.
TEST_F(DownloadManagerTest, AFileThatTricklesEndsTheDownloadAtItsLimit) {
    sonaro::DownloadUtils::resetSharedSession(clock);  // the transfer's time-outs on the test clock
    const std::string slowFile = "model_config.json";
    const std::string content(std::size_t{4} << 20, ' ');
    const auto limit = rt::seconds(1800 + 256);
    selectModel("local/parakeet-tdt-1.1b-v3");
    addBatchRepository(v3Repo);
    hub.addFile(v3Repo, slowFile, content);
    auto reached = std::make_shared<std::promise<void>>();
    const auto trickle = [reached, size = content.size()](sonaro::hubtest::Exchange& ex) {
        ex.sendHead(200, {{"Content-Type", "application/json"}}, size);
        ex.sendBody(" ");
        reached->set_value();
        // Bounded by the listed size, for a client that goes on reading.
        for (std::size_t sent = 1; sent < size && !ex.broken(); ++sent) {
            ex.stall();
            ex.sendBody(" ");
        }
    };
    hub.setFileHandler(v3Repo, slowFile, trickle);
    const auto progressCount = [this] { return progressSeen().size(); };
    auto download = rt::Task::spawn([this] { manager.startDownload(); });
    ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // A byte every 500 s, each one taken in before the clock moves on, up to a second before the
    // limit.
    const auto step = rt::seconds(500);
    auto elapsed = rt::Duration::zero();
    while (elapsed + step < limit) {
        const auto before = progressCount();
        clock->advance(step);
        elapsed += step;
        hub.server.releaseStall();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (progressCount() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(progressCount(), before)
            << "the byte sent after " << std::chrono::duration<double>(elapsed).count() << " s";
    }
    clock->advance(limit - rt::seconds(1) - elapsed);
    EXPECT_FALSE(download.isFinished()) << "ended before its limit";
    EXPECT_TRUE(manager.downloadState().is<State::downloading>());
    clock->advance(rt::seconds(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!download.isFinished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const bool ended = download.isFinished();
    if (!ended) download.cancel();
    hub.server.releaseAllStalls();
    download.join();
    ASSERT_TRUE(ended) << "the download still waits for the trickling file";
    EXPECT_EQ(manager.downloadState(), State{State::failed{"The request timed out."}});

    hub.setFileResponse(v3Repo, slowFile, sonaro::hubtest::Response::text(content));
    manager.retryDownload();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
    EXPECT_EQ(fs::file_size(v3Folder() / slowFile), content.size());
}

// A second click on Retry before the first one's download shows (the state is polled) left that
// download without its folder and its loader: it ended as cancelled, and the second click was
// taken as a start while a download ran.
TEST_F(DownloadManagerTest, ASecondRetryWhileTheFirstDownloadsLeavesItAlone) {
    selectModel("local/parakeet-tdt-1.1b-v3");
    addBatchRepository(v3Repo);
    auto reached = std::make_shared<std::promise<void>>();
    hub.setFileHandler(v3Repo, "parakeet_vocab.json", [reached](sonaro::hubtest::Exchange& ex) {
        reached->set_value();
        ex.server().stallUntilReleased();
        ex.respond(sonaro::hubtest::Response::text(batchVocabularyJson()));
    });
    manager.setDownloadState({State::failed{"The model server failed"}});
    auto first = std::async(std::launch::async, [this] { manager.retryDownload(); });
    ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    manager.retryDownload();
    EXPECT_TRUE(fs::exists(v3Folder() / sonaro::DownloadUtils::listingRecordName))
        << "the running download's folder was cleared";
    hub.server.releaseAllStalls();
    first.get();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
    EXPECT_TRUE(batch.cachedManager());
    EXPECT_TRUE(sonaro::DownloadUtils::matchesListingRecord(v3Folder()));
}

TEST_F(DownloadManagerTest, ChecksAndSecondStartsLeaveARunningDownloadAlone) {
    selectModel("local/parakeet-tdt-1.1b-v3");
    addBatchRepository(v3Repo);
    hub.setFileHandler(v3Repo, "parakeet_vocab.json", [](sonaro::hubtest::Exchange& ex) {
        ex.stall();
        ex.respond(sonaro::hubtest::Response::text(batchVocabularyJson()));
    });
    auto running = std::async(std::launch::async, [&] { manager.startDownload(); });
    while (batch.loadCount() == 0) std::this_thread::yield();
    manager.checkModelStatus();
    EXPECT_TRUE(manager.downloadState().is<State::downloading>());
    manager.startDownload();
    EXPECT_TRUE(manager.downloadState().is<State::downloading>());
    hub.server.releaseAllStalls();
    running.get();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
    EXPECT_EQ(batch.loadCount(), 1);
}

// "Downloading" left with no download running (as a download that ended without its verdict
// left it) is no download: a check judges the files and a start downloads them.
TEST_F(DownloadManagerTest, ADownloadingStateWithNoDownloadRunningIsJudgedAfresh) {
    selectModel("local/parakeet-tdt-1.1b-v3");
    addBatchRepository(v3Repo);
    const State leftOver{State::downloading{
        ModelDownloadProgressData{0.85, "Preparing realtime preview", std::nullopt}}};
    manager.setDownloadState(leftOver);
    manager.checkModelStatus();
    EXPECT_EQ(manager.downloadState(), State{State::idle{}});
    manager.setDownloadState(leftOver);
    manager.startDownload();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
    EXPECT_EQ(batch.loadCount(), 1);
}

// Files the loaders fetch without complaint that still fail the model checks (here the live
// preview's vocabulary is no JSON) end the download in a failure with Retry, never in
// "downloading" for good.
TEST_F(DownloadManagerTest, ADownloadWhoseFilesFailTheChecksFails) {
    selectModel("local/parakeet-tdt-0.6b-v2");
    addBatchRepository(v2Repo);
    addPreviewRepository();
    hub.addFile(eouRepo, "320ms/vocab.json", "not a vocabulary");
    manager.startDownload();
    EXPECT_EQ(manager.downloadState(),
              State{State::failed{ModelDownloadManager::filesMissingMessage}});
}

// At the first start the default model is downloaded in the background; a person who picks
// another model meanwhile gets the one picked once that download ends, not a skipped start.
TEST_F(DownloadManagerTest, AModelPickedWhileAnotherDownloadsIsDownloadedWhenThatOneEnds) {
    selectModel("local/parakeet-tdt-0.6b-v2");
    addBatchRepository(v2Repo);
    addPreviewRepository();
    addBatchRepository(v3Repo);
    bool picked = false;
    std::size_t statesBeforeThePick = 0;
    auto pickDuringTheDownload = manager.observe([&](const State& s) {
        auto* d = std::get_if<State::downloading>(&s.value);
        if (picked || !d || !d->progress) return;
        picked = true;
        {
            std::lock_guard lock(mutex);
            statesBeforeThePick = seen.size();
        }
        selectModel("local/parakeet-tdt-1.1b-v3");
        manager.startDownload();  // returns at once: a download runs
    });
    manager.startDownload();
    ASSERT_TRUE(picked);
    EXPECT_EQ(manager.selectedModel().name, "parakeet-tdt-1.1b-v3");
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
    EXPECT_TRUE(fs::exists(v3Folder() / "parakeet_vocab.json"));

    // From the pick on, the state is the picked model's: waiting without progress while the
    // other download ends (its preview phase and its bar are not shown as the picked one's),
    // then its own bar from the start.
    std::vector<State> after;
    {
        std::lock_guard lock(mutex);
        after.assign(seen.begin() + static_cast<std::ptrdiff_t>(statesBeforeThePick), seen.end());
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), State{State::downloading{}});
    double last = 0;
    for (const auto& s : after) {
        EXPECT_FALSE(s.is<State::failed>());
        auto* d = std::get_if<State::downloading>(&s.value);
        if (!d || !d->progress) continue;
        EXPECT_EQ(d->progress->phaseDescription.find("realtime preview"), std::string::npos)
            << d->progress->phaseDescription;
        EXPECT_NE(d->progress->detail, std::optional<std::string>("Parakeet V2 (English)"));
        EXPECT_GE(d->progress->fractionCompleted, last) << d->progress->phaseDescription;
        last = d->progress->fractionCompleted;
    }
    EXPECT_DOUBLE_EQ(last, 1.0);

    // With the picked model ready, another start asks the hub for nothing.
    const auto requests = hub.server.requestCount();
    manager.startDownload();
    EXPECT_EQ(hub.server.requestCount(), requests);
}

// Going back, during another model's download, to a model whose files are on disk: it is ready
// at once, and stays so while that download ends (a dictation with it waits for nothing).
TEST_F(DownloadManagerTest, AModelOnDiskPickedWhileAnotherDownloadsIsReadyAtOnce) {
    writeBatchModel(v2Folder());
    writePreviewModel();
    selectModel("local/parakeet-tdt-1.1b-v3");
    addBatchRepository(v3Repo);
    bool picked = false;
    std::optional<State> afterThePick;
    std::size_t statesAtThePick = 0;
    auto pickDuringTheDownload = manager.observe([&](const State& s) {
        auto* d = std::get_if<State::downloading>(&s.value);
        if (picked || !d || !d->progress) return;
        picked = true;
        selectModel("local/parakeet-tdt-0.6b-v2");
        manager.startDownload();  // returns at once: a download runs
        afterThePick = manager.downloadState();
        std::lock_guard lock(mutex);
        statesAtThePick = seen.size();
    });
    manager.startDownload();
    ASSERT_TRUE(picked);
    EXPECT_EQ(afterThePick, State{State::ready{}});
    std::lock_guard lock(mutex);
    for (auto it = seen.begin() + static_cast<std::ptrdiff_t>(statesAtThePick); it != seen.end();
         ++it)
        EXPECT_EQ(*it, State{State::ready{}});
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
}

// A loopback address where nothing listens.
std::string unreachableHub() {
    sonaro::hubtest::TestServer probe;
    auto url = probe.baseURL();
    probe.stop();
    return url;
}

class RemovedFolderTest : public DownloadManagerTest {
protected:
    // V2 downloaded with its live preview and kept loaded; then V3, whose files are there, is
    // picked (nothing is loaded for it), and V2's folder is removed to free disk space.
    void SetUp() override {
        DownloadManagerTest::SetUp();
        selectModel("local/parakeet-tdt-0.6b-v2");
        addBatchRepository(v2Repo);
        addPreviewRepository();
        manager.startDownload();
        ASSERT_EQ(manager.downloadState(), State{State::ready{}});
        keptV2 = batch.cachedManager();
        ASSERT_TRUE(keptV2);
        writeBatchModel(v3Folder());
        selectModel("local/parakeet-tdt-1.1b-v3");
        manager.startDownload();
        ASSERT_EQ(manager.downloadState(), State{State::ready{}});
        ASSERT_EQ(batch.cachedManager(), keptV2);
        fs::remove_all(v2Folder());
        selectModel("local/parakeet-tdt-0.6b-v2");
    }

    ParakeetASRLoader::Manager keptV2;
};

TEST_F(RemovedFolderTest, PickedAgainTheModelIsDownloadedAgain) {
    const auto requests = hub.server.requestCount();
    manager.startDownload();
    EXPECT_EQ(manager.downloadState(), State{State::ready{}});
    EXPECT_GT(hub.server.requestCount(), requests);
    EXPECT_TRUE(fs::exists(v2Folder() / "parakeet_vocab.json"));
    EXPECT_NE(batch.cachedManager(), keptV2);
    EXPECT_EQ(batch.cachedVersion(), sonaro::AsrModelVersion::v2);
}

TEST_F(RemovedFolderTest, WithTheHubUnreachableTheDownloadFailsAndADictationHearsOfIt) {
    ScopedEnv offline{"REGISTRY_URL", unreachableHub()};
    ModelManager catalogue({defaults, [] { return nullptr; }, clock});
    auto client = ModelClient::make(catalogue, manager, clock);
    auto states = client.observeDownloadState();  // as a dictation waits
    client.startDownload();
    ASSERT_TRUE(manager.downloadState().is<State::failed>());  // the Models page offers Retry
    EXPECT_FALSE(batch.cachedManager());
    // The dictation's wait ends at the next poll, not at its limit.
    clock->advance(rt::seconds(0.2));
    std::optional<State> heard;
    do heard = states.next();
    while (heard && !heard->is<State::failed>());
    EXPECT_EQ(heard, manager.downloadState());
}

TEST_F(DownloadManagerTest, TheClientPollsTheStateAndYieldsOnlyChanges) {
    ModelManager catalogue({defaults, [] { return nullptr; }, clock});
    auto client = ModelClient::make(catalogue, manager, clock);
    auto stream = client.observeDownloadState();
    EXPECT_EQ(stream.next(), State{State::unknown{}});
    manager.setDownloadState({State::idle{}});
    manager.setDownloadState({State::downloading{}});  // changes back and forth within one poll
    manager.setDownloadState({State::idle{}});
    clock->advance(rt::seconds(0.2));
    manager.setDownloadState({State::ready{}});
    clock->advance(rt::seconds(0.2));
    clock->advance(rt::seconds(0.2));
    EXPECT_EQ(stream.next(), State{State::idle{}});
    EXPECT_EQ(stream.next(), State{State::ready{}});
    EXPECT_EQ(client.getDownloadState(), State{State::ready{}});
}

}  // namespace
}  // namespace velto::ondevicetest
