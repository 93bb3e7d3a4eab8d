// Convolutions, normalisations, pooling, recurrent layers and attention.
#include <algorithm>
#include <cmath>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/ml/mil/MilOpsCommon.h"
#include "platform/ml/mil/MilVectorMath.h"
#include "platform/ml/mil/MilWorkerPool.h"

namespace velto::platform::ml::mil::detail {

namespace {

// Spatial geometry of a 1-D or 2-D window op, 1-D taken as 2-D of height 1.
struct Window {
    // Height comes first and width second in each pair. The defaults describe an axis of one place
    // under a window of one, so a 1-D op leaves the height fields alone and loops over rows run
    // exactly once.
    std::int64_t inH = 1, inW = 1, kH = 1, kW = 1, sH = 1, sW = 1, dH = 1, dW = 1;
    std::int64_t padTop = 0, padBottom = 0, padLeft = 0, padRight = 0, outH = 1, outW = 1;
};

// Turns the op's stride, dilation and padding attributes into a geometry that every convolution
// loop here can index without further checks of the window. `kernel` holds the spatial sizes only,
// so callers cut the two channel axes off the weight shape first. `transposed` changes both the
// meaning of "same" padding and the output size.
Window window(OpContext& c, const Shape& x, const Shape& kernel, bool transposed = false) {
    const auto spatial = static_cast<std::int64_t>(x.size()) - 2;
    if (spatial < 1 || spatial > 2) c.fail("only 1-D and 2-D windows are supported");
    if (static_cast<std::int64_t>(kernel.size()) != spatial) c.fail("a kernel of the wrong rank");
    auto strides = c.integers("strides");
    auto dilations = c.integers("dilations");
    // Growing the list fills it with ones, so an absent attribute means a stride and dilation of 1
    // on each axis.
    strides.resize(spatial, 1);
    dilations.resize(spatial, 1);
    const auto padType = c.text("pad_type", "valid");
    auto pads = c.integers("pad");
    Window w;
    // Index 0 is height and index 1 is width. The last axis goes to width at once; height is
    // filled in only for 2-D input.
    std::int64_t in[2] = {1, x.back()}, k[2] = {1, kernel.back()}, s[2] = {1, strides.back()},
                 d[2] = {1, dilations.back()}, before[2] = {0, 0}, after[2] = {0, 0};
    if (spatial == 2) {
        in[0] = x[2];
        k[0] = kernel[0];
        s[0] = strides[0];
        d[0] = dilations[0];
    }
    for (int a = 0; a < 2; ++a) {
        if (s[a] <= 0 || d[a] <= 0 || k[a] <= 0)
            c.fail("strides, dilations and kernel must be positive");
        // Index of the axis within `pad`, which lists before and after for each real axis. In 1-D
        // the only axis is a = 1 here but owns pads[0] and pads[1], and the made-up height axis is
        // skipped below so it never gets padding.
        const int p = spatial == 2 ? a : 0;
        if (spatial == 1 && a == 0) continue;
        if (padType == "custom") {
            if (static_cast<std::int64_t>(pads.size()) != 2 * spatial)
                c.fail("pad needs two values per axis");
            before[a] = pads[2 * p];
            after[a] = pads[2 * p + 1];
        } else if (padType == "same" || padType == "same_lower") {
            // The places a dilated kernel covers from first tap to last: 3 taps at dilation 2
            // cover (3 - 1) * 2 + 1 = 5.
            const auto span = checkedAdd(checkedMul(k[a] - 1, d[a]), 1);
            // An ordinary window is padded until it yields ceil(in / stride) outputs. For in 7,
            // stride 2 and span 3 that is 4 outputs, so (4 - 1) * 2 + 3 - 7 = 2 places are added.
            // The transposed form takes span - stride off the full output, which leaves in *
            // stride when the span is at least the stride.
            const auto total =
                transposed
                    ? span - s[a]
                    : std::max<std::int64_t>(
                          checkedAdd(checkedMul(in[a] / s[a] + (in[a] % s[a] != 0) - 1, s[a]),
                                     span - in[a]),
                          0);
            const auto t = std::max<std::int64_t>(total, 0);
            // An odd total cannot be split evenly: "same" puts the extra place after the input and
            // "same_lower" before it. A total of 3 becomes 1 and 2, or 2 and 1.
            before[a] = padType == "same" ? t / 2 : (t + 1) / 2;
            after[a] = t - before[a];
        } else if (padType != "valid") {
            c.fail("unknown pad_type \"" + padType + "\"");
        }
        if (before[a] < 0 || after[a] < 0) c.fail("a negative padding");
    }
    w.inH = in[0];
    w.inW = in[1];
    w.kH = k[0];
    w.kW = k[1];
    w.sH = s[0];
    w.sW = s[1];
    w.dH = d[0];
    w.dW = d[1];
    w.padTop = before[0];
    w.padBottom = after[0];
    w.padLeft = before[1];
    w.padRight = after[1];
    auto outSize = [&](int a) {
        const auto span = checkedAdd(checkedMul(k[a] - 1, d[a]), 1);
        if (transposed) return checkedAdd(checkedMul(in[a] - 1, s[a]), span) - before[a] - after[a];
        const auto padded = checkedAdd(in[a], checkedAdd(before[a], after[a]));
        // The case of a window larger than the padded input must be caught before dividing.
        // Integer division rounds toward zero, so 4 places under a span of 5 at stride 2 would
        // give -1 / 2 + 1 = 1 output instead of none. The zero returned here makes the check below
        // fail the op.
        return padded < span ? 0 : (padded - span) / s[a] + 1;
    };
    w.outH = outSize(0);
    w.outW = outSize(1);
    if (w.outH <= 0 || w.outW <= 0) c.fail("the window does not fit the input");
    return w;
}

// The height is written only for rank 4, so a 1-D op gets back rank 3 although its geometry was
// worked out as 2-D.
Shape outputShape(const Shape& x, std::int64_t channels, const Window& w) {
    Shape s = {x[0], channels};
    if (x.size() == 4) s.push_back(w.outH);
    s.push_back(w.outW);
    return s;
}

// Output channels up to which a convolution is computed directly: a product of so few rows
// would spend its time unfolding the input, not multiplying.
constexpr std::int64_t directOutputs = 4;

// Floats of unfolded input one block of output columns takes at most: it stays in the cache
// while the product reads it, and the blocks are the parts threads take.
constexpr std::int64_t columnBlockFloats = std::int64_t{1} << 20;

// Scratch of one thread that only grows (a vector resized down and up again would be zeroed);
// `slot` tells apart buffers used at once.
float* scratch(std::size_t n, int slot = 0) {
    // The buffers belong to the calling thread and keep whatever the last use left in them, so a
    // caller must write each element before reading it. A larger request for the same slot may
    // move the buffer, which makes a pointer from an earlier call to that slot unusable.
    thread_local std::vector<float> buffers[2];
    auto& buffer = buffers[slot];
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

// Output columns [c0, c1) of one row of the unfolded input: for each output place, the value of
// the input plane under tap (ky, kx) (0 in the padding).
void unfoldRow(const Window& w, const float* plane, std::int64_t ky, std::int64_t kx,
               std::int64_t c0, std::int64_t c1, float* row) {
    const auto width = c1 - c0;
    // With one output row the column number is itself the horizontal output place, and at unit
    // stride neighbouring outputs read neighbouring inputs. That is what allows a block copy in
    // place of the general loop.
    if (w.outH == 1 && w.sW == 1) {
        // One output row, unit stride: a copy with zeros at the edges.
        const auto iy = ky * w.dH - w.padTop;
        if (iy < 0 || iy >= w.inH) {
            std::fill(row, row + width, 0.0f);
            return;
        }
        // Output column col reads input column col + shift. With kx = 0 and padLeft = 2 the shift
        // is -2, so over a 5 wide input columns 0 and 1 are padding and columns 2 to 6 read inputs
        // 0 to 4.
        const auto shift = kx * w.dW - w.padLeft;
        // Both ends are clamped to [c0, c1), and `to` is held at or above `from`. A block that
        // lies wholly in the padding therefore gives an empty copy and zeros throughout, not a
        // negative length.
        const auto from = std::clamp<std::int64_t>(-shift, c0, c1);
        const auto to = std::clamp<std::int64_t>(w.inW - shift, from, c1);
        std::fill(row, row + (from - c0), 0.0f);
        std::copy(plane + iy * w.inW + from + shift, plane + iy * w.inW + to + shift,
                  row + (from - c0));
        std::fill(row + (to - c0), row + width, 0.0f);
        return;
    }
    // A column number counts output places row by row, so with outW = 10 column 23 is row 2, place
    // 3. Blocks may begin and end in the middle of an output row.
    for (std::int64_t col = c0; col < c1; ++col) {
        const auto oy = col / w.outW, ox = col % w.outW;
        const auto iy = oy * w.sH + ky * w.dH - w.padTop;
        const auto ix = ox * w.sW + kx * w.dW - w.padLeft;
        row[col - c0] =
            iy < 0 || iy >= w.inH || ix < 0 || ix >= w.inW ? 0.0f : plane[iy * w.inW + ix];
    }
}

// Columns [c0, c1) of the unfolded input, row (ch, ky, kx) after row.
void unfold(const Window& w, const float* in, std::int64_t channels, std::int64_t c0,
            std::int64_t c1, float* out) {
    // The rows come in the order in which a filter stores its taps: channel, then ky, then kx. The
    // matrix product relies on this to pair each weight with its input row, so the two orders must
    // change together. Rows are c1 - c0 apart, so a block is packed without gaps.
    for (std::int64_t ch = 0; ch < channels; ++ch)
        for (std::int64_t ky = 0; ky < w.kH; ++ky)
            for (std::int64_t kx = 0; kx < w.kW; ++kx)
                unfoldRow(w, in + ch * w.inH * w.inW, ky, kx, c0, c1,
                          out + ((ch * w.kH + ky) * w.kW + kx) * (c1 - c0));
}

// What a convolution does to its outputs once they are summed: the bias of their channel
// (none where `bias` is null) and the activation folded into it.
struct Epilogue {
    const float* bias = nullptr;  // per output channel of the group
    FoldedActivation activation;

    // Lets callers skip the pass over the outputs altogether when there is nothing to add and
    // nothing to activate.
    bool empty() const { return !bias && activation.kind == FoldedActivation::Kind::none; }
    // Outputs [0, n) at `o` of output channel `channel`.
    void apply(float* o, std::int64_t n, std::int64_t channel) const {
        // A missing bias counts as zero, so the activation loops below need no second form. The
        // bias is added before the activation, which means the outputs must hold their complete
        // sums by the time this is called.
        const float b = bias ? bias[channel] : 0.0f;
        switch (activation.kind) {
            case FoldedActivation::Kind::none:
                if (bias)
                    for (std::int64_t k = 0; k < n; ++k) o[k] += b;
                break;
            case FoldedActivation::Kind::relu:
                // As the relu op: NaN becomes 0.
                for (std::int64_t k = 0; k < n; ++k) {
                    const float v = o[k] + b;
                    o[k] = v > 0 ? v : 0.0f;
                }
                break;
            case FoldedActivation::Kind::leakyRelu: {
                const float alpha = activation.alpha;
                for (std::int64_t k = 0; k < n; ++k) {
                    const float v = o[k] + b;
                    // Exactly one of the two terms is non-zero for a non-zero number, which avoids
                    // a branch per element. With alpha 0.1, v = -2 gives 0 + 0.1 * -2 = -0.2 and v
                    // = 3 gives 3 + 0 = 3.
                    o[k] = std::max(v, 0.0f) + alpha * std::min(v, 0.0f);
                }
                break;
            }
        }
    }
    // The same for every channel of [channels, n] outputs at `o`.
    void applyRows(float* o, std::int64_t channels, std::int64_t n) const {
        if (empty()) return;
        for (std::int64_t ch = 0; ch < channels; ++ch) apply(o + ch * n, n, ch);
    }
    // The epilogue of the channels of group g, `perGroup` channels each.
    Epilogue group(std::int64_t g, std::int64_t perGroup) const {
        // Moves the bias pointer to the group's first channel, so the code that handles one group
        // can count its channels from 0. Group 2 of 3 channels each starts at bias 6. The pointer
        // still refers to the caller's vector, which has to outlive the result.
        return {bias ? bias + g * perGroup : nullptr, activation};
    }
};

// Columns per block of a product split by columns: at most `cap`, and with several threads few
// enough per block that each thread takes several (a late one then holds up little), at least
// 64 so the products stay long.
std::int64_t blockColumns(std::int64_t columns, std::int64_t cap) {
    const std::int64_t threads = currentThreadBudget();
    // Aims at about four blocks per thread. 10000 columns on 4 threads give (10000 + 15) / 16 =
    // 625 per block; on one thread only the cap limits the block.
    const auto spread = threads > 1 ? (columns + 4 * threads - 1) / (4 * threads) : columns;
    // The floor of 64 wins over `cap`, so a block may exceed a very small cap, even one of 0. The
    // last bound keeps a block within the columns there are and at least 1, so callers can divide
    // by the result.
    return std::min(std::max<std::int64_t>(std::min(cap, spread), 64),
                    std::max<std::int64_t>(columns, 1));
}

// Runs body(b) for blocks [0, blocks) on the prediction's threads, each block's products on its
// thread alone.
void forBlocks(std::int64_t blocks, const std::function<void(std::int64_t)>& body) {
    // Blocks may run at the same time and in no set order, so `body` has to write only to its own
    // part of the output and take its scratch inside the call, on the thread that runs it.
    WorkerPool::shared().run(
        static_cast<int>(blocks),
        [&](int b) {
            // A named object, so that the budget of one lasts until body(b) returns. The blocks
            // already fill the threads, and a product that split itself again would compete with
            // them.
            const ThreadBudget one(1);
            body(b);
        },
        currentThreadBudget());
}

// out[coutG, cols] = filters [coutG, cinG * kH * kW] x the unfolded input, a block of columns at
// a time: each block unfolded into a thread's scratch and multiplied there.
void convolveByColumns(const Window& w, const float* in, std::int64_t cinG, const float* filters,
                       std::int64_t coutG, float* out, const Epilogue& epilogue) {
    // `rows` is the number of taps per output channel and so the height of the unfolded input;
    // `cols` is the number of output places per channel.
    const auto rows = cinG * w.kH * w.kW, cols = w.outH * w.outW;
    // The cap keeps rows * block within columnBlockFloats. With 256 input channels and 3 taps
    // there are 768 rows, so a block takes at most 1048576 / 768 = 1365 columns. More rows than
    // that constant give a cap of 0, which blockColumns raises to its minimum.
    const auto block = blockColumns(cols, columnBlockFloats / rows);
    const auto blocks = (cols + block - 1) / block;
    if (blocks == 1) {
        // One product, split over the threads by rows instead.
        float* columns = scratch(static_cast<std::size_t>(rows * cols));
        unfold(w, in, cinG, 0, cols, columns);
        sgemm(false, false, coutG, cols, rows, 1.0f, filters, rows, columns, cols, 0.0f, out, cols);
        epilogue.applyRows(out, coutG, cols);
        return;
    }
    forBlocks(blocks, [&](std::int64_t b) {
        const auto c0 = b * block, c1 = std::min(cols, c0 + block);
        // Sized for a full block even when the last one is shorter; the unfolded rows of a short
        // block are still packed c1 - c0 apart, which is the row length the product is given.
        float* columns = scratch(static_cast<std::size_t>(rows * block));
        unfold(w, in, cinG, c0, c1, columns);
        // Writing from out + c0 with a row distance of `cols` fills only columns c0 to c1 of each
        // output channel, so blocks on different threads never write the same element.
        sgemm(false, false, coutG, c1 - c0, rows, 1.0f, filters, rows, columns, c1 - c0, 0.0f,
              out + c0, cols);
        // The blocks divide the columns without overlap, so each output gets its bias and
        // activation exactly once, right after its sum is complete.
        if (!epilogue.empty())
            for (std::int64_t oc = 0; oc < coutG; ++oc)
                epilogue.apply(out + oc * cols + c0, c1 - c0, oc);
    });
}

// The same for a few output channels: the taps add their input rows, scaled, to a tile of the
// output that stays in the cache (rows read in place where the tap lies inside the input), four
// taps per pass over the tile.
void convolveDirect(const Window& w, const float* in, std::int64_t cinG, const float* filters,
                    std::int64_t coutG, float* out, const Epilogue& epilogue) {
    const auto cols = w.outH * w.outW;
    // 2048 floats take 8 KB, so the output tile and the input rows added to it fit in a small
    // cache together.
    const auto tile = blockColumns(cols, 2048);
    const auto tiles = (cols + tile - 1) / tile;
    const auto taps = cinG * w.kH * w.kW;
    forBlocks(tiles, [&](std::int64_t t) {
        const auto c0 = t * tile, c1 = std::min(cols, c0 + tile), n = c1 - c0;
        // Room for four rows, because the loop over taps holds four row pointers at once. Taking
        // all of it in one request means no later row can move the buffer under an earlier one.
        float* unfolded = scratch(static_cast<std::size_t>(4 * tile));
        // Tap `tap` (channel, ky, kx) as a row of the tile's inputs; `slot` of the scratch holds
        // it where it has to be unfolded.
        auto row = [&](std::int64_t tap, int slot) -> const float* {
            // Undoes the filter's tap order. With kH = 1 and kW = 3, tap 7 is channel 7 / 3 = 2,
            // ky = 7 / 3 % 1 = 0 and kx = 7 % 3 = 1.
            const auto ch = tap / (w.kH * w.kW), ky = tap / w.kW % w.kH, kx = tap % w.kW;
            const float* plane = in + ch * w.inH * w.inW;
            const auto iy = ky * w.dH - w.padTop, shift = kx * w.dW - w.padLeft;
            // The input can be read in place only if the tile's outputs map to consecutive inputs
            // (one output row, unit stride) and none of them touches the padding. Otherwise the
            // row is built in scratch with zeros at the edges.
            if (w.outH == 1 && w.sW == 1 && iy >= 0 && iy < w.inH && c0 + shift >= 0 &&
                c1 + shift <= w.inW)
                return plane + iy * w.inW + c0 + shift;
            float* r = unfolded + slot * tile;
            unfoldRow(w, plane, ky, kx, c0, c1, r);
            return r;
        };
        for (std::int64_t oc = 0; oc < coutG; ++oc) {
            float* o = out + oc * cols + c0;
            const float* k = filters + oc * taps;
            // The taps are added to the output, and conv allocates it without clearing it, so each
            // tile has to start from zero.
            std::fill(o, o + n, 0.0f);
            std::int64_t tap = 0;
            for (; tap + 4 <= taps; tap += 4) {
                // Each of the four rows needs its own slot, since all of them are read together in
                // the loop below. Sharing a slot would overwrite a row before it was used.
                const float *r0 = row(tap, 0), *r1 = row(tap + 1, 1), *r2 = row(tap + 2, 2),
                            *r3 = row(tap + 3, 3);
                const float k0 = k[tap], k1 = k[tap + 1], k2 = k[tap + 2], k3 = k[tap + 3];
                for (std::int64_t j = 0; j < n; ++j)
                    o[j] += k0 * r0[j] + k1 * r1[j] + k2 * r2[j] + k3 * r3[j];
            }
            // The up to three taps left when the count is not a multiple of four. With 7 taps the
            // loop above takes 0 to 3 and this one 4 to 6, each reusing slot 0.
            for (; tap < taps; ++tap) {
                const float* r = row(tap, 0);
                const float kt = k[tap];
                for (std::int64_t j = 0; j < n; ++j) o[j] += kt * r[j];
            }
            if (!epilogue.empty()) epilogue.apply(o, n, oc);
        }
    });
}

void conv(OpContext& c) {
    const auto x = c.in("x").asFloats();
    // Half-precision weights are kept as they are at this point, because the pointwise product can
    // read them directly. The other two paths index plain floats and convert first.
    auto weight = floatsOrHalves(c.in("weight"));
    const auto groups = c.integer("groups", 1);
    if (x.rank() != weight.rank() || x.rank() < 3) c.fail("input and weight of different ranks");
    const auto cin = x.shape[1], cout = weight.shape[0];
    // `groups` is tested before it is used as a divisor, so the order of these conditions matters.
    // The weight is laid out as [cout, cin / groups, kernel...]: 8 inputs and 12 outputs in 4
    // groups need a weight that starts with [12, 2].
    if (groups <= 0 || cin % groups || cout % groups || weight.shape[1] != cin / groups)
        c.fail("channels do not fit the groups");
    const Window w = window(c, x.shape, Shape(weight.shape.begin() + 2, weight.shape.end()));
    const auto cinG = cin / groups, coutG = cout / groups;
    const auto cols = w.outH * w.outW;
    const auto rows = cinG * w.kH * w.kW;
    bool groupsDone = false;
    // A kernel of one place with unit stride and no padding makes the input planes themselves the
    // unfolded matrix, so cols equals the input plane and nothing has to be rearranged. Dilation
    // does not matter for a single tap.
    const bool pointwise = w.kH == 1 && w.kW == 1 && w.sH == 1 && w.sW == 1 && w.padTop == 0 &&
                           w.padLeft == 0 && w.padBottom == 0 && w.padRight == 0;
    // Only one input and one output channel per group qualifies. A group with several outputs for
    // its one input takes the general path, where few output channels are computed directly too.
    const bool depthwise = cinG == 1 && coutG == 1 && !pointwise;
    // The depthwise loop accumulates into its output; the products overwrite theirs.
    auto out = depthwise ? Tensor::floats(outputShape(x.shape, cout, w), c.resultType())
                         : Tensor::floatsToOverwrite(outputShape(x.shape, cout, w), c.resultType());
    const auto inPlane = w.inH * w.inW;
    // Owns the values that the epilogue points to, so it has to stay in scope until the last
    // output is written.
    std::vector<float> biases;
    if (const Tensor* bias = c.find("bias")) {
        biases = bias->floatValues();
        if (static_cast<std::int64_t>(biases.size()) != cout) c.fail("a bias of the wrong size");
    }
    const Epilogue epilogue{biases.empty() ? nullptr : biases.data(), c.activation};
    if (depthwise) {
        if (weight.h) weight = weight.asFloats();
        // Depthwise: one small filter per channel, cheaper direct than as many tiny products.
        for (std::int64_t n = 0; n < x.shape[0]; ++n)
            for (std::int64_t ch = 0; ch < cout; ++ch) {
                // With one channel in and one out per group, cin and cout are equal, so `ch`
                // numbers the input plane, the filter and the output plane alike.
                const float* in = x.fd() + (n * cin + ch) * inPlane;
                const float* k = weight.fd() + ch * w.kH * w.kW;
                float* o = out.fd() + (n * cout + ch) * cols;
                for (std::int64_t oy = 0; oy < w.outH; ++oy)
                    for (std::int64_t ky = 0; ky < w.kH; ++ky) {
                        const auto iy = oy * w.sH + ky * w.dH - w.padTop;
                        if (iy < 0 || iy >= w.inH) continue;
                        for (std::int64_t kx = 0; kx < w.kW; ++kx) {
                            const float kv = k[ky * w.kW + kx];
                            const float* row = in + iy * w.inW;
                            float* orow = o + oy * w.outW;
                            // The outputs whose input column ix = ox * sW + shift is inside.
                            const auto shift = kx * w.dW - w.padLeft;
                            // The first output whose input column is not negative, a division
                            // rounded up. With shift -3 and stride 2 it is (3 + 1) / 2 = 2: output
                            // 2 reads column 1, while output 1 would read column -1.
                            const auto from = shift >= 0 ? 0 : (-shift + w.sW - 1) / w.sW;
                            // One past the last output that still reads inside the row, also
                            // rounded up. With an 8 wide input, shift -3 and stride 2 it is (11 +
                            // 1) / 2 = 6: output 5 reads column 7 and output 6 would read column
                            // 9. A shift past the input gives 0, hence an empty loop.
                            const auto to = std::min(
                                w.outW, w.inW - shift <= 0 ? 0 : (w.inW - shift + w.sW - 1) / w.sW);
                            // Unit stride has a loop of its own because neighbouring inputs are
                            // simple for a compiler to vectorise, unlike the strided reads below.
                            if (w.sW == 1) {
                                for (std::int64_t ox = from; ox < to; ++ox)
                                    orow[ox] += kv * row[ox + shift];
                            } else {
                                for (std::int64_t ox = from; ox < to; ++ox)
                                    orow[ox] += kv * row[ox * w.sW + shift];
                            }
                        }
                    }
            }
        // A separate pass after all taps, since an activation applied to a partial sum would give
        // a different result.
        for (std::int64_t n = 0; n < x.shape[0]; ++n)
            epilogue.applyRows(out.fd() + n * cout * cols, cout, cols);
        groupsDone = true;
    }
    // Each group is one product of [coutG, cinG] weights and [cinG, cols] inputs, written straight
    // to its output channels. It runs outside forBlocks, so the product itself may use the
    // prediction's threads.
    if (pointwise) {
        for (std::int64_t n = 0; n < x.shape[0]; ++n)
            for (std::int64_t g = 0; g < groups; ++g)
                sgemm(false, false, coutG, cols, rows, 1.0f, Operand::of(weight, g * coutG * rows),
                      rows, Operand{x.fd() + (n * cin + g * cinG) * inPlane}, cols, 0.0f,
                      out.fd() + (n * cout + g * coutG) * cols, cols);
        for (std::int64_t n = 0; n < x.shape[0]; ++n)
            epilogue.applyRows(out.fd() + n * cout * cols, cout, cols);
        groupsDone = true;
    }
    // Everything with a real window and more than one channel on either side of a group. Both
    // helpers take one group of one batch entry and overwrite its outputs, so the uncleared tensor
    // is filled completely.
    if (!groupsDone) {
        if (weight.h) weight = weight.asFloats();
        for (std::int64_t n = 0; n < x.shape[0]; ++n)
            for (std::int64_t g = 0; g < groups; ++g) {
                const float* in = x.fd() + (n * cin + g * cinG) * inPlane;
                const float* filters = weight.fd() + g * coutG * rows;
                float* o = out.fd() + (n * cout + g * coutG) * cols;
                if (coutG <= directOutputs)
                    convolveDirect(w, in, cinG, filters, coutG, o, epilogue.group(g, coutG));
                else
                    convolveByColumns(w, in, cinG, filters, coutG, o, epilogue.group(g, coutG));
            }
    }
    c.set(0, std::move(out));
}

// Copies a run of a few floats inline: the compiler would make a plain loop a call of memmove,
// which costs more than the copy for runs this short.
inline void copyShort(const float* from, float* to, std::int64_t n) {
    // Takes fours, then pairs, then a single element: 7 floats go as 4 + 2 + 1. Without SSE2 the
    // pairs do the work of the fours. The ranges must not overlap.
    std::int64_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= n; k += 4) _mm_storeu_ps(to + k, _mm_loadu_ps(from + k));
#endif
    for (; k + 1 < n; k += 2) {
        to[k] = from[k];
        to[k + 1] = from[k + 1];
    }
    if (k < n) to[k] = from[k];
}

// A 1-D transposed convolution of unit dilation as `stride` ordinary ones, one per phase of the
// output: output o = q * stride + r - pad takes tap r + j * stride of input q - j. With A the
// weights as rows (oc, r) by (ic, j) and B the input shifted by each j, rows (ic, j) by q, the
// product A B holds every output once, so nothing is added twice, and its inner extent is the
// channels times the taps per phase, not the channels alone.
// The columns q go in blocks, split over the prediction's threads.
std::int64_t phaseTaps(const Window& w) {
    // Taps per phase, rounded up so that the longest phase fits. A kernel of 5 at stride 2 needs
    // 3: phase 0 has taps 0, 2 and 4, phase 1 has taps 1 and 3 and one place unused.
    return (w.kW + w.sW - 1) / w.sW;
}

// A of transposedByPhases for one group's weights [cinG, coutG, kW].
std::vector<float> phaseWeights(const Window& w, const float* weight, std::int64_t cinG,
                                std::int64_t coutG) {
    const auto s = w.sW, kernel = w.kW, taps = phaseTaps(w), inner = cinG * taps;
    // The zeros matter where the kernel is not a multiple of the stride: the unused places of the
    // shorter phases are never written below but still take part in the product.
    std::vector<float> a(static_cast<std::size_t>(s * coutG * inner), 0.0f);
    // Tap k belongs to phase k % s as its number k / s. At stride 2, tap 3 goes to the row of
    // phase 1, place 1 within its input channel. Each row then lists the taps in the order of the
    // shifted input's rows.
    for (std::int64_t ic = 0; ic < cinG; ++ic)
        for (std::int64_t oc = 0; oc < coutG; ++oc)
            for (std::int64_t k = 0; k < kernel; ++k)
                a[(oc * s + k % s) * inner + ic * taps + k / s] =
                    weight[(ic * coutG + oc) * kernel + k];
    return a;
}

// Handles one group of one batch entry. It lays out shifted copies of the input, multiplies them
// by the weights from phaseWeights, and deals the results out to the output channels, so `a` must
// have been built with the same stride, kernel and channel counts.
void transposedByPhases(const Window& w, const float* x, std::int64_t cinG, const float* a,
                        std::int64_t coutG, float* out, const Epilogue& epilogue) {
    const auto s = w.sW, pad = w.padLeft, length = w.inW, outW = w.outW;
    const auto taps = phaseTaps(w);
    // The columns that hold at least one wanted output, from o = q * stride + r - pad solved for
    // the first and last output. With pad 1, stride 2 and 8 outputs, q runs from 0 to (7 + 1) / 2
    // = 4, five columns, with the first and last only partly used.
    const auto qMin = pad / s, qMax = (outW - 1 + pad) / s, columns = qMax - qMin + 1;
    const auto inner = cinG * taps, outer = s * coutG;
    // The block's input and product stay in a core's cache.
    const auto block = blockColumns(columns, columnBlockFloats / 4 / (inner + outer));
    const auto blocks = (columns + block - 1) / block;
    auto run = [&](std::int64_t b, float* shifted, float* product) {
        // The last block may hold fewer columns. `n` is therefore also the row length of the
        // shifted input, while the buffers stay sized for a full block.
        const auto q0 = qMin + b * block, n = std::min(block, columns - b * block);
        for (std::int64_t ic = 0; ic < cinG; ++ic)
            for (std::int64_t j = 0; j < taps; ++j) {
                // Row (ic, j): x[ic, q - j] for q in [q0, q0 + n).
                float* row = shifted + (ic * taps + j) * n;
                const float* in = x + ic * length;
                // Place i of the row reads input q0 + i - j, which is inside the input for i from
                // j - q0 up to length + j - q0. With q0 = 0, j = 2 and 5 inputs, places 0 and 1
                // are zero and places 2 to 6 hold inputs 0 to 4. Inputs beyond either end count as
                // zero.
                const auto from = std::clamp<std::int64_t>(j - q0, 0, n);
                const auto to = std::clamp<std::int64_t>(length + j - q0, from, n);
                std::fill(row, row + from, 0.0f);
                std::copy(in + q0 + from - j, in + q0 + to - j, row + from);
                std::fill(row + to, row + n, 0.0f);
            }
        // The product transposed, (A B)^T = B^T A^T: row q holds the `stride` outputs of q for
        // one channel after another, so each goes to its channel as one run of outputs.
        sgemm(true, true, n, outer, inner, 1.0f, shifted, n, a, inner, 0.0f, product, outer);
        for (std::int64_t oc = 0; oc < coutG; ++oc) {
            float* o = out + oc * outW;
            for (std::int64_t q = 0; q < n; ++q) {
                // The output index of phase 0 in this column. It is negative where the column
                // begins in the cut-off padding, so it is used only together with the trimmed
                // range below.
                const auto base = (q0 + q) * s - pad;
                const float* p = product + q * outer + oc * s;
                // Drops the phases that fall outside the output. With pad 1, stride 2 and 8
                // outputs, column 0 has base -1 and copies only phase 1 to output 0, and column 4
                // has base 7 and copies only phase 0 to output 7.
                const auto from = std::max<std::int64_t>(0, -base),
                           to = std::min<std::int64_t>(s, outW - base);
                if (from < to) copyShort(p + from, o + base + from, to - from);
            }
            // The block's outputs of this channel, while they are in the cache.
            const auto lo = std::max<std::int64_t>(0, q0 * s - pad),
                       hi = std::min<std::int64_t>(outW, (q0 + n) * s - pad);
            // One block's `hi` is the next block's `lo`, cut to the output, so the blocks cover
            // each output once and the bias is never added twice.
            if (!epilogue.empty() && lo < hi) epilogue.apply(o + lo, hi - lo, oc);
        }
    };
    if (blocks == 1) {
        // One product, split over the threads by its own rows.
        run(0, scratch(static_cast<std::size_t>(inner * block)),
            scratch(static_cast<std::size_t>(outer * block), 1));
        return;
    }
    forBlocks(blocks, [&](std::int64_t b) {
        // The two buffers use different slots because the product reads one while it writes the
        // other.
        run(b, scratch(static_cast<std::size_t>(inner * block)),
            scratch(static_cast<std::size_t>(outer * block), 1));
    });
}

void convTranspose(OpContext& c) {
    const auto x = c.in("x").asFloats();
    auto weight = floatsOrHalves(c.in("weight"));
    const auto groups = c.integer("groups", 1);
    if (x.rank() != weight.rank() || x.rank() < 3) c.fail("input and weight of different ranks");
    const auto cin = x.shape[1];
    if (groups <= 0 || weight.shape[0] != cin || cin % groups)
        c.fail("channels do not fit the groups");
    // Transposed weights are laid out the other way round from conv's: [cin, coutG, kernel...].
    // The second axis is the output count of one group, so the total is that times the groups.
    const auto coutG = weight.shape[1], cout = checkedMul(coutG, groups), cinG = cin / groups;
    Window w = window(c, x.shape, Shape(weight.shape.begin() + 2, weight.shape.end()), true);
    if (c.has("output_shape")) {
        const auto os = c.integers("output_shape");
        if (!os.empty() && static_cast<std::int64_t>(os.size()) < x.rank() - 2)
            c.fail("output_shape needs a size per spatial axis");
        if (!os.empty()) {
            w.outW = os.back();
            if (x.rank() == 4) w.outH = os[os.size() - 2];
        }
    }
    // The phase split works on one row with unit dilation, which includes 2-D input of height 1.
    // It writes each output exactly once and so can skip clearing the tensor; the other path adds
    // overlapping windows and needs zeros to start from.
    const bool phases = w.inH == 1 && w.outH == 1 && w.kH == 1 && w.dW == 1 && w.padTop == 0;
    auto out = phases ? Tensor::floatsToOverwrite(outputShape(x.shape, cout, w), c.resultType())
                      : Tensor::floats(outputShape(x.shape, cout, w), c.resultType());
    const auto inPlane = w.inH * w.inW, outPlane = w.outH * w.outW;
    const auto rows = coutG * w.kH * w.kW;
    std::vector<float> biases;
    if (const Tensor* bias = c.find("bias")) {
        biases = bias->floatValues();
        if (static_cast<std::int64_t>(biases.size()) != cout) c.fail("a bias of the wrong size");
    }
    const Epilogue epilogue{biases.empty() ? nullptr : biases.data(), c.activation};
    if (phases) {
        // The weights as the phases' products read them: once per step for constant ones.
        auto make = [&] {
            std::vector<std::vector<float>> perGroup;
            for (std::int64_t g = 0; g < groups; ++g)
                perGroup.push_back(phaseWeights(w, weight.fd() + g * cinG * rows, cinG, coutG));
            return perGroup;
        };
        // The rearranged weights may be kept only when the weight is a constant; one computed at
        // run time can differ on the next run and is rearranged each time. The key lists the sizes
        // phaseWeights depends on. Padding and input length are left out because they do not
        // change its result.
        const auto a = c.cache && c.constant("weight")
                           ? c.cache->get<std::vector<std::vector<float>>>(
                                 {w.sW, w.kW, cinG, coutG, groups}, make)
                           : std::make_shared<const std::vector<std::vector<float>>>(make());
        for (std::int64_t n = 0; n < x.shape[0]; ++n)
            for (std::int64_t g = 0; g < groups; ++g)
                transposedByPhases(w, x.fd() + (n * cin + g * cinG) * inPlane, cinG, (*a)[g].data(),
                                   coutG, out.fd() + (n * cout + g * coutG) * outPlane,
                                   epilogue.group(g, coutG));
    }
    // Left empty when the phase path has already produced the output; the loop below then runs
    // zero times.
    std::vector<float> columns(phases ? 0 : static_cast<std::size_t>(shapeCount({rows, inPlane})));
    for (std::int64_t n = 0; n < (phases ? 0 : x.shape[0]); ++n)
        for (std::int64_t g = 0; g < groups; ++g) {
            // columns = W_g^T x_g: [coutG*kH*kW, inPlane]
            sgemm(true, false, rows, inPlane, cinG, 1.0f, weight.fd() + g * cinG * rows, rows,
                  x.fd() + (n * cin + g * cinG) * inPlane, inPlane, 0.0f, columns.data(), inPlane);
            float* o = out.fd() + (n * cout + g * coutG) * outPlane;
            for (std::int64_t ch = 0; ch < coutG; ++ch)
                for (std::int64_t ky = 0; ky < w.kH; ++ky)
                    for (std::int64_t kx = 0; kx < w.kW; ++kx) {
                        const float* row =
                            columns.data() + ((ch * w.kH + ky) * w.kW + kx) * inPlane;
                        for (std::int64_t iy = 0; iy < w.inH; ++iy) {
                            // Each input place spreads its window over the output. At stride 2
                            // with 3 taps and no padding, input 0 reaches outputs 0 to 2 and input
                            // 1 outputs 2 to 4, so output 2 receives two contributions. Places
                            // that fall into the padding are dropped.
                            const auto oy = iy * w.sH + ky * w.dH - w.padTop;
                            if (oy < 0 || oy >= w.outH) continue;
                            for (std::int64_t ix = 0; ix < w.inW; ++ix) {
                                const auto ox = ix * w.sW + kx * w.dW - w.padLeft;
                                if (ox < 0 || ox >= w.outW) continue;
                                o[(ch * w.outH + oy) * w.outW + ox] += row[iy * w.inW + ix];
                            }
                        }
                    }
        }
    // Outputs here collect sums from several taps, so bias and activation wait until all of them
    // are in. The phase path has already applied them block by block.
    if (!phases)
        for (std::int64_t n = 0; n < x.shape[0]; ++n)
            epilogue.applyRows(out.fd() + n * cout * outPlane, cout, outPlane);
    c.set(0, std::move(out));
}

enum class Pool { average, max, l2 };

// Pooling over 1 to 3 spatial dimensions. With ceil_mode the last window may run past the
// padded input; it counts only the places inside it.
void pool(OpContext& c, Pool kind) {
    const auto x = c.in("x").asFloats();
    const auto spatial = x.rank() - 2;
    if (spatial < 1 || spatial > 3) c.fail("pooling needs 1 to 3 spatial dimensions");
    const auto kernel = c.integers("kernel_sizes");
    if (static_cast<std::int64_t>(kernel.size()) != spatial) c.fail("a kernel of the wrong rank");
    auto strides = c.integers("strides");
    // A missing stride means 1, not the kernel size, so windows overlap by default.
    if (strides.empty()) strides.assign(spatial, 1);
    if (static_cast<std::int64_t>(strides.size()) != spatial) c.fail("strides of the wrong rank");
    const bool ceil = c.flag("ceil_mode", false);
    if (ceil && spatial > 2) c.fail("ceil_mode is for 1-D and 2-D pooling only");
    const auto padType = c.text("pad_type", "valid");
    const auto pads = c.integers("pad");
    // Three axes, unused leading ones of length 1.
    std::int64_t in[3] = {1, 1, 1}, k[3] = {1, 1, 1}, s[3] = {1, 1, 1}, before[3] = {0, 0, 0},
                 after[3] = {0, 0, 0}, out[3] = {1, 1, 1};
    for (std::int64_t a = 0; a < spatial; ++a) {
        // Places the real axes last: with two spatial dimensions they go to 1 and 2, and axis 0
        // keeps a length and window of 1. The loops below can then treat each case as
        // three-dimensional.
        const auto d = 3 - spatial + a;
        in[d] = x.shape[2 + a];
        k[d] = kernel[a];
        s[d] = strides[a];
        if (k[d] <= 0 || s[d] <= 0) c.fail("strides and kernel must be positive");
        if (padType == "custom") {
            if (static_cast<std::int64_t>(pads.size()) != 2 * spatial)
                c.fail("pad needs two values per axis");
            before[d] = pads[2 * a];
            after[d] = pads[2 * a + 1];
        } else if (padType == "same" || padType == "same_lower") {
            if (ceil) c.fail("ceil_mode cannot be used with " + padType + " padding");
            // The padding that gives ceil(in / stride) outputs. For in 5, stride 2 and kernel 2
            // that is 3 outputs, so (3 - 1) * 2 + 2 - 5 = 1 place, which goes after the input for
            // "same" and before it for "same_lower".
            const auto total = std::max<std::int64_t>(
                checkedAdd(checkedMul(in[d] / s[d] + (in[d] % s[d] != 0) - 1, s[d]), k[d] - in[d]),
                0);
            before[d] = padType == "same" ? total / 2 : (total + 1) / 2;
            after[d] = total - before[d];
        } else if (padType != "valid") {
            c.fail("unknown pad_type \"" + padType + "\"");
        }
        if (before[d] < 0 || after[d] < 0) c.fail("a negative padding");
        const auto padded = checkedAdd(in[d], checkedAdd(before[d], after[d]));
        // Has to come before the division below, which rounds toward zero and would turn a small
        // negative difference into one output.
        if (padded < k[d]) c.fail("the window does not fit the input");
        out[d] = (padded - k[d]) / s[d] + 1;
        // Adds a window for the places the stride leaves over. With 6 places, kernel 3 and stride
        // 2, windows start at 0 and 2 and one place remains; a third then starts at 4 and holds
        // only places 4 and 5.
        if (ceil && (padded - k[d]) % s[d]) ++out[d];
        // A last window that would start in the trailing padding is dropped.
        if (ceil && before[d] + after[d] > 0 &&
            checkedMul(2, checkedMul(out[d] - 1, s[d])) >=
                checkedAdd(checkedMul(2, in[d]), before[d] + after[d]))
            --out[d];
    }
    const bool excludePadding = c.flag("exclude_padding_from_average", false);
    Shape shape{x.shape[0], x.shape[1]};
    for (std::int64_t a = 0; a < spatial; ++a) shape.push_back(out[3 - spatial + a]);
    auto result = Tensor::floats(shape, c.resultType());
    const auto inPlane = in[0] * in[1] * in[2], outPlane = out[0] * out[1] * out[2];
    for (std::int64_t plane = 0; plane < x.shape[0] * x.shape[1]; ++plane) {
        const float* src = x.fd() + plane * inPlane;
        float* dst = result.fd() + plane * outPlane;
        for (std::int64_t o = 0; o < outPlane; ++o) {
            // Splits the flat output number into its three axes, the last running fastest. With an
            // output of 1 x 2 x 3, number 4 is position 0, 1, 1.
            const std::int64_t pos[3] = {o / (out[1] * out[2]), (o / out[2]) % out[1], o % out[2]};
            std::int64_t from[3], to[3];
            std::int64_t span = 1;  // places of the window inside the padded input
            for (int d = 0; d < 3; ++d) {
                // `start` may be negative, inside the leading padding. `span` counts padding but
                // nothing past its end, while `from` and `to` keep only real input. With in 4,
                // padding 1 on both sides and kernel 3, the first window runs from -1 to 2: span
                // 3, but only inputs 0 and 1 are read.
                const auto start = pos[d] * s[d] - before[d];
                const auto end = std::min(start + k[d], in[d] + after[d]);
                span *= end - start;
                from[d] = std::max<std::int64_t>(start, 0);
                to[d] = std::min(end, in[d]);
            }
            // Starting at minus infinity makes the first number win, and it stays the result for a
            // window that lies wholly in the padding. std::max(acc, v) keeps `acc` when v is NaN,
            // so max pooling passes over NaN inputs. Sums are kept in double to limit rounding.
            double acc = kind == Pool::max ? -INFINITY : 0.0;
            std::int64_t counted = 0;
            for (auto z = from[0]; z < to[0]; ++z)
                for (auto y = from[1]; y < to[1]; ++y)
                    for (auto xi = from[2]; xi < to[2]; ++xi) {
                        const double v = src[(z * in[1] + y) * in[2] + xi];
                        ++counted;
                        if (kind == Pool::max)
                            acc = std::max(acc, v);
                        else if (kind == Pool::l2)
                            acc += v * v;
                        else
                            acc += v;
                    }
            // Inputs 4 and 8 under a window with one padded place average to 12 / 3 = 4, or to 12
            // / 2 = 6 when padding is excluded. The minimum of 1 turns a window without any real
            // input into 0 and not 0 / 0.
            if (kind == Pool::average)
                acc /=
                    static_cast<double>(excludePadding ? std::max<std::int64_t>(counted, 1) : span);
            // This is the root of the sum of squares, not of their mean: 3 and 4 give 5.
            if (kind == Pool::l2) acc = std::sqrt(acc);
            dst[o] = static_cast<float>(acc);
        }
    }
    c.set(0, std::move(result));
}

// Mean and variance come in as inputs, one per channel, and are not measured from x. Gamma and
// beta may be absent, which acts as a scale of 1 and a shift of 0.
void batchNorm(OpContext& c) {
    const auto x = c.in("x").asFloats();
    const auto mean = c.in("mean").floatValues();
    const auto variance = c.in("variance").floatValues();
    std::vector<float> gamma, beta;
    if (c.has("gamma")) gamma = c.in("gamma").floatValues();
    if (c.has("beta")) beta = c.in("beta").floatValues();
    const float eps = static_cast<float>(c.number("epsilon", 1e-5));
    if (x.rank() < 2) c.fail("needs rank 2 or more");
    const auto channels = x.shape[1];
    const auto inner = product(x.shape, 2, x.shape.size());
    if (static_cast<std::int64_t>(mean.size()) != channels || variance.size() != mean.size() ||
        (!gamma.empty() && gamma.size() != mean.size()) ||
        (!beta.empty() && beta.size() != mean.size()))
        c.fail("parameters of the wrong size");
    auto out = Tensor::floatsToOverwrite(x.shape, c.resultType());
    const float* in = x.fd();
    float* o = out.fd();
    // One row is one channel of one batch entry, and the channel repeats with the row number: with
    // 3 channels, row 4 is channel 1 of batch entry 1. The test for a zero `inner` avoids dividing
    // by zero on an empty tensor.
    for (std::int64_t row = 0; row < (inner ? x.count() / inner : 0); ++row) {
        const auto ch = row % channels;
        // Scale and root are worked out once per row, leaving one multiplication per element. With
        // mean 3, variance 4, gamma 2 and beta 1, an input of 5 becomes about (5 - 3) * 2 / 2 + 1
        // = 3. Epsilon sits under the root to keep a zero variance from dividing by zero.
        const float scale = (gamma.empty() ? 1.0f : gamma[ch]) / std::sqrt(variance[ch] + eps);
        const float m = mean[ch], shift = beta.empty() ? 0.0f : beta[ch];
        for (std::int64_t k = row * inner; k < (row + 1) * inner; ++k)
            o[k] = (in[k] - m) * scale + shift;
    }
    c.set(0, std::move(out));
}

// Normalises groups of `group` consecutive elements (after moving the axes to the end is not
// needed: the callers normalise trailing axes), then scales elementwise per position.
void normalizeTrailing(const float* in, float* out, std::int64_t groups, std::int64_t group,
                       float eps, const float* gamma, const float* beta, std::int64_t paramEvery) {
    // `paramEvery` chooses how gamma and beta are read. Equal to `group`, as layerNorm passes it,
    // they hold one value per position in a group; 0, as instanceNorm passes it, means one value
    // per group, taken at index g. Either pointer may be null.
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* v = in + g * group;
        float* o = out + g * group;
        // Several running sums: one chain of dependent adds would bound the speed.
        constexpr int lanes = 8;
        // Elements that do not fill a whole set of lanes go to lane 0: of 19 values, 16 are spread
        // over the eight sums and the last 3 are added to sums[0].
        double sums[lanes] = {};
        std::int64_t k = 0;
        for (; k + lanes <= group; k += lanes)
            for (int l = 0; l < lanes; ++l) sums[l] += v[k + l];
        for (; k < group; ++k) sums[0] += v[k];
        double mean = 0;
        for (double s : sums) mean += s;
        mean /= static_cast<double>(group);
        // A second pass, because the deviations need the finished mean. The sum is divided by the
        // element count, not the count less one: 1, 2 and 3 have variance 2 / 3.
        double squares[lanes] = {};
        for (k = 0; k + lanes <= group; k += lanes)
            for (int l = 0; l < lanes; ++l) squares[l] += (v[k + l] - mean) * (v[k + l] - mean);
        for (; k < group; ++k) squares[0] += (v[k] - mean) * (v[k] - mean);
        double var = 0;
        for (double s : squares) var += s;
        var /= static_cast<double>(group);
        // Epsilon keeps the factor finite when all values of a group are equal. Their deviations
        // are then zero, and the result is just beta.
        const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
        // The common case with both parameters per position, kept free of tests inside the loop.
        // It subtracts the mean in float where the general loop subtracts in double, so the two
        // can differ in the last bits.
        if (paramEvery == group && gamma && beta) {
            const float m = static_cast<float>(mean);
            for (k = 0; k < group; ++k) o[k] = (v[k] - m) * inv * gamma[k] + beta[k];
            continue;
        }
        for (std::int64_t k = 0; k < group; ++k) {
            const auto p = paramEvery ? k % paramEvery : 0;
            float r = static_cast<float>(v[k] - mean) * inv;
            if (gamma) r *= gamma[paramEvery ? p : g];
            if (beta) r += beta[paramEvery ? p : g];
            o[k] = r;
        }
    }
}

void layerNorm(OpContext& c) {
    const auto x = c.in("x").asFloats();
    std::vector<std::int64_t> axes;
    if (c.has("axes")) {
        axes = c.integers("axes");
    } else {
        for (std::int64_t d = 0; d < x.rank(); ++d) axes.push_back(d);  // all of them
    }
    std::vector<bool> normalized(x.rank(), false);
    Shape paramShape;  // x.shape[axes], in the order the axes are given
    // The axes are rewritten in place, so the later code can use them directly as indices into the
    // shape. A repeated axis has to be refused because its length would count twice in the group
    // size.
    for (auto& a : axes) {
        a = normalizeAxis(a, x.rank());
        if (normalized[a]) c.fail("axis " + std::to_string(a) + " given twice");
        normalized[a] = true;
        paramShape.push_back(x.shape[a]);
    }
    const auto group = shapeCount(paramShape);
    std::vector<float> gamma, beta;
    if (c.has("gamma")) gamma = c.in("gamma").floatValues();
    if (c.has("beta")) beta = c.in("beta").floatValues();
    if ((!gamma.empty() && static_cast<std::int64_t>(gamma.size()) != group) ||
        (!beta.empty() && static_cast<std::int64_t>(beta.size()) != group))
        c.fail("gamma and beta must match the normalised axes");
    const float eps = static_cast<float>(c.number("epsilon", 1e-5));
    // Every element belongs to exactly one normalised group.
    auto out = Tensor::floatsToOverwrite(x.shape, c.resultType());
    // Finds where the unbroken run of normalised axes at the end of the shape begins; it stays at
    // the rank when the last axis is not normalised.
    std::int64_t first = x.rank();
    while (first > 0 && normalized[first - 1]) --first;
    // The fast path needs groups that are contiguous in memory and parameters in the same order.
    // For shape [2, 3, 4], axes {1, 2} qualify. Axes {2, 1} cover the same elements, but gamma
    // then counts axis 1 fastest, so they take the slower path.
    const bool trailingInOrder =
        std::count(normalized.begin(), normalized.end(), true) == x.rank() - first &&
        std::is_sorted(axes.begin(), axes.end());
    if (trailingInOrder) {
        normalizeTrailing(x.fd(), out.fd(), group ? x.count() / group : 0, group, eps,
                          gamma.empty() ? nullptr : gamma.data(),
                          beta.empty() ? nullptr : beta.data(), group);
        c.set(0, std::move(out));
        return;
    }
    // Other axes: gather each group into a row, normalise it, scatter it back.
    Shape kept;
    std::vector<std::int64_t> keptAxes;
    for (std::int64_t d = 0; d < x.rank(); ++d)
        if (!normalized[d]) {
            kept.push_back(x.shape[d]);
            keptAxes.push_back(d);
        }
    const auto strides = contiguous(x.shape);
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(group));
    {
        // Counts through the normalised axes with the last one listed running fastest, as gamma
        // and beta are laid out. For shape [2, 3, 4] and axes {2, 1} the strides are 1 and 4, so
        // the offsets begin 0, 4, 8, 1, 5, 9. They are the same for each group and so are worked
        // out once.
        std::vector<std::int64_t> index(axes.size(), 0);
        for (std::int64_t g = 0; g < group; ++g) {
            std::int64_t at = 0;
            for (std::size_t i = 0; i < axes.size(); ++i) at += index[i] * strides[axes[i]];
            offsets[g] = at;
            // Advances the index like an odometer: an axis that reaches its size returns to 0 and
            // carries into the one before it.
            for (std::size_t i = axes.size(); i-- > 0;) {
                if (++index[i] < paramShape[i]) break;
                index[i] = 0;
            }
        }
    }
    std::vector<float> row(static_cast<std::size_t>(group)), normalisedRow(row.size());
    std::vector<std::int64_t> index(keptAxes.size(), 0);
    // Each step fixes one position on the kept axes. Its base plus the offsets addresses one
    // group, and over all steps each output element is written once, which the uncleared output
    // tensor depends on.
    for (std::int64_t r = 0; r < shapeCount(kept); ++r) {
        std::int64_t base = 0;
        for (std::size_t i = 0; i < keptAxes.size(); ++i) base += index[i] * strides[keptAxes[i]];
        for (std::int64_t g = 0; g < group; ++g) row[g] = x.fd()[base + offsets[g]];
        normalizeTrailing(row.data(), normalisedRow.data(), 1, group, eps,
                          gamma.empty() ? nullptr : gamma.data(),
                          beta.empty() ? nullptr : beta.data(), group);
        for (std::int64_t g = 0; g < group; ++g) out.fd()[base + offsets[g]] = normalisedRow[g];
        for (std::size_t i = keptAxes.size(); i-- > 0;) {
            if (++index[i] < kept[i]) break;
            index[i] = 0;
        }
    }
    c.set(0, std::move(out));
}

