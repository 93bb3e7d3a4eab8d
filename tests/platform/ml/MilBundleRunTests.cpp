// Generated bundles in the hub's layout, loaded through MLModel::load and run by their users.
#include <gtest/gtest.h>

#include <cmath>

#include "Sonaro/VAD/VadManager.h"
#include "platform/ml/MLModel.h"
#include "devserver/MilBundles.h"
#include "tests/platform/ml/MilTestSupport.h"
#include "tests/platform/ml/fixtures/ConformerReference.h"

using namespace velto::platform::ml;
using namespace velto::testing::mil;

TEST(MilBundleRun, TheVoiceActivityManagerRunsAGeneratedLstmNet) {
    TempDir dir;
    const auto bundle = dir.path() / "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    writeLstmVadBundle(bundle);
    sonaro::VadManager vad(sonaro::VadConfig::defaultConfig(), MLModel::load(bundle));

    // Exactly three chunks, so three results are expected and no partial chunk has to be
    // considered.
    std::vector<float> samples(3 * sonaro::VadManager::chunkSize);
    // The tone has an amplitude of 0.003 up to and including sample 4096 and 0.3 after it, which
    // gives the net both quiet and loud input.
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = 0.3f * std::sin(0.05f * static_cast<float>(k)) * (k > 4096 ? 1.0f : 0.01f);
    const auto results = vad.process(samples);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        // Both bounds are strict, and a NaN fails them too because its comparisons are false.
        EXPECT_GT(r.probability, 0.0f);
        EXPECT_LT(r.probability, 1.0f);
    }
    // The recurrent state is carried from chunk to chunk.
    EXPECT_NE(results[0].probability, results[1].probability);
    // The same samples through the same manager must give the same answer, so a call may not start
    // from the state the previous one left. The last chunk is compared because it depends on the
    // state carried through the two before it.
    const auto again = vad.process(samples);
    EXPECT_EQ(again[2].probability, results[2].probability);
}

TEST(MilBundleRun, AGeneratedConformerLayerRuns) {
    TempDir dir;
    // Width 16, 2 heads, feed-forward size 32, kernel 3 and 5 frames, in the order the numpy test
    // below fills in by name.
    const ConformerShape shape{16, 2, 32, 3, 5};
    writeConformerBundle(dir.path() / "Encoder.mlmodelc", shape);
    const auto model = MLModel::load(dir.path() / "Encoder.mlmodelc");
    EXPECT_EQ(model->modelDescription()
                  .outputDescriptionsByName.at("encoded")
                  .multiArrayConstraint->shape,
              (MLMultiArray::Shape{1, 5, 16}));
    auto features = MLMultiArray::make({1, 5, 16}, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < features->count(); ++k) features->setValue(k, std::sin(0.3 * k));
    const auto input = MLDictionaryFeatureProvider::withArrays({{"features", features}});
    const auto first =
        model->prediction(*input)->featureValue("encoded")->multiArrayValue()->toFloatVector();
    const auto second =
        model->prediction(*input)->featureValue("encoded")->multiArrayValue()->toFloatVector();
    // Exact equality is intended: the second run repeats the same operations on the same input.
    EXPECT_EQ(first, second);
    // The final layer norm leaves each frame with a spread near its gains (about 1).
    for (int frame = 0; frame < 5; ++frame) {
        // The spread is the standard deviation, the root of the mean square less the squared mean,
        // gathered in one pass over the frame's 16 values.
        double mean = 0, square = 0;
        for (int k = 0; k < 16; ++k) {
            const float v = first[frame * 16 + k];
            ASSERT_TRUE(std::isfinite(v));
            mean += v / 16;
            square += double(v) * v / 16;
        }
        EXPECT_NEAR(std::sqrt(square - mean * mean), 1.0, 0.25);
    }
}

// The same generated layer with numpy's weights gives numpy's output (fixtures/ holds the script
// that computed it from the layer's definition): a wrong attention, mask, convolution padding or
// norm moves it far past the tolerance.
TEST(MilBundleRun, AGeneratedConformerLayerMatchesNumpy) {
    namespace ref = conformer_reference;
    TempDir dir;
    const auto bundle = dir.path() / "Encoder.mlmodelc";
    writeConformerBundle(bundle,
                         {ref::width, ref::heads, ref::feedForward, ref::kernel, ref::frames}, 11,
                         [](const std::string& name, std::int64_t count) {
                             // Supplies each weight by its name in the bundle. An unknown name
                             // throws, and a count that differs from the reference is reported
                             // with the name before it can distort the output.
                             const auto& values = ref::weights().at(name);
                             EXPECT_EQ(static_cast<std::int64_t>(values.size()), count) << name;
                             return values;
                         });
    const auto model = MLModel::load(bundle);
    const MLMultiArray::Shape shape{1, ref::frames, ref::width};
    auto features = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < features->count(); ++k)
        features->setValue(k, ref::features()[static_cast<std::size_t>(k)]);
    const auto input = MLDictionaryFeatureProvider::withArrays({{"features", features}});
    const auto encoded = model->prediction(*input)->featureValue("encoded")->multiArrayValue();
    EXPECT_EQ(encoded->shape(), shape);
    const auto values = encoded->toFloatVector();
    // Asserted so that the loop cannot index past the shorter vector.
    ASSERT_EQ(values.size(), ref::encoded().size());
    // The tolerance has a fixed and a relative part: an expected value of 2 may be off by 0.0003,
    // one of 0 by 0.0001.
    for (std::size_t k = 0; k < values.size(); ++k)
        EXPECT_NEAR(values[k], ref::encoded()[k], 1e-4 + 1e-4 * std::abs(ref::encoded()[k]))
            << "element " << k;
}
