/*
 * Lets tests run the end-of-utterance recogniser without real models, on answers written down
 * beforehand. writeModelFolder writes bundles that name the three kinds, and FakeEouKinds
 * registers those kinds and hands each the same Script. A successful encoder call moves the next
 * window's answers into the current queue, and the joint then takes one answer per call from it.
 * On the way the fakes record what they were given, so a test can check the inputs as well as the
 * transcript. The fakes touch the script under its mutex, since predictions may run on several
 * threads.
 */
#pragma once

// Fake model kinds of the end-of-utterance recogniser: a streaming encoder that passes its caches
// on (pre_cache counted up), a stateful decoder that echoes its label, and a joint whose arg-max
// answers come from a per-window script. Shared by the recogniser's tests and the application's.

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "Sonaro/ASR/Streaming/RnntDecoder.h"
#include "Sonaro/Shared/ML/MLTypes.h"
#include "runtime/Error.h"
#include "tests/Sonaro/ModelKindTestSupport.h"

namespace sonaro::eoutest {

using namespace kindtest;

inline constexpr std::int64_t blank = RnntDecoder::blankId;
inline constexpr std::int64_t eou = RnntDecoder::eouId;

// Shared by the three fakes and the test. For example, windows {{1}, {2, 3}} make the first
// successful encoder call queue 1 and the second queue 2 and 3; once the queue is dry the joint
// answers blank.
struct Script {
    std::mutex mutex;
    std::deque<std::vector<std::int64_t>> windows;  // joint answers of each encoder call
    std::deque<std::int64_t> answers;               // the current window's; blank when out
    int encoderCalls = 0;
    int failEncoderCalls = 0;   // the next this many encoder calls fail
    int failAtEncoderCall = 0;  // the encoder call with this number (from 1) fails
    std::vector<float> preCacheSeen;
    std::vector<std::int64_t> audioLengths;
    std::vector<std::int64_t> decoderLabels;
    std::vector<float> jointFrames;
    std::vector<float> jointLabels;
};

// "encoded_output" [1, 2, frames] whose feature 0 of frame t is t; caches passed through,
// "new_pre_cache" with element 0 counted up.
class FakeEncoderKind : public ModelKind {
public:
    FakeEncoderKind(std::shared_ptr<Script> s, const ModelBundle& b)
        : s_(std::move(s)),
          frames_(b.integerParameter("frames", 4)),
          withPreCache_(b.integerParameter("withPreCache", 1) != 0),
          withEncoded_(b.integerParameter("withEncoded", 1) != 0) {}
    void predict(MLPredictionContext& c) override {
        auto pre = c.inputArray("pre_cache");
        {
            std::lock_guard lock(s_->mutex);
            // The count goes up before either failure check, so failed calls are counted too: one
            // failure and one retry give 2. A throw leaves before the records and the window queue
            // are touched, so the retry gets the same scripted answers.
            ++s_->encoderCalls;
            if (s_->encoderCalls == s_->failAtEncoderCall)
                throw velto::rt::GenericError("encoder failed");
            if (s_->failEncoderCalls > 0) {
                --s_->failEncoderCalls;
                throw velto::rt::GenericError("encoder failed");
            }
            s_->preCacheSeen.push_back(static_cast<float>(pre->value(0)));
            s_->audioLengths.push_back(
                static_cast<std::int64_t>(c.inputArray("audio_length")->value(0)));
            // Answers the last window did not use are dropped, so they cannot leak into this one.
            s_->answers.clear();
            if (!s_->windows.empty()) {
                s_->answers.assign(s_->windows.front().begin(), s_->windows.front().end());
                s_->windows.pop_front();
            }
        }
        // Without this output the call itself succeeds and new_pre_cache can still be written, so
        // the recogniser has to notice the gap itself.
        if (withEncoded_) {
            auto out =
                c.makeOutput("encoded_output", {1, 2, frames_}, MLMultiArrayDataType::float32);
            for (std::int64_t t = 0; t < frames_; ++t)
                out->setValue({0, 0, t}, static_cast<double>(t));
        }
        // Counting up makes the hand-over visible: preCacheSeen reads 0, 1, 2 over three windows
        // only if each got the cache of the one before.
        if (withPreCache_) {
            auto next = c.makeOutput("new_pre_cache", pre->shape(), MLMultiArrayDataType::float32);
            next->copyFrom(*pre);
            next->setValue(0, pre->value(0) + 1);
        }
        for (const char* name : {"cache_last_channel", "cache_last_time", "cache_last_channel_len"})
            c.setOutput(std::string("new_") + name, MLFeatureValue::make(c.inputArray(name)));
    }

private:
    std::shared_ptr<Script> s_;
    std::int64_t frames_;
    bool withPreCache_, withEncoded_;
};

// "decoder" [1, 640, steps]: the label in the last step, -1 before it; "h_out" = "h_in" with
// element 0 counted up.
class FakeDecoderKind : public ModelKind {
public:
    FakeDecoderKind(std::shared_ptr<Script> s, const ModelBundle& b)
        : s_(std::move(s)), steps_(b.integerParameter("steps", 1)) {}
    void predict(MLPredictionContext& c) override {
        const auto label = static_cast<std::int64_t>(c.inputArray("targets")->value(0));
        {
            std::lock_guard lock(s_->mutex);
            s_->decoderLabels.push_back(label);
        }
        auto out = c.makeOutput("decoder", {1, 640, steps_}, MLMultiArrayDataType::float32);
        // With steps 3 a row reads -1, -1, label, so a recogniser that took the first step would
        // hand the joint -1.
        out->fill(-1);
        for (std::int64_t i = 0; i < 640; ++i)
            out->setValue({0, i, steps_ - 1}, static_cast<double>(label));
        auto h = c.inputArray("h_in")->toFloatVector();
        // One is added per run, but the sum only grows when the caller feeds h_out back as h_in;
        // element 0 therefore counts the adopted outputs since the state was zero.
        h[0] += 1;
        c.makeOutput("h_out", {1, 1, 640}, MLMultiArrayDataType::float32)->assign(h);
        c.makeOutput("c_out", {1, 1, 640}, MLMultiArrayDataType::float32)
            ->assign(c.inputArray("c_in")->toFloatVector());
    }

private:
    std::shared_ptr<Script> s_;
    std::int64_t steps_;
};

// Answers from the script whatever its inputs are. Element 0 of encoder_step is the frame index
// written by FakeEncoderKind and element 0 of decoder_step the label echoed by FakeDecoderKind, so
// the two records show which frame and label each call was asked about.
class FakeJointKind : public ModelKind {
public:
    FakeJointKind(std::shared_ptr<Script> s, const ModelBundle&) : s_(std::move(s)) {}
    void predict(MLPredictionContext& c) override {
        std::int64_t answer = blank;
        {
            std::lock_guard lock(s_->mutex);
            s_->jointFrames.push_back(static_cast<float>(c.inputArray("encoder_step")->value(0)));
            s_->jointLabels.push_back(static_cast<float>(c.inputArray("decoder_step")->value(0)));
            if (!s_->answers.empty()) {
                answer = s_->answers.front();
                s_->answers.pop_front();
            }
        }
        c.makeOutput("token_id", {1}, MLMultiArrayDataType::int32)
            ->setValue(0, static_cast<double>(answer));
    }

private:
    std::shared_ptr<Script> s_;
};

// Each field becomes a bundle parameter that the fake reads in its constructor; the two flags also
// decide whether the output is declared at all.
struct BundleOptions {
    std::int64_t encoderFrames = 4;
    bool withPreCache = true;
    bool withEncoded = true;
    std::int64_t decoderSteps = 1;
};

// Seven entries but six usable ids: "+12" reads as 12 and "abc" is no number. The string is raw,
// so the u2581 escapes reach the JSON parser unconverted.
inline const char* vocabJson = R"({"1": "\u2581hello", "2": "\u2581world", "3": "s", "4": "\u2581",
  "+12": "\u2581plus", "abc": "x", "1024": "<EOU>"})";