void instanceNorm(OpContext& c) {
    const auto x = c.in("x").asFloats();
    if (x.rank() < 3) c.fail("needs rank 3 or more");
    const auto channels = x.shape[1];
    const auto group = product(x.shape, 2, x.shape.size());
    std::vector<float> gamma, beta;
    if (c.has("gamma")) gamma = c.in("gamma").floatValues();
    if (c.has("beta")) beta = c.in("beta").floatValues();
    if ((!gamma.empty() && static_cast<std::int64_t>(gamma.size()) != channels) ||
        (!beta.empty() && static_cast<std::int64_t>(beta.size()) != channels))
        c.fail("gamma and beta need one value per channel");
    auto out = Tensor::floats(x.shape, c.resultType());
    const float eps = static_cast<float>(c.number("epsilon", 1e-5));
    for (std::int64_t n = 0; n < x.shape[0]; ++n)
        for (std::int64_t ch = 0; ch < channels; ++ch) {
            // Each channel of each batch entry is a contiguous run of `group` elements with
            // statistics of its own, so results do not depend on the other entries in the batch.
            const auto at = (n * channels + ch) * group;
            // Copied to locals so that their addresses can be passed on as parameters of a single
            // group. With one group and a `paramEvery` of 0, normalizeTrailing reads index 0 only.
            const float g = gamma.empty() ? 1.0f : gamma.at(ch),
                        b = beta.empty() ? 0.0f : beta.at(ch);
            normalizeTrailing(x.fd() + at, out.fd() + at, 1, group, eps, &g, &b, 0);
        }
    c.set(0, std::move(out));
}

