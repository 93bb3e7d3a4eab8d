/*
 * Turns a test's options into model bundles on disk and loads them, so the code under test runs
 * its usual path with predictable numbers. The options travel as bundle parameters, which the
 * fakes read back when they are built, and each prediction notes its input in a Calls record
 * shared with the test. The mel fake's features feed the encoder fake, so the sign of the audio
 * decides the winning class. FakeCtcKinds::models is static and registers nothing, so a
 * FakeCtcKinds value must be alive when it is called.
 */
#pragma once

// Fake CTC model kinds for vocabulary boosting: a mel-spectrogram front end whose features are
// means of the audio, and an encoder whose CTC head favours the first class for negative
// features and the last one otherwise.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonaro/Vocabulary/CtcModels.h"
#include "tests/Sonaro/ModelKindTestSupport.h"

namespace sonaro::ctctest {

using namespace kindtest;

// Samples in one full model input, 15 s at 16 kHz. Spread over the default 188 frames this is
// about 1276.6 samples per frame.
constexpr std::int64_t fullPass = 240000;

// What the fake models were given.
struct Calls {
    // Both fakes hold it while they add to the lists. The tests read the lists without it, once
    // the calls have returned.
    std::mutex mutex;
    struct Mel {
        std::int64_t audioLength;
        float firstSample;
        float lastWritten;
        float largestPadding;  // beyond the written samples
        MLMultiArrayDataType type;
    };
    std::vector<Mel> mel;
    // The mel_length value of each encoder prediction, in order of the calls.
    std::vector<std::int64_t> encoderLengths;
};

// Features: the mean of the audio over each of `frames` equal stretches of the full pass.
class FakeMelKind : public ModelKind {
public:
    FakeMelKind(std::shared_ptr<Calls> calls, const ModelBundle& b)
        : calls_(std::move(calls)),
          frames_(b.integerParameter("frames", 188)),
          rank4_(b.integerParameter("rank4", 0) != 0),
          withFeatures_(b.integerParameter("withFeatures", 1) != 0),
          melLength_(b.integerParameter("melLength", -1)) {}

    void predict(MLPredictionContext& context) override {
        auto audioArray = context.inputArray("audio");
        const auto audio = audioArray->toFloatVector();
        // The array has a fixed size, and this input says how many of its samples are real; the
        // rest is padding.
        const auto n = static_cast<std::int64_t>(context.inputArray("audio_length")->value(0));
        {
            std::lock_guard lock(calls_->mutex);
            // Stays 0 when the samples fill the array or when everything after them is zero.
            float padding = 0;
            for (std::size_t i = static_cast<std::size_t>(n); i < audio.size(); ++i)
                padding = std::max(padding, std::fabs(audio[i]));
            calls_->mel.push_back({n, audio[0], n > 0 ? audio[static_cast<std::size_t>(n - 1)] : 0,
                                   padding, audioArray->dataType()});
        }
        if (withFeatures_) {
            auto features = context.makeOutput(
                "melspectrogram_features", rank4_ ? Shape{1, 1, frames_, 1} : Shape{1, 1, frames_},
                MLMultiArrayDataType::float32);
            // Divides the whole array, padding included, so a frame keeps its length however short
            // the audio is. One second fills frames 0 to 12 and the rest average zeros.
            const double perFrame =
                static_cast<double>(audio.size()) / static_cast<double>(frames_);
            for (std::int64_t f = 0; f < frames_; ++f) {
                // The end of a stretch is computed just as the start of the next, so no sample
                // between them is lost or counted twice: frame 0 covers 0 to 1275 and frame 1
                // starts at 1276.
                const auto begin = static_cast<std::size_t>(static_cast<double>(f) * perFrame);
                const auto end = static_cast<std::size_t>(static_cast<double>(f + 1) * perFrame);
                double sum = 0;
                for (auto i = begin; i < end; ++i) sum += audio[i];
                // With more frames than samples a stretch can be empty; dividing by at least 1
                // then gives 0 instead of NaN.
                features->setValue(
                    f, sum / static_cast<double>(std::max<std::size_t>(1, end - begin)));
            }
        }
        if (melLength_ != -2) {
            auto length = context.makeOutput("mel_length", {1}, MLMultiArrayDataType::int32);
            // Zero or more is reported as it stands, even where it contradicts the features'
            // shape, so tests can feed a wrong length.
            length->setValue(0, static_cast<double>(melLength_ >= 0 ? melLength_ : frames_));
        }
    }

private:
    std::shared_ptr<Calls> calls_;
    std::int64_t frames_;
    bool rank4_;
    bool withFeatures_;
    std::int64_t melLength_;  // -1: the frame count, -2: no output
};

// Logits feature × (v + 1) + 0.01 v for every class v of every frame.
class FakeEncoderKind : public ModelKind {
public:
    FakeEncoderKind(std::shared_ptr<Calls> calls, const ModelBundle& b)
        : calls_(std::move(calls)),
          classes_(b.integerParameter("classes", 5)),
          laterClasses_(b.integerParameter("laterClasses", -1)),
          output_(b.stringParameter("output", "ctc_head_raw_output")),
          rank_(b.integerParameter("rank", 3)) {}

