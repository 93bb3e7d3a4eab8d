#pragma once

// Fake Parakeet TDT model kinds for the batch recogniser's tests: a preprocessor and encoder that
// pass one value per 80 ms frame through, a counting decoder whose output names its label, and a
// joint that answers from a script, or from the frame's value when no script is left.

#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/ASR/TDT/TdtDecoderState.h"
#include "Sonaro/Shared/ML/MLTypes.h"
#include "tests/Sonaro/ModelKindTestSupport.h"

namespace sonaro::asrtest {

using namespace kindtest;

constexpr std::int64_t blank = 8192;
constexpr std::int64_t frameSamples = 1280;
// Samples carry token ids as multiples of 1/1024 (exact in 16-bit PCM as id × 32).
constexpr float tokenScale = 1024.0f;

struct JointAnswer {
    std::int64_t token;
    float probability;
    std::int64_t durationIndex;
};

// What the fakes were asked, and the joint's script.
struct ModelScript {
    std::mutex mutex;
    std::deque<JointAnswer> answers;  // replayed in call order while not empty
    bool tokensFromFrames = true;     // else a blank advancing one frame once the script is out
    struct JointCall {
        float frameValue;
        float label;
    };
    std::vector<JointCall> jointCalls;
    std::vector<std::int64_t> decoderLabels;
    std::vector<std::int64_t> audioLengths;  // preprocessor "audio_length"
    std::vector<float> firstSamples;         // preprocessor "audio_signal"[0]
    int preprocessorCalls = 0;
    int encoderCalls = 0;
    // Counts in the joint's log at which the decoder had run this often (priming checks).
    std::vector<std::size_t> decoderRunsAtJointCall;

