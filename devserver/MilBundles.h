/*
 * Generates programs as text: a ProgramWriter collects operations line by line while the constants
 * they refer to go into a binary weight file, and write() finally puts the bundle's files on disk.
 * Operations and constants share one text in call order, so a constant or result has to be written
 * before the operation that reads it. The two bundle functions are such sequences of calls, one
 * for a recurrent net and one for a stack of attention and convolution layers.
 */
#pragma once

// Writes ML program bundles in the hub's layout ("model.mil", "weights/weight.bin",
// "metadata.json") for tests, benchmarks and the reference server's model hub: a small LSTM
// voice-activity net and a Conformer-style encoder layer, with seeded random fp16 weights.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/mil/MilWeights.h"

namespace velto::testing::mil {

// A bundle's "metadata.json": an ML program, and one that also names what generated it.
inline constexpr const char* programMetadata =
    "[{\"modelType\": {\"name\": \"MLModelType_mlProgram\"}}]";
inline constexpr const char* generatedProgramMetadata =
    "[{\"modelType\": {\"name\": \"MLModelType_mlProgram\"}, \"userDefinedMetadata\": "
    "{\"generator\": \"velto tests\"}}]";

// Values of a named weight of `count` elements, in place of random ones.
using WeightSource = std::function<std::vector<float>(const std::string& name, std::int64_t count)>;

// Holds one program under construction. Weights are either collected in memory or streamed to
// disk, depending on the constructor, and the offsets in the program text come out the same in
// both cases. Call write() last.
class ProgramWriter {
public:
    explicit ProgramWriter(std::uint32_t seed, WeightSource source = {})
        : random_(seed), source_(std::move(source)) {
        // Reserves the 64-byte file header, so the first weight starts at offset 64. write() fills
        // in its first bytes once the number of weights is known.
        blobs_ = std::string(64, '\0');
    }
    // Writes the weight blobs straight into `bundle`'s weight file as they come, so a model of
    // gigabytes is never held in memory.
    ProgramWriter(std::uint32_t seed, const std::filesystem::path& bundle, WeightSource source = {})
        : ProgramWriter(seed, std::move(source)) {
        std::filesystem::create_directories(bundle / "weights");
        stream_.open(bundle / "weights" / "weight.bin", std::ios::binary | std::ios::trunc);
        stream_ << blobs_;
        // The header placeholder is in the file now, so it counts as streamed; without this the
        // offsets would be 64 too small.
        streamed_ = blobs_.size();
        blobs_.clear();
    }

    // A constant of fp16 weights drawn uniformly from [centre - scale, centre + scale] (or
    // taken from the source).
    std::string weight(const std::string& name, const std::vector<std::int64_t>& shape, float scale,
                       float centre = 0.0f) {
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        // With a source nothing is drawn from the generator. The source has to return exactly
        // count values, since values16 writes what it gets and declares the shape unchecked.
        if (source_) return values16(name, shape, source_(name, count));
        std::uniform_real_distribution<float> uniform(-scale, scale);
        std::vector<float> values(static_cast<std::size_t>(count));
        // The weights share one generator, so adding, removing or reordering a weight changes the
        // values of those drawn after it, even with the same seed.
        for (auto& v : values) v = centre + uniform(random_);
        return values16(name, shape, values);
    }

