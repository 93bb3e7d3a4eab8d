// Speaker labelling of a history item: the server job against the test server (started or
// resumed, eleven polls at most on the test clock, every outcome's written state) and the
// on-device path (words, re-transcription, diarizer turns).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "Velto/History/SpeakerLabelingClient.h"
#include "Velto/Services/Transcription/DiarizationClient.h"
#include "devserver/TestServer.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"
#include "tests/Sonaro/Diarizer/Offline/FakeDiarizerModels.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/support/Wav.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using devserver::Exchange;
using devserver::Response;

// What labelling wrote to the history item, in order.
struct Write {
    DiarizationStatus status;
    std::optional<std::string> message;
    // Only the number of utterances is kept; no list and an empty list both count as 0.
    std::size_t utterances = 0;
    friend bool operator==(const Write&, const Write&) = default;
};

class LabelingTest : public ::testing::Test {
protected:
    // Held by pointer so that a case can swap in a fresh server, with no routes and no counted
    // requests.
    std::unique_ptr<devserver::TestServer> server = std::make_unique<devserver::TestServer>();
    // Shared with the labeler, so advancing it here wakes a run that sleeps between polls.
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    sonaro::testing::TempDir dir;
    fs::path audio = dir.path() / "take.wav";
    std::mutex mutex;
    std::vector<Write> writes;
    std::vector<std::optional<std::string>> jobIds;
    std::vector<std::string> transcribedWith;
    // Speaker A holds 0 to 1 s and B 1 to 2 s, so a word's times decide which speaker it gets.
    std::vector<core::SpeakerTurn> turns = {{"A", 0.0, 1.0, std::nullopt},
                                            {"B", 1.0, 2.0, std::nullopt}};
    std::optional<core::TranscriptionSegment> retranscribedWord;
    // Called before the turns are returned; a test makes the diarizer fail by throwing from it.
    std::function<void()> diarizerFailure;

    void SetUp() override { std::ofstream(audio) << "audio"; }

    // The closures hold the fixture's address, so a change to turns, retranscribedWord or
    // diarizerFailure also reaches a labeler already built. The labeler must not outlive the
    // fixture.
    SpeakerLabeler labeler() {
        HistoryClient history = HistoryClient::testValue();
        history.updateDiarization =
            [this](const rt::Uuid&, DiarizationStatus status,
                   const std::optional<std::vector<core::DiarizedUtterance>>& u,
                   const std::optional<std::string>& message) {
                std::lock_guard lock(mutex);
                writes.push_back({status, message, u ? u->size() : 0});
            };
        history.updateDiarizationJobId = [this](const rt::Uuid&,
                                                const std::optional<std::string>& j) {
            std::lock_guard lock(mutex);
            jobIds.push_back(j);
        };
        AudioStorageClient storage = AudioStorageClient::testValue();
        storage.resolveAudioURL = [](const std::string& path) -> std::optional<fs::path> {
            // A path with no file resolves to nothing, which the labeler reports as "Missing audio
            // file."
            if (fs::exists(path)) return fs::path(path);
            return std::nullopt;
        };
        TranscriptionClient transcription = TranscriptionClient::testValue();
        transcription.transcribe = [this](const fs::path&, const std::string& model,
                                          const std::optional<std::string>&) {
            std::lock_guard lock(mutex);
            // The model name is recorded as it arrives, so a test can see whether the labeler
            // trimmed it.
            transcribedWith.push_back(model);
            TranscriptionClientResult r;
            // Without a word the result carries no segments at all, which the labeler must treat
            // as missing timestamps.
            if (retranscribedWord) r.segments = std::vector{*retranscribedWord};
            return r;
        };
        DiarizationClient diarization{
            .prepareModels = [] {},
            .diarize =
                [this](const fs::path&) {
                    if (diarizerFailure) diarizerFailure();
                    return turns;
                },
        };
        RemoteDiarizationClient::Environment env;
        // The address is read on each call, so it names the server that is in place at that
        // moment.
        env.apiServerURL = [this] { return *platform::URL::parse(server->baseURL()); };
        env.cookie = [] { return std::optional<std::string>(); };
        return SpeakerLabeler{storage, diarization,   RemoteDiarizationClient::live(env),
                              history, transcription, clock};
    }