void l2Norm(OpContext& c) {
    const auto x = c.in("x").asFloats();
    if (x.rank() < 3) c.fail("needs rank 3 or more");
    // One norm is taken over the last three axes together, so rank 4 input has one per batch
    // entry. Epsilon is added to the sum of squares before the root: 3 and 4 become about 0.6 and
    // 0.8.
    const auto group = product(x.shape, x.shape.size() - 3, x.shape.size());
    const float eps = static_cast<float>(c.number("epsilon", 1e-6));
    auto out = Tensor::floats(x.shape, c.resultType());
    // The minimum of 1 guards the division when one of the last three axes is empty.
    for (std::int64_t g = 0; g < x.count() / std::max<std::int64_t>(group, 1); ++g) {
        double sum = 0;
        for (std::int64_t k = 0; k < group; ++k)
            sum += double(x.fd()[g * group + k]) * x.fd()[g * group + k];
        const float inv = static_cast<float>(1.0 / std::sqrt(sum + eps));
        for (std::int64_t k = 0; k < group; ++k)
            out.fd()[g * group + k] = x.fd()[g * group + k] * inv;
    }
    c.set(0, std::move(out));
}

float activate(OpContext& c, const std::string& name, float v) {
    if (name == "sigmoid") return 1.0f / (1.0f + std::exp(-v));
    if (name == "tanh") return std::tanh(v);
    if (name == "relu") return v > 0 ? v : 0.0f;
    if (name == "linear") return v;
    // A straight line cut off at 0 and 1: v = 1 gives 0.7, and inputs from 2.5 upward give 1.
    if (name == "hard_sigmoid") return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f);
    if (name == "scaled_tanh") return std::tanh(v);
    // There is no return after this call, so the function relies on fail never coming back to its
    // caller.
    c.fail("unknown activation \"" + name + "\"");
}

