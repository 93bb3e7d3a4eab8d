// The two on-device model loaders over the scripted model kinds: what counts as downloaded,
// shared loads, eviction on the test clock, version switches and the rule that a load finishing
// after a newer one started never replaces it.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Velto/Services/Transcription/LocalStreamingModelLoader.h"
#include "Velto/Services/Transcription/ParakeetASRLoader.h"
#include "tests/Velto/Services/Transcription/OnDeviceTestSupport.h"

namespace velto::ondevicetest {
namespace {

using sonaro::StreamingChunkSize;
using sonaro::hubtest::Exchange;

// Starts a run with `start` and holds it inside `stalledPath` of `repo`, joins it with `join`
// and a progress handler, then lets it finish: the joiner hears where the run stands as soon as
// it joins, and then every later report, to the end.
void expectJoinerFollowsProgress(
    FakeHub& hub, const std::string& repo, const std::string& stalledPath,
    const std::string& content, const std::function<void()>& start,
    const std::function<void(const sonaro::DownloadUtils::ProgressHandler&)>& join) {
    // Shared with the handler, which the hub keeps and which may outlive this function. The
    // promise can be fulfilled once only, so the stalled file must be requested a single time; a
    // second set_value() would throw.
    auto reached = std::make_shared<std::promise<void>>();
    hub.setFileHandler(repo, stalledPath, [reached, content](Exchange& ex) {
        // The signal has to come before the stall, or the wait below would run into its timeout
        // with the server already holding the request.
        reached->set_value();
        ex.server().stallUntilReleased();
        ex.respond(sonaro::hubtest::Response::text(content));
    });
    // With std::launch::async the run begins at once. A deferred one would start only at get(),
    // far below, and the stalled file would never be reached.
    auto started = std::async(std::launch::async, start);
    ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // The handler runs on other threads, so the list is read and written under this lock. These
    // three are declared before `joiner` because its future waits for its thread when destroyed,
    // and the handler may use them until then.
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<sonaro::DownloadUtils::DownloadProgress> seen;
    auto joiner = std::async(std::launch::async, [&] {
        join([&](const sonaro::DownloadUtils::DownloadProgress& p) {
            {
                // The inner scope frees the lock before the notification, so the woken test thread
                // can take it straight away.
                std::lock_guard lock(mutex);
                seen.push_back(p);
            }
            reported.notify_all();
        });
    });
    {
        // This wait ends before the stall is released. A report that arrives here can therefore
        // only describe a run still in progress, which is what a late joiner has to be told
        // without waiting for the next change.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(reported.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }))
            << "the joiner heard nothing while the run went on";
        // Zero would mean the joiner was shown a fresh start instead of the point the run had
        // reached. The guard keeps front() off an empty list when the wait above has failed.
        if (!seen.empty()) EXPECT_GT(seen.front().fractionCompleted, 0);
    }
    // Reached even if the joiner heard nothing, since the checks above do not stop the test; both
    // threads need the release in order to finish.
    hub.server.releaseAllStalls();
    // Both get() calls rethrow what their thread threw. `start` may only set the run going, so it
    // is joiner.get() that waits for the last report.
    started.get();
    joiner.get();
    std::lock_guard lock(mutex);
    // At least the report on joining and one after the release.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back().fractionCompleted, 1.0);
    // Equal neighbours pass, as the comparison is strict; what fails is a fraction smaller than
    // the one before it.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
        return a.fractionCompleted < b.fractionCompleted;
    }));
}

class StreamingLoaderTest : public OnDeviceTest {
protected:
    LocalStreamingModelLoader loader{{clock, defaults}};
};

