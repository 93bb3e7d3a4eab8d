/*
 * Turns a recording into a voice prompt by running it through the encoder, and stores such prompts
 * as raw float files. A path goes through loadAudio, which gives mono floats at 24 kHz, and then
 * into the overload on samples, which checks the duration, pads, predicts and copies at most 250
 * frames out. saveVoice writes only the floats, so loadVoice derives the frame count from the file
 * size. Apart from the logger, no state is kept between calls.
 */
#include "Sonaro/TTS/PocketTTS/PocketTtsVoiceCloner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/Shared/Download/AssetDownloader.h"
#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstants.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

namespace sonaro {

namespace fs = std::filesystem;
namespace ml = velto::platform::ml;

namespace {

constexpr std::size_t frameWidth = PocketTtsConstants::embeddingDim;

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The first `frames` frames of the encoder's [1, frames, dim] output, frame by frame.
std::vector<float> readConditioning(const ml::MLMultiArray& output, std::int64_t frames,
                                    std::int64_t dim) {
    std::vector<float> values;
    const auto count = static_cast<std::size_t>(frames * dim);
    values.reserve(count);
    // Contiguous data lies row by row, so the first frames * dim floats are exactly the wanted
    // frames and one copy takes them. Other element types or strided layouts go through the
    // indexed read below, which converts each value. The caller must keep `frames` within
    // shape[1], since neither path checks it.
    if (output.dataType() == ml::MLMultiArrayDataType::float32 && output.isContiguous()) {
        const auto* data = output.data<float>();
        values.assign(data, data + count);
        return values;
    }
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t k = 0; k < dim; ++k)
            values.push_back(static_cast<float>(output.value({0, f, k})));
    return values;
}

}  // namespace

const AppLogger& PocketTtsVoiceCloner::logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& file) {
    const auto format =
        AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    try {
        auto samples = AudioConverter(*format, false).resampleAudioFile(file);
        if (samples.empty())
            throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const velto::rt::CancellationError&) {
        // Cancellation passes through unchanged, so that a cancelled task is not reported as a
        // processing failure.
        throw;
    } catch (const std::exception& e) {
        throw PocketTTSError::processingFailed("Failed to load audio file: " +
                                               velto::rt::describe(e));
    }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& file,
                                                    const ml::MLModel& encoder) {
    return cloneVoice(loadAudio(file), encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples,
                                                    const ml::MLModel& encoder) {
    // Measured before padding, so the zeros cannot lift a recording over the minimum: 23999
    // samples are 0.99996 s and are refused, although padding would make them 24960.
    const double duration = static_cast<double>(samples.size()) / 24000.0;
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " +
                                               oneDecimal(duration) + "s (minimum 1.0s required)");
    if (duration > maxDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too long for voice cloning: " +
                                               oneDecimal(duration) + "s (maximum 30.0s allowed)");
    auto padded = samples;
    // The encoder gets whole frames of 1920 samples. One second is 24000 samples, 960 past the
    // twelfth frame, so 960 zeros follow and 13 frames go in. A length that already fits must skip
    // this, or a full frame of silence would be added.
    if (const auto rest = padded.size() % samplesPerFrame; rest != 0)
        padded.resize(padded.size() + (samplesPerFrame - rest), 0.0f);
    logger().info("Encoding " + std::to_string(padded.size()) + " samples (" +
                  oneDecimal(duration) + "s)");

    auto input = ml::MLMultiArray::make({1, 1, static_cast<std::int64_t>(padded.size())},
                                        ml::MLMultiArrayDataType::float32);
    std::memcpy(input->data<float>(), padded.data(), padded.size() * sizeof(float));
    const auto output =
        encoder.prediction(*ml::MLDictionaryFeatureProvider::withArrays({{"audio", input}}));
    const auto value = output->featureValue("conditioning");
    if (!value || value->type() != ml::MLFeatureType::multiArray || !value->multiArrayValue())
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& conditioning = *value->multiArrayValue();
    const auto& shape = conditioning.shape();
    // Rank and batch size are tested before shape[1] and shape[2] are read; readConditioning takes
    // its values from batch index 0.
    if (shape.size() != 3 || shape[0] < 1)
        throw PocketTTSError::processingFailed("Encoder output of shape " +
                                               conditioning.shapeDescription() +
                                               " is not [1, frames, dim]");
    const auto frames = shape[1];
    const auto dim = shape[2];
    // Frames past the limit are dropped from the end: of 300 encoded frames the first 250 remain.
    const auto used = std::min<std::int64_t>(frames, maxFrames);
    logger().info("Encoded to " + std::to_string(frames) + " frames, using " + std::to_string(used));
    auto values = readConditioning(conditioning, used, dim);
    if (static_cast<std::int64_t>(values.size()) != used * dim)
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " +
                                               std::to_string(values.size()) + ", expected " +
                                               std::to_string(used * dim));
    return {std::move(values), static_cast<int>(used)};
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    // promptLength is not stored. 250 frames of 1024 floats make 1024000 bytes, logged as 1000 KB.
    std::string bytes(voice.audioPrompt.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
    AssetDownloader::writeAtomically(bytes, file);
    logger().info("Saved voice to " + file.filename().string() + " (" +
                  std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& file) {
    // The size decides before anything is read: an oversized file is refused unread.
    const auto size = static_cast<std::size_t>(fs::file_size(file));
    const auto values = size / 4;
    // Files under 4 bytes need their own test: they hold 0 values, and 0 % 1024 is 0, so the
    // remainder alone would accept them. 4096 bytes are 1024 values, one frame; 6000 bytes are
    // 1500 values and leave 476 over.
    if (size < 4 || values % frameWidth != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                               " bytes (not divisible by embedding dim 1024)");
    const auto frames = values / frameWidth;
    if (values > static_cast<std::size_t>(maxFrames) * frameWidth)
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) +
                                               " frames (max 250)");
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(values);
    PocketTtsConstantsLoader::readPrefix(file, voice.audioPrompt.data(), values * sizeof(float));
    voice.promptLength = static_cast<int>(frames);
    logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) +
                  " frames (" + std::to_string(size / 1024) + " KB)");
    return voice;
}

}  // namespace sonaro
