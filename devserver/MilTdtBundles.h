#pragma once

// Writes a Parakeet-shaped TDT model set as ML program bundles in the hub's layout: the
// preprocessor, encoder, decoder and joint bundles of the recogniser, with their real input and
// output names and shapes, plus the vocabulary. Weights are seeded random fp16 except where the
// data path must carry a value: audio frames hold token ids as levels (id / 1024), the
// preprocessor averages each 80 ms frame, the encoder projects that level into feature 0 of
// every frame, the decoder carries its label into feature 0 of its output and runs a two-layer
// LSTM over its states, and the joint emits the frame's token once (a blank after it, and for
// silence), always advancing one frame. Loud levels take the frame's mean magnitude instead, so
// that speech, whose mean is near zero, gives tokens too.
#include <filesystem>
#include <fstream>
#include <string>

#include "devserver/MilBundles.h"
#include "runtime/Text.h"

namespace velto::testing::mil {

inline constexpr std::int64_t tdtBlank = 8192;
inline constexpr std::int64_t tdtVocabularySize = 97;
inline constexpr float tdtTokenScale = 1024.0f;
// The level of the last token: louder frames are clipped to it.
inline constexpr float tdtTopLevel = static_cast<float>(tdtVocabularySize) / tdtTokenScale;

// A decoder whose output carries its label (label / 1024 in feature 0) and runs an LSTM of
// `layers` (1 or 2) layers over its states [layers, 1, 640].
inline void writeLabelDecoder(const std::filesystem::path& bundle, std::uint32_t seed,
                              int layers = 2) {
    const std::string states = "[" + std::to_string(layers) + ", 1, 640]";
    ProgramWriter w(seed);
    w.values16("emb_w", {640, 1}, w.randomWithFirst(640, 0.5f, 1.0f));
    w.weight("ih1", {2560, 1}, 0.5f);
    w.weight("ih2", {2560, 1}, 0.5f);
    w.weight("hh", {2560, 640}, 0.05f);
    w.weight("bias", {2560}, 0.1f);
    w.op("tensor<fp32, [1, 1]> tf = cast(x = targets, dtype = string(\"fp32\"));");
    w.op("tensor<fp32, [1, 1]> ts = mul(x = tf, y = fp32(0x1p-10));");
    w.op("tensor<fp16, [1, 1]> t16 = cast(x = ts, dtype = string(\"fp16\"));");
    w.op("tensor<fp16, [1, 640]> emb = linear(x = t16, weight = emb_w);");
    w.op(
        "tensor<fp16, [1, 640, 1]> d16 = expand_dims(x = emb, axes = tensor<int32, "
        "[1]>([-1]));");
    w.op("tensor<fp32, [1, 640, 1]> decoder = cast(x = d16, dtype = string(\"fp32\"));");
    w.op("tensor<fp16, [1, 1, 1]> xs = expand_dims(x = t16, axes = tensor<int32, [1]>([0]));");
    w.op("tensor<fp16, " + states + "> h16 = cast(x = h_in, dtype = string(\"fp16\"));");
    w.op("tensor<fp16, " + states + "> c16 = cast(x = c_in, dtype = string(\"fp16\"));");
    if (layers == 1) {
        w.op("tensor<fp16, [1, 1, 640]> h0a = identity(x = h16);");
        w.op("tensor<fp16, [1, 1, 640]> c0a = identity(x = c16);");
    } else {
        w.op(
            "(tensor<fp16, [1, 1, 640]> h0a, tensor<fp16, [1, 1, 640]> h1a) = split(x = h16, "
            "num_splits = int32(2), axis = int32(0));");
        w.op(
            "(tensor<fp16, [1, 1, 640]> c0a, tensor<fp16, [1, 1, 640]> c1a) = split(x = c16, "
            "num_splits = int32(2), axis = int32(0));");
    }
    for (int layer = 0; layer < layers; ++layer) {
        const std::string n = std::to_string(layer);
        w.op("tensor<fp16, [1, 640]> h" + n + " = squeeze(x = h" + n +
             "a, axes = tensor<int32, [1]>([0]));");
        w.op("tensor<fp16, [1, 640]> c" + n + " = squeeze(x = c" + n +
             "a, axes = tensor<int32, [1]>([0]));");
        w.op("(tensor<fp16, [1, 1, 640]> s" + n + ", tensor<fp16, [1, 640]> ho" + n +
             ", tensor<fp16, [1, 640]> co" + n + ") = lstm(x = xs, initial_h = h" + n +
             ", initial_c = c" + n + ", weight_ih = ih" + (layer == 0 ? "1" : "2") +
             ", weight_hh = hh, bias = bias, direction = string(\"forward\"), "
             "output_sequence = bool(false));");
    }
    if (layers == 1) {
        w.op("tensor<fp16, [1, 1, 640]> hs = expand_dims(x = ho0, axes = tensor<int32, "
             "[1]>([0]));");
        w.op("tensor<fp16, [1, 1, 640]> cs = expand_dims(x = co0, axes = tensor<int32, "
             "[1]>([0]));");
    } else {
        w.op("tensor<fp16, [2, 1, 640]> hs = stack(values = (ho0, ho1), axis = int32(0));");
        w.op("tensor<fp16, [2, 1, 640]> cs = stack(values = (co0, co1), axis = int32(0));");
    }
    w.op("tensor<fp32, " + states + "> h_out = cast(x = hs, dtype = string(\"fp32\"));");
    w.op("tensor<fp32, " + states + "> c_out = cast(x = cs, dtype = string(\"fp32\"));");
    w.write(bundle,
            "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, " +
                states + "> h_in, tensor<fp32, " + states + "> c_in",
            "decoder, h_out, c_out", programMetadata);
}

// A joint that emits the encoder frame's token (its feature 0 x 1024, rounded) once, while the
// label differs, and `blank` otherwise, always advancing one frame.
inline void writeLevelJoint(const std::filesystem::path& bundle, std::uint32_t seed,
                            std::int64_t blank) {
    ProgramWriter w(seed);
    w.op(
        "tensor<fp32, [1, 1, 1]> e = slice_by_size(x = encoder_step, begin = tensor<int32, "
        "[3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 1, 1]));");
    w.op(
        "tensor<fp32, [1, 1, 1]> d = slice_by_size(x = decoder_step, begin = tensor<int32, "
        "[3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 1, 1]));");
    w.op("tensor<fp32, [1, 1, 1]> es = mul(x = e, y = fp32(1024.0));");
    w.op("tensor<fp32, [1, 1, 1]> ds = mul(x = d, y = fp32(1024.0));");
    w.op("tensor<fp32, [1, 1, 1]> k = round(x = es);");
    w.op("tensor<fp32, [1, 1, 1]> l = round(x = ds);");
    w.op("tensor<bool, [1, 1, 1]> voiced = greater(x = k, y = fp32(0.5));");
    w.op("tensor<bool, [1, 1, 1]> fresh = not_equal(x = k, y = l);");
    w.op("tensor<bool, [1, 1, 1]> emit = logical_and(x = voiced, y = fresh);");
    w.op(
        "tensor<fp32, [1, 1, 1]> blank = fill(shape = tensor<int32, [3]>([1, 1, 1]), value = "
        "fp32(" +
        std::to_string(blank) + ".0));");
    w.op("tensor<fp32, [1, 1, 1]> tok = select(cond = emit, a = k, b = blank);");
    w.op("tensor<int32, [1, 1, 1]> token_id = cast(x = tok, dtype = string(\"int32\"));");
    w.op(
        "tensor<fp32, [1, 1, 1]> sure = fill(shape = tensor<int32, [3]>([1, 1, 1]), value = "
        "fp32(1.0));");
    w.op(
        "tensor<fp32, [1, 1, 1]> likely = fill(shape = tensor<int32, [3]>([1, 1, 1]), value = "
        "fp32(0.9));");
    w.op("tensor<fp32, [1, 1, 1]> token_prob = select(cond = emit, a = likely, b = sure);");
    w.op(
        "tensor<fp32, [1, 1, 1, 5]> duration_logits = const()[name = "
        "string(\"duration_logits\"), val = tensor<fp32, [1, 1, 1, 5]>([0.0, 3.0, 1.0, 0.0, "
        "0.0])];");
    w.op(
        "tensor<int32, [1, 1, 1]> duration = reduce_argmax(x = duration_logits, axis = "
        "int32(-1), keep_dims = bool(false));");
    w.write(bundle,
            "tensor<fp32, [1, 1024, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step",
            "token_id, token_prob, duration", programMetadata);
}

// "w1" to "w97" by token id, with the word-boundary mark.
inline std::string levelVocabulary() {
    std::string vocabulary = "{";
    for (std::int64_t k = 1; k <= tdtVocabularySize; ++k)
        vocabulary += (k > 1 ? ", \"" : "\"") + std::to_string(k) + "\": \"\xE2\x96\x81w" +
                      std::to_string(k) + "\"";
    return vocabulary + "}";
}

struct TdtModelSetOptions {
    std::uint32_t seed = 29;
    // The joint's blank token: 8192 for the multilingual version, 1024 for the English one.
    std::int64_t blank = tdtBlank;
    // A frame's level is its mean magnitude (at most the last token's level), not its mean.
    bool loudLevels = false;
};

inline void writeTdtModelSet(const std::filesystem::path& folder,
                             const TdtModelSetOptions& options = {}) {
    const auto seed = options.seed;
    {
        ProgramWriter w(seed);
        std::string signal = "audio_signal";
        if (options.loudLevels) {
            w.op("tensor<fp32, [1, 240000]> magnitude = abs(x = audio_signal);");
            signal = "magnitude";
        }
        w.op("tensor<fp32, [1, 240640]> padded = pad(x = " + signal +
             ", pad = tensor<int32, [4]>([0, 0, 0, 640]), mode = string(\"constant\"), "
             "constant_val = fp32(0.0));");
        w.op(
            "tensor<fp32, [1, 188, 1280]> framed = reshape(x = padded, shape = tensor<int32, "
            "[3]>([1, 188, 1280]));");
        w.op(
            "tensor<fp32, [1, 188]> mean = reduce_mean(x = framed, axes = tensor<int32, "
            "[1]>([-1]), "
            "keep_dims = bool(false));");
        if (options.loudLevels)
            w.op("tensor<fp32, [1, 188]> level = clip(x = mean, alpha = fp32(0.0), beta = fp32(" +
                 rt::text::fixedText(tdtTopLevel, 6) + "));");
        else
            w.op("tensor<fp32, [1, 188]> level = identity(x = mean);");
        w.op(
            "tensor<fp32, [1, 1, 188]> mel = expand_dims(x = level, axes = tensor<int32, "
            "[1]>([1]));");
        w.op("tensor<int32, [1]> rounded_up = add(x = audio_length, y = int32(1279));");
        w.op("tensor<int32, [1]> mel_length = floor_div(x = rounded_up, y = int32(1280));");
        w.write(folder / "Preprocessor.mlmodelc",
                "tensor<fp32, [1, 240000]> audio_signal, tensor<int32, [1]> audio_length",
                "mel, mel_length", programMetadata);
    }
    {
        ProgramWriter w(seed + 1);
        w.values16("proj_w", {1024, 1, 1}, w.randomWithFirst(1024, 0.5f, 1.0f));
        w.op("tensor<fp16, [1, 1, 188]> m16 = cast(x = mel, dtype = string(\"fp16\"));");
        w.op(
            "tensor<fp16, [1, 1024, 188]> e16 = conv(x = m16, weight = proj_w, pad_type = "
            "string(\"valid\"));");
        w.op("tensor<fp32, [1, 1024, 188]> encoder = cast(x = e16, dtype = string(\"fp32\"));");
        w.op("tensor<int32, [1]> encoder_length = identity(x = mel_length);");
        w.write(folder / "Encoder.mlmodelc",
                "tensor<fp32, [1, 1, 188]> mel, tensor<int32, [1]> mel_length",
                "encoder, encoder_length", programMetadata);
    }
    writeLabelDecoder(folder / "Decoder.mlmodelc", seed + 2);
    writeLevelJoint(folder / "JointDecision.mlmodelc", seed + 3, options.blank);
    std::ofstream(folder / "parakeet_vocab.json", std::ios::binary) << levelVocabulary();
}

// A streaming end-of-utterance model set in the hub's layout of one chunk-size variant: the
// streaming encoder (mel [1, 128, melFrames] and the caches in, encoderFrames frames out; the
// caches pass through unused), a one-layer decoder, the joint (blank 1026) and "vocab.json".
// An encoder frame's level is its mel frames' mean log energy, from silence (2^-24) at nothing
// to speech at the top tokens, so speech gives words and silence none.
inline void writeEouModelSet(const std::filesystem::path& folder, std::int64_t melFrames,
                             std::int64_t encoderFrames, std::int64_t preCacheFrames,
                             std::uint32_t seed = 37) {
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    const auto group = melFrames / encoderFrames;
    const auto used = group * encoderFrames;
    const auto frames = "[1, 1, " + n(encoderFrames) + "]";
    {
        ProgramWriter w(seed);
        w.values16("proj_w", {1024, 1, 1}, w.randomWithFirst(1024, 0.5f, 1.0f));
        w.op("tensor<fp32, [1, 1, " + n(melFrames) +
             "]> energy = reduce_mean(x = audio_signal, axes = tensor<int32, [1]>([1]), "
             "keep_dims = bool(true));");
        w.op("tensor<fp32, [1, 1, " + n(used) +
             "]> head = slice_by_size(x = energy, begin = tensor<int32, [3]>([0, 0, 0]), size = "
             "tensor<int32, [3]>([1, 1, " +
             n(used) + "]));");
        w.op("tensor<fp32, [1, 1, " + n(encoderFrames) + ", " + n(group) +
             "]> grouped = reshape(x = head, shape = tensor<int32, [4]>([1, 1, " +
             n(encoderFrames) + ", " + n(group) + "]));");
        w.op("tensor<fp32, " + frames +
             "> pooled = reduce_mean(x = grouped, axes = tensor<int32, [1]>([-1]), keep_dims = "
             "bool(false));");
        w.op("tensor<fp32, " + frames + "> shifted = add(x = pooled, y = fp32(14.0));");
        w.op("tensor<fp32, " + frames + "> scaled = mul(x = shifted, y = fp32(0x1p-7));");
        w.op("tensor<fp32, " + frames + "> level = clip(x = scaled, alpha = fp32(0.0), beta = fp32(" +
             rt::text::fixedText(tdtTopLevel, 6) + "));");
        w.op("tensor<fp16, " + frames + "> l16 = cast(x = level, dtype = string(\"fp16\"));");
        w.op("tensor<fp16, [1, 1024, " + n(encoderFrames) +
             "]> e16 = conv(x = l16, weight = proj_w, pad_type = string(\"valid\"));");
        w.op("tensor<fp32, [1, 1024, " + n(encoderFrames) +
             "]> encoded_output = cast(x = e16, dtype = string(\"fp32\"));");
        w.write(folder / "streaming_encoder.mlmodelc",
                "tensor<fp32, [1, 128, " + n(melFrames) +
                    "]> audio_signal, tensor<int32, [1]> audio_length, tensor<fp32, [1, 128, " +
                    n(preCacheFrames) +
                    "]> pre_cache, tensor<fp32, [17, 1, 70, 512]> cache_last_channel, "
                    "tensor<fp32, [17, 1, 512, 8]> cache_last_time, tensor<int32, [1]> "
                    "cache_last_channel_len",
                "encoded_output", programMetadata);
    }
    writeLabelDecoder(folder / "decoder.mlmodelc", seed + 1, 1);
    writeLevelJoint(folder / "joint_decision.mlmodelc", seed + 2, 1026);
    std::ofstream(folder / "vocab.json", std::ios::binary) << levelVocabulary();
}

}  // namespace velto::testing::mil