TEST_F(StreamingLoaderTest, DownloadedOnlyWhenEveryEntryIsPresentAndSound) {
    EXPECT_FALSE(loader.isModelDownloaded(StreamingChunkSize::ms320));
    writePreviewModel();
    EXPECT_TRUE(loader.isModelDownloaded(StreamingChunkSize::ms320));
    EXPECT_TRUE(loader.isModelDownloaded(StreamingChunkSize::ms1600));  // the 320 ms folder
    // A folder counts only for the chunk sizes mapped to it: 160 ms has its own and finds nothing
    // here.
    EXPECT_FALSE(loader.isModelDownloaded(StreamingChunkSize::ms160));

    // Each row spoils one entry of an otherwise complete model, so a true answer would mean that
    // this entry is not checked, or is checked only for being there.
    struct Case {
        const char* entry;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"streaming_encoder.mlmodelc", [](const fs::path& p) { fs::remove_all(p); }},
        {"decoder.mlmodelc", [](const fs::path& p) { fs::remove_all(p); }},
        {"joint_decision.mlmodelc", [](const fs::path& p) { fs::remove_all(p); }},
        {"vocab.json", [](const fs::path& p) { fs::remove(p); }},
        // Present but unsound: an empty bundle folder, a manifest of no known format, a
        // truncated vocabulary.
        {"decoder.mlmodelc",
         [](const fs::path& p) {
             fs::remove_all(p);
             fs::create_directories(p);
         }},
        {"joint_decision.mlmodelc",
         [](const fs::path& p) { writeText(p / "coremldata.bin", "\x01\x02garbage"); }},
        {"vocab.json", [](const fs::path& p) { writeText(p, "{\"1\": "); }},
        // A vocabulary far larger than any real one is not read, sound or not.
        {"vocab.json",
         [](const fs::path& p) { writeText(p, "{\"1\": \"a\"}" + std::string(16 << 20, ' ')); }},
    };
    for (const auto& c : cases) {
        // The folder is built anew for each row; otherwise damage from an earlier row could be the
        // reason for the answer.
        fs::remove_all(previewFolder());
        writePreviewModel();
        c.damage(previewFolder() / c.entry);
        EXPECT_FALSE(loader.isModelDownloaded(StreamingChunkSize::ms320)) << c.entry;
    }
}

TEST_F(StreamingLoaderTest, ConcurrentRequestsShareOneLoad) {
    // The model is on the server and not on disk, so a load has to download it and can be held
    // halfway.
    addPreviewRepository();
    // Hold the download until both requests are waiting.
    hub.setFileHandler(eouRepo, "320ms/vocab.json", [](Exchange& ex) {
        // Holds the request until releaseAllStalls(), then serves a sound vocabulary so that the
        // load can succeed.
        ex.stall();
        ex.respond(sonaro::hubtest::Response::text(sonaro::eoutest::vocabJson));
    });
    auto first = std::async(std::launch::async,
                            [&] { return loader.getManager(StreamingChunkSize::ms320); });
    auto second = std::async(std::launch::async,
                             [&] { return loader.getManager(StreamingChunkSize::ms320); });
    while (loader.loadCount() == 0) std::this_thread::yield();
    // The load count goes up when a load starts, not when it ends, so one is known to be under way
    // here. The second request either joins it or, if it comes late, finds its result in the
    // cache; the checks below hold in both cases.
    hub.server.releaseAllStalls();
    auto a = first.get();
    auto b = second.get();
    // Equal pointers: both callers get the very same recogniser, not two built from the same
    // files.
    EXPECT_EQ(a, b);
    EXPECT_EQ(loader.loadCount(), 1);
    EXPECT_EQ(loader.cachedManager(), a);
    EXPECT_TRUE(loader.isModelDownloaded(StreamingChunkSize::ms320));
}

TEST_F(StreamingLoaderTest, EvictsAfterTheCacheTimeoutOfTheSetting) {
    writePreviewModel();
    struct Case {
        std::optional<double> setting;
        // An unset value and 0 both mean the default of 7200 s, two hours. A positive value is
        // taken as seconds, and a negative one turns the timer off.
        std::optional<double> evictAfter;  // nothing: never by timer
    } cases[] = {{std::nullopt, 7200}, {0, 7200}, {60, 60}, {-1, std::nullopt}};
    for (const auto& c : cases) {
        if (c.setting)
            defaults->set("modelCacheTimeout", *c.setting);
        else
            defaults->remove("modelCacheTimeout");
        auto manager = loader.getManager(StreamingChunkSize::ms320);
        // Loading alone starts no timer; the idle time counts from this call.
        loader.scheduleEviction();
        if (!c.evictAfter) {
            EXPECT_FALSE(loader.isEvictionScheduled());
            // Over eleven days, far beyond the default, so a timer that had fallen back to 7200 s
            // would show.
            clock->advance(rt::seconds(1e6));
            EXPECT_EQ(loader.cachedManager(), manager);
            // Without a timer only an explicit unload clears the cache.
            loader.unload();
            continue;
        }
        // Stops one second short of the timeout, then takes the last second, which pins the
        // eviction to the exact moment.
        clock->advance(rt::seconds(*c.evictAfter - 1));
        EXPECT_EQ(loader.cachedManager(), manager) << *c.evictAfter;
        clock->advance(rt::seconds(1));
        EXPECT_FALSE(loader.cachedManager()) << *c.evictAfter;
    }
}