    // The cloud model sends the request down the server path; a test picks the device by changing
    // the model. The audio path is left out, so each test has to set it or fail for want of it.
    static SpeakerLabelingRequest request() {
        SpeakerLabelingRequest r;
        r.historyItemId = rt::Uuid::random();
        r.modelId = "cloud/s1";
        r.language = "hi";
        return r;
    }

    // Runs labelling on a task and steps the test clock through the whole poll schedule.
    void runThroughSchedule(const SpeakerLabelingRequest& r) {
        // The labeler and the request are copied into the task, so the caller's request can change
        // without touching the run.
        auto task = rt::Task::detached([l = labeler(), r] { l.label(r); });
        // Each wait begins only once the previous poll is answered, so step the clock only
        // while the run sleeps on it (or stop once it has ended).
        for (double wait : SpeakerLabeler::pollSchedule) {
            while (clock->pendingCount() == 0 && !task.isFinished()) std::this_thread::yield();
            // A run that reached its outcome early no longer sleeps, and stepping on would only
            // move the clock for nobody.
            if (task.isFinished()) break;
            clock->advance(rt::seconds(wait));
        }
        // The last wait is followed by one more poll and the final write, so the task is joined
        // before anything is checked.
        task.join();
    }

    std::size_t polls() const {
        std::size_t n = 0;
        // rfind with position 0 matches only at the start of the path, so this counts polls of any
        // job id but not the POST that starts a job.
        for (const auto& req : server->requests())
            if (req.method == "GET" && req.path.rfind("/api/diarization/sarvam/", 0) == 0) ++n;
        return n;
    }
    // Starting a job is the one POST these tests expect, so counting by method is enough.
    std::size_t starts() const {
        std::size_t n = 0;
        for (const auto& req : server->requests())
            if (req.method == "POST") ++n;
        return n;
    }
    // Returns a copy taken under the lock, so the caller can compare it while a run may still be
    // writing.
    std::vector<Write> written() {
        std::lock_guard lock(mutex);
        return writes;
    }
};

const char* const twoUtterances =
    R"({"status":"ready","utterances":[{"text":"hi","startTime":0,"endTime":1,"speakerId":"A"},
        {"text":"yo","startTime":1,"endTime":2,"speakerId":"B"}]})";

TEST_F(LabelingTest, APendingJobIsPolledElevenTimesThenTimesOut) {
    server->route("POST", "/api/diarization/sarvam", Response::json(R"({"jobId":"job_1"})"));
    // The job never leaves pending, so the run uses up its whole schedule: one poll at once and
    // one after each of ten waits, eleven in all.
    server->route("GET", "/api/diarization/sarvam/*", Response::json(R"({"status":"pending"})"));
    auto r = request();
    r.audioPath = audio.string();
    runThroughSchedule(r);
    EXPECT_EQ(starts(), 1u);
    EXPECT_EQ(polls(), 11u);
    // The id is handed to the history once the start is answered, which is what makes a later
    // resume possible.
    EXPECT_EQ(jobIds, (std::vector<std::optional<std::string>>{"job_1"}));
    EXPECT_EQ(
        written(),
        (std::vector<Write>{{DiarizationStatus::pending, std::nullopt, 0},
                            {DiarizationStatus::failed, "Timed out while labeling speakers.", 0}}));
}