// The biases of one direction: `bias` (of the hidden side where the GRU resets after its
// product), a GRU's separate `input_bias`, an LSTM's peepholes; empty when absent.
struct RecurrentBiases {
    // When present, the first two hold one value per gate and hidden unit in gate order, and
    // `peephole` holds three runs of hidden units for the input, forget and output gates.
    // recurrentOp checks the sizes, since recurrent indexes them without looking.
    std::vector<float> bias, input, peephole;
    bool resetAfter = false;
};

// One direction of an LSTM (gates ordered input, forget, output, cell) or a GRU (reset, new,
// update) over the sequence; writes hidden states of every step into `sequence` at `offset`
// within rows of `stride`.
void recurrent(OpContext& c, bool lstm, const Tensor& x, const Tensor& wih, const Tensor& whh,
               const RecurrentBiases& biases, bool reverse, std::vector<float>& h,
               std::vector<float>& cell, float* sequence, std::int64_t stride,
               std::int64_t offset) {
    const auto& bias = biases.bias;
    const auto& inputBias = biases.input;
    const auto& peephole = biases.peephole;
    // `h` and `cell` are both input and output: they enter as the initial state, are updated in
    // place at each step and leave as the final state.
    const auto steps = x.shape[0], batch = x.shape[1], input = x.shape[2];
    const auto hidden = whh.shape[1];
    const auto gates = lstm ? 4 : 3;
    if (wih.shape != Shape{gates * hidden, input} || whh.shape != Shape{gates * hidden, hidden})
        c.fail("weights of the wrong shape");
    const auto recurrentAct = c.text("recurrent_activation", "sigmoid");
    const auto cellAct = c.text("cell_activation", "tanh");
    const auto act = c.text("activation", "tanh");
    // A limit of 0, the default, turns clipping off.
    const float clip = static_cast<float>(c.number("clip", 0));
    std::vector<float> xg(static_cast<std::size_t>(batch * gates * hidden)),
        hg(static_cast<std::size_t>(batch * gates * hidden));
    for (std::int64_t s = 0; s < steps; ++s) {
        // `t` is the place in the sequence and `s` only counts steps. A reverse pass starts at the
        // last place but still writes each state at its own t, so both directions line up in the
        // output.
        const auto t = reverse ? steps - 1 - s : s;
        sgemm(false, true, batch, gates * hidden, input, 1.0f, x.fd() + t * batch * input, input,
              wih.fd(), input, 0.0f, xg.data(), gates * hidden);
        // Multiplied for the whole batch and all gates before any state changes. The loops below
        // overwrite `h` unit by unit, and each unit must still see the previous step's state of
        // all the others.
        sgemm(false, true, batch, gates * hidden, hidden, 1.0f, h.data(), hidden, whh.fd(), hidden,
              0.0f, hg.data(), gates * hidden);
        for (std::int64_t b = 0; b < batch; ++b) {
            const float* xr = xg.data() + b * gates * hidden;
            const float* hr = hg.data() + b * gates * hidden;
            float* hb = h.data() + b * hidden;
            for (std::int64_t k = 0; k < hidden; ++k) {
                auto biasOf = [&](const std::vector<float>& b, int gate) {
                    return b.empty() ? 0.0f : b[gate * hidden + k];
                };
                auto pre = [&](int gate) {
                    return xr[gate * hidden + k] + hr[gate * hidden + k] + biasOf(bias, gate) +
                           biasOf(inputBias, gate);
                };
                if (lstm) {
                    float* cb = cell.data() + b * hidden;
                    const float ph = peephole.empty() ? 0.0f : 1.0f;
                    auto peep = [&](int gate, float state) {
                        return ph ? peephole[gate * hidden + k] * state : 0.0f;
                    };
                    // The input and forget gates look through their peepholes at the old cell
                    // value, whereas the output gate looks at the new one. For that reason cb[k]
                    // is replaced only after all three are computed.
                    const float i = activate(c, recurrentAct, pre(0) + peep(0, cb[k]));
                    const float f = activate(c, recurrentAct, pre(1) + peep(1, cb[k]));
                    float z = activate(c, cellAct, pre(3));
                    float cNew = f * cb[k] + i * z;
                    // Clipping comes before the output gate and the hidden state, so both are
                    // derived from the limited value, as is the cell state carried to the next
                    // step.
                    if (clip > 0) cNew = std::clamp(cNew, -clip, clip);
                    const float o = activate(c, recurrentAct, pre(2) + peep(2, cNew));
                    cb[k] = cNew;
                    hb[k] = o * activate(c, act, cNew);
                } else {
                    const float r = activate(c, recurrentAct, pre(0));
                    const float z = activate(c, recurrentAct, pre(2));
                    // Reset after the product: the hidden side's bias is reset with it.
                    const float hidden1 =
                        hr[hidden + k] + (biases.resetAfter ? biasOf(bias, 1) : 0);
                    const float n =
                        activate(c, act,
                                 xr[hidden + k] + biasOf(inputBias, 1) +
                                     (biases.resetAfter ? 0 : biasOf(bias, 1)) + r * hidden1);
                    // The update gate weighs the old state: at z = 1 the state is kept and at z =
                    // 0 it is replaced. With z = 0.25, n = 0.8 and an old state of 0.4 the result
                    // is 0.6 + 0.1 = 0.7.
                    hb[k] = (1 - z) * n + z * hb[k];
                }
            }
        }
        // Each direction fills its own part of a row. For two directions of 8 units the stride is
        // 16, with the forward states at offset 0 and the backward ones at offset 8.
        if (sequence)
            for (std::int64_t b = 0; b < batch; ++b)
                std::copy(h.begin() + b * hidden, h.begin() + (b + 1) * hidden,
                          sequence + (t * batch + b) * stride + offset);
    }
}