TEST_F(StreamingLoaderTest, ANewSessionBeforeTheEvictionKeepsTheSameRecogniser) {
    writePreviewModel();
    defaults->set("modelCacheTimeout", 60.0);
    auto first = loader.getManager(StreamingChunkSize::ms320);
    loader.scheduleEviction();
    // One second before the eviction would happen.
    clock->advance(rt::seconds(59));
    // A request served from the cache also cancels the pending eviction. Without that, the
    // recogniser could be dropped one second into the new session.
    EXPECT_EQ(loader.getManager(StreamingChunkSize::ms320), first);
    EXPECT_FALSE(loader.isEvictionScheduled());
    // Twice the timeout passes and the recogniser stays, because the timer starts again only when
    // scheduleEviction() is next called.
    clock->advance(rt::seconds(120));
    EXPECT_EQ(loader.cachedManager(), first);
    EXPECT_EQ(loader.loadCount(), 1);
}

TEST_F(StreamingLoaderTest, ALoadAbandonedByUnloadNeverReplacesTheNewerOne) {
    addPreviewRepository();
    // Stalls each request for the vocabulary, so the first load is still unfinished when unload()
    // is called.
    hub.setFileHandler(eouRepo, "320ms/vocab.json", [](Exchange& ex) {
        ex.stall();
        ex.respond(sonaro::hubtest::Response::text(sonaro::eoutest::vocabJson));
    });
    auto old = std::async(std::launch::async,
                          [&] { return loader.getManager(StreamingChunkSize::ms320); });
    while (loader.loadCount() == 0) std::this_thread::yield();
    // Abandons the load without waiting for it. The next request must then start a load of its own
    // and not join this one, which the wait for a count of 2 confirms.
    loader.unload();
    auto newer = std::async(std::launch::async,
                            [&] { return loader.getManager(StreamingChunkSize::ms320); });
    while (loader.loadCount() < 2) std::this_thread::yield();
    // From here either load may finish first; the result has to be the same in both orders.
    hub.server.releaseAllStalls();
    auto newerManager = newer.get();
    // Stays null if the old load ends as cancelled, and null also differs from the newer
    // recogniser, so one comparison below serves both endings.
    std::shared_ptr<sonaro::StreamingEouAsrManager> oldManager;
    try {
        oldManager = old.get();
    } catch (const rt::CancellationError&) {
        // The abandoned load may also end as cancelled; either way it is not cached.
    }
    EXPECT_NE(oldManager, newerManager);
    EXPECT_EQ(loader.cachedManager(), newerManager);
}

// A caller that joins the download a dictation started in the background (the Models page's
// download reaching the live-preview model) follows its progress: the joiner's handler was
// dropped, and its bar stood still until the download ended.
TEST_F(StreamingLoaderTest, ACallerJoiningARunningDownloadSeesItsProgress) {
    addPreviewRepository();
    expectJoinerFollowsProgress(
        hub, eouRepo, "320ms/vocab.json", sonaro::eoutest::vocabJson,
        [&] { loader.startBackgroundDownload(StreamingChunkSize::ms320); },
        [&](const auto& handler) {
            // Joins the run in progress and returns once the model is on disk, which is why the
            // check after the helper needs no further wait.
            loader.ensureModelDownloaded(StreamingChunkSize::ms320, handler);
        });
    EXPECT_TRUE(loader.isModelDownloaded(StreamingChunkSize::ms320));
}

TEST_F(StreamingLoaderTest, AFailedDownloadCachesNothingAndTheNextRequestStartsOver) {
    addPreviewRepository();
    // One failing file is enough to make the whole load fail.
    hub.setFileResponse(eouRepo, "320ms/vocab.json", sonaro::hubtest::Response::text("gone", 500));
    EXPECT_ANY_THROW(loader.getManager(StreamingChunkSize::ms320));
    EXPECT_FALSE(loader.cachedManager());
    hub.setFileResponse(eouRepo, "320ms/vocab.json",
                        sonaro::hubtest::Response::text(sonaro::eoutest::vocabJson));
    EXPECT_TRUE(loader.getManager(StreamingChunkSize::ms320));
    // The failed attempt counts as a load too. The second one shows that the error was not
    // remembered and handed to the next caller.
    EXPECT_EQ(loader.loadCount(), 2);
}

class BatchLoaderTest : public OnDeviceTest {
protected:
    ParakeetASRLoader loader{{clock, defaults}};
};