TEST_F(LabelingTest, ServerOutcomesAreWrittenToTheItem) {
    // A blank error text such as " \n" counts as no text and gives the general message, and a
    // ready job without utterances is a failure. Two 500 replies followed by a ready one take
    // three polls and leave no trace in the item.
    struct Case {
        const char* name;
        std::vector<Response> replies;  // one per poll, the last repeated
        std::size_t polls;
        Write last;
    } cases[] = {
        {"ready at once", {Response::json(twoUtterances)}, 1, {DiarizationStatus::ready, {}, 2}},
        {"failed without text",
         {Response::json(R"({"status":"failed"})")},
         1,
         {DiarizationStatus::failed, "Speaker labeling failed.", 0}},
        {"failed with text",
         {Response::json(R"({"status":"failed","error":"Audio too noisy"})")},
         1,
         {DiarizationStatus::failed, "Audio too noisy", 0}},
        {"failed with a blank text",
         {Response::json(R"({"status":"failed","error":" \n"})")},
         1,
         {DiarizationStatus::failed, "Speaker labeling failed.", 0}},
        {"ready but empty",
         {Response::json(R"({"status":"ready","utterances":[]})")},
         1,
         {DiarizationStatus::failed, "No speakers could be labeled.", 0}},
        {"early poll errors are passed over",
         {Response::json(R"({"error":"busy"})", 500), Response::json(R"({"error":"busy"})", 500),
          Response::json(twoUtterances)},
         3,
         {DiarizationStatus::ready, {}, 2}},
    };
    for (const auto& c : cases) {
        // A new server starts its request list empty, so polls() and starts() count this case
        // alone.
        server = std::make_unique<devserver::TestServer>();
        {
            std::lock_guard lock(mutex);
            writes.clear();
        }
        auto replies = std::make_shared<std::vector<Response>>(c.replies);
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        server->route("GET", "/api/diarization/sarvam/*", [replies, next](Exchange& ex) {
            // The index stops at the last reply: with three replies the polls get 0, 1, 2, and any
            // further poll gets 2 again.
            const auto i = std::min(next->fetch_add(1), replies->size() - 1);
            ex.respond((*replies)[i]);
        });
        auto r = request();
        r.audioPath = audio.string();
        r.existingJobId = "job-7";
        r.words = std::vector<core::TranscriptionSegment>{{rt::Uuid(), "w", 0, 1, std::nullopt}};
        runThroughSchedule(r);
        EXPECT_EQ(starts(), 0u) << c.name;  // an existing job is resumed even with words
        EXPECT_EQ(polls(), c.polls) << c.name;
        auto w = written();
        // One write marks the start and one the outcome. The assertion also guards the indexing
        // below.
        ASSERT_EQ(w.size(), 2u) << c.name;
        EXPECT_EQ(w[0], (Write{DiarizationStatus::pending, std::nullopt, 0}));
        EXPECT_EQ(w[1], c.last) << c.name;
    }
}

TEST_F(LabelingTest, TheTenthScheduledPollsErrorIsTheFailure) {
    // Each poll fails. The errors of the first ten are passed over, since a later poll might
    // succeed, and the eleventh has none after it.
    server->route("GET", "/api/diarization/sarvam/*", Response::json(R"({"error":"down"})", 503));
    auto r = request();
    r.audioPath = audio.string();
    r.existingJobId = "job-7";
    runThroughSchedule(r);
    EXPECT_EQ(polls(), 11u);
    auto w = written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].status, DiarizationStatus::failed);
    EXPECT_TRUE(w[1].message && !w[1].message->empty());
    // The timeout text is for a job that stayed pending; here the last poll's own error has to
    // come through.
    EXPECT_NE(*w[1].message, "Timed out while labeling speakers.");
}

