/*
 * Turns a stretch of audio and a set of per-frame speaker masks into one embedding per mask. The
 * audio is written once into the waveform input, and each sufficiently active mask is then written
 * into the mask input and sent through the model. Audio shorter than the window is repeated to
 * fill it, and the mask is repeated over the matching number of frames so that both stay aligned.
 */
#include "Sonaro/Diarizer/Streaming/EmbeddingExtractor.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Sonaro/Shared/ML/ZeroCopyDiarizerFeatureProvider.h"

namespace sonaro {

namespace {
// Repeats data[0, filled) end to end until `length` values are set.
void repeatToLength(float* data, std::int64_t filled, std::int64_t length) {
    // With nothing to repeat, filled would never grow and the loop below would not end.
    if (filled < 1) return;
    while (filled < length) {
        // The filled part doubles on each pass until the rest is shorter: 3 values stretched to 10
        // go 3, 6, 10. Copying at most filled values keeps source and target from overlapping, as
        // memcpy requires.
        const auto n = std::min(length - filled, filled);
        std::memcpy(data + filled, data, static_cast<std::size_t>(n) * sizeof(float));
        filled += n;
    }
}
}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) const {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    // The first mask sets the frame count for the whole call; longer masks are cut to it and
    // shorter ones leave zeros at the end.
    const auto F = static_cast<std::int64_t>(masks.front().size());
    const auto n = static_cast<std::int64_t>(audio.size());

    auto waveform = memoryOptimizer_.createAlignedArray({3, windowSamples}, MLMultiArrayDataType::float32);
    auto maskInput = memoryOptimizer_.createAlignedArray({3, F}, MLMultiArrayDataType::float32);
    // The window rows are a multiple of the aligned row length, so the waveform is contiguous
    // and filled in place; the mask rows may be padded and are written through their strides.
    const auto copied = std::min<std::int64_t>(n, 3 * windowSamples);
    if (waveform->isContiguous()) {
        float* wave = waveform->data<float>();
        std::memcpy(wave, audio.data(), static_cast<std::size_t>(copied) * sizeof(float));
        if (n < windowSamples) repeatToLength(wave, n, windowSamples);
    } else {
        // A padded array cannot take one flat copy, so the rows are built in a plain buffer first
        // and then written through the strides.
        std::vector<float> wave(static_cast<std::size_t>(3 * windowSamples), 0.0f);
        std::copy_n(audio.begin(), copied, wave.begin());
        if (n < windowSamples) repeatToLength(wave.data(), n, windowSamples);
        writeElements(*waveform, 0, wave.data(), 3 * windowSamples);
    }

    // Number of mask frames the real audio covers, rounded to nearest. With F = 589 and n = 80000
    // this is (47120000 + 80000) / 160000 = 295.
    const auto maskFrames = (F * n + windowSamples / 2) / windowSamples;
    std::vector<float> maskRow(static_cast<std::size_t>(F));
    // Built once for all masks: each pass rewrites maskInput, so the provider has to keep
    // referring to that same array.
    ZeroCopyDiarizerFeatureProvider provider(
        {{"waveform", MLFeatureValue::make(waveform)}, {"mask", MLFeatureValue::make(maskInput)}});

    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
        if (minActivityThreshold > activity) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        // Clears what the previous mask left, since a shorter mask does not overwrite the whole
        // row.
        std::fill(maskRow.begin(), maskRow.end(), 0.0f);
        const auto length = std::min<std::int64_t>(static_cast<std::int64_t>(mask.size()), F);
        const auto m = std::min<std::int64_t>(maskFrames, length);
        std::copy_n(mask.begin(), m, maskRow.begin());
        // Repeats the mask as the waveform was repeated: 295 covered frames of 589 are followed by
        // the first 294 again.
        if (m >= 1 && m < length) repeatToLength(maskRow.data(), m, length);
        writeElements(*maskInput, 0, maskRow.data(), F);

        auto output = wespeakerModel_->prediction(provider);
        auto value = output->featureValue("embedding");
        std::vector<float> embedding(embeddingSize, 0.0f);
        if (value && value->type() == MLFeatureType::multiArray && value->multiArrayValue()) {
            const auto& out = *value->multiArrayValue();
            try {
                auto view = memoryOptimizer_.createZeroCopyView(out, {1, embeddingSize}, 0);
                embedding = view->toFloatVector();
            } catch (const std::exception&) {
                // If the view cannot be made, the values are copied out instead; a shorter output
                // leaves the remaining entries zero.
                const auto values = out.toFloatVector();
                std::copy_n(values.begin(), std::min<std::size_t>(values.size(), embeddingSize),
                            embedding.begin());
            }
        }
        embeddings.push_back(std::move(embedding));
    }
    return embeddings;
}

}  // namespace sonaro
