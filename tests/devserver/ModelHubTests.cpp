// The reference server as the model hub: its listings and files, walked as the hub's clients
// walk them, its failure answers, and the speech package's own downloads from it, whose models
// then run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/ASR/AsrModels.h"
#include "Sonaro/ASR/Streaming/StreamingEouAsrManager.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerManager.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/Repo.h"
#include "Sonaro/VAD/VadManager.h"
#include "devserver/GeneratedModels.h"
#include "devserver/MilBundles.h"
#include "devserver/ReferenceServer.h"
#include "platform/net/URLSession.h"
#include "tests/Sonaro/Diarizer/Offline/FakeDiarizerModels.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/support/TempDir.h"

namespace velto::devserver {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each test gets a server of its own, started in SetUp, so replies scripted in one test do not
// reach the next.
class ModelHubTest : public ::testing::Test {
protected:
    void SetUp() override { reference.start(); }

    platform::DataTaskResult get(const std::string& path) {
        // The path is appended to the server's address as it is, so it has to begin with a slash.
        platform::URLRequest request(*platform::URL::parse(reference.url() + path));
        return session.data(request);
    }

    // Every file of the repository as its listings give it (path and listed size), directories
    // walked depth first as the speech package walks them.
    void walk(const std::string& repo, const std::string& dir,
              std::map<std::string, std::int64_t>& files) {
        // An empty directory asks for the root listing, "/tree/main"; "a/b" asks for
        // "/tree/main/a/b". A failed ASSERT leaves just this call, so the map may stay partly
        // filled while the test is already marked as failed.
        auto reply = get("/api/models/" + repo + "/tree/main" + (dir.empty() ? "" : "/" + dir));
        ASSERT_EQ(reply.response.statusCode, 200) << repo << " " << dir << ": " << reply.data;
        for (const auto& entry : rt::Json::parse(reply.data)) {
            // Entries carry their path from the root of the repository, not from the listed
            // directory. That is why it serves unchanged as the next directory to walk and as the
            // key in the map.
            const auto path = entry["path"].get<std::string>();
            if (entry["type"] == "directory")
                walk(repo, path, files);
            else
                files[path] = entry["size"].get<std::int64_t>();
        }
    }