TEST_F(LabelingTest, AStoppedServerRunLeavesTheItemPendingWithItsJob) {
    struct Case {
        const char* name;
        bool stallStart;
        bool stallPoll;
        // A run stopped during the upload never learned a job id, so none is stored; in the other
        // cases the id was saved before the stop.
        std::vector<std::optional<std::string>> jobIds;
    } cases[] = {
        {"while the audio uploads", true, false, {}},
        {"while it waits to poll", false, false, {"job_1"}},
        {"while a poll is answered", false, true, {"job_1"}},
    };
    for (const auto& c : cases) {
        server = std::make_unique<devserver::TestServer>();
        {
            std::lock_guard lock(mutex);
            writes.clear();
            jobIds.clear();
        }
        server->route("POST", "/api/diarization/sarvam", [&c](Exchange& ex) {
            if (c.stallStart) ex.stall();
            ex.respond(Response::json(R"({"jobId":"job_1"})"));
        });
        auto polled = std::make_shared<std::atomic<int>>(0);
        server->route("GET", "/api/diarization/sarvam/*", [&c, polled](Exchange& ex) {
            // fetch_add returns the count before this poll, so the first poll (0) is answered and
            // sends the run into its wait, and the second (1) hangs.
            if (c.stallPoll && polled->fetch_add(1) == 1) ex.stall();
            ex.respond(Response::json(R"({"status":"pending"})"));
        });
        auto r = request();
        r.audioPath = audio.string();
        auto run = rt::CancelState::make();
        // The task runs under a cancel state that the test holds, so the test decides at which
        // point the run is stopped.
        auto task = rt::Task::spawnWith(run, [l = labeler(), r] { l.label(r); });
        if (c.stallStart) {
            // One request means the POST has arrived and is held there, so the run is waiting for
            // its answer.
            ASSERT_TRUE(server->waitForRequests(1)) << c.name;
        } else if (c.stallPoll) {
            while (clock->pendingCount() == 0) std::this_thread::yield();
            // Passing the first wait brings on the second poll, the one that stalls.
            clock->advance(rt::seconds(SpeakerLabeler::pollSchedule[0]));
            // The three requests are the start, the answered first poll and the stalled second
            // one.
            ASSERT_TRUE(server->waitForRequests(3)) << c.name;
        } else {
            while (clock->pendingCount() == 0) std::this_thread::yield();
        }
        run->cancel();
        // value() hands on what ended the task. The stalls are released only afterwards, so it
        // must be the cancellation that ended the run and not a late answer.
        EXPECT_THROW(task.value(), rt::CancellationError) << c.name;
        server->releaseAllStalls();
        // A stop is not a failure: nothing follows the pending write, so the item can be taken up
        // again.
        EXPECT_EQ(written(), (std::vector<Write>{{DiarizationStatus::pending, std::nullopt, 0}}))
            << c.name;
        std::lock_guard lock(mutex);
        EXPECT_EQ(jobIds, c.jobIds) << c.name;
    }
}

TEST_F(LabelingTest, RequestsThatCannotStartFailWithTheirReason) {
    struct Case {
        const char* name;
        // Changes the basic request, which has a cloud model but no audio path, into one that
        // cannot start.
        std::function<void(SpeakerLabelingRequest&)> shape;
        std::string message;
    } cases[] = {
        {"no audio path", [](SpeakerLabelingRequest&) {}, "Missing audio file."},
        {"unresolvable audio with a job",
         [](SpeakerLabelingRequest& r) {
             // The audio is checked before the job is resumed, so an existing job id does not help
             // here.
             r.audioPath = "/nowhere/take.wav";
             r.existingJobId = "job-7";
         },
         "Missing audio file."},
        {"server job without a model id",
         [this](SpeakerLabelingRequest& r) {
             r.audioPath = audio.string();
             r.modelId.reset();
             // With no model to go by, the provider picks the server path, whatever its blanks and
             // capitals.
             r.provider = " Sarvam ";
         },
         "Missing model ID."},
        {"device without words or a model",
         [this](SpeakerLabelingRequest& r) {
             r.audioPath = audio.string();
             // With neither model nor provider the request goes to the device, which has no words
             // to attribute and no model to get them with.
             r.modelId.reset();
         },
         "Missing timestamps."},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            writes.clear();
        }
        auto r = request();
        c.shape(r);
        // Called directly on the test's thread: these requests fail before any poll, so nobody has
        // to step the clock.
        labeler().label(r);
        EXPECT_EQ(written(), (std::vector<Write>{{DiarizationStatus::pending, std::nullopt, 0},
                                                 {DiarizationStatus::failed, c.message, 0}}))
            << c.name;
    }
    // Checked once for all the cases, which share one server.
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(LabelingTest, TheDeviceAttributesWordsToTurnsAndReTranscribesWhenThereAreNone) {
    auto r = request();
    r.audioPath = audio.string();
    r.modelId = "local/parakeet-tdt-0.6b-v2";
    // "one" at 0.1 to 0.5 s lies in A's turn and "two" at 1.2 to 1.6 s in B's, so two utterances
    // come out.
    r.words = std::vector<core::TranscriptionSegment>{{rt::Uuid(), "one", 0.1, 0.5, 0.9},
                                                      {rt::Uuid(), "two", 1.2, 1.6, 0.8}};
    labeler().label(r);
    EXPECT_EQ(written().back(), (Write{DiarizationStatus::ready, std::nullopt, 2}));

    // Empty words count as none: the audio is transcribed again with the timing model.
    r.words = std::vector<core::TranscriptionSegment>{};
    // The timing model goes before the request's own model, and its blanks are trimmed before use.
    r.timingModelId = " local/parakeet-tdt-1.1b-v3 ";
    retranscribedWord = core::TranscriptionSegment{rt::Uuid(), "hey", 0.2, 0.4, std::nullopt};
    labeler().label(r);
    // A single entry also shows that the first run, which had words, transcribed nothing.
    EXPECT_EQ(transcribedWith, (std::vector<std::string>{"local/parakeet-tdt-1.1b-v3"}));
    EXPECT_EQ(written().back(), (Write{DiarizationStatus::ready, std::nullopt, 1}));

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    } failures[] = {
        {"no segments", [this] { retranscribedWord.reset(); }, "Missing timestamps."},
        {"diarizer fails",
         [this] { diarizerFailure = [] { throw rt::GenericError("Models unavailable"); }; },
         "Models unavailable"},
        {"no overlap",
         [this] {
             // The turn at 10 to 11 s does not touch the word at 0.2 to 0.4 s. This case stands
             // last because the loop does not restore the turns.
             turns = {{"A", 10, 11, std::nullopt}};
         },
         "No speakers could be labeled."},
    };
    for (const auto& c : failures) {
        // Each failure starts again from a setup that works, so only what arrange changes can
        // cause it.
        retranscribedWord = core::TranscriptionSegment{rt::Uuid(), "hey", 0.2, 0.4, std::nullopt};
        diarizerFailure = nullptr;
        c.arrange();
        labeler().label(r);
        EXPECT_EQ(written().back(), (Write{DiarizationStatus::failed, c.message, 0})) << c.name;
    }
}

