/*
 * Builds small programs whose transcript can be predicted exactly from the audio. One number
 * travels the whole path: a sample level becomes a frame mean, then channel 0 of the encoder
 * output, and the joint scales it back to an id and compares it with the label that came through
 * the decoder. The preprocessor's outputs are the encoder's inputs by name and shape, while the
 * joint takes one encoder frame and one decoder output per step. The scale and the blank id also
 * stand as literals inside the program text, so constants and literals must change together.
 */
#pragma once

// Writes a Parakeet-shaped TDT model set as ML program bundles in the hub's layout: the
// preprocessor, encoder, decoder and joint bundles of the recogniser, with their real input and
// output names and shapes, plus the vocabulary. Weights are seeded random fp16 except where the
// data path must carry a value: audio frames hold token ids as levels (id / 1024), the
// preprocessor averages each 80 ms frame, the encoder projects that level into feature 0 of
// every frame, the decoder carries its label into feature 0 of its output and runs a two-layer
// LSTM over its states, and the joint emits the frame's token once (a blank after it, and for
// silence), always advancing one frame.
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/ml/MilBundles.h"

namespace velto::testing::mil {

// Must equal the fill value of the joint. A decoder fed this label carries 8192 / 1024 = 8.0,
// which matches no token from 1 to 97, so the next token counts as fresh.
inline constexpr std::int64_t tdtBlank = 8192;
inline constexpr std::int64_t tdtVocabularySize = 97;
// A power of two, so an id up to 2048 divided by it is exact in fp16 and survives the casts.
inline constexpr float tdtTokenScale = 1024.0f;

inline void writeTdtModelSet(const std::filesystem::path& folder, std::uint32_t seed = 29) {
    const std::string metadata = "[{\"modelType\": {\"name\": \"MLModelType_mlProgram\"}}]";
    {
        ProgramWriter w(seed);
        // 240000 samples are 187.5 frames of 1280; 640 zeros complete the 188th. That frame's mean
        // is therefore halved: a token 10 held to the end of the window would read as 5.
        w.op(
            "tensor<fp32, [1, 240640]> padded = pad(x = audio_signal, pad = tensor<int32, [4]>([0, "
            "0, 0, 640]), mode = string(\"constant\"), constant_val = fp32(0.0));");
        w.op(
            "tensor<fp32, [1, 188, 1280]> framed = reshape(x = padded, shape = tensor<int32, "
            "[3]>([1, 188, 1280]));");
        w.op(
            "tensor<fp32, [1, 188]> level = reduce_mean(x = framed, axes = tensor<int32, "
            "[1]>([-1]), "
            "keep_dims = bool(false));");
        w.op(
            "tensor<fp32, [1, 1, 188]> mel = expand_dims(x = level, axes = tensor<int32, "
            "[1]>([1]));");
        // Adding 1279 before the floor division rounds up, so a partly filled frame counts: 1281
        // samples give 2560 / 1280 = 2 frames, 1280 give 1.
        w.op("tensor<int32, [1]> rounded_up = add(x = audio_length, y = int32(1279));");
        w.op("tensor<int32, [1]> mel_length = floor_div(x = rounded_up, y = int32(1280));");
        w.write(folder / "Preprocessor.mlmodelc",
                "tensor<fp32, [1, 240000]> audio_signal, tensor<int32, [1]> audio_length",
                "mel, mel_length", metadata);
    }
    {
        ProgramWriter w(seed + 1);
        // One input channel and a kernel of length 1, so no frame mixes with its neighbours and
        // all 188 remain. Channel 0 needs weight 1, as the joint reads the level from there.
        w.values16("proj_w", {1024, 1, 1}, w.randomWithFirst(1024, 0.5f, 1.0f));
        w.op("tensor<fp16, [1, 1, 188]> m16 = cast(x = mel, dtype = string(\"fp16\"));");
        w.op(
            "tensor<fp16, [1, 1024, 188]> e16 = conv(x = m16, weight = proj_w, pad_type = "
            "string(\"valid\"));");
        w.op("tensor<fp32, [1, 1024, 188]> encoder = cast(x = e16, dtype = string(\"fp32\"));");
        w.op("tensor<int32, [1]> encoder_length = identity(x = mel_length);");
        w.write(folder / "Encoder.mlmodelc",
                "tensor<fp32, [1, 1, 188]> mel, tensor<int32, [1]> mel_length",
                "encoder, encoder_length", metadata);
    }
    {
        ProgramWriter w(seed + 2);
        w.values16("emb_w", {640, 1}, w.randomWithFirst(640, 0.5f, 1.0f));
        // An LSTM stacks its four gates along the first axis, hence 4 * 640 = 2560 rows; the
        // single column is the one input value.
        w.weight("ih1", {2560, 1}, 0.5f);
        w.weight("ih2", {2560, 1}, 0.5f);
        w.weight("hh", {2560, 640}, 0.05f);
        w.weight("bias", {2560}, 0.1f);
        w.op("tensor<fp32, [1, 1]> tf = cast(x = targets, dtype = string(\"fp32\"));");
        // 0x1p-10 is 1/1024, the inverse of the factor the joint multiplies by.
        w.op("tensor<fp32, [1, 1]> ts = mul(x = tf, y = fp32(0x1p-10));");
        w.op("tensor<fp16, [1, 1]> t16 = cast(x = ts, dtype = string(\"fp16\"));");
        // The output depends on the label alone. The LSTM states below are computed and returned
        // but cannot change which token is emitted.
        w.op("tensor<fp16, [1, 640]> emb = linear(x = t16, weight = emb_w);");
        w.op(
            "tensor<fp16, [1, 640, 1]> d16 = expand_dims(x = emb, axes = tensor<int32, "
            "[1]>([-1]));");
        w.op("tensor<fp32, [1, 640, 1]> decoder = cast(x = d16, dtype = string(\"fp32\"));");
        // Adds the sequence axis the LSTM expects: one step, batch of one, one value.
        w.op("tensor<fp16, [1, 1, 1]> xs = expand_dims(x = t16, axes = tensor<int32, [1]>([0]));");
        w.op("tensor<fp16, [2, 1, 640]> h16 = cast(x = h_in, dtype = string(\"fp16\"));");
        w.op("tensor<fp16, [2, 1, 640]> c16 = cast(x = c_in, dtype = string(\"fp16\"));");
        w.op(
            "(tensor<fp16, [1, 1, 640]> h0a, tensor<fp16, [1, 1, 640]> h1a) = split(x = h16, "
            "num_splits = int32(2), axis = int32(0));");
        w.op(
            "(tensor<fp16, [1, 1, 640]> c0a, tensor<fp16, [1, 1, 640]> c1a) = split(x = c16, "
            "num_splits = int32(2), axis = int32(0));");
        for (const char* layer : {"0", "1"}) {
            // A std::string, so that the joins below concatenate and the comparison with "0" looks
            // at the text, not at pointers.
            const std::string n = layer;
            w.op("tensor<fp16, [1, 640]> h" + n + " = squeeze(x = h" + n +
                 "a, axes = tensor<int32, [1]>([0]));");
            w.op("tensor<fp16, [1, 640]> c" + n + " = squeeze(x = c" + n +
                 "a, axes = tensor<int32, [1]>([0]));");
            // Both layers read the label level xs and share hh and bias; they differ in their
            // input weights and their initial states.
            w.op("(tensor<fp16, [1, 1, 640]> s" + n + ", tensor<fp16, [1, 640]> ho" + n +
                 ", tensor<fp16, [1, 640]> co" + n + ") = lstm(x = xs, initial_h = h" + n +
                 ", initial_c = c" + n + ", weight_ih = ih" + (n == "0" ? "1" : "2") +
                 ", weight_hh = hh, bias = bias, direction = string(\"forward\"), "
                 "output_sequence = bool(false));");
        }
        // Layer 0 goes first, as in the split above, so states fed back on the next call return to
        // the same layer.
        w.op("tensor<fp16, [2, 1, 640]> hs = stack(values = (ho0, ho1), axis = int32(0));");
        w.op("tensor<fp16, [2, 1, 640]> cs = stack(values = (co0, co1), axis = int32(0));");
        w.op("tensor<fp32, [2, 1, 640]> h_out = cast(x = hs, dtype = string(\"fp32\"));");
        w.op("tensor<fp32, [2, 1, 640]> c_out = cast(x = cs, dtype = string(\"fp32\"));");
        w.write(folder / "Decoder.mlmodelc",
                "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, "
                "[2, 1, 640]> h_in, tensor<fp32, [2, 1, 640]> c_in",
                "decoder, h_out, c_out", metadata);
    }
    {
        ProgramWriter w(seed + 3);
        w.op(
            "tensor<fp32, [1, 1, 1]> e = slice_by_size(x = encoder_step, begin = tensor<int32, "
            "[3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 1, 1]));");
        w.op(
            "tensor<fp32, [1, 1, 1]> d = slice_by_size(x = decoder_step, begin = tensor<int32, "
            "[3]>([0, 0, 0]), size = tensor<int32, [3]>([1, 1, 1]));");
        w.op("tensor<fp32, [1, 1, 1]> es = mul(x = e, y = fp32(1024.0));");
        w.op("tensor<fp32, [1, 1, 1]> ds = mul(x = d, y = fp32(1024.0));");
        // Rounding absorbs small errors of the averaging: a level within half an id, 0.5 / 1024,
        // still gives the right token.
        w.op("tensor<fp32, [1, 1, 1]> k = round(x = es);");
        w.op("tensor<fp32, [1, 1, 1]> l = round(x = ds);");
        w.op("tensor<bool, [1, 1, 1]> voiced = greater(x = k, y = fp32(0.5));");
        // With k = 3 and a decoder label of 8192 the frame emits 3; once the label is 3, further
        // frames of 3 give blank. An id is thus not repeated, even after silence, until another
        // label comes between.
        w.op("tensor<bool, [1, 1, 1]> fresh = not_equal(x = k, y = l);");
        w.op("tensor<bool, [1, 1, 1]> emit = logical_and(x = voiced, y = fresh);");
        w.op(
            "tensor<fp32, [1, 1, 1]> blank = fill(shape = tensor<int32, [3]>([1, 1, 1]), value = "
            "fp32(8192.0));");
        w.op("tensor<fp32, [1, 1, 1]> tok = select(cond = emit, a = k, b = blank);");
        w.op("tensor<int32, [1, 1, 1]> token_id = cast(x = tok, dtype = string(\"int32\"));");
        w.op(
            "tensor<fp32, [1, 1, 1]> sure = fill(shape = tensor<int32, [3]>([1, 1, 1]), value = "
            "fp32(1.0));");
        w.op(
            "tensor<fp32, [1, 1, 1]> likely = fill(shape = tensor<int32, [3]>([1, 1, 1]), value = "
            "fp32(0.9));");
        // Emitted tokens carry 0.9 and blanks 1.0, so a test can tell a token's confidence from a
        // blank's.
        w.op("tensor<fp32, [1, 1, 1]> token_prob = select(cond = emit, a = likely, b = sure);");
        w.op(
            "tensor<fp32, [1, 1, 1, 5]> duration_logits = const()[name = "
            "string(\"duration_logits\"), val = tensor<fp32, [1, 1, 1, 5]>([0.0, 3.0, 1.0, 0.0, "
            "0.0])];");
        // The largest logit, 3.0, is at index 1, and that index is the output.
        w.op(
            "tensor<int32, [1, 1, 1]> duration = reduce_argmax(x = duration_logits, axis = "
            "int32(-1), keep_dims = bool(false));");
        w.write(folder / "JointDecision.mlmodelc",
                "tensor<fp32, [1, 1024, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step",
                "token_id, token_prob, duration", metadata);
    }
    std::string vocabulary = "{";
    // Ids start at 1 because level 0 means silence. The bytes E2 96 81 are U+2581, the word-start
    // mark; the hex escape ends at the w, whereas a following hex digit would be read into it.
    for (std::int64_t k = 1; k <= tdtVocabularySize; ++k)
        vocabulary += (k > 1 ? ", \"" : "\"") + std::to_string(k) + "\": \"\xE2\x96\x81w" +
                      std::to_string(k) + "\"";
    // The stream creates no directories, so the folder must exist by now. The temporary closes the
    // file at the end of the statement.
    std::ofstream(folder / "parakeet_vocab.json", std::ios::binary) << vocabulary << "}";
}

}  // namespace velto::testing::mil