void recurrentOp(OpContext& c, bool lstm) {
    const auto x = c.in("x").asFloats();
    if (x.rank() != 3) c.fail("x must be [steps, batch, input]");
    const auto wih = c.in("weight_ih").asFloats();
    const auto whh = c.in("weight_hh").asFloats();
    if (whh.rank() != 2) c.fail("weights of the wrong shape");
    const auto hidden = whh.shape[1];
    const auto direction = c.text("direction", "forward");
    const bool both = direction == "bidirectional";
    if (!both && direction != "forward" && direction != "reverse")
        c.fail("unknown direction \"" + direction + "\"");
    const auto dirs = both ? 2 : 1;
    const auto steps = x.shape[0], batch = x.shape[1];
    // A state that is not given starts at zero. One that is given must hold batch * dirs * hidden
    // values, with the directions of a batch entry side by side.
    auto initial = [&](const char* name) {
        std::vector<float> v(static_cast<std::size_t>(batch * dirs * hidden), 0.0f);
        if (const Tensor* t = c.find(name)) {
            auto values = t->floatValues();
            if (values.size() != v.size()) c.fail(std::string(name) + " of the wrong size");
            v = std::move(values);
        }
        return v;
    };
    const auto h0 = initial("initial_h");
    const auto c0 = lstm ? initial("initial_c") : std::vector<float>{};
    const bool everyStep = c.flag("output_sequence", false);
    auto sequence = Tensor::floats({steps, batch, dirs * hidden}, c.resultType(0));
    Tensor lastH = Tensor::floats({batch, dirs * hidden}, c.resultType(0));
    Tensor lastC = Tensor::floats({batch, dirs * hidden}, c.resultType(0));
    for (std::int64_t d = 0; d < dirs; ++d) {
        // Working copies of this direction's share of the initial states, packed as [batch,
        // hidden] because the products in recurrent read them as one matrix.
        std::vector<float> h(static_cast<std::size_t>(batch * hidden)), cell(h.size());
        for (std::int64_t b = 0; b < batch; ++b)
            for (std::int64_t k = 0; k < hidden; ++k) {
                h[b * hidden + k] = h0[(b * dirs + d) * hidden + k];
                if (lstm) cell[b * hidden + k] = c0[(b * dirs + d) * hidden + k];
            }
        // True only for the second pass of a bidirectional op. An op that runs in reverse alone
        // still reads the weights without the "_back" suffix.
        const bool back = d == 1;
        const auto wi = back ? c.in("weight_ih_back").asFloats() : wih;
        const auto wh = back ? c.in("weight_hh_back").asFloats() : whh;
        if (wh.rank() != 2 || wh.shape[1] != hidden) c.fail("weights of the wrong shape");
        RecurrentBiases biases;
        if (const Tensor* t = c.find(back ? "bias_back" : "bias")) biases.bias = t->floatValues();
        if (const Tensor* t = c.find(back ? "peephole_back" : "peephole"))
            biases.peephole = t->floatValues();
        if (!lstm) {
            if (const Tensor* t = c.find("input_bias")) biases.input = t->floatValues();
            biases.resetAfter = c.flag("reset_after", false);
        }
        const auto gates = lstm ? 4 : 3;
        // An empty vector stands for an absent input and is accepted; any other size has to match
        // exactly.
        auto sized = [&](const std::vector<float>& v, std::int64_t n) {
            return v.empty() || static_cast<std::int64_t>(v.size()) == n;
        };
        if (!sized(biases.bias, gates * hidden) || !sized(biases.input, gates * hidden))
            c.fail("a bias of the wrong size");
        if (!sized(biases.peephole, 3 * hidden)) c.fail("a peephole of the wrong size");
        recurrent(c, lstm, x, wi, wh, biases, back || direction == "reverse", h, cell,
                  sequence.fd(), dirs * hidden, d * hidden);
        // Puts the final states back side by side per batch entry. For a reverse pass that is the
        // state after reading place 0.
        for (std::int64_t b = 0; b < batch; ++b)
            for (std::int64_t k = 0; k < hidden; ++k) {
                lastH.fd()[(b * dirs + d) * hidden + k] = h[b * hidden + k];
                if (lstm) lastC.fd()[(b * dirs + d) * hidden + k] = cell[b * hidden + k];
            }
    }
    // Without the full sequence the first result is the final states under a leading axis of
    // length 1. In a bidirectional op this is not the sequence's last row: the backward half there
    // has read a single step, while here it has read them all.
    if (!everyStep) {
        Tensor last = lastH;
        last.shape = {1, batch, dirs * hidden};
        c.set(0, std::move(last));
    } else {
        c.set(0, std::move(sequence));
    }
    // The op may declare fewer results than the layer can produce, so the final states are set
    // only where there is a place for them.
    if (c.results.size() > 1) c.set(1, lastH);
    if (lstm && c.results.size() > 2) c.set(2, lastC);
}

