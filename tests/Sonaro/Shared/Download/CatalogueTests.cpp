// The model catalogue (repositories, local folders, required files) and the registry's
// addresses and proxies.
#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "Sonaro/Shared/Download/Repo.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using sonaro::testing::LogCapture;
using Names = ModelNames::Names;

using velto::testing::ScopedEnv;

// ---- repositories ----

TEST(RepoCatalogue, EveryCaseKeepsItsIdNameHubPathAndFolderConsistent) {
    ASSERT_EQ(Repo::allCases().size(), 13u);
    for (Repo repo : Repo::allCases()) {
        SCOPED_TRACE(std::string(repo.rawValue()));
        EXPECT_EQ(repo.rawValue(), "Quorvi/" + std::string(repo.name()));
        EXPECT_EQ(Repo::fromRawValue(repo.rawValue()), std::optional<Repo>(repo));
        if (auto sub = repo.subPath())
            EXPECT_EQ(std::string(repo.remotePath()) + "/" + std::string(*sub), repo.rawValue());
        else
            EXPECT_EQ(repo.remotePath(), repo.rawValue());
    }
    // Declaration order and the folders that differ from the hub names.
    EXPECT_EQ(Repo::allCases().front(), Repo::vad);
    EXPECT_EQ(Repo::allCases().back(), Repo::qwen3AsrInt8);
    EXPECT_EQ(Repo(Repo::kokoro).folderName(), "kokoro");
    EXPECT_EQ(Repo(Repo::kokoro).name(), "kokoro-82m-coreml");
    EXPECT_EQ(Repo(Repo::parakeetEou320).folderName(), "parakeet-eou-streaming/320ms");
    EXPECT_EQ(Repo(Repo::parakeetEou160).remotePath(), "Quorvi/parakeet-realtime-eou-120m-coreml");
    EXPECT_EQ(Repo(Repo::qwen3AsrInt8).folderName(), "qwen3-asr-0.6b-coreml/int8");
    EXPECT_EQ(Repo(Repo::sortformer).folderName(), "sortformer");
    EXPECT_EQ(Repo(Repo::pocketTts).folderName(), "pocket-tts");
    EXPECT_EQ(std::hash<Repo>{}(Repo::vad),
              std::hash<std::string_view>{}("Quorvi/silero-vad-coreml"));
}

TEST(RepoCatalogue, RawValuesMatchExactly) {
    EXPECT_EQ(Repo::fromRawValue("Quorvi/qwen3-asr-0.6b-coreml/int8"),
              std::optional<Repo>(Repo::qwen3AsrInt8));
    EXPECT_FALSE(Repo::fromRawValue("Quorvi/qwen3-asr-0.6b-coreml"));
    EXPECT_FALSE(Repo::fromRawValue("Quorvi/parakeet-realtime-eou-120m-coreml"));
    EXPECT_FALSE(Repo::fromRawValue("quorvi/silero-vad-coreml"));
    EXPECT_FALSE(Repo::fromRawValue(""));
}