    ReferenceServer reference;
    platform::URLSession session{platform::URLSessionConfiguration::ephemeral()};
};

TEST_F(ModelHubTest, EachGeneratedRepositoryIsListedWithItsSizesAndServedByteForByte) {
    const auto& repositories = generatedModelRepositories();
    // Without this an empty set of repositories would pass, as the loop would check nothing.
    ASSERT_FALSE(repositories.empty());
    for (const auto& [repo, generated] : repositories) {
        // The ids are the speech package's own.
        const auto& known = sonaro::Repo::allCases();
        EXPECT_TRUE(std::any_of(known.begin(), known.end(),
                                [&](sonaro::Repo r) { return r.remotePath() == repo; }))
            << repo;
        // Comparing whole maps catches a missing file, an extra file and a wrong size in one
        // check.
        std::map<std::string, std::int64_t> listed;
        walk(repo, "", listed);
        std::map<std::string, std::int64_t> expected;
        for (const auto& [path, content] : generated)
            expected[path] = static_cast<std::int64_t>(content.size());
        EXPECT_EQ(listed, expected) << repo;
        for (const auto& [path, content] : generated) {
            auto reply = get("/" + repo + "/resolve/main/" + path);
            EXPECT_EQ(reply.response.statusCode, 200) << repo << "/" << path;
            // Compared inside EXPECT_TRUE so that a mismatch prints the path and not the bytes of
            // a whole model file.
            EXPECT_TRUE(reply.data == content) << repo << "/" << path;
        }
    }
}

TEST_F(ModelHubTest, FailuresAreAnsweredAsTheHubAnswersThem) {
    const std::string v3 = multilingualRecognizerRepository;
    struct Case {
        std::string path;
        int status;
        std::string body;  // contained in the reply
    };
    // Failures under /api/models are matched as JSON objects, those under /resolve/main as plain
    // words. The body only has to occur somewhere in the reply, so a longer message still matches.
    const std::vector<Case> cases{
        {"/api/models/Quorvi/no-such-model/tree/main", 404, R"({"error":"Repository not found"})"},
        {"/api/models/" + v3 + "/tree/main/Nothing.mlmodelc", 404, R"({"error":"Entry not found"})"},
        {"/api/models/" + v3, 400, R"({"error":"Invalid"})"},
        {"/" + v3 + "/resolve/main/Encoder.mlmodelc/nothing.bin", 404, "Entry not found"},
        {"/Quorvi/no-such-model/resolve/main/model.mil", 404, "Repository not found"},
        // The product server's own catalogue is not the hub's.
        {"/api/models", 200, ReferenceServer::streamingModelName},
    };
    for (const auto& c : cases) {
        auto reply = get(c.path);
        EXPECT_EQ(reply.response.statusCode, c.status) << c.path;
        EXPECT_NE(reply.data.find(c.body), std::string::npos) << c.path << ": " << reply.data;
    }
}

TEST_F(ModelHubTest, AScriptedReplyStandsForTheGeneratedOne) {
    // Both replies are set on a server that is already running and count from the next request on.
    // The empty directory in setListing stands for the root listing, which is the one asked for
    // below.
    reference.hub().setFileResponse(multilingualRecognizerRepository, "parakeet_vocab.json",
                                    Response::text("Too many requests", 429));
    reference.hub().setListing(voiceActivityRepository, "", Response::json("[]"));
    EXPECT_EQ(get(std::string("/") + multilingualRecognizerRepository +
                  "/resolve/main/parakeet_vocab.json")
                  .response.statusCode,
              429);
    auto listing = get(std::string("/api/models/") + voiceActivityRepository + "/tree/main");
    EXPECT_EQ(listing.data, "[]");
}

// The speech package downloading from the reference server as the application does.
class SpeechPackageDownload : public ModelHubTest {
protected:
    void SetUp() override {
        // The base comes first because the server has no address until it has started, and the
        // environment is built from that address. The shared download session is reset last, so
        // that one left from before does not serve this test.
        ModelHubTest::SetUp();
        environment.emplace(reference.url());
        sonaro::DownloadUtils::resetSharedSession();
    }
    // TearDown runs before the members are destroyed, so the session is dropped while the
    // environment and the server still exist.
    void TearDown() override { sonaro::DownloadUtils::resetSharedSession(); }