TEST_F(LabelingTest, ACancelledDeviceRunLeavesTheItemPendingAndEndsWithTheCancellation) {
    using sonaro::testing::FakePredictions;
    sonaro::testing::FakeDiarizerKinds kinds;
    const auto models = dir.path() / "Models";
    sonaro::testing::writeFakeDiarizerModels(models);
    // The loader wraps the offline diarizer on fake models, so the run goes through its real
    // segmentation steps and can be stopped between them.
    LocalOfflineDiarizerLoader loader(
        [models] { return sonaro::testing::preparedFakeDiarizer(models); });
    // The diarizer reads real samples, so the placeholder text in the audio file gives way to a 16
    // kHz WAV.
    testing::writeMonoWav16(
        audio, sonaro::testing::conversation(sonaro::testing::alternatingVoices(30, 10.0)), 16000);

    auto r = request();
    r.audioPath = audio.string();
    r.modelId = "local/parakeet-tdt-0.6b-v2";
    const auto words = std::vector<core::TranscriptionSegment>{{rt::Uuid(), "one", 0.1, 0.5, 0.9}};
    // Declared outside the loop because the cases capture it by reference; each round assigns a
    // new state before its task starts, and the hooks cancel that one.
    std::shared_ptr<rt::CancelState> run;
    struct Case {
        const char* name;
        std::function<void(SpeakerLabeler&)> arrange;
        int segmentationsAtMost;  // a model load's warm-up, the run's warm-up, then batches
    } cases[] = {
        {"while the diarizer segments the audio",
         [&](SpeakerLabeler&) {
             FakePredictions::after = [&](std::string_view kind, int n) {
                 // The first two segmentations are warm-ups, so the third is the first batch of
                 // the audio; the limit of 3 allows no batch after the cancel.
                 if (kind == "segmentation" && n == 3) run->cancel();
             };
         },
         3},
        {"while the audio is transcribed again for its word timings",
         [&](SpeakerLabeler& l) {
             // Without words the labeler has to transcribe first, which is where this case stops
             // it.
             r.words.reset();
             l.transcription.transcribe = [&](const fs::path&, const std::string&,
                                              const std::optional<std::string>&) {
                 run->cancel();
                 // The run is already cancelled, so this throws inside the transcription, and the
                 // diarizer is never reached.
                 rt::Task::checkCancellation();
                 return TranscriptionClientResult{};
             };
         },
         0},
        {"as the diarizer hands back its turns",
         [&](SpeakerLabeler& l) {
             l.diarization.diarize = [&](const fs::path&) {
                 // The turns still come back as if nothing had happened, so the labeler itself has
                 // to notice the cancellation before it writes a ready state.
                 run->cancel();
                 return turns;
             };
         },
         0},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            writes.clear();
        }
        // Sets the counts back, so the limit below is measured for this case alone.
        FakePredictions::reset();
        // The transcription case drops the words, so they are put back each time.
        r.words = words;
        run = rt::CancelState::make();
        auto l = labeler();
        // The live client goes in before arrange, because the last case replaces its diarize call.
        l.diarization = DiarizationClient::live(loader);
        c.arrange(l);
        // The labeler is copied into the task, so arrange has to be done with it by now.
        auto task = rt::Task::spawnWith(run, [l, r] { l.label(r); });
        EXPECT_THROW(task.value(), rt::CancellationError) << c.name;
        // The hook is shared state that refers to this test's locals, so it must not stay behind.
        FakePredictions::after = nullptr;
        EXPECT_EQ(written(), (std::vector<Write>{{DiarizationStatus::pending, std::nullopt, 0}}))
            << c.name;
        EXPECT_LE(FakePredictions::segmentation, c.segmentationsAtMost) << c.name;
    }
}