    // A constant of these values stored as fp16 in the weight file.
    std::string values16(const std::string& name, const std::vector<std::int64_t>& shape,
                         const std::vector<float>& values) {
        std::string bytes(values.size() * 2, '\0');
        for (std::size_t k = 0; k < values.size(); ++k) {
            // Stores the low byte first: 1.0 is 0x3C00 as a half and is written as 00 3C.
            const auto h = platform::ml::mil::floatToHalf(values[k]);
            bytes[2 * k] = static_cast<char>(h & 0xFF);
            bytes[2 * k + 1] = static_cast<char>(h >> 8);
        }
        // The position of this weight's record in the finished file, whether the bytes before it
        // are already on disk or still in memory.
        const auto offset = streamed_ + blobs_.size();
        auto le = [](std::uint64_t v, int n) {
            std::string out;
            for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
            return out;
        };
        // The record is 4 + 4 + 8 + 8 + 40 = 64 bytes long, so the values begin at offset + 64,
        // the position it stores. The program text refers to the record's offset, not to that of
        // the values.
        blobs_ += le(0xDEADBEEF, 4) + le(1, 4) + le(bytes.size(), 8) + le(offset + 64, 8) +
                  std::string(40, '\0');
        blobs_ += bytes;
        // Pads so that the next record starts at a multiple of 64 in the file. Two values at
        // offset 64 end at 64 + 64 + 4 = 132, which rounds up to 192. Subtracting streamed_ turns
        // the file position back into a length of the buffer.
        blobs_.resize((streamed_ + blobs_.size() + 63) / 64 * 64 - streamed_, '\0');
        if (stream_.is_open()) {
            stream_ << blobs_;
            streamed_ += blobs_.size();
            blobs_.clear();
        }
        ++count_;
        const auto type = tensorType("fp16", shape);
        ops_ += "    " + type + " " + name + " = const()[name = string(\"" + name +
                "\"), val = " + type +
                "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                std::to_string(offset) + ")))];\n";
        return name;
    }

    // Uniform random values in [-scale, scale] with the first one replaced.
    std::vector<float> randomWithFirst(std::int64_t count, float scale, float first) {
        std::uniform_real_distribution<float> uniform(-scale, scale);
        std::vector<float> values(static_cast<std::size_t>(count));
        for (auto& v : values) v = uniform(random_);
        values[0] = first;
        return values;
    }

    // The line is a complete statement with its own semicolon; it is not checked here.
    void op(const std::string& line) { ops_ += "    " + line + "\n"; }

    // For example, "fp16" and {1, 200, 512} give "tensor<fp16, [1, 200, 512]>".
    static std::string tensorType(const std::string& dtype,
                                  const std::vector<std::int64_t>& shape) {
        std::string s = "tensor<" + dtype + ", [";
        for (std::size_t k = 0; k < shape.size(); ++k)
            s += (k ? ", " : "") + std::to_string(shape[k]);
        return s + "]>";
    }

    // inputs is a typed parameter list and outputs a list of result names, both comma-separated. A
    // streamed writer needs the same bundle here as in its constructor, because its weights are
    // already there, and can be written only once since this closes its stream.
    void write(const std::filesystem::path& bundle, const std::string& inputs,
               const std::string& outputs, const std::string& metadata) {
        std::filesystem::create_directories(bundle / "weights");
        std::string header(8, '\0');
        // The count goes in as four little-endian bytes; three weights give 03 00 00 00.
        for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((count_ >> (8 * i)) & 0xFF);
        header[4] = 2;
        if (stream_.is_open()) {
            // Goes back over the first 8 bytes of the placeholder; the weights behind them stay
            // untouched.
            stream_.seekp(0);
            stream_ << header;
            stream_.close();
        } else {
            // Patches a copy, so the writer's own buffer keeps its blank header.
            std::string blobs = blobs_;
            blobs.replace(0, header.size(), header);
            std::ofstream(bundle / "weights" / "weight.bin", std::ios::binary) << blobs;
        }
        std::ofstream(bundle / "model.mil", std::ios::binary)
            << "program(1.0)\n[buildInfo = dict<string, string>({{\"source\", \"velto "
               "tests\"}})]\n{\n"
            << "  func main<ios17>(" << inputs << ") {\n"
            << ops_ << "  } -> (" << outputs << ");\n}\n";
        std::ofstream(bundle / "metadata.json", std::ios::binary) << metadata;
        std::ofstream(bundle / "coremldata.bin", std::ios::binary)
            << std::string("\x01\x00\x00\x00", 4);
    }

private:
    std::mt19937 random_;
    WeightSource source_;
    std::string blobs_;  // what is not yet in the stream (everything when there is none)
    std::ofstream stream_;
    // Bytes already written to the stream; stays 0 when the weights are kept in memory.
    std::uint64_t streamed_ = 0;
    std::string ops_;
    // The number of weights written so far, which goes into the file header.
    std::uint32_t count_ = 0;
};