TEST(ParakeetVersions, NamesSelectTheirVersionAndFolder) {
    struct Case {
        const char* name;
        const char* label;
        const char* folder;
    } cases[] = {
        {"parakeet-tdt-1.1b-v3", "v3", "parakeet-tdt-0.6b-v3-coreml"},
        {"my-v3-model", "v3", "parakeet-tdt-0.6b-v3-coreml"},
        {"parakeet-tdt-0.6b-v2", "v2", "parakeet-tdt-0.6b-v2-coreml"},
        {"parakeet-V3", "v2", "parakeet-tdt-0.6b-v2-coreml"},  // case-sensitive
    };
    for (const auto& c : cases) {
        auto info = parakeetModelInfo(c.name);
        EXPECT_EQ(info.label, c.label) << c.name;
        EXPECT_EQ(info.folder, c.folder) << c.name;
    }
}

// The same for the batch model: the Models page's download joining the load a dictation's
// transcription started.
TEST_F(BatchLoaderTest, ACallerJoiningARunningLoadSeesItsProgress) {
    addBatchRepository(v3Repo);
    // Each is written by its own thread inside the helper and read after the helper has waited for
    // both.
    ParakeetASRLoader::Manager first, joined;
    expectJoinerFollowsProgress(
        hub, v3Repo, "parakeet_vocab.json", batchVocabularyJson(),
        [&] { first = loader.getManager(sonaro::AsrModelVersion::v3); },
        [&](const auto& handler) {
            joined = loader.getManager(sonaro::AsrModelVersion::v3, handler);
        });
    EXPECT_TRUE(first);
    // The joiner gets the recogniser of the first request, and the count of 1 shows that passing a
    // progress handler does not start a second load.
    EXPECT_EQ(joined, first);
    EXPECT_EQ(loader.loadCount(), 1);
}

TEST_F(BatchLoaderTest, ARequestForTheOtherVersionDropsTheCachedOne) {
    writeBatchModel(v2Folder());
    writeBatchModel(v3Folder());
    auto v2 = loader.getManager(sonaro::AsrModelVersion::v2);
    EXPECT_EQ(loader.getManager(sonaro::AsrModelVersion::v2), v2);
    // The loader caches one version at a time, so asking for v3 gives up v2 even though both are
    // installed.
    auto v3 = loader.getManager(sonaro::AsrModelVersion::v3);
    EXPECT_NE(v3, v2);
    EXPECT_EQ(loader.cachedVersion(), sonaro::AsrModelVersion::v3);
    EXPECT_EQ(loader.loadCount(), 2);
}

// Traced with a timeout of 1800 s: the first timer would end at 1800, but the request at 1000
// cancels it and the second schedule moves the end to 2800. At 2000 the recogniser is still there,
// and at 2800 it is gone.
TEST_F(BatchLoaderTest, EvictionWaitsForTheIdleTimeAndEachRequestRestartsIt) {
    writeBatchModel(v2Folder());
    defaults->set("modelCacheTimeout", 1800.0);
    auto manager = loader.getManager(sonaro::AsrModelVersion::v2);
    loader.scheduleEviction();
    clock->advance(rt::seconds(1000));
    EXPECT_EQ(loader.getManager(sonaro::AsrModelVersion::v2), manager);
    loader.scheduleEviction();
    clock->advance(rt::seconds(1000));
    EXPECT_EQ(loader.cachedManager(), manager);  // the wait started again
    clock->advance(rt::seconds(800));
    EXPECT_FALSE(loader.cachedManager());
}

TEST_F(BatchLoaderTest, ALoadCancelledByTheOtherVersionNeverReplacesIt) {
    addBatchRepository(v2Repo);
    // v3 is already on disk and needs nothing from the stalled server, so it can finish while v2
    // is still held.
    writeBatchModel(v3Folder());
    hub.setFileHandler(v2Repo, "parakeet_vocab.json", [](Exchange& ex) {
        ex.stall();
        ex.respond(sonaro::hubtest::Response::text(batchVocabularyJson()));
    });
    auto old = std::async(std::launch::async,
                          [&] { return loader.getManager(sonaro::AsrModelVersion::v2); });
    while (loader.loadCount() == 0) std::this_thread::yield();
    // Asking for the other version takes over from the running v2 load, and it returns with v3
    // already cached.
    auto v3 = loader.getManager(sonaro::AsrModelVersion::v3);
    // Released only now, so the older load ends after the newer one: the order in which a late
    // result could overwrite the cache.
    hub.server.releaseAllStalls();
    try {
        (void)old.get();
    } catch (const std::exception&) {
        // Cancelled on the way: fine, as long as it does not take the cache.
    }
    // Recogniser and version are checked together, since a late v2 load must change neither of
    // them.
    EXPECT_EQ(loader.cachedManager(), v3);
    EXPECT_EQ(loader.cachedVersion(), sonaro::AsrModelVersion::v3);
}

}  // namespace
}  // namespace velto::ondevicetest