// The models' first load may take long (a download, a compile): a quit in the meantime ends the
// run at once, and a load that nobody waits for any more is stopped rather than left running.
TEST_F(LabelingTest, AQuitDuringTheFirstModelLoadEndsTheRunAtOnceAndStopsTheLoad) {
    sonaro::testing::FakeDiarizerKinds kinds;
    const auto models = dir.path() / "Models";
    sonaro::testing::writeFakeDiarizerModels(models);
    // loads counts the loads begun and loaded those completed; the difference shows a load that
    // was stopped. They are atomic because a load may run on another thread.
    std::atomic<int> loads{0}, loaded{0};
    // The first load spends a minute of the test clock before it reads the models.
    LocalOfflineDiarizerLoader loader([&, models] {
        // The old count is compared, so only the first load sleeps; the second goes straight to
        // the models.
        if (loads++ == 0) clock->sleep(rt::seconds(60));
        auto diarizer = sonaro::testing::preparedFakeDiarizer(models);
        ++loaded;
        return diarizer;
    });
    testing::writeMonoWav16(
        audio, sonaro::testing::conversation(sonaro::testing::alternatingVoices(4, 5.0)), 16000);
    auto r = request();
    r.audioPath = audio.string();
    r.modelId = "local/parakeet-tdt-0.6b-v2";
    r.words = std::vector<core::TranscriptionSegment>{{rt::Uuid(), "one", 0.1, 0.5, 0.9}};
    auto l = labeler();
    l.diarization = DiarizationClient::live(loader);

    // The run is cancelled only once something sleeps on the clock, and here that can only be the
    // load, so the quit falls in the middle of it.
    auto run = rt::CancelState::make();
    auto task = rt::Task::spawnWith(run, [l, r] { l.label(r); });
    while (clock->pendingCount() == 0) std::this_thread::yield();
    run->cancel();
    // The clock has not moved since the cancel, so coming to rest cannot be owed to the minute
    // running out.
    EXPECT_TRUE(rt::waitForTasksToRest());
    // Asked before value(), which would wait for the task and hide a run that had not ended by
    // itself.
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(clock->pendingCount(), 0u);  // the abandoned load's wait was cut short
    clock->advance(rt::seconds(60));       // lets a load that was not stopped go on
    EXPECT_THROW(task.value(), rt::CancellationError);
    EXPECT_EQ(written(), (std::vector<Write>{{DiarizationStatus::pending, std::nullopt, 0}}));
    // Still 0 after the full minute has passed, so the load did not merely end late.
    EXPECT_EQ(loaded, 0);

    // The stopped load is not remembered: the next run loads the models and labels the item.
    {
        std::lock_guard lock(mutex);
        writes.clear();
    }
    // Uses the same labeler, and with it the same loader, but a task without the cancelled state;
    // value() waits for its end and would rethrow an error.
    rt::Task::detached([l, r] { l.label(r); }).value();
    EXPECT_EQ(written().back(), (Write{DiarizationStatus::ready, std::nullopt, 1}));
    // The stopped load and the new one make two begun, of which one was completed.
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(loaded, 1);
}

}  // namespace
}  // namespace velto
