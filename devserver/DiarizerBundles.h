#pragma once

// The offline speaker diarizer's files in the hub's layout, for tests and the reference server's
// model hub: the PLDA parameters file, and the four models as ML program bundles. The segmentation
// and filter-bank programs measure each 16 ms frame (256 samples) of a 10 s window: its mean
// magnitude and the mean magnitude of its sample-to-sample steps, which tell a low voice from a
// high one. Segmentation makes the low voice local speaker 0, the high voice local speaker 1 and
// quiet frames non-speech; the filter bank gives per frame a (low, high) voice indicator, the
// embedding net pools them with the frame weights and projects them with seeded random weights,
// and so does the PLDA projection.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "devserver/MilBundles.h"
#include "runtime/Base64.h"

namespace velto::testing::mil {

// The PLDA parameters file with the given psi values (little-endian float32).
inline void writePldaParameters(const std::filesystem::path& file, const std::vector<float>& psi) {
    std::string bytes(psi.size() * 4, '\0');
    std::memcpy(bytes.data(), psi.data(), bytes.size());
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"tensors": {"psi": {"shape": [)" << psi.size()
                        << R"(], "data_base64": ")" << rt::base64Encoded(bytes) << R"("}}})";
}

namespace diarizer {

constexpr std::int64_t windowSamples = 160000;
constexpr std::int64_t frames = 625;
constexpr std::int64_t frameSamples = windowSamples / frames;

// Designed values with a seeded jitter of at most `jitter`.
inline std::vector<float> jittered(std::vector<float> values, std::uint32_t seed, float jitter) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-jitter, jitter);
    for (auto& v : values) v += uniform(random);
    return values;
}

// Ops from the framed window `audio` ([batch, windowSamples] in `frames` frames) to
// "voices" (fp16, [batch, frames, 2]): relu(level - 2 step) for the low voice and
// relu(step - level / 10) for the high one.
inline void writeVoiceFeatures(ProgramWriter& w, const std::string& audio, const std::string& batch,
                               std::uint32_t seed) {
    const std::string b = batch == "?" ? "-1" : batch;
    const auto t = [&](const std::string& dtype, std::int64_t last) {
        return "tensor<" + dtype + ", [" + batch + ", " + std::to_string(frames) + ", " +
               std::to_string(last) + "]>";
    };
    const auto f = std::to_string(frames), n = std::to_string(frameSamples);
    w.values16("voice_w", {2, 2}, jittered({1.0f, -2.0f, -0.1f, 1.0f}, seed, 0.02f));
    w.values16("voice_b", {2}, jittered({0.0f, 0.0f}, seed + 1, 0.001f));
    w.op(t("fp32", frameSamples) + " framed = reshape(x = " + audio +
         ", shape = tensor<int32, [3]>([" + b + ", " + f + ", " + n + "]));");
    w.op(t("fp32", frameSamples - 1) +
         " later = slice_by_index(x = framed, begin = tensor<int32, [3]>([0, 0, 1]), end = "
         "tensor<int32, [3]>([0, 0, 0]), end_mask = tensor<bool, [3]>([true, true, true]));");
    w.op(t("fp32", frameSamples - 1) +
         " earlier = slice_by_index(x = framed, begin = tensor<int32, [3]>([0, 0, 0]), end = "
         "tensor<int32, [3]>([0, 0, " + std::to_string(frameSamples - 1) +
         "]), end_mask = tensor<bool, [3]>([true, true, false]));");
    w.op(t("fp32", frameSamples - 1) + " steps = sub(x = later, y = earlier);");
    w.op(t("fp32", frameSamples - 1) + " step_size = abs(x = steps);");
    w.op(t("fp32", 1) +
         " step = reduce_mean(x = step_size, axes = tensor<int32, [1]>([-1]), keep_dims = "
         "bool(true));");
    w.op(t("fp32", frameSamples) + " magnitude = abs(x = framed);");
    w.op(t("fp32", 1) +
         " level = reduce_mean(x = magnitude, axes = tensor<int32, [1]>([-1]), keep_dims = "
         "bool(true));");
    w.op(t("fp32", 2) + " measured = concat(values = (level, step), axis = int32(-1));");
    w.op(t("fp16", 2) + " measured16 = cast(x = measured, dtype = string(\"fp16\"));");
    w.op(t("fp16", 2) + " mixed = linear(x = measured16, weight = voice_w, bias = voice_b);");
    w.op(t("fp16", 2) + " voices = relu(x = mixed);");
}

// Powerset scores over the 8 subsets of 3 local speakers, empty first: the empty class for
// quiet frames, {0} for the low voice, {1} for the high one; the others never win.
inline void writeSegmentation(const std::filesystem::path& bundle, std::uint32_t seed) {
    ProgramWriter w(seed);
    writeVoiceFeatures(w, "audio", "?", seed);
    std::vector<float> weight(8 * 2, 0.0f), bias(8, -20.0f);
    weight[0] = weight[1] = -100.0f;
    bias[0] = 1.0f;
    weight[2 * 1] = 100.0f;
    weight[2 * 2 + 1] = 100.0f;
    bias[1] = bias[2] = 0.0f;
    w.values16("classes_w", {8, 2}, jittered(weight, seed + 2, 0.5f));
    w.values16("classes_b", {8}, jittered(bias, seed + 3, 0.5f));
    const std::string scores = "tensor<fp16, [?, " + std::to_string(frames) + ", 8]>";
    w.op(scores + " scores = linear(x = voices, weight = classes_w, bias = classes_b);");
    w.op("tensor<fp32, [?, " + std::to_string(frames) +
         ", 8]> segments = cast(x = scores, dtype = string(\"fp32\"));");
    w.write(bundle,
            "tensor<fp32, [?, 1, " + std::to_string(windowSamples) + "]> audio", "segments",
            generatedProgramMetadata);
}

inline void writeFbank(const std::filesystem::path& bundle, std::uint32_t seed) {
    ProgramWriter w(seed);
    writeVoiceFeatures(w, "audio", "1", seed);
    w.op("tensor<fp32, [1, " + std::to_string(frames) +
         ", 2]> fbank_features = cast(x = voices, dtype = string(\"fp32\"));");
    w.write(bundle, "tensor<fp32, [1, " + std::to_string(windowSamples) + "]> audio",
            "fbank_features", generatedProgramMetadata);
}

// The frame-weighted sum of the voice indicators, projected to 256 values.
inline void writeEmbedding(const std::filesystem::path& bundle, std::uint32_t seed) {
    ProgramWriter w(seed);
    const auto f = std::to_string(frames);
    w.weight("project_w", {256, 2}, 0.1f);
    w.op("tensor<fp32, [1, 1, " + f +
         "]> spread = expand_dims(x = weights, axes = tensor<int32, [1]>([1]));");
    w.op("tensor<fp32, [1, 1, 2]> pooled = matmul(x = spread, y = fbank_features);");
    w.op("tensor<fp32, [1, 2]> flat = reshape(x = pooled, shape = tensor<int32, [2]>([1, 2]));");
    w.op("tensor<fp16, [1, 2]> flat16 = cast(x = flat, dtype = string(\"fp16\"));");
    w.op("tensor<fp16, [1, 256]> projected = linear(x = flat16, weight = project_w);");
    w.op("tensor<fp32, [1, 256]> embedding = cast(x = projected, dtype = string(\"fp32\"));");
    w.write(bundle,
            "tensor<fp32, [1, " + f + ", 2]> fbank_features, tensor<fp32, [1, " + f +
                "]> weights",
            "embedding", generatedProgramMetadata);
}

inline void writePldaRho(const std::filesystem::path& bundle, std::uint32_t seed) {
    ProgramWriter w(seed);
    w.weight("rho_w", {128, 256}, 0.5f);
    w.op("tensor<fp16, [?, 256]> embeddings16 = cast(x = embeddings, dtype = string(\"fp16\"));");
    w.op("tensor<fp16, [?, 128]> rho16 = linear(x = embeddings16, weight = rho_w);");
    w.op("tensor<fp32, [?, 128]> rho = cast(x = rho16, dtype = string(\"fp32\"));");
    w.write(bundle, "tensor<fp32, [?, 256]> embeddings", "rho", generatedProgramMetadata);
}

}  // namespace diarizer

// The offline diarizer's repository as the hub holds it: its four bundles and the PLDA
// parameters file, in `folder`.
inline void writeOfflineDiarizerModelSet(const std::filesystem::path& folder,
                                         std::uint32_t seed = 41) {
    diarizer::writeSegmentation(folder / "Segmentation.mlmodelc", seed);
    diarizer::writeFbank(folder / "FBank.mlmodelc", seed + 10);
    diarizer::writeEmbedding(folder / "Embedding.mlmodelc", seed + 20);
    diarizer::writePldaRho(folder / "PldaRho.mlmodelc", seed + 30);
    std::mt19937 random(seed + 40);
    std::uniform_real_distribution<float> positive(0.5f, 2.0f);
    std::vector<float> psi(128);
    for (auto& v : psi) v = positive(random);
    writePldaParameters(folder / "plda-parameters.json", psi);
}

}  // namespace velto::testing::mil
