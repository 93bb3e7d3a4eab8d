#pragma once

// A PocketTTS repository of generated ML program bundles for the model layer's program backend:
// small stand-ins with the real models' names, shapes and explicit state tensors, whose outputs
// follow simple rules the tests can predict.
//   cond_step:    each position grows by 1; a cache comes back as its first value alone (the
//                 steps take caches of any shape), so the tests do not copy megabytes per step.
//   flowlm_step:  the same for caches and positions; transformer output = 0.01 x position
//                 everywhere; end-of-speech logit = position + eosOffset.
//   flow_decoder: velocity = transformer_out[0:32] - 0.5 x latent + t.
//   Mimi decoder: audio = 0.1 x latent repeated 60 times + attn0_offset; attn0_offset grows
//                 by 1 per frame, every other state passes through.
//   Mimi encoder: audio [1, 1, N] -> conditioning [1, N / 1920, 1024] (the first 1024 samples
//                 of each 1920-sample frame).
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "tests/Sonaro/TTS/PocketTTS/PocketTtsTestSupport.h"

namespace sonaro::pockettest {

inline std::string milProgram(const std::string& inputs, const std::string& ops,
                              const std::string& outputs) {
    return "program(1.0)\n{\n  func main<ios17>(" + inputs + ") {\n" + ops + "  } -> (" + outputs +
           ");\n}\n";
}

inline void writeBundle(const fs::path& bundle, const std::string& program) {
    fs::create_directories(bundle);
    std::ofstream(bundle / "model.mil", std::ios::binary) << program;
    std::ofstream(bundle / "metadata.json", std::ios::binary)
        << "[{\"modelType\": {\"name\": \"MLModelType_mlProgram\"}}]";
}

inline const std::vector<std::string>& cacheOutputNames() {
    static const std::vector<std::string> names{
        "new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
        "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
        "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
    return names;
}

// The six caches and positions: inputs, pass-through and +1 ops, and the output list.
inline void kvState(const std::vector<std::string>& positionOutputs, std::string& inputs,
                    std::string& ops, std::string& outputs) {
    for (int i = 0; i < 6; ++i) {
        const auto n = std::to_string(i);
        inputs += ", tensor<fp32, [?, ?, ?, ?, ?]> cache" + n + ", tensor<fp32, [1]> position" + n;
        ops += "    tensor<fp32, [1, 1, 1, 1, 1]> " + cacheOutputNames()[i] + " = slice_by_size(x = cache" +
               n + ", begin = tensor<int32, [5]>([0, 0, 0, 0, 0]), size = tensor<int32, [5]>([1, 1, 1, 1, 1]));\n";
        ops += "    tensor<fp32, [1]> " + positionOutputs[i] + " = add(x = position" + n +
               ", y = fp32(1.0));\n";
        outputs += ", " + cacheOutputNames()[i] + ", " + positionOutputs[i];
    }
}

inline std::string floatLiteral(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(value));
    return text;
}

struct RepositoryOptions {
    // The end-of-speech logit is position + eosOffset: above -4 from position -eosOffset - 4 on.
    float eosOffset = -1000.0f;
    bool withEncoder = true;
};

inline void writeStepModels(const fs::path& repository, const RepositoryOptions& options = {}) {
    {
        std::string inputs = "tensor<fp32, [1, 1, 1024]> conditioning", ops, outputs;
        kvState({"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"}, inputs, ops,
                outputs);
        writeBundle(repository / "cond_step.mlmodelc", milProgram(inputs, ops, outputs.substr(2)));
    }
    {
        std::string inputs = "tensor<fp32, [1, 1, 32]> sequence, tensor<fp32, [32]> bos_emb", ops,
                    outputs;
        kvState({"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"}, inputs, ops,
                outputs);
        ops += "    tensor<fp32, [1, 1, 1]> p3 = reshape(x = position0, shape = tensor<int32, [3]>([1, 1, 1]));\n"
               "    tensor<fp32, [1, 1, 1024]> pt = tile(x = p3, reps = tensor<int32, [3]>([1, 1, 1024]));\n"
               "    tensor<fp32, [1, 1, 1024]> input = mul(x = pt, y = fp32(0.01));\n"
               "    tensor<fp32, [1]> var_2582 = add(x = position0, y = fp32(" +
               floatLiteral(options.eosOffset) + "));\n";
        writeBundle(repository / "flowlm_step.mlmodelc",
                    milProgram(inputs, ops, "input, var_2582" + outputs));
    }
    writeBundle(repository / "flow_decoder.mlmodelc",
                milProgram("tensor<fp32, [1, 1024]> transformer_out, tensor<fp32, [1, 32]> latent, "
                           "tensor<fp32, [1, 1]> s, tensor<fp32, [1, 1]> t",
                           "    tensor<fp32, [1, 32]> head = slice_by_size(x = transformer_out, "
                           "begin = tensor<int32, [2]>([0, 0]), size = tensor<int32, [2]>([1, 32]));\n"
                           "    tensor<fp32, [1, 32]> half = mul(x = latent, y = fp32(0.5));\n"
                           "    tensor<fp32, [1, 32]> d = sub(x = head, y = half);\n"
                           "    tensor<fp32, [1, 32]> velocity = add(x = d, y = t);\n",
                           "velocity"));
    {
        std::string inputs = "tensor<fp32, [1, 32]> latent", ops, outputs = "var_821";
        for (const auto& [input, output] : PocketTtsSynthesizer::mimiStatePairs()) {
            const bool offset = input.find("offset") != std::string::npos;
            const std::string type = offset ? "tensor<fp32, [1]>" : "tensor<fp32, [1, 4]>";
            inputs += ", " + type + " " + input;
            if (input == "attn0_offset")
                ops += "    " + type + " " + output + " = add(x = " + input + ", y = fp32(1.0));\n";
            else if (output != input)
                ops += "    " + type + " " + output + " = identity(x = " + input + ");\n";
            outputs += ", " + output;
        }
        ops = "    tensor<fp32, [1, 1920]> rep = tile(x = latent, reps = tensor<int32, [2]>([1, 60]));\n"
              "    tensor<fp32, [1, 1920]> scaled = mul(x = rep, y = fp32(0.1));\n"
              "    tensor<fp32, [1, 1920]> var_821 = add(x = scaled, y = attn0_offset);\n" +
              ops;
        writeBundle(repository / "mimi_decoder_v2.mlmodelc", milProgram(inputs, ops, outputs));
    }
    if (options.withEncoder)
        writeBundle(repository / "mimi_encoder.mlmodelc",
                    milProgram("tensor<fp32, [1, 1, ?]> audio",
                               "    tensor<fp32, [1, ?, 1920]> frames = reshape(x = audio, shape = "
                               "tensor<int32, [3]>([1, -1, 1920]));\n"
                               "    tensor<fp32, [1, ?, 1024]> conditioning = slice_by_size(x = "
                               "frames, begin = tensor<int32, [3]>([0, 0, 0]), size = "
                               "tensor<int32, [3]>([1, -1, 1024]));\n",
                               "conditioning"));
}

// The Mimi decoder's initial state: every state [1, 4] (offsets [1]) with values from files.
inline void writeMimiState(const fs::path& repository) {
    const auto folder = repository / "constants_bin";
    std::string manifest = "{\"other\": 1, \"mimi_init_state\": {";
    bool first = true;
    for (const auto& [input, output] : PocketTtsSynthesizer::mimiStatePairs()) {
        const bool offset = input.find("offset") != std::string::npos;
        const std::vector<float> values =
            offset ? std::vector<float>{0.0f} : std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f};
        writeBytes(folder / "mimi_init_state" / (input + ".bin"), floatBytes(values));
        manifest += std::string(first ? "" : ", ") + "\"" + input + "\": {\"shape\": " +
                    (offset ? "[1]" : "[1, 4]") + ", \"bytes\": " +
                    std::to_string(values.size() * 4) + "}";
        first = false;
    }
    writeBytes(folder / "manifest.json", manifest + "}}");
}

// A whole repository folder: step models, encoder, constants, voices, Mimi state.
inline void writeRepository(const fs::path& repository, const RepositoryOptions& options = {}) {
    writeStepModels(repository, options);
    writeConstants(repository);
    writeMimiState(repository);
}

}  // namespace sonaro::pockettest