TEST(RepoCatalogue, RequiredFilesPerRepositoryAndVariant) {
    struct Case {
        Repo repo;
        std::optional<std::string> variant;
        Names expected;
    };
    const Names g2p{"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"};
    auto with = [](Names a, const Names& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
        {Repo::parakeet,
         "anything",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
          "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc06b, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetEou160,
         std::nullopt,
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
          "vocab.json"}},
        {Repo::diarizer,
         "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::kokoro, "kokoro_21_5s.mlmodelc", with({"kokoro_21_5s.mlmodelc"}, g2p)},
        {Repo::kokoro, std::nullopt,
         with({"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}, g2p)},
        {Repo::sortformer, "Custom.mlmodelc", {"Custom.mlmodelc"}},
        {Repo::sortformer,
         std::nullopt,
         {"SortformerV2.mlmodelc", "SortformerNvidiaLowV2.mlmodelc",
          "SortformerNvidiaHighV2.mlmodelc"}},
        {Repo::pocketTts,
         std::nullopt,
         {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
          "mimi_decoder_v2.mlmodelc", "constants_bin"}},
        {Repo::qwen3AsrInt8,
         std::nullopt,
         {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
          "qwen3_asr_embeddings.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.repo.rawValue()) + " / " + c.variant.value_or("(none)"));
        EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, c.variant), c.expected);
    }
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::parakeetV2)
                  .count(std::string(ModelNames::ASR::vocabularyFile)),
              0u);
}

TEST(RepoCatalogue, DiarizerConfigurationsMapToTheirBundle) {
    using ModelNames::Sortformer::Variant;
    EXPECT_EQ(ModelNames::Sortformer::bundle(SortformerConfig::defaultConfig()),
              "SortformerV2.mlmodelc");
    // Same chunk span as the default; FIFO and speaker cache decide.
    SortformerConfig low = SortformerConfig::defaultConfig();
    low.fifoLen = 188;
    low.silenceThreshold = 0.9f;  // ignored
    EXPECT_EQ(ModelNames::Sortformer::bundle(low), "SortformerNvidiaLowV2.mlmodelc");
    EXPECT_EQ(ModelNames::Sortformer::bundle(SortformerConfig::nvidiaHighLatency()),
              "SortformerNvidiaHighV2.mlmodelc");
    SortformerConfig other = SortformerConfig::defaultConfig();
    other.fifoLen = 100;
    EXPECT_FALSE(ModelNames::Sortformer::bundle(other));
    // A different split of the same span still matches.
    SortformerConfig shifted = SortformerConfig::defaultConfig();
    shifted.chunkLen = 5;
    shifted.chunkRightContext = 8;
    EXPECT_TRUE(Variant(Variant::default_).matches(shifted));
    EXPECT_EQ(Variant(Variant::nvidiaLowLatency).config().fifoLen, 188);
    EXPECT_EQ(ModelNames::TTS::Variant(ModelNames::TTS::Variant::fiveSecond).maxDurationSeconds(),
              5);
}

// ---- registry addresses ----

namespace {
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ModelRegistry::setBaseURL(std::nullopt); }
    void TearDown() override { ModelRegistry::setBaseURL(std::nullopt); }
    ScopedEnv registry{"REGISTRY_URL", std::nullopt};
    ScopedEnv modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    ScopedEnv https{"https_proxy", std::nullopt};
    ScopedEnv http{"http_proxy", std::nullopt};
};
}  // namespace

TEST_F(RegistryTest, BaseAddressComesFromOverrideThenEnvironmentThenDefault) {
    EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
    ScopedEnv second("MODEL_REGISTRY_URL", "http://second.test");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://second.test");
    {
        ScopedEnv first("REGISTRY_URL", "http://first.test");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://first.test");
        ModelRegistry::setBaseURL("http://override.test");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://override.test");
        ModelRegistry::setBaseURL(std::nullopt);
        EXPECT_EQ(ModelRegistry::baseURL(), "http://first.test");
    }
    // An empty value is used as found.
    ScopedEnv empty("REGISTRY_URL", "");
    EXPECT_EQ(ModelRegistry::baseURL(), "");
    EXPECT_EQ(ModelRegistry::resolveModelURL("Quorvi/silero-vad-coreml", "a.json").absoluteString(),
              "/Quorvi/silero-vad-coreml/resolve/main/a.json");
}

TEST_F(RegistryTest, AddressFormsAreThePlainConcatenation) {
    ModelRegistry::setBaseURL("https://hub.test/");
    EXPECT_EQ(
        ModelRegistry::resolveModelURL("Quorvi/parakeet-tdt-0.6b-v2-coreml", "parakeet_vocab.json")
            .absoluteString(),
        "https://hub.test//Quorvi/parakeet-tdt-0.6b-v2-coreml/resolve/main/parakeet_vocab.json");
    ModelRegistry::setBaseURL("https://hub.test");
    EXPECT_EQ(
        ModelRegistry::modelsAPIURL("Quorvi/parakeet-realtime-eou-120m-coreml", "tree/main/160ms")
            .absoluteString(),
        "https://hub.test/api/models/Quorvi/parakeet-realtime-eou-120m-coreml/tree/main/160ms");
    EXPECT_EQ(ModelRegistry::resolveDatasetURL("Quorvi/lexicon", "en/us.json").absoluteString(),
              "https://hub.test/datasets/Quorvi/lexicon/resolve/main/en/us.json");
    EXPECT_EQ(ModelRegistry::datasetsAPIURL("Quorvi/lexicon", "tree/main").absoluteString(),
              "https://hub.test/api/datasets/Quorvi/lexicon/tree/main");
    EXPECT_EQ(ModelRegistry::datasetResolveBase("Quorvi/lexicon"),
              "https://hub.test/datasets/Quorvi/lexicon/resolve/main");
}

