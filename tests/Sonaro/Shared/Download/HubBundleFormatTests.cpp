// A compiled bundle of the older neural-network kind as the hub serves it (binary
// "coremldata.bin", network description, weights) is downloaded once and reported as a format
// the model layer does not run: never taken for a damaged copy, deleted and fetched again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "platform/ml/MLModelError.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::hubtest;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
using ::testing::HasSubstr;
using velto::platform::ml::MLModelError;

namespace {

const std::string vadRepo = "Quorvi/silero-vad-coreml";
const std::string vadBundle(ModelNames::VAD::sileroVadFile);

class HubBundleFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(std::nullopt);
        DownloadUtils::resetSharedSession();
    }
    void TearDown() override { DownloadUtils::resetSharedSession(); }

    FakeHub hub;
    TempDir dir;
    HubEnvironment hubEnvironment{hub};

    fs::path models() const { return dir.path() / "Models"; }
    fs::path bundleFolder() const { return models() / "silero-vad-coreml" / vadBundle; }

    MLModelError loadError() {
        try {
            DownloadUtils::loadModels(Repo::vad, {vadBundle}, models());
        } catch (const MLModelError& e) {
            return e;
        }
        ADD_FAILURE() << "the bundle loaded or failed otherwise";
        return MLModelError(MLModelError::Kind::invalidArgument, "");
    }
};

}  // namespace

TEST_F(HubBundleFormatTest, AHubNeuralNetworkIsUnsupportedKeptAndNotFetchedAgain) {
    const std::map<std::string, std::string> files = {
        {"coremldata.bin", std::string("\x01\x00\x00\x00\x08\x01", 6)},
        {"model.espresso.net", "{\"layers\": []}"},
        {"model.espresso.shape", "{}"},
        {"model.espresso.weights", std::string("\x00\x01\x02\x03", 4)}};
    std::set<std::string> served;
    for (const auto& [name, content] : files) {
        hub.addFile(vadRepo, vadBundle + "/" + name, content);
        served.insert(vadBundle + "/" + name);
    }
    LogCapture logs;

    const auto first = loadError();
    EXPECT_EQ(first.kind, MLModelError::Kind::unsupportedModel);
    EXPECT_THAT(first.message, HasSubstr("Unsupported model format"));
    EXPECT_THAT(first.message, HasSubstr("neural network"));
    const auto fetched = hub.fileRequests();
    EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), served);
    EXPECT_EQ(fetched.size(), served.size()) << "each file fetched once";
    EXPECT_EQ(readTree(bundleFolder()), files) << "the download is kept as served";
    EXPECT_FALSE(logs.contains("Comparing the local copy"));

    // The next load finds the copy complete and fails the same way without the hub.
    hub.server.clearRequests();
    const auto second = loadError();
    EXPECT_EQ(second.kind, MLModelError::Kind::unsupportedModel);
    EXPECT_EQ(hub.server.requestCount(), 0u);
    EXPECT_EQ(readTree(bundleFolder()), files);
}