    void script(std::vector<JointAnswer> list) {
        std::lock_guard lock(mutex);
        answers.assign(list.begin(), list.end());
    }
    std::vector<float> visitedFrames() {
        std::lock_guard lock(mutex);
        std::vector<float> out;
        for (auto& c : jointCalls) out.push_back(c.frameValue);
        return out;
    }
};

// mel[0, 0, f] = the sample in the middle of frame f; "mel_length" = ceil(audio_length / 1280).
class FakePreprocessorKind : public ModelKind {
public:
    FakePreprocessorKind(std::shared_ptr<ModelScript> s, const ModelBundle&) : s_(std::move(s)) {}
    void predict(MLPredictionContext& context) override {
        auto audio = context.inputArray("audio_signal");
        const auto n = audio->shape().back();
        const auto length = static_cast<std::int64_t>(context.inputArray("audio_length")->value(0));
        {
            std::lock_guard lock(s_->mutex);
            ++s_->preprocessorCalls;
            s_->audioLengths.push_back(length);
            s_->firstSamples.push_back(static_cast<float>(audio->value(0)));
        }
        const std::int64_t frames = (n + frameSamples - 1) / frameSamples;
        auto mel = context.makeOutput("mel", {1, 1, frames}, MLMultiArrayDataType::float32);
        const float* data = audio->data<float>();
        const auto stride = audio->strides().back();
        for (std::int64_t f = 0; f < frames; ++f)
            mel->setValue(f, data[std::min(f * frameSamples + frameSamples / 2, n - 1) * stride]);
        auto melLength = context.makeOutput("mel_length", {1}, MLMultiArrayDataType::int32);
        melLength->setValue(0, static_cast<double>((length + frameSamples - 1) / frameSamples));
    }

private:
    std::shared_ptr<ModelScript> s_;
};

// "encoder" [1, 1024, T] (or [1, T, 1024] with "timeMajor") whose feature 0 of frame t is mel[t];
// "encoder_length" = mel_length (or the parameter "length" when given).
class FakeEncoderKind : public ModelKind {
public:
    FakeEncoderKind(std::shared_ptr<ModelScript> s, const ModelBundle& b)
        : s_(std::move(s)),
          timeMajor_(b.integerParameter("timeMajor", 0) != 0),
          length_(b.integerParameter("length", -1)),
          withOutput_(b.integerParameter("withOutput", 1) != 0) {}
    void predict(MLPredictionContext& context) override {
        {
            std::lock_guard lock(s_->mutex);
            ++s_->encoderCalls;
        }
        auto mel = context.inputArray("mel");
        const auto frames = mel->shape().back();
        if (withOutput_) {
            auto out = context.makeOutput(
                "encoder", timeMajor_ ? Shape{1, frames, 1024} : Shape{1, 1024, frames},
                MLMultiArrayDataType::float32);
            for (std::int64_t t = 0; t < frames; ++t)
                out->setValue(timeMajor_ ? std::initializer_list<std::int64_t>{0, t, 0}
                                         : std::initializer_list<std::int64_t>{0, 0, t},
                              mel->value(t));
        }
        auto length = context.makeOutput("encoder_length", {1}, MLMultiArrayDataType::int32);
        length->setValue(0, length_ >= 0 ? static_cast<double>(length_)
                                         : context.inputArray("mel_length")->value(0));
    }

private:
    std::shared_ptr<ModelScript> s_;
    bool timeMajor_;
    std::int64_t length_;
    bool withOutput_;
};

// "decoder" filled with the label; "h_out" = "h_in" with element 0 counted up, "c_out" = "c_in".
class FakeDecoderKind : public ModelKind {
public:
    FakeDecoderKind(std::shared_ptr<ModelScript> s, const ModelBundle& b)
        : s_(std::move(s)), timeMajor_(b.integerParameter("timeMajor", 0) != 0) {}
    void predict(MLPredictionContext& context) override {
        const auto label = static_cast<std::int64_t>(context.inputArray("targets")->value(0));
        {
            std::lock_guard lock(s_->mutex);
            s_->decoderLabels.push_back(label);
        }
        auto out = context.makeOutput("decoder", timeMajor_ ? Shape{1, 1, 640} : Shape{1, 640, 1},
                                      MLMultiArrayDataType::float32);
        out->fill(static_cast<double>(label));
        auto h = context.inputArray("h_in")->toFloatVector();
        auto c = context.inputArray("c_in")->toFloatVector();
        h[0] += 1;
        context.makeOutput("h_out", {2, 1, 640}, MLMultiArrayDataType::float32)->assign(h);
        context.makeOutput("c_out", {2, 1, 640}, MLMultiArrayDataType::float32)->assign(c);
    }

private:
    std::shared_ptr<ModelScript> s_;
    bool timeMajor_;
};

// Replays the script; without one, a frame holding token k (value k / 1024, k > 0) gives k once
// (not again while the label is k) and every other frame a blank, each advancing one frame.
class FakeJointKind : public ModelKind {
public:
    FakeJointKind(std::shared_ptr<ModelScript> s, const ModelBundle&) : s_(std::move(s)) {}
    void predict(MLPredictionContext& context) override {
        const auto frame = static_cast<float>(context.inputArray("encoder_step")->value(0));
        const auto label = static_cast<float>(context.inputArray("decoder_step")->value(0));
        JointAnswer a{blank, 1.0f, 1};
        {
            std::lock_guard lock(s_->mutex);
            s_->jointCalls.push_back({frame, label});
            s_->decoderRunsAtJointCall.push_back(s_->decoderLabels.size());
            if (!s_->answers.empty()) {
                a = s_->answers.front();
                s_->answers.pop_front();
            } else if (s_->tokensFromFrames) {
                const auto k = static_cast<std::int64_t>(std::lround(frame * tokenScale));
                if (k > 0 && static_cast<std::int64_t>(label) != k) a = {k, 0.9f, 1};
            }
        }
        context.makeOutput("token_id", {1, 1, 1}, MLMultiArrayDataType::int32)
            ->setValue(0, static_cast<double>(a.token));
        context.makeOutput("token_prob", {1, 1, 1}, MLMultiArrayDataType::float32)
            ->setValue(0, a.probability);
        context.makeOutput("duration", {1, 1, 1}, MLMultiArrayDataType::int32)
            ->setValue(0, static_cast<double>(a.durationIndex));
    }

private:
    std::shared_ptr<ModelScript> s_;
};

// The four kinds, registered for the life of the value.
struct FakeTdtKinds {
    std::shared_ptr<ModelScript> script = std::make_shared<ModelScript>();
    ScopedModelKind preprocessor{"fake-tdt-preprocessor", [s = script](const ModelBundle& b) {
                                     return std::make_unique<FakePreprocessorKind>(s, b);
                                 }};
    ScopedModelKind encoder{"fake-tdt-encoder", [s = script](const ModelBundle& b) {
                                return std::make_unique<FakeEncoderKind>(s, b);
                            }};
    ScopedModelKind decoder{"fake-tdt-decoder", [s = script](const ModelBundle& b) {
                                return std::make_unique<FakeDecoderKind>(s, b);
                            }};
    ScopedModelKind joint{"fake-tdt-joint", [s = script](const ModelBundle& b) {
                              return std::make_unique<FakeJointKind>(s, b);
                          }};
};

struct BundleOptions {
    bool decoderTimeMajor = false;
    bool encoderTimeMajor = false;
    std::int64_t encoderLength = -1;
    bool encoderOutput = true;
    // An encoder input only the preprocessor's own input has (the fallback rule).
    bool encoderWantsAudioLength = false;
};

inline void writePreprocessor(const fs::path& folder) {
    ModelBundleWriter("fake-tdt-preprocessor")
        .input("audio_signal", MLMultiArrayDataType::float32, {1, -1})
        .input("audio_length", MLMultiArrayDataType::int32, {1})
        .output("mel", MLMultiArrayDataType::float32, {1, 1, -1})
        .output("mel_length", MLMultiArrayDataType::int32, {1})
        .write(folder / "Preprocessor.mlmodelc");
}

inline void writeEncoder(const fs::path& folder, const BundleOptions& o = {}) {
    auto w = ModelBundleWriter("fake-tdt-encoder")
                 .parameter("timeMajor", o.encoderTimeMajor ? 1 : 0)
                 .parameter("length", o.encoderLength)
                 .parameter("withOutput", o.encoderOutput ? 1 : 0)
                 .input("mel", MLMultiArrayDataType::float32, {1, 1, -1})
                 .input("mel_length", MLMultiArrayDataType::int32, {1})
                 .output("encoder_length", MLMultiArrayDataType::int32, {1});
    if (o.encoderOutput) w.output("encoder", MLMultiArrayDataType::float32, {1, -1, -1});
    if (o.encoderWantsAudioLength) w.input("audio_length", MLMultiArrayDataType::int32, {1});
    w.write(folder / "Encoder.mlmodelc");
}

inline void writeDecoder(const fs::path& folder, const BundleOptions& o = {}) {
    ModelBundleWriter("fake-tdt-decoder")
        .parameter("timeMajor", o.decoderTimeMajor ? 1 : 0)
        .input("targets", MLMultiArrayDataType::int32, {1, 1})
        .input("target_length", MLMultiArrayDataType::int32, {1})
        .input("h_in", MLMultiArrayDataType::float32, {2, 1, 640})
        .input("c_in", MLMultiArrayDataType::float32, {2, 1, 640})
        .output("decoder", MLMultiArrayDataType::float32,
                o.decoderTimeMajor ? Shape{1, 1, 640} : Shape{1, 640, 1})
        .output("h_out", MLMultiArrayDataType::float32, {2, 1, 640})
        .output("c_out", MLMultiArrayDataType::float32, {2, 1, 640})
        .write(folder / "Decoder.mlmodelc");
}

inline void writeJoint(const fs::path& folder) {
    ModelBundleWriter("fake-tdt-joint")
        .input("encoder_step", MLMultiArrayDataType::float32, {1, 1024, 1})
        .input("decoder_step", MLMultiArrayDataType::float32, {1, 640, 1})
        .output("token_id", MLMultiArrayDataType::int32, {1, 1, 1})
        .output("token_prob", MLMultiArrayDataType::float32, {1, 1, 1})
        .output("duration", MLMultiArrayDataType::int32, {1, 1, 1})
        .write(folder / "JointDecision.mlmodelc");
}

// The four bundles of a model folder.
inline void writeModelSet(const fs::path& folder, const BundleOptions& o = {}) {
    writePreprocessor(folder);
    writeEncoder(folder, o);
    writeDecoder(folder, o);
    writeJoint(folder);
}

// An encoder output whose feature 0 of frame t is values[t].
inline std::shared_ptr<MLMultiArray> encoderFrames(const std::vector<float>& values,
                                                   bool timeMajor = false) {
    const auto n = static_cast<std::int64_t>(values.size());
    auto a = MLMultiArray::make(timeMajor ? Shape{1, n, 1024} : Shape{1, 1024, n},
                                MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < n; ++t)
        a->setValue(timeMajor ? std::initializer_list<std::int64_t>{0, t, 0}
                              : std::initializer_list<std::int64_t>{0, 0, t},
                    values[static_cast<std::size_t>(t)]);
    return a;
}

// Frame t holds the value t (the joint records which frame it was asked about).
inline std::shared_ptr<MLMultiArray> numberedFrames(std::int64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::int64_t t = 0; t < n; ++t) v[static_cast<std::size_t>(t)] = static_cast<float>(t);
    return encoderFrames(v);
}

}  // namespace sonaro::asrtest