TEST_F(RegistryTest, AnAddressTheParserRefusesNamesTheWholeText) {
    ModelRegistry::setBaseURL("https://hub.test");
    try {
        ModelRegistry::resolveModelURL("Quorvi/x", "a file.json");
        FAIL() << "formed an address with a space";
    } catch (const ModelRegistry::Error& e) {
        EXPECT_EQ(e.kind, ModelRegistry::Error::Kind::invalidURL);
        EXPECT_EQ(e.description(),
                  "Invalid URL construction: https://hub.test/Quorvi/x/resolve/main/a file.json");
    }
    // The base itself can be malformed, too.
    ModelRegistry::setBaseURL("https://hub test");
    EXPECT_THROW(ModelRegistry::modelsAPIURL("Quorvi/x", "tree/main"), ModelRegistry::Error);
    EXPECT_EQ(ModelRegistry::datasetResolveBase("Quorvi/x"),
              "https://hub test/datasets/Quorvi/x/resolve/main");
}

// ---- proxies ----

TEST_F(RegistryTest, ProxiesComeFromTheTwoLowerCaseVariables) {
    EXPECT_FALSE(ModelRegistry::configuredProxies());
    {
        LogCapture logs;
        ScopedEnv https("https_proxy", "http://proxy.test:3128");
        ScopedEnv upper("HTTP_PROXY", "http://ignored.test:1");
        auto proxies = ModelRegistry::configuredProxies();
        ASSERT_TRUE(proxies);
        ASSERT_TRUE(proxies->https);
        EXPECT_EQ(proxies->https->host, "proxy.test");
        EXPECT_EQ(proxies->https->port, 3128);
        EXPECT_FALSE(proxies->http);
        ASSERT_EQ(logs.records.size(), 1u);
        EXPECT_EQ(logs.records[0].message, "Configured HTTPS proxy: proxy.test:3128");
        EXPECT_EQ(logs.records[0].category, "ModelRegistry");
    }
    {
        LogCapture logs;
        ScopedEnv http("http_proxy", "http://proxy.test");
        EXPECT_FALSE(ModelRegistry::configuredProxies());
        ASSERT_EQ(logs.records.size(), 1u);
        EXPECT_EQ(logs.records[0].message, "Invalid HTTP proxy URL: http://proxy.test");
        EXPECT_EQ(logs.records[0].level,
                  velto::rt::LogLevel::error);  // warnings go out at the error type
    }
    // One bad variable does not stop the other.
    ScopedEnv https("https_proxy", "not a url");
    ScopedEnv http("http_proxy", "http://10.0.0.1:8080/path");
    auto proxies = ModelRegistry::configuredProxies();
    ASSERT_TRUE(proxies);
    EXPECT_FALSE(proxies->https);
    EXPECT_EQ(proxies->http, (velto::platform::ProxyEndpoint{"10.0.0.1", 8080}));
}

TEST_F(RegistryTest, ProxyCredentialsNeverReachTheLog) {
    LogCapture logs;
    ScopedEnv https("https_proxy", "http://alice:s3cret@proxy.test:3128");
    ScopedEnv http("http_proxy", "http://bob:hunter2@proxy.test/no-port");
    auto proxies = ModelRegistry::configuredProxies();
    ASSERT_TRUE(proxies && proxies->https);
    EXPECT_EQ(proxies->https->host, "proxy.test");
    ASSERT_EQ(logs.records.size(), 2u);
    EXPECT_EQ(logs.records[0].message, "Configured HTTPS proxy: proxy.test:3128");
    EXPECT_EQ(logs.records[1].message, "Invalid HTTP proxy URL: http://***@proxy.test/no-port");
    for (const auto& r : logs.records) {
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos);
        EXPECT_EQ(r.message.find("hunter2"), std::string::npos);
    }
    EXPECT_EQ(ModelRegistry::redactedProxyValue("user:pw@host:1/x@y"), "***@host:1/x@y");
}