    // Optional because it can be built only once the server's address is known, which is after
    // construction.
    std::optional<sonaro::hubtest::HubEnvironment> environment;
    TempDir dir;
};

// Speech-like frames: frame f of each listed pair carries the level k / 1024 with alternating
// sign (its mean is zero, its mean magnitude k / 1024); silence elsewhere and at the end.
std::vector<float> framesOfLevels(const std::vector<std::pair<int, int>>& frameTokens) {
    constexpr int frame = 1280;
    // 40 frames of 1280 samples make 51,200 samples. The pair {3, 12} fills samples 3840 to 5119
    // with plus and minus 12 / 1024, about 0.0117. A frame index has to stay between 0 and 39, as
    // the write is not range checked.
    std::vector<float> audio(40 * frame, 0.0f);
    for (const auto& [f, token] : frameTokens)
        for (int i = 0; i < frame; ++i)
            audio[static_cast<std::size_t>(f * frame + i)] =
                (i % 2 ? -1.0f : 1.0f) * static_cast<float>(token) / 1024.0f;
    return audio;
}

TEST_F(SpeechPackageDownload, BothBatchRecognizersDownloadWithProgressAndRecognizeLoudFrames) {
    // Four loud frames but three words: frames 3 and 4 hold the same level 12 without a gap and
    // give one "w12", then 40 gives "w40" and 97 gives "w97".
    const auto audio = framesOfLevels({{3, 12}, {4, 12}, {9, 40}, {20, 97}});
    for (auto version : {sonaro::AsrModelVersion::v3, sonaro::AsrModelVersion::v2}) {
        SCOPED_TRACE(version == sonaro::AsrModelVersion::v3 ? "v3" : "v2");
        // Every file of the repository counted down to the last.
        int downloaded = 0, listedFiles = 0;
        // One bar from 0 to 1 over the download and the loads, never going back.
        std::vector<double> fractions;
        sonaro::MLModelConfiguration cpu;
        cpu.computeUnits = sonaro::MLComputeUnits::cpuOnly;
        const auto folder = dir.path() / "Models" / std::string(sonaro::repoOf(version).folderName());
        auto models = sonaro::AsrModels::downloadAndLoad(
            folder, cpu, version,
            [&](const sonaro::DownloadUtils::DownloadProgress& p) {
                // Fractions are kept for every phase, since the bar spans download and loading,
                // while the file counts are read only in the downloading phase. Keeping the
                // largest count means a later, lower report cannot undo it.
                fractions.push_back(p.fractionCompleted);
                if (p.phase.kind != sonaro::DownloadUtils::DownloadPhase::Kind::downloading)
                    return;
                downloaded = std::max(downloaded, p.phase.completedFiles);
                listedFiles = std::max(listedFiles, p.phase.totalFiles);
            });
        // The expected number of files comes from the generated repository itself, so the test
        // follows when files are added to it.
        const auto& generated = generatedModelRepositories().at(
            std::string(sonaro::repoOf(version).remotePath()));
        EXPECT_EQ(listedFiles, static_cast<int>(generated.size()));
        EXPECT_EQ(downloaded, listedFiles);
        EXPECT_TRUE(sonaro::AsrModels::modelsExist(folder, version));
        ASSERT_FALSE(fractions.empty());
        EXPECT_EQ(fractions.front(), 0.0);
        // is_sorted accepts equal neighbours, so the bar may stand still but not step back.
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()))
            << ::testing::PrintToString(fractions);
        EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

        auto manager = sonaro::AsrManager::make();
        // The models are moved into the manager, so nothing after this may use them.
        manager->initialize(std::move(models));
        // A held level gives its word once; the next level another.
        EXPECT_EQ(manager->transcribe(audio, sonaro::AudioSource::microphone).text, "w12 w40 w97");
    }
}

TEST_F(SpeechPackageDownload, BothStreamingVariantsDownloadAndHearSpeechButNotSilence) {
    // The fixed seed gives the same noise on each run: 16,000 samples between -0.3 and 0.3.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> speech(16000);
    for (auto& v : speech) v = noise(random);
    const std::vector<float> silence(16000, 0.0f);
    const std::pair<sonaro::Repo, sonaro::StreamingChunkSize> variants[] = {
        {sonaro::Repo::parakeetEou160, sonaro::StreamingChunkSize::ms160},
        {sonaro::Repo::parakeetEou320, sonaro::StreamingChunkSize::ms320}};
    for (const auto& [repo, chunkSize] : variants) {
        SCOPED_TRACE(std::string(repo.name()));
        // Both variants download below the same directory; repositoryFolder gives the place of
        // each one, and loadModels must be given that folder, not the parent.
        sonaro::DownloadUtils::downloadRepo(repo, dir.path());
        sonaro::MLModelConfiguration cpu;
        cpu.computeUnits = sonaro::MLComputeUnits::cpuOnly;
        sonaro::StreamingEouAsrManager manager(cpu, chunkSize);
        manager.loadModels(sonaro::DownloadUtils::repositoryFolder(repo, dir.path()));
        std::string partial;
        manager.setPartialCallback([&](const std::string& text) { partial = text; });
        // Silence goes first on purpose. After speech the partial text would already be filled,
        // and an empty text could no longer show that silence yields no words.
        manager.process(silence);
        EXPECT_EQ(partial, "");
        manager.process(speech);
        // rfind with position 0 matches at the start only, so this asks whether the text begins
        // with "w". Which words the noise produces is left open.
        EXPECT_EQ(partial.rfind("w", 0), 0u) << partial;
    }
}