// Axes -3 and -2 swapped.
Shape swapHeads(Shape s) {
    // Works on the shape alone and moves no data. [batch, rows, heads, cols] becomes [batch,
    // heads, rows, cols] and back. Ranks below 3 are returned unchanged, for the caller's rank
    // check to refuse.
    if (s.size() >= 3) std::swap(s[s.size() - 3], s[s.size() - 2]);
    return s;
}

// A batch of [rows, cols] matrices, one per head: one after another, or with the heads inner
// (row r of head h of batch n at ((n * rows + r) * heads + h) * cols).
struct Heads {
    // Points into a tensor that the caller keeps alive; nothing is copied or owned here.
    float* data;
    std::int64_t rows, cols, heads;
    bool inner;
    // `b` counts heads across all batch entries. With 8 heads inner, 10 rows and 64 columns, b =
    // 11 is head 3 of entry 1 and starts at (1 * 10 * 8 + 3) * 64 = 5312.
    float* matrix(std::int64_t b) const {
        if (!inner) return data + b * rows * cols;
        return data + ((b / heads) * rows * heads + b % heads) * cols;
    }
    // The distance between two rows of one matrix. With the heads inner, the same row of the other
    // heads lies in between, so the products must be given this and not `cols`.
    std::int64_t stride() const { return inner ? heads * cols : cols; }
};

