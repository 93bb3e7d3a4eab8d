// Kokoro downloads against the hub stand-in: voice files (missing, interrupted, corrupt,
// hostile names), resource files, and the repair of a model folder whose first load fails.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "runtime/Task.h"

#include "Sonaro/TTS/Kokoro/KokoroModelCache.h"
#include "Sonaro/TTS/Kokoro/KokoroModels.h"
#include "Sonaro/TTS/Kokoro/KokoroTtsManager.h"
#include "Sonaro/TTS/TTSError.h"
#include "tests/Sonaro/TTS/Kokoro/KokoroTestSupport.h"

namespace sonaro {
namespace {

using namespace kokorotest;
using hubtest::FakeHub;
using velto::devserver::Exchange;
using velto::devserver::Response;

// Each addFile and setFileHandler call below registers its path under this repository name.
// fileRequests() reports the path alone, so the expected lists leave the repository out.
constexpr const char* repo = "Quorvi/kokoro-82m-coreml";

// Returns the text of a velto::rt::Error thrown by f. A call that throws nothing yields a fixed
// text, so a missing error fails the search for the expected message. Exceptions of other types
// are not caught and fail the test.
std::string describe(const std::function<void()>& f) {
    try {
        f();
    } catch (const velto::rt::Error& e) {
        return e.description();
    }
    return "(no error)";
}

class KokoroDownloadTest : public ::testing::Test {
protected:
    KokoroEnvironment env;
    // Bound to a member of env, so env has to stay declared above it: members are initialised in
    // declaration order.
    FakeHub& hub = env.hub;
    fs::path voices() const { return env.kokoro / "voices"; }
};

TEST_F(KokoroDownloadTest, AVoiceIsFetchedCheckedAndStoredOnce) {
    hub.addFile(repo, "voices/bf_emma.json", voiceJson(KokoroEnvironment::dimension, 3));
    KokoroResourceDownloader::ensureVoiceEmbedding("bf_emma", KokoroEnvironment::dimension);
    EXPECT_EQ(hubtest::readFile(voices() / "bf_emma.json"), voiceJson(KokoroEnvironment::dimension, 3));
    // The second call has to be answered from the stored file; another fetch would put a second
    // entry in the request list compared below.
    KokoroResourceDownloader::ensureVoiceEmbedding("bf_emma", KokoroEnvironment::dimension);
    EXPECT_EQ(hub.fileRequests(), std::vector<std::string>{"voices/bf_emma.json"});
}

TEST_F(KokoroDownloadTest, MissingInterruptedAndCorruptVoicesAreErrorsAndStoreNothing) {
    // The head announces 1000 bytes, but five characters follow before the connection drops, so
    // the status is 200 and only the length shows that the body was cut.
    hub.setFileHandler(repo, "voices/am_cut.json", [](Exchange& ex) {
        ex.sendHead(200, {}, 1000);
        ex.sendBody("[1,2,");
        ex.dropConnection();
    });
    hub.addFile(repo, "voices/am_text.json", "<html>not json</html>");
    // One value short of the dimension, which is 8 here, hence "vector length 7 where 8" in the
    // expected message.
    hub.addFile(repo, "voices/am_short.json", voiceJson(KokoroEnvironment::dimension - 1, 3));
    hub.addFile(repo, "voices/am_mixed.json", R"({"1":[1,2],"2":[1,2,3]})");
    // 1e39 and -3.5e38 are valid JSON numbers but exceed the float range of about 3.4e38. am_over
    // has its bad value last in the second vector, so checking only the first vector or the first
    // values would miss it.
    hub.addFile(repo, "voices/am_huge.json", "[1e39,1,1,1,1,1,1,1]");
    hub.addFile(repo, "voices/am_over.json", R"({"1":[1,1,1,1,1,1,1,1],"9":[1,1,1,1,1,1,1,-3.5e38]})");
    // am_none is registered nowhere, which gives the 404. The texts are searched for as
    // substrings, so for am_cut only the opening is fixed and the transport's own wording may
    // follow it.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"am_none", "Voice embedding JSON unavailable for am_none: Unexpected response (status 404)"},
        {"am_cut", "Voice embedding JSON unavailable for am_cut"},
        {"am_text", "Voice embedding JSON unusable for am_text: not JSON"},
        {"am_short", "Voice embedding JSON unusable for am_short: vector length 7 where 8"},
        {"am_mixed", "Voice embedding JSON unusable for am_mixed: vectors of different lengths"},
        {"am_huge", "Voice embedding JSON unusable for am_huge: a value that is not a finite float"},
        {"am_over", "Voice embedding JSON unusable for am_over: a value that is not a finite float"},
    };
    for (const auto& [voice, text] : cases) {
        const auto error = describe(
            [&] { KokoroResourceDownloader::ensureVoiceEmbedding(voice, KokoroEnvironment::dimension); });
        EXPECT_NE(error.find(text), std::string::npos) << voice << ": " << error;
        EXPECT_FALSE(fs::exists(voices() / (voice + ".json"))) << voice;
    }
    // A failed download must also leave no temporary file behind. The loop needs the voices folder
    // to exist, since directory_iterator throws on a missing one.
    for (const auto& entry : fs::directory_iterator(voices()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(KokoroDownloadTest, AStoredBadVoiceIsFetchedAgain) {
    hub.addFile(repo, "voices/bf_lily.json", voiceJson(KokoroEnvironment::dimension, 4));
    // The stored file is present in each round, so its content has to be checked: once it is no
    // JSON, once a bare vector with a value beyond float, once the same fault under a key.
    for (const char* stored : {"not json", "[3.5e38,1,1,1,1,1,1,1]", R"({"embedding":[1,1,1,1,1,1,1,1e39]})"}) {
        SCOPED_TRACE(stored);
        // Forgets the voice loaded in the previous round, so that the load below depends on the
        // file fetched in this one.
        KokoroSynthesizer::resetVoiceCaches();
        hubtest::writeFile(voices() / "bf_lily.json", stored);
        KokoroResourceDownloader::ensureVoiceEmbedding("bf_lily", KokoroEnvironment::dimension);
        EXPECT_EQ(hubtest::readFile(voices() / "bf_lily.json"), voiceJson(KokoroEnvironment::dimension, 4));
        auto data = KokoroSynthesizer::loadVoiceEmbedding("bf_lily", 5, KokoroEnvironment::dimension);
        EXPECT_FLOAT_EQ(data.vector[0], 4.0f);
    }
    // One fetch for each bad file. The loads add none, because the replaced file is already on
    // disk.
    EXPECT_EQ(hub.fileRequests().size(), 3u);
}

TEST_F(KokoroDownloadTest, HostileNamesNeverReachTheHubOrTheDisk) {
    for (const char* voice : {"../../escape", "voices/../x", "/etc/passwd", "a b", "", "af_heart.json",
                              "%2e%2e", "a\nb"}) {
        // Both entry points are tried, since the fetch can be called directly without passing
        // through ensureVoiceEmbedding.
        EXPECT_THROW(KokoroResourceDownloader::ensureVoiceEmbedding(voice), TTSError) << voice;
        EXPECT_THROW(KokoroResourceDownloader::fetchVoiceEmbeddingData(voice), TTSError) << voice;
    }
    for (const char* name : {"../vocab.json", "a/b.json", ".hidden", "..", ""})
        EXPECT_THROW(KokoroResourceDownloader::ensureResource(name), TTSError) << name;
    // Asks the server itself, as a refused name must be stopped before a request of whatever kind
    // goes out.
    EXPECT_TRUE(hub.server.requests().empty());
    // Starting in the voices folder, "../../escape" climbs two levels, to the parent of
    // env.kokoro. An unchecked join would put the file outside the model folder.
    EXPECT_FALSE(fs::exists(env.root / "escape.json"));
}

TEST_F(KokoroDownloadTest, ResourcesAreFetchedOnlyWhenMissing) {
    hub.addFile(repo, "extra_table.json", "{}");
    EXPECT_EQ(KokoroResourceDownloader::ensureResource("us_lexicon_cache.json"),
              env.kokoro / "us_lexicon_cache.json");
    EXPECT_EQ(KokoroResourceDownloader::ensureResource("extra_table.json"), env.kokoro / "extra_table.json");
    // us_lexicon_cache.json was already in the folder, so only the missing table was requested.
    EXPECT_EQ(hub.fileRequests(), std::vector<std::string>{"extra_table.json"});
    const auto error = describe([] { KokoroResourceDownloader::ensureResource("absent.json"); });
    EXPECT_NE(error.find("Failed to download absent.json"), std::string::npos) << error;
}

TEST_F(KokoroDownloadTest, AFailedFirstLoadReplacesOnlyTheCorruptBundle) {
    // The five-second bundle on disk is damaged; the hub has a sound one.
    fs::remove_all(env.kokoro / "kokoro_21_5s.mlmodelc");
    // The bundle folder still exists, so a check for its presence passes and only loading it
    // reveals the damage.
    hubtest::writeFile(env.kokoro / "kokoro_21_5s.mlmodelc" / "coremldata.bin", "garbage");
    const auto good = env.root / "good.mlmodelc";
    // Built outside env.kokoro, so the sound copy reaches the model folder only through the hub.
    writeKokoroBundle(good, KokoroEnvironment::shortTokens, KokoroEnvironment::dimension);
    for (auto& [name, content] : hubtest::readTree(good))
        hub.addFile(repo, "kokoro_21_5s.mlmodelc/" + name, content);
    // The hub also offers the other files, so a repair that fetched everything would succeed and
    // be caught only by the request list at the end. The damaged bundle is left out, or its
    // garbage would be registered over the sound files.
    for (auto& [name, content] : hubtest::readTree(env.kokoro))
        if (name.rfind("kokoro_21_5s", 0) != 0) hub.addFile(repo, name, content);
    // Written after the loop above, so the hub does not have it: a repair that wiped the whole
    // folder could not bring it back.
    hubtest::writeFile(env.kokoro / "voices" / "bf_mine.json", voiceJson(KokoroEnvironment::dimension, 5));

    auto models = KokoroModels::download(std::set<ModelNames::TTS::Variant>{ModelNames::TTS::Variant::fiveSecond});
    ASSERT_TRUE(models.model(ModelNames::TTS::Variant::fiveSecond));
    EXPECT_EQ(inferTokenLength(*models.model(ModelNames::TTS::Variant::fiveSecond)),
              KokoroEnvironment::shortTokens);
    // The files beside the bundle were kept, also one the hub does not have.
    EXPECT_TRUE(fs::exists(env.kokoro / "voices" / "bf_mine.json"));
    EXPECT_TRUE(fs::exists(env.kokoro / "us_lexicon_cache.json"));
    EXPECT_TRUE(fs::exists(env.kokoro / "G2PEncoder.mlmodelc"));
    // rfind with position 0 returns 0 only when the path starts with the bundle's name.
    for (const auto& file : hub.fileRequests()) EXPECT_EQ(file.rfind("kokoro_21_5s.mlmodelc/", 0), 0u) << file;
}

TEST_F(KokoroDownloadTest, OverlappingLoadsShareOneDownload) {
    std::atomic<int> downloads{0};
    KokoroModelCache cache(std::nullopt, [&](const std::set<ModelNames::TTS::Variant>& variants,
                                             const std::optional<fs::path>& directory) {
        ++downloads;
        return KokoroModels::download(variants, directory);
    });
    // Holds the four tasks back until all are spawned, so that their first calls on the cache
    // overlap.
    std::latch go(1);
    std::vector<velto::rt::TaskHandle<int>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.push_back(velto::rt::Task::spawn([&] {
            go.wait();
            return cache.tokenLength(ModelNames::TTS::Variant::fifteenSecond);
        }));
    go.count_down();
    // value() waits for its task, so the counter is final when it is read below and no task
    // outlives the locals it captured by reference.
    for (auto& t : tasks) EXPECT_EQ(t.value(), KokoroEnvironment::longTokens);
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_EQ(cache.referenceEmbeddingDimension(), KokoroEnvironment::dimension);
}

TEST_F(KokoroDownloadTest, TheManagerFetchesItsDefaultAndPreloadVoices) {
    hub.addFile(repo, "voices/bf_emma.json", voiceJson(KokoroEnvironment::dimension, 3));
    KokoroTtsManager manager;
    manager.initialize(KokoroModels::download(), {"bf_emma"});
    EXPECT_EQ(manager.ensuredVoices(), (std::set<std::string>{"af_heart", "bf_emma"}));
    // af_heart is already in the folder, so only the preload voice is requested.
    EXPECT_EQ(hub.fileRequests(), std::vector<std::string>{"voices/bf_emma.json"});
    const auto wav = manager.synthesize("Hello world.", "bf_emma");
    // 44 bytes is the WAV header alone; more means there are samples.
    EXPECT_GT(wav.size(), 44u);
    // The hub has no such voice. The failed change must leave the former default in place, which
    // the next line checks.
    EXPECT_THROW(manager.setDefaultVoice("zz_missing", 3), TTSError);
    EXPECT_EQ(manager.defaultVoice(), "af_heart");
}

}  // namespace
}  // namespace sonaro