    void predict(MLPredictionContext& context) override {
        const auto features = context.inputArray("melspectrogram_features")->toFloatVector();
        std::int64_t classes = classes_;
        {
            std::lock_guard lock(calls_->mutex);
            calls_->encoderLengths.push_back(
                static_cast<std::int64_t>(context.inputArray("mel_length")->value(0)));
            // The counter moves only when laterClasses is set. The first prediction sees 0 and
            // keeps the usual count; later ones switch.
            if (laterClasses_ > 0 && predictions_++ > 0) classes = laterClasses_;
        }
        // Comes after the recording, so the encoder call is still noted when no output is made.
        if (output_ == "none") return;
        // All other dimensions of the features are 1, so the element count is the frame count for
        // rank 3 and rank 4 alike.
        const auto frames = static_cast<std::int64_t>(features.size());
        Shape shape = rank_ == 4   ? Shape{1, classes, 1, frames}
                      : rank_ == 2 ? Shape{1, frames}
                                   : Shape{1, frames, classes};
        auto head = context.makeOutput(output_, shape, MLMultiArrayDataType::float32);
        // There is no class axis to fill; the shape alone is what the rank check needs.
        if (rank_ == 2) return;
        for (std::int64_t t = 0; t < frames; ++t)
            for (std::int64_t v = 0; v < classes; ++v) {
                // With five classes a feature of 0 gives 0, 0.01 up to 0.04, so the last class
                // wins narrowly. A feature of -1 gives -1, -1.99 down to -4.96, so the first wins.
                const double logit =
                    features[static_cast<std::size_t>(t)] * static_cast<double>(v + 1) +
                    0.01 * static_cast<double>(v);
                if (rank_ == 4)
                    head->setValue({0, v, 0, t}, logit);
                else
                    head->setValue({0, t, v}, logit);
            }
    }

private:
    std::shared_ptr<Calls> calls_;
    std::int64_t classes_;
    std::int64_t laterClasses_;
    std::string output_;
    std::int64_t rank_;
    int predictions_ = 0;
};

struct MelOptions {
    MLMultiArrayDataType audioType = MLMultiArrayDataType::float32;
    Shape audioShape{1, fullPass};
    std::int64_t frames = 188;
    bool rank4 = false;
    bool withFeatures = true;
    std::int64_t melLength = -1;
};

// Tests fill this by position, as in {5, -1, "none", 3}, so the order of the fields matters.
struct EncoderOptions {
    // Counts the blank, which takes the last id.
    std::int64_t classes = 5;
    std::int64_t laterClasses = -1;
    std::string output = "ctc_head_raw_output";
    std::int64_t rank = 3;
};

// The tokenizer files of vocabulary rescoring, with the letters a to d as tokens 0 to 3.
inline void writeLetterTokenizer(const std::filesystem::path& folder) {
    // Opening a file does not create its folder, so the folder has to exist first.
    std::filesystem::create_directories(folder);
    // Without merges a word falls apart into single letters, so "abba" becomes 0, 1, 1, 0. The
    // temporary stream closes at the end of the statement, which leaves the file complete for the
    // next reader.
    std::ofstream(folder / "tokenizer.json") << R"({
      "pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "d": 3}, "merges": []}})";
    std::ofstream(folder / "tokenizer_config.json") << "{}";
}

// The two kinds, registered for the life of the value, and model sets written with them.
struct FakeCtcKinds {
    // Must stay ahead of the two kinds, whose factories copy this pointer as they are initialised.
    // Each model holds a copy too, so the record lives as long as its last user.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    ScopedModelKind melKind{"fake-ctc-mel", [c = calls](const ModelBundle& b) {
                                return std::make_unique<FakeMelKind>(c, b);
                            }};
    ScopedModelKind encoderKind{"fake-ctc-encoder", [c = calls](const ModelBundle& b) {
                                    return std::make_unique<FakeEncoderKind>(c, b);
                                }};

    // Both bundles in `folder`, loaded; a letter per class but the last, the blank.
    static CtcModels models(const fs::path& folder, MelOptions mel = {},
                            EncoderOptions encoder = {}) {
        // Flags are written as 1 or 0 because the kind reads them back as integers.
        auto melWriter = ModelBundleWriter("fake-ctc-mel")
                             .parameter("frames", mel.frames)
                             .parameter("rank4", mel.rank4 ? 1 : 0)
                             .parameter("withFeatures", mel.withFeatures ? 1 : 0)
                             .parameter("melLength", mel.melLength)
                             .input("audio", mel.audioType, mel.audioShape)
                             .input("audio_length", MLMultiArrayDataType::int32, {1});
        melWriter.write(folder / "MelSpectrogram.mlmodelc");
        // The features input has to follow the mel fake's rank, since it receives that model's
        // output. FakeEncoderKind never reads input_1.
        ModelBundleWriter("fake-ctc-encoder")
            .parameter("classes", encoder.classes)
            .parameter("laterClasses", encoder.laterClasses)
            .parameter("output", encoder.output)
            .parameter("rank", encoder.rank)
            .input("melspectrogram_features", MLMultiArrayDataType::float32,
                   mel.rank4 ? Shape{1, 1, -1, 1} : Shape{1, 1, -1})
            .input("mel_length", MLMultiArrayDataType::int32, {1})
            .input("input_1", MLMultiArrayDataType::float16, {1, 1, 1, 1})
            .write(folder / "AudioEncoder.mlmodelc");
        std::map<std::int64_t, std::string> vocabulary;
        // Stops one short of the class count, so 5 classes give a to d for 0 to 3 and the blank,
        // 4, has no entry.
        for (std::int64_t v = 0; v + 1 < encoder.classes; ++v)
            vocabulary[v] = std::string(1, static_cast<char>('a' + v));
        // Loading reads the bundles written above, so both writes must be done by now.
        return CtcModels{MLModel::load(folder / "MelSpectrogram.mlmodelc"),
                         MLModel::load(folder / "AudioEncoder.mlmodelc"),
                         CtcModels::defaultConfiguration(), vocabulary, CtcModelVariant::ctc110m};
    }
};

}  // namespace sonaro::ctctest