// The downloaded net is the generated one, and scores a chunk as that net written here does.
TEST_F(SpeechPackageDownload, TheVoiceActivityNetDownloadsAndScoresChunksAsTheGeneratedNet) {
    // Building the manager is what fetches the net: no download is called here, yet the files are
    // read back below from the Models folder inside the given directory.
    sonaro::VadManager vad(sonaro::VadConfig::defaultConfig(), dir.path());
    ASSERT_TRUE(vad.isAvailable());
    const auto downloaded = sonaro::hubtest::readTree(
        sonaro::DownloadUtils::repositoryFolder(sonaro::Repo::vad, dir.path() / "Models"));
    const auto& generated = generatedModelRepositories().at(voiceActivityRepository);
    // Names are compared first, because a difference there prints readable paths; the contents
    // follow without printing bytes.
    EXPECT_EQ(sonaro::hubtest::keysOf(downloaded), sonaro::hubtest::keysOf(generated));
    EXPECT_TRUE(downloaded == generated);
    // The second net is written straight to disk and loaded from there, bypassing the server.
    // Equal scores then show that the downloaded copy behaves as the directly written one.
    const auto bundle = dir.path() / "Written" / "vad.mlmodelc";
    testing::mil::writeLstmVadBundle(bundle);
    sonaro::VadManager written(sonaro::VadConfig::defaultConfig(),
                               platform::ml::MLModel::load(bundle));

    std::vector<float> chunk(sonaro::VadManager::chunkSize);
    // A sine of amplitude 0.3 that advances 0.05 radians per sample, so one period takes about 126
    // samples.
    for (std::size_t k = 0; k < chunk.size(); ++k)
        chunk[k] = 0.3f * std::sin(0.05f * static_cast<float>(k));
    const auto result = vad.processChunk(chunk);
    // Strict bounds rule out an output stuck at either end, where two different nets could agree
    // by accident.
    EXPECT_GT(result.probability, 0.0f);
    EXPECT_LT(result.probability, 1.0f);
    const auto expected = written.processChunk(chunk);
    // Exact equality without a tolerance, since both managers run the same net on the same
    // samples. The hidden and cell states are compared as well because they feed the scoring of
    // the next chunk.
    EXPECT_EQ(result.probability, expected.probability);
    EXPECT_EQ(result.outputState.hiddenState, expected.outputState.hiddenState);
    EXPECT_EQ(result.outputState.cellState, expected.outputState.cellState);
}

// The offline diarizer as file transcription loads it: downloaded into the models folder, then
// run on a clip of a low voice, a pause and a high voice.
TEST_F(SpeechPackageDownload, TheOfflineDiarizerDownloadsAndTellsTwoVoicesApart) {
    const auto models = dir.path() / "Models";
    sonaro::OfflineDiarizerManager diarizer;
    // Given the models folder itself; the repository lands in a subfolder of it, which is read
    // back below.
    diarizer.prepareModels(models);
    const auto& generated = generatedModelRepositories().at(diarizerRepository);
    const auto downloaded = sonaro::hubtest::readTree(models / "speaker-diarization-coreml");
    EXPECT_EQ(sonaro::hubtest::keysOf(downloaded), sonaro::hubtest::keysOf(generated));
    EXPECT_TRUE(downloaded == generated);

    // Each pair is a voice and its length in seconds, with voice 0 as the pause. The low voice
    // runs from 0 to 3, the pause ends at 3 + 1 = 4 and the high voice ends at 4 + 3 = 7, which
    // gives the times expected below; the last second is silence.
    const auto result =
        diarizer.process(sonaro::testing::conversation({{1, 3}, {0, 1}, {2, 3}, {0, 1}}));
    ASSERT_EQ(result.segments.size(), 2u);
    const auto& low = result.segments[0];
    const auto& high = result.segments[1];
    // The ids are compared only with each other, so the diarizer is free to name its speakers as
    // it likes.
    EXPECT_NE(low.speakerId, high.speakerId);
    EXPECT_NEAR(low.startTimeSeconds, 0, 0.25);
    EXPECT_NEAR(low.endTimeSeconds, 3, 0.25);
    EXPECT_NEAR(high.startTimeSeconds, 4, 0.25);
    EXPECT_NEAR(high.endTimeSeconds, 7, 0.25);
}

}  // namespace
}  // namespace velto::devserver