// The three kinds, registered for the life of the value, answering from one script.
struct FakeEouKinds {
    // Declared first because the initialisers below run in this order and each lambda copies the
    // pointer. The copies also keep the script alive for a fake that outlives this value.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    ScopedModelKind encoderKind{"fake-eou-encoder", [s = script](const ModelBundle& b) {
                                    return std::make_unique<FakeEncoderKind>(s, b);
                                }};
    ScopedModelKind decoderKind{"fake-eou-decoder", [s = script](const ModelBundle& b) {
                                    return std::make_unique<FakeDecoderKind>(s, b);
                                }};
    ScopedModelKind jointKind{"fake-eou-joint", [s = script](const ModelBundle& b) {
                                  return std::make_unique<FakeJointKind>(s, b);
                              }};
};

// steps is written twice, as the parameter that sizes the fake's output and as the declared shape,
// and the two have to agree. The joint takes exactly one decoder step, so for steps above 1 the
// recogniser must cut the output down first.
inline void writeDecoderAndJoint(const fs::path& folder, std::int64_t steps = 1) {
    ModelBundleWriter("fake-eou-decoder")
        .parameter("steps", steps)
        .input("targets", MLMultiArrayDataType::int32, {1, 1})
        .input("target_length", MLMultiArrayDataType::int32, {1})
        .input("h_in", MLMultiArrayDataType::float32, {1, 1, 640})
        .input("c_in", MLMultiArrayDataType::float32, {1, 1, 640})
        .output("decoder", MLMultiArrayDataType::float32, {1, 640, steps})
        .output("h_out", MLMultiArrayDataType::float32, {1, 1, 640})
        .output("c_out", MLMultiArrayDataType::float32, {1, 1, 640})
        .write(folder / "decoder.mlmodelc");
    ModelBundleWriter("fake-eou-joint")
        .input("encoder_step", MLMultiArrayDataType::float32, {1, -1, 1})
        .input("decoder_step", MLMultiArrayDataType::float32, {1, 640, 1})
        .output("token_id", MLMultiArrayDataType::int32, {1})
        .write(folder / "joint_decision.mlmodelc");
}