// A voice-activity net of the shape the VAD manager feeds: 4160 samples framed into 65 frames
// of 64, a linear layer, one LSTM step per frame carrying the caller's state, a sigmoid score.
inline void writeLstmVadBundle(const std::filesystem::path& bundle, std::uint32_t seed = 7) {
    ProgramWriter w(seed);
    w.weight("frame_w", {16, 64}, 0.2f);
    // The 512 rows are 4 * 128: one block of 128 for each of the LSTM's three gates and its cell
    // candidate.
    w.weight("lstm_ih", {512, 16}, 0.2f);
    w.weight("lstm_hh", {512, 128}, 0.05f);
    w.weight("out_w", {1, 128}, 0.5f);
    w.op("tensor<fp16, [1, 4160]> a16 = cast(x = audio_input, dtype = string(\"fp16\"));");
    // 65 * 64 = 4160, so each sample lands in exactly one frame. The frames take the first axis
    // because the LSTM steps along it, with a batch of 1 on the second.
    w.op(
        "tensor<fp16, [65, 1, 64]> frames = reshape(x = a16, shape = tensor<int32, [3]>([65, 1, "
        "64]));");
    w.op("tensor<fp16, [65, 1, 16]> f = linear(x = frames, weight = frame_w);");
    w.op("tensor<fp16, [65, 1, 16]> fr = relu(x = f);");
    w.op("tensor<fp16, [1, 128]> h0 = cast(x = hidden_state, dtype = string(\"fp16\"));");
    w.op("tensor<fp16, [1, 128]> c0 = cast(x = cell_state, dtype = string(\"fp16\"));");
    // Without the output sequence only the last step comes back, and the score is computed from
    // that final state h.
    w.op(
        "(tensor<fp16, [1, 1, 128]> seq, tensor<fp16, [1, 128]> h, tensor<fp16, [1, 128]> c) = "
        "lstm(x = fr, "
        "initial_h = h0, initial_c = c0, weight_ih = lstm_ih, weight_hh = lstm_hh, direction = "
        "string(\"forward\"), output_sequence = bool(false));");
    w.op("tensor<fp16, [1, 1]> logit = linear(x = h, weight = out_w);");
    w.op("tensor<fp16, [1, 1]> p = sigmoid(x = logit);");
    w.op("tensor<fp32, [1, 1]> vad_output = cast(x = p, dtype = string(\"fp32\"));");
    // The final states are returned in the type and shape of the state inputs, so a caller can
    // pass them in with the next window.
    w.op("tensor<fp32, [1, 128]> new_hidden_state = cast(x = h, dtype = string(\"fp32\"));");
    w.op("tensor<fp32, [1, 128]> new_cell_state = cast(x = c, dtype = string(\"fp32\"));");
    w.write(bundle,
            "tensor<fp32, [1, 4160]> audio_input, tensor<fp32, [1, 128]> hidden_state, "
            "tensor<fp32, [1, 128]> "
            "cell_state",
            "vad_output, new_hidden_state, new_cell_state",
            generatedProgramMetadata);
}

// heads has to divide width, as each head gets width / heads values: 512 / 8 = 64 by default. The
// frame count is fixed in the generated program.
struct ConformerShape {
    std::int64_t width = 512;
    std::int64_t heads = 8;
    std::int64_t feedForward = 2048;
    std::int64_t kernel = 9;
    std::int64_t frames = 200;
    std::int64_t layers = 1;
};