void attention(OpContext& c) {
    const auto q = c.in("query").asFloats();
    const auto k = c.in("key").asFloats();
    const auto v = c.in("value").asFloats();
    // One bit for each transpose the op has taken over. A set bit means that the tensor still has
    // its heads inside the rows, and its shape is swapped below so that all checks see the usual
    // order.
    const unsigned f = c.folded;
    const Shape qs = f & folded::query ? swapHeads(q.shape) : q.shape;
    const Shape ks = f & folded::key ? swapHeads(k.shape) : k.shape;
    const Shape vs = f & folded::value ? swapHeads(v.shape) : v.shape;
    if (qs.size() < 3 || ks.size() != qs.size() || vs.size() != qs.size())
        c.fail("query, key and value need one rank of 3 or more");
    const auto r = qs.size();
    // L is the number of query rows, S the number of key and value rows, E the width that query
    // and key share, and EV the width of a value row, which may differ from E.
    const auto L = qs[r - 2], E = qs[r - 1], S = ks[r - 2], EV = vs[r - 1];
    if (ks[r - 1] != E || vs[r - 2] != S) c.fail("key and value do not fit the query");
    const Shape batchShape(qs.begin(), qs.end() - 2);
    if (Shape(ks.begin(), ks.end() - 2) != batchShape ||
        Shape(vs.begin(), vs.end() - 2) != batchShape)
        c.fail("batch dimensions differ");
    const auto batches = shapeCount(batchShape);
    // The last batch dimension is the head axis, which Heads needs in order to split a running
    // matrix number into batch entry and head.
    const auto heads = batchShape.back();
    Shape scoreShape = batchShape;
    scoreShape.push_back(L);
    scoreShape.push_back(S);
    std::vector<float> mask;
    bool boolMask = false;
    if (const Tensor* m = c.find("attn_mask")) {
        checkBroadcast(m->shape, scoreShape, "attn_mask");
        mask = broadcastTo(*m, scoreShape);
        // A boolean or integer mask says which keys may be used, with non-zero meaning yes. A
        // floating mask is added to the scores instead, so minus infinity excludes a key and other
        // values only shift it.
        boolMask = !m->isFloating() || m->dtype == DType::boolean;
    }
    Shape outShape = batchShape;
    outShape.push_back(L);
    outShape.push_back(EV);
    auto out = Tensor::floatsToOverwrite(f & folded::output ? swapHeads(outShape) : outShape,
                                         c.resultType());
    const Heads qh{q.fd(), L, E, heads, (f & folded::query) != 0};
    const Heads kh{k.fd(), S, E, heads, (f & folded::key) != 0};
    const Heads vh{v.fd(), S, EV, heads, (f & folded::value) != 0};
    const Heads oh{out.fd(), L, EV, heads, (f & folded::output) != 0};
    // One head's scores at a time, reused for each matrix; the product overwrites them because its
    // last factor is 0.
    std::vector<float> scores(static_cast<std::size_t>(L * S));
    const float scale = 1.0f / std::sqrt(static_cast<float>(E));
    const auto& math = vmath::kernels();
    for (std::int64_t b = 0; b < batches; ++b) {
        // The scaling by 1 / sqrt(E) goes in as the product's factor, which saves a separate pass
        // over the scores. For E = 64 it is 0.125.
        sgemm(false, true, L, S, E, scale, qh.matrix(b), qh.stride(), kh.matrix(b), kh.stride(),
              0.0f, scores.data(), S);
        for (std::int64_t i = 0; i < L; ++i) {
            float* row = scores.data() + i * S;
            float top = -INFINITY;
            for (std::int64_t j = 0; j < S; ++j) {
                if (!mask.empty()) {
                    const float m = mask[(b * L + i) * S + j];
                    row[j] = boolMask ? (m != 0 ? row[j] : -INFINITY) : row[j] + m;
                }
                top = std::max(top, row[j]);
            }
            // Tested before the exponentials because such a row has no finite maximum to shift by.
            // Zero weights make its output row zero.
            if (top == -INFINITY) {
                // Every key masked: the row attends to nothing.
                std::fill(row, row + S, 0.0f);
                continue;
            }
            const float sum = math.expShifted(row, row, S, top);
            // A sum that is zero or NaN fails the test, so the row becomes zeros instead of the
            // result of a division by it.
            for (std::int64_t j = 0; j < S; ++j) row[j] = sum > 0 ? row[j] / sum : 0.0f;
        }
        // The strides let the product read the values and write the result in whichever head order
        // each tensor has, so no transposed copy is made on either side.
        sgemm(false, false, L, EV, S, 1.0f, scores.data(), S, vh.matrix(b), vh.stride(), 0.0f,
              oh.matrix(b), oh.stride());
    }
    c.set(0, std::move(out));
}

}  // namespace

// Registers the kernels under their op names. Assigning through the index replaces an entry that
// is already there, so the order in which tables are filled matters if two of them share a name.
void addNetworkKernels(KernelTable& t) {
    t["conv"] = conv;
    t["conv_transpose"] = convTranspose;
    // The pooling ops share one function, and so do the two recurrent ones. The lambdas fix the
    // variant and capture nothing, which gives them the same one-argument form as the other
    // kernels.
    t["avg_pool"] = [](OpContext& c) { pool(c, Pool::average); };
    t["max_pool"] = [](OpContext& c) { pool(c, Pool::max); };
    t["l2_pool"] = [](OpContext& c) { pool(c, Pool::l2); };
    t["batch_norm"] = batchNorm;
    t["layer_norm"] = layerNorm;
    t["instance_norm"] = instanceNorm;
    t["l2_norm"] = l2Norm;
    t["lstm"] = [](OpContext& c) { recurrentOp(c, true); };
    t["gru"] = [](OpContext& c) { recurrentOp(c, false); };
    t["scaled_dot_product_attention"] = attention;
}

}  // namespace velto::platform::ml::mil::detail