// The three bundles and (unless told not to) "vocab.json" in `folder`.
inline fs::path writeModelFolder(const fs::path& folder, const BundleOptions& o = {},
                                 bool withVocab = true) {
    auto enc =
        ModelBundleWriter("fake-eou-encoder")
            .parameter("frames", o.encoderFrames)
            .parameter("withPreCache", o.withPreCache ? 1 : 0)
            .parameter("withEncoded", o.withEncoded ? 1 : 0)
            .input("audio_signal", MLMultiArrayDataType::float32, {1, 128, -1})
            .input("audio_length", MLMultiArrayDataType::int32, {1})
            .input("pre_cache", MLMultiArrayDataType::float32, {1, 128, -1})
            .input("cache_last_channel", MLMultiArrayDataType::float32, {17, 1, 70, 512})
            .input("cache_last_time", MLMultiArrayDataType::float32, {17, 1, 512, 8})
            .input("cache_last_channel_len", MLMultiArrayDataType::int32, {1})
            .output("new_cache_last_channel", MLMultiArrayDataType::float32, {17, 1, 70, 512})
            .output("new_cache_last_time", MLMultiArrayDataType::float32, {17, 1, 512, 8})
            .output("new_cache_last_channel_len", MLMultiArrayDataType::int32, {1});
    if (o.withEncoded) enc.output("encoded_output", MLMultiArrayDataType::float32, {1, 2, -1});
    if (o.withPreCache) enc.output("new_pre_cache", MLMultiArrayDataType::float32, {1, 128, -1});
    enc.write(folder / "streaming_encoder.mlmodelc");
    writeDecoderAndJoint(folder, o.decoderSteps);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // folder is returned.
    if (withVocab) std::ofstream(folder / "vocab.json") << vocabJson;
    return folder;
}

}  // namespace sonaro::eoutest