// Conformer layers (half feed-forward, self-attention, convolution module, half feed-forward,
// final norm) over "features" [1, frames, width], fp16 weights and compute. With several layers
// every name of layer n starts with "l<n>_". The weights are streamed into the bundle.
inline void writeConformerBundle(const std::filesystem::path& bundle, const ConformerShape& s = {},
                                 std::uint32_t seed = 11, WeightSource source = {}) {
    ProgramWriter w(seed, bundle, std::move(source));
    const auto d = s.width, f = s.feedForward, t = s.frames, h = s.heads, hd = s.width / s.heads;
    const std::string x = ProgramWriter::tensorType("fp16", {1, t, d});
    const std::string ff = ProgramWriter::tensorType("fp16", {1, t, f});
    // The scale shrinks with the square root of the number of inputs summed, which keeps the
    // spread of a linear layer's result about the same at any width. 512 inputs give about 0.044
    // and 2048 about 0.022.
    const float sd = 1.0f / std::sqrt(static_cast<float>(d)),
                sf = 1.0f / std::sqrt(static_cast<float>(f));
    std::string L;  // the current layer's prefix
    // Emits a layer norm and returns its result's name. It adds the layer prefix itself, so
    // callers pass the name without it. The gains are drawn around 1, from 0.9 to 1.1, and so stay
    // clear of zero.
    auto norm = [&](const std::string& in, const std::string& name) {
        const auto out = L + name;
        w.weight(out + "_g", {d}, 0.1f, 1.0f);
        w.weight(out + "_b", {d}, 0.1f);
        w.op(x + " " + out + " = layer_norm(x = " + in +
             ", axes = tensor<int32, [1]>([-1]), gamma = " + out + "_g, beta = " + out +
             "_b, epsilon = fp16(0x1.5p-17));");
        return out;
    };
    // Normalises, widens to f, applies the activation and narrows back to d. Half of that is added
    // to the input as it was before the norm, and the name of the sum is returned.
    auto feedForward = [&](const std::string& in, const std::string& name) {
        const auto ln = norm(in, name + "_ln");
        const auto p = L + name;
        w.weight(p + "_w1", {f, d}, sd);
        w.weight(p + "_b1", {f}, 0.1f);
        w.weight(p + "_w2", {d, f}, sf);
        w.weight(p + "_b2", {d}, 0.1f);
        w.op(ff + " " + p + "_h = linear(x = " + ln + ", weight = " + p + "_w1, bias = " + p +
             "_b1);");
        w.op(ff + " " + p + "_a = silu(x = " + p + "_h);");
        w.op(x + " " + p + "_o = linear(x = " + p + "_a, weight = " + p + "_w2, bias = " + p +
             "_b2);");
        w.op(x + " " + p + "_s = mul(x = " + p + "_o, y = fp16(0.5));");
        w.op(x + " " + p + "_r = add(x = " + in + ", y = " + p + "_s);");
        return p + "_r";
    };
    auto layer = [&](const std::string& in) {
        auto r1 = feedForward(in, "ff1");
        // Self-attention.
        const auto attLn = norm(r1, "att_ln");
        const std::string heads4 = ProgramWriter::tensorType("fp16", {1, t, h, hd});
        const std::string headsT = ProgramWriter::tensorType("fp16", {1, h, t, hd});
        // Query, key and value each get their own projection, then go from [1, 200, 512] to [1,
        // 200, 8, 64] and on to [1, 8, 200, 64], so that attention runs over the frames within
        // each head.
        for (const char* p : {"q", "k", "v"}) {
            const std::string n = L + p, a = L + "att_" + p;
            w.weight(a + "w", {d, d}, sd);
            w.weight(a + "b", {d}, 0.1f);
            w.op(x + " " + n + "_l = linear(x = " + attLn + ", weight = " + a + "w, bias = " + a +
                 "b);");
            w.op(heads4 + " " + n + "_r = reshape(x = " + n +
                 "_l, shape = tensor<int32, [4]>([1, " + std::to_string(t) + ", " +
                 std::to_string(h) + ", " + std::to_string(hd) + "]));");
            w.op(headsT + " " + n + "_t = transpose(x = " + n +
                 "_r, perm = tensor<int32, [4]>([0, 2, 1, 3]));");
        }
        w.op(headsT + " " + L + "att = scaled_dot_product_attention(query = " + L +
             "q_t, key = " + L + "k_t, value = " + L + "v_t);");
        // Swapping the two middle axes again undoes the earlier transpose; only then does the
        // reshape put the heads of one frame side by side.
        w.op(heads4 + " " + L + "att_t = transpose(x = " + L +
             "att, perm = tensor<int32, [4]>([0, 2, 1, 3]));");
        w.op(x + " " + L + "att_m = reshape(x = " + L + "att_t, shape = tensor<int32, [3]>([1, " +
             std::to_string(t) + ", " + std::to_string(d) + "]));");
        w.weight(L + "att_ow", {d, d}, sd);
        w.weight(L + "att_ob", {d}, 0.1f);
        w.op(x + " " + L + "att_o = linear(x = " + L + "att_m, weight = " + L +
             "att_ow, bias = " + L + "att_ob);");
        w.op(x + " " + L + "r2 = add(x = " + r1 + ", y = " + L + "att_o);");
        // Convolution module.
        const auto cvLn = norm(L + "r2", "cv_ln");
        const std::string ct = ProgramWriter::tensorType("fp16", {1, d, t});
        const std::string ct2 = ProgramWriter::tensorType("fp16", {1, 2 * d, t});
        const auto c = L + "cv_";
        // The convolutions slide along the last axis, so channels and frames are swapped here and
        // swapped back at the end of the module.
        w.op(ct + " " + c + "t = transpose(x = " + cvLn +
             ", perm = tensor<int32, [3]>([0, 2, 1]));");
        // Produces twice the channels because the split below halves them: one half carries the
        // values, the other passes through a sigmoid and scales them.
        w.weight(c + "pw1", {2 * d, d, 1}, sd);
        w.op(ct2 + " " + c + "p1 = conv(x = " + c + "t, weight = " + c +
             "pw1, pad_type = string(\"valid\"));");
        w.op("(" + ct + " " + c + "a, " + ct + " " + c + "g) = split(x = " + c +
             "p1, num_splits = int32(2), axis = int32(1));");
        w.op(ct + " " + c + "gs = sigmoid(x = " + c + "g);");
        w.op(ct + " " + c + "glu = mul(x = " + c + "a, y = " + c + "gs);");
        // With as many groups as channels each channel has its own kernel, hence the 1 in the
        // shape. The "same" padding keeps the frame count: a kernel of 9 adds 4 frames on either
        // side.
        w.weight(c + "dw", {d, 1, s.kernel}, 0.3f);
        w.op(ct + " " + c + "d = conv(x = " + c + "glu, weight = " + c + "dw, groups = int32(" +
             std::to_string(d) + "), pad_type = string(\"same\"));");
        w.weight(c + "bn_m", {d}, 0.1f);
        // Drawn between 0.8 and 1.2, so the variance stays positive for the square root inside the
        // batch norm.
        w.weight(c + "bn_v", {d}, 0.2f, 1.0f);
        w.weight(c + "bn_g", {d}, 0.1f, 1.0f);
        w.weight(c + "bn_b", {d}, 0.1f);
        w.op(ct + " " + c + "bn = batch_norm(x = " + c + "d, mean = " + c +
             "bn_m, variance = " + c + "bn_v, gamma = " + c + "bn_g, beta = " + c + "bn_b);");
        w.op(ct + " " + c + "s = silu(x = " + c + "bn);");
        w.weight(c + "pw2", {d, d, 1}, sd);
        w.op(ct + " " + c + "p2 = conv(x = " + c + "s, weight = " + c + "pw2);");
        w.op(x + " " + c + "o = transpose(x = " + c + "p2, perm = tensor<int32, [3]>([0, 2, 1]));");
        w.op(x + " " + L + "r3 = add(x = " + L + "r2, y = " + c + "o);");
        auto r4 = feedForward(L + "r3", "ff2");
        return norm(r4, "out_ln");
    };
    w.op(x + " x0 = cast(x = features, dtype = string(\"fp16\"));");
    std::string out = "x0";
    for (std::int64_t n = 0; n < s.layers; ++n) {
        // The prefix has to be set before layer() runs, because the lambdas read L by reference
        // when they build names. It keeps the names of several layers apart, for example "l0_att"
        // and "l1_att".
        L = s.layers > 1 ? "l" + std::to_string(n) + "_" : "";
        // Each layer's result name is the next one's input. With zero layers the program just
        // casts the features to fp16 and back.
        out = layer(out);
    }
    w.op(ProgramWriter::tensorType("fp32", {1, t, d}) + " encoded = cast(x = " + out +
         ", dtype = string(\"fp32\"));");
    w.write(bundle, ProgramWriter::tensorType("fp32", {1, t, d}) + " features", "encoded",
            programMetadata);
}

}  // namespace velto::testing::mil
