// Linear algebra, reductions, softmax and the ops that move elements: shapes, slices,
// gathers, scatters, sorting and the compile-time expansion of compressed weights.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/ml/mil/MilOpsCommon.h"
#include "platform/ml/mil/MilVectorMath.h"
#include "platform/ml/mil/MilWeights.h"

namespace velto::platform::ml::mil::detail {

namespace {

// A tensor of the same storage kind as `like`.
Tensor sameKind(const Tensor& like, Shape shape) {
    // Exactly one storage pointer is set on the result, matching the input's, so copyElement and
    // the element loop in stridedCopy can pick the branch from x alone and write through the same
    // pointer in out.
    if (like.isFloating()) return Tensor::floats(std::move(shape), like.dtype);
    if (like.isInteger()) return Tensor::ints(std::move(shape), like.dtype);
    Tensor t;
    t.dtype = like.dtype;
    // The count must be taken before the next line moves the shape away; read afterwards, the
    // moved-from vector would give a wrong size.
    const auto n = shapeCount(shape);
    t.shape = std::move(shape);
    t.s = std::make_shared<std::vector<std::string>>(static_cast<std::size_t>(n));
    return t;
}

// out[k] = x[base + sum(index_d * strides_d)] over out's shape.
Tensor stridedCopy(const Tensor& x, Shape shape, std::int64_t base,
                   const std::vector<std::int64_t>& strides) {
    // The strides need not be those of a packed tensor. They may be permuted (transpose), negative
    // (a reversed slice) or 0 (an axis of length 1 in sliceByIndex). The caller must make sure
    // that base plus any reachable index lands inside x, because nothing is checked here.
    if (x.f) {
        // Floats row by row along the last axis: whole runs where it is contiguous.
        Tensor out = Tensor::floatsToOverwrite(shape, x.dtype);
        const auto n = out.count();
        // An empty result reads nothing, so base may then lie at or past the end of x, as it does
        // for a slice that starts at the axis length.
        if (n == 0) return out;
        // A scalar has no last axis, and calling back() on an empty shape or stride list would be
        // undefined, so its single element is copied directly.
        if (shape.empty()) {
            out.fd()[0] = x.fd()[base];
            return out;
        }
        const auto rank = shape.size();
        const auto inner = shape.back(), step = strides.back();
        const float* in = x.fd();
        // This holds when the second-to-last output axis walks neighbouring input elements and the
        // last one jumps. A [2, 3] input transposed has strides [3, 1], so the output has shape
        // [3, 2] with strides [1, 3]: step is 3 and the row stride is 1. Axes of length 1 gain
        // nothing from tiling and take the plain path.
        if (rank >= 2 && step != 1 && strides[rank - 2] == 1 && inner > 1 && shape[rank - 2] > 1) {
            // The last two axes transposed: square tiles that stay in the cache, each read along
            // the input's rows, instead of a gather with a long stride per element.
            constexpr std::int64_t tile = 16;
            // One pass of the outer loop fills a whole rows x inner matrix, so index covers only
            // the axes before the last two. For rank 2 it is empty and the loop runs once.
            const auto rows = shape[rank - 2];
            std::vector<std::int64_t> index(rank - 2, 0);
            std::int64_t offset = base;
            for (float* o = out.fd(); o < out.fd() + n; o += rows * inner) {
                for (std::int64_t r0 = 0; r0 < rows; r0 += tile)
                    for (std::int64_t c0 = 0; c0 < inner; c0 += tile) {
                        // The tile's ends are cut to the matrix, so lengths that are no multiple
                        // of 16 still work: 20 rows are done as 0 to 16 and 16 to 20. Together the
                        // tiles write each element once, which the uninitialised output buffer
                        // depends on.
                        const auto r1 = std::min(r0 + tile, rows), c1 = std::min(c0 + tile, inner);
                        for (std::int64_t col = c0; col < c1; ++col) {
                            // The input is contiguous along the output's rows, so for a fixed
                            // column from[row] reads neighbouring floats while the writes jump by
                            // inner. The jumps stay within one tile of 16 by 16 elements.
                            const float* from = in + offset + col * step;
                            for (std::int64_t row = r0; row < r1; ++row)
                                o[row * inner + col] = from[row];
                        }
                    }
                advanceIndex(index, offset, shape, strides, rank - 2);
            }
            return out;
        }
        // The last axis is handled by the copy inside the loop, so the index and the offset
        // advance over the axes before it. The offset always marks where the current output row
        // starts in the input.
        std::vector<std::int64_t> index(rank - 1, 0);
        std::int64_t offset = base;
        for (float* o = out.fd(); o < out.fd() + n; o += inner) {
            if (step == 1)
                std::copy(in + offset, in + offset + inner, o);
            else
                for (std::int64_t k = 0; k < inner; ++k) o[k] = in[offset + k * step];
            advanceIndex(index, offset, shape, strides, rank - 1);
        }
        return out;
    }
    // Integers and strings go one element at a time, with the index running over all axes
    // including the last. The result is the same as on the float path; only the speed differs.
    Tensor out = sameKind(x, shape);
    const auto n = out.count();
    std::vector<std::int64_t> index(shape.size(), 0);
    std::int64_t offset = base;
    for (std::int64_t k = 0; k < n; ++k) {
        if (x.f)
            (*out.f)[k] = (*x.f)[offset];
        else if (x.i)
            (*out.i)[k] = (*x.i)[offset];
        else
            (*out.s)[k] = (*x.s)[offset];
        advanceIndex(index, offset, shape, strides, shape.size());
    }
    return out;
}

// Copies element `from` of x to element `to` of out (same storage kind).
inline void copyElement(const Tensor& x, std::int64_t from, Tensor& out, std::int64_t to) {
    // The branch looks at x alone, so out must have been made with x's storage kind, as sameKind
    // does. Neither position is checked against the buffers.
    if (x.f)
        (*out.f)[to] = (*x.f)[from];
    else if (x.i)
        (*out.i)[to] = (*x.i)[from];
    else
        (*out.s)[to] = (*x.s)[from];
}

// The copy of the tensor shares its storage through the shared pointers, so a change of shape
// costs no element copy. The new shape must have the same element count as the old one. Input and
// result then refer to one buffer, so a kernel must not write into a buffer it got as an input.
Tensor reshaped(const Tensor& x, Shape shape) {
    Tensor out = x;
    out.shape = std::move(shape);
    return out;
}

// Computes x * transpose(weight) + bias over the last axis of x. All leading axes are folded into
// rows: x of [2, 5, 8] with a weight of [16, 8] is one product of 10 rows by 8 columns and gives
// [2, 5, 16].
void linear(OpContext& c) {
    const auto x = c.in("x").asFloats();
    // A large fp16 weight may stay in halves here; Operand hides from the product which storage it
    // has. x is brought to floats.
    const auto w = floatsOrHalves(c.in("weight"));
    if (w.rank() != 2 || x.rank() < 1 || x.shape.back() != w.shape[1])
        c.fail("shapes " + describeShape(x.shape) + " and weight " + describeShape(w.shape) +
               " do not fit");
    const auto outFeatures = w.shape[0], inFeatures = w.shape[1];
    Shape shape = x.shape;
    shape.back() = outFeatures;
    // Written whole: by the bias rows, or by the product with beta 0.
    auto out = Tensor::floatsToOverwrite(shape, c.resultType());
    // The max keeps an empty feature axis from dividing by zero.
    const auto rows = x.count() / std::max<std::int64_t>(inFeatures, 1);
    float beta = 0;
    if (const Tensor* bias = c.find("bias")) {
        const auto b = bias->floatValues();
        // The size must be checked before the copies below, since each writes b.size() floats into
        // a row that has room for outFeatures.
        if (static_cast<std::int64_t>(b.size()) != outFeatures) c.fail("bias of the wrong size");
        for (std::int64_t r = 0; r < rows; ++r)
            std::copy(b.begin(), b.end(), out.fd() + r * outFeatures);
        // With beta 1 the product is added onto the bias rows already in the output. Without a
        // bias beta stays 0, so the old contents of the reused buffer are ignored.
        beta = 1;
    }
    // The weight is stored as [outFeatures, inFeatures], so it enters the product transposed, and
    // its row length in memory is inFeatures, the same as that of x.
    sgemm(false, true, rows, outFeatures, inFeatures, 1.0f, Operand::of(x), inFeatures,
          Operand::of(w), inFeatures, beta, out.fd(), outFeatures);
    c.set(0, std::move(out));
}

// Multiplies the last two axes as matrices and broadcasts the axes before them. For x of [2, 1, 3,
// 4] and y of [5, 4, 6] the batch shape is [2, 5], and ten products of 3x4 by 4x6 fill an output
// of [2, 5, 3, 6].
void matmul(OpContext& c) {
    auto x = floatsOrHalves(c.in("x"));
    auto y = floatsOrHalves(c.in("y"));
    const bool tx = c.flag("transpose_x", false), ty = c.flag("transpose_y", false);
    if (x.rank() == 0 || y.rank() == 0) c.fail("needs inputs of rank 1 or more");
    const bool xVector = x.rank() == 1, yVector = y.rank() == 1;
    // A vector x becomes a single row and a vector y a single column. x and y are local tensors
    // here, so changing their shapes leaves the inputs alone; the added axes are taken out of the
    // result at the end.
    if (xVector) x.shape = {1, x.shape[0]};
    if (yVector) y.shape = {y.shape[0], 1};
    const auto rx = x.shape.size(), ry = y.shape.size();
    // m and n are the output's rows and columns, and k and k2 are the two lengths that must agree.
    // A transposed operand has its last two lengths swapped, so they are read from the other
    // position.
    const auto m = tx ? x.shape[rx - 1] : x.shape[rx - 2];
    const auto k = tx ? x.shape[rx - 2] : x.shape[rx - 1];
    const auto k2 = ty ? y.shape[ry - 1] : y.shape[ry - 2];
    const auto n = ty ? y.shape[ry - 2] : y.shape[ry - 1];
    if (k != k2)
        c.fail("shapes " + describeShape(c.in("x").shape) + " and " +
               describeShape(c.in("y").shape) + " do not multiply");
    const Shape bx(x.shape.begin(), x.shape.end() - 2), by(y.shape.begin(), y.shape.end() - 2);
    const Shape batch = broadcastShapes(bx, by);
    Shape shape = batch;
    shape.push_back(m);
    shape.push_back(n);
    auto out = Tensor::floatsToOverwrite(shape, c.resultType());
    const auto batches = shapeCount(batch);
    // These strides count whole matrices, not elements. An axis that is broadcast contributes 0,
    // so the same matrix is used again: with the batch [2, 5] above, x moves only with the first
    // index and y only with the second.
    const auto sx = broadcastStrides(bx, batch), sy = broadcastStrides(by, batch);
    std::vector<std::int64_t> index(batch.size(), 0);
    for (std::int64_t b = 0; b < batches; ++b) {
        std::int64_t ox = 0, oy = 0;
        for (std::size_t d = 0; d < batch.size(); ++d) {
            ox += index[d] * sx[d];
            oy += index[d] * sy[d];
        }
        // The batch offsets are turned into element offsets by the size of one matrix, m * k or k
        // * n, which is the same whether or not it is transposed. The row length passed along is
        // that of the stored matrix: a transposed x lies in memory as k rows of m, hence m.
        sgemm(tx, ty, m, n, k, 1.0f, Operand::of(x, ox * m * k), tx ? m : k,
              Operand::of(y, oy * k * n), ty ? k : n, 0.0f, out.fd() + b * m * n, n);
        // Counts the batch index up like an odometer: the last axis runs fastest, and an axis that
        // reaches its length goes back to 0 and carries into the one before it.
        for (std::size_t d = batch.size(); d-- > 0;) {
            if (++index[d] < batch[d]) break;
            index[d] = 0;
        }
    }
    // Takes out the axes of length 1 that were added for vectors. A vector of 3 times a [3, 5]
    // matrix gives [1, 5] and then [5]; two vectors give [1, 1] and then a scalar. The count stays
    // the same, so only the shape changes.
    if (xVector) shape.erase(shape.end() - 2);
    if (yVector) shape.erase(shape.end() - 1);
    out.shape = shape;
    c.set(0, std::move(out));
}

// The greatest value of each line is subtracted before exp, so the largest term is exp(0) = 1 and
// large inputs cannot overflow. The quotients are unaffected: 1, 2, 3 become about 0.135, 0.368, 1
// with a sum of 1.503, giving 0.090, 0.245, 0.665.
void softmax(OpContext& c) {
    const auto x = c.in("x").asFloats();
    const auto axis = normalizeAxis(c.integer("axis", -1), x.rank());
    const auto n = x.shape[axis];
    const auto inner = product(x.shape, axis + 1, x.shape.size());
    const auto outer = product(x.shape, 0, axis);
    // When no elements lie behind the axis, each line is contiguous and the vectorised exp can
    // take it whole. This also holds if the axes after it all have length 1.
    if (inner == 1) {
        // Rows along the last axis: exp over whole rows at once.
        auto out = Tensor::floatsToOverwrite(x.shape, c.resultType());
        const auto& math = vmath::kernels();
        for (std::int64_t o = 0; o < outer; ++o) {
            const float* in = x.fd() + o * n;
            float* res = out.fd() + o * n;
            float top = -INFINITY;
            for (std::int64_t k = 0; k < n; ++k) top = std::max(top, in[k]);
            // One call writes the exponentials into res and returns their sum, so the division
            // below needs no second pass to add them up.
            const float sum = math.expShifted(in, res, n, top);
            for (std::int64_t k = 0; k < n; ++k) res[k] /= sum;
        }
        c.set(0, std::move(out));
        return;
    }
    auto out = Tensor::floats(x.shape, c.resultType());
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t i = 0; i < inner; ++i) {
            // One line along the axis starts at the outer block plus i, and its elements lie inner
            // apart. For a shape of [2, 3, 4] and axis 1, inner is 4 and the line o = 1, i = 2
            // starts at element 14, followed by 18 and 22.
            const float* in = x.fd() + o * n * inner + i;
            float* res = out.fd() + o * n * inner + i;
            float top = -INFINITY;
            for (std::int64_t k = 0; k < n; ++k) top = std::max(top, in[k * inner]);
            float sum = 0;
            for (std::int64_t k = 0; k < n; ++k)
                sum += res[k * inner] = std::exp(in[k * inner] - top);
            for (std::int64_t k = 0; k < n; ++k) res[k * inner] /= sum;
        }
    c.set(0, std::move(out));
}

// The reductions that reduce() carries out, with the kind bound to an op name in addTensorKernels.
// logSum is the logarithm of the plain sum, while logSumExp adds up exponentials first. argmax and
// argmin yield positions as integers; the others yield floats. A new kind needs a start value, a
// case in the accumulation switch and, if required, a closing step.
enum class Reduce {
    sum,
    mean,
    max,
    min,
    prod,
    l1,
    l2,
    logSum,
    logSumExp,
    sumSquare,
    argmax,
    argmin
};

// Makes one pass over the input and adds each element to the accumulator of its output position,
// then finishes the accumulators (dividing, root, logarithm) at the end. Accumulators are doubles,
// which keeps the rounding error of long float sums small.
void reduce(OpContext& c, Reduce kind) {
    const auto x = c.in("x").asFloats();
    const auto rank = x.rank();
    std::vector<bool> reduced(rank, false);
    if (kind == Reduce::argmax || kind == Reduce::argmin) {
        // Arg reductions work along a single axis, the last by default, since one number has to
        // describe the position found. The others take a list of axes, or all axes if none is
        // given.
        reduced[normalizeAxis(c.integer("axis", -1), rank)] = true;
    } else if (c.has("axes")) {
        for (auto a : c.integers("axes")) reduced[normalizeAxis(a, rank)] = true;
    } else {
        std::fill(reduced.begin(), reduced.end(), true);
    }
    const bool keep = c.flag("keep_dims", false);
    // kept has the input's rank with 1 for each reduced axis and serves for the strides; outShape
    // is what the op returns and leaves those axes out unless keep_dims is set. Both have the same
    // element count, so one flat output position fits either.
    Shape kept, outShape;
    for (std::int64_t d = 0; d < rank; ++d) {
        kept.push_back(reduced[d] ? 1 : x.shape[d]);
        if (!reduced[d])
            outShape.push_back(x.shape[d]);
        else if (keep)
            outShape.push_back(1);
    }
    const auto outCount = shapeCount(kept);
    std::int64_t group = 1;
    for (std::int64_t d = 0; d < rank; ++d)
        if (reduced[d]) group *= x.shape[d];
    const bool isArg = kind == Reduce::argmax || kind == Reduce::argmin;
    // Each reduction starts from the value that changes nothing: minus infinity for a maximum,
    // infinity for a minimum, 1 for a product, 0 for sums. With an axis of length 0 among the
    // reduced ones, this start value is what is left in the accumulator.
    const double start = kind == Reduce::max || kind == Reduce::argmax   ? -INFINITY
                         : kind == Reduce::min || kind == Reduce::argmin ? INFINITY
                         : kind == Reduce::prod                          ? 1.0
                                                                         : 0.0;
    std::vector<double> acc(outCount, start);
    std::vector<double> top;
    std::vector<std::int64_t> where(outCount, 0);
    if (kind == Reduce::logSumExp) {
        top.assign(outCount, -INFINITY);
    }
    // Reduced axes have length 1 in kept, so moving along them must leave the output position
    // where it is. For a [2, 3] input reduced over axis 1, kept is [2, 1] and the positions run 0,
    // 0, 0, 1, 1, 1.
    const auto keptStrides = broadcastStrides(kept, x.shape);
    // Calls f with the flat input position, the output position and the index per axis. The output
    // position is kept up to date as the index moves, so it is not worked out anew for each
    // element.
    auto forEach = [&](auto f) {
        std::vector<std::int64_t> index(rank, 0);
        std::int64_t o = 0;
        const auto n = x.count();
        for (std::int64_t k = 0; k < n; ++k) {
            // position along the reduced axes, for arg reductions over one axis
            f(k, o, index);
            for (std::int64_t d = rank; d-- > 0;) {
                ++index[d];
                o += keptStrides[d];
                if (index[d] < x.shape[d]) break;
                // On a carry index[d] equals the axis length, so this takes back exactly the steps
                // added along the axis since it last stood at 0.
                o -= keptStrides[d] * index[d];
                index[d] = 0;
            }
        }
    };
    // Log-sum-exp needs the maximum of each group before the sum can begin, hence this extra pass.
    // Two values of 1000 would overflow exp even in double; shifted they add up to 2, and log(2) +
    // 1000 is about 1000.693.
    if (kind == Reduce::logSumExp)
        forEach([&](std::int64_t k, std::int64_t o, const auto&) {
            top[o] = std::max(top[o], static_cast<double>(x.fd()[k]));
        });
    forEach([&](std::int64_t k, std::int64_t o, const std::vector<std::int64_t>& index) {
        const double v = x.fd()[k];
        switch (kind) {
            case Reduce::sum:
            case Reduce::mean:
            case Reduce::logSum:
                acc[o] += v;
                break;
            case Reduce::max:
                acc[o] = std::max(acc[o], v);
                break;
            case Reduce::min:
                acc[o] = std::min(acc[o], v);
                break;
            case Reduce::prod:
                acc[o] *= v;
                break;
            case Reduce::l1:
                acc[o] += std::fabs(v);
                break;
            case Reduce::l2:
            case Reduce::sumSquare:
                acc[o] += v * v;
                break;
            case Reduce::logSumExp:
                acc[o] += std::exp(v - top[o]);
                break;
            case Reduce::argmax:
            case Reduce::argmin: {
                // Exactly one axis is marked for arg reductions, so the loop finds its index,
                // whatever the other axes are.
                std::int64_t pos = 0;
                for (std::int64_t d = 0; d < rank; ++d)
                    if (reduced[d]) pos = index[d];
                // The comparison is strict, so of several equal values the first along the axis
                // wins: argmax of 4, 7, 7 is 1.
                if (kind == Reduce::argmax ? v > acc[o] : v < acc[o]) {
                    acc[o] = v;
                    where[o] = pos;
                }
                break;
            }
        }
    });
    if (isArg) {
        auto out = Tensor::ints(outShape, DType::int32);
        std::copy(where.begin(), where.end(), out.id());
        c.set(0, std::move(out));
        return;
    }
    auto out = Tensor::floats(outShape, c.resultType());
    for (std::int64_t o = 0; o < outCount; ++o) {
        double v = acc[o];
        // An empty group has a sum of 0 and is divided by 1 here, so its mean is 0.
        if (kind == Reduce::mean) v /= static_cast<double>(std::max<std::int64_t>(group, 1));
        if (kind == Reduce::l2) v = std::sqrt(v);
        if (kind == Reduce::logSum) v = std::log(v);
        if (kind == Reduce::logSumExp) v = std::log(v) + top[o];
        out.fd()[o] = static_cast<float>(v);
    }
    c.set(0, std::move(out));
}

// A 0 copies the input's length at the same position, and a single -1 takes whatever remains. An
// input of [2, 3, 4] with the shape [0, -1] gives known = 2 and then 24 / 2, so [2, 12]. The data
// is shared, not moved.
void reshape(OpContext& c) {
    const Tensor& x = c.in("x");
    auto shape = c.integers("shape");
    std::int64_t known = 1, infer = -1;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        // A 0 past the input's rank has no length to copy, so it stays 0 and stands for an empty
        // axis.
        if (shape[d] == 0 && d < x.shape.size()) shape[d] = x.shape[d];
        if (shape[d] == -1) {
            if (infer >= 0) c.fail("more than one inferred dimension");
            infer = static_cast<std::int64_t>(d);
        } else if (shape[d] < 0) {
            c.fail("a negative dimension");
        } else {
            // The product is checked for overflow because the requested lengths come from the
            // program and could wrap around to a plausible count.
            known = checkedMul(known, shape[d]);
        }
    }
    // The division may leave a remainder; the count check below catches that. 24 elements for [5,
    // -1] give 4, and 20 is not 24, so the op fails. If another length is 0, the inferred one is
    // set to 0 to avoid dividing by zero.
    if (infer >= 0) shape[infer] = known ? x.count() / known : 0;
    if (shapeCount(shape) != x.count())
        c.fail("cannot reshape " + describeShape(x.shape) + " to " + describeShape(shape));
    c.set(0, reshaped(x, shape));
}

// The axes name positions in the result, so they are normalised against the result's rank. For [3,
// 4] and the axes [-1, 0], the rank is 4 and they become 3 and 0.
void expandDims(OpContext& c) {
    const Tensor& x = c.in("x");
    auto axes = c.integers("axes");
    const auto rank = x.rank() + static_cast<std::int64_t>(axes.size());
    for (auto& a : axes) a = normalizeAxis(a, rank);
    // Inserting from the lowest axis up keeps each position right, since the axes before it are in
    // place by then. The example goes from [3, 4] to [1, 3, 4] to [1, 3, 4, 1]; starting with 3
    // would insert past the end.
    std::sort(axes.begin(), axes.end());
    Shape shape = x.shape;
    for (auto a : axes) shape.insert(shape.begin() + a, 1);
    c.set(0, reshaped(x, shape));
}

// Named axes must have length 1, as dropping any other would change the element count. Without
// names, all axes of length 1 go, so [1, 3, 1] becomes [3]. The result shares the input's data.
void squeeze(OpContext& c) {
    const Tensor& x = c.in("x");
    std::vector<bool> drop(x.rank(), false);
    if (c.has("axes")) {
        for (auto a : c.integers("axes")) {
            const auto d = normalizeAxis(a, x.rank());
            if (x.shape[d] != 1)
                c.fail("cannot squeeze a dimension of " + std::to_string(x.shape[d]));
            drop[d] = true;
        }
    } else {
        for (std::int64_t d = 0; d < x.rank(); ++d) drop[d] = x.shape[d] == 1;
    }
    Shape shape;
    for (std::int64_t d = 0; d < x.rank(); ++d)
        if (!drop[d]) shape.push_back(x.shape[d]);
    c.set(0, reshaped(x, shape));
}

// Nothing is rearranged here: output axis d simply takes the length and the stride of input axis
// perm[d], and stridedCopy walks the input in that order. For [2, 3] and perm [1, 0] the shape is
// [3, 2] with strides [1, 3].
void transpose(OpContext& c) {
    const Tensor& x = c.in("x");
    const auto perm = c.integers("perm");
    if (static_cast<std::int64_t>(perm.size()) != x.rank()) c.fail("perm must name every axis");
    const auto strides = contiguous(x.shape);
    Shape shape;
    std::vector<std::int64_t> st;
    std::vector<bool> seen(x.rank(), false);
    for (auto p : perm) {
        const auto a = normalizeAxis(p, x.rank());
        // As many entries as axes, each in range and none twice, together make sure that perm is a
        // true permutation. A repeated axis would leave another one out and change the element
        // count.
        if (seen[a]) c.fail("perm names an axis twice");
        seen[a] = true;
        shape.push_back(x.shape[a]);
        st.push_back(strides[a]);
    }
    c.set(0, stridedCopy(x, shape, 0, st));
}

// Joins tensors along one axis. Two inputs of [2, 3] and [2, 1] on axis 1 give [2, 4]: for each
// outer row, three elements come from the first and then one from the second. With interleave,
// slices of the inputs alternate instead.
void concat(OpContext& c) {
    const auto values = c.list("values");
    if (values.empty()) c.fail("nothing to concatenate");
    const auto rank = values[0]->rank();
    const auto axis = normalizeAxis(c.integer("axis"), rank);
    const bool interleave = c.flag("interleave", false);
    Shape shape = values[0]->shape;
    // The axis length starts at 0 and grows by each value below. That is why the comparisons use
    // the first value's own shape and not this one.
    shape[axis] = 0;
    bool floating = false;
    for (const Tensor* v : values) {
        if (v->rank() != rank) c.fail("values of different ranks");
        for (std::int64_t d = 0; d < rank; ++d)
            if ((d != axis || interleave) && v->shape[d] != values[0]->shape[d])
                c.fail(interleave ? "interleaved values of different shapes"
                                  : "values of different shapes");
        shape[axis] += v->shape[axis];
        floating = floating || v->isFloating();
    }
    // One floating input makes the whole result floating, because the output has a single storage
    // kind. The other inputs are then converted to floats before copying, so that copyElement
    // finds the same storage on both sides.
    Tensor like = floating ? values[0]->asFloats(values[0]->dtype) : *values[0];
    Tensor out = sameKind(like, shape);
    const auto outer = product(shape, 0, axis);
    const auto inner = product(shape, axis + 1, shape.size());
    if (interleave) {
        // Slice j of value i goes to j * count + i along the axis.
        const auto count = static_cast<std::int64_t>(values.size());
        // All values share this length, as interleave demands equal shapes above. With two inputs
        // a and b of length 2 the result is a0, b0, a1, b1: slice 1 of value 1 goes to 1 * 2 + 1 =
        // 3.
        const auto length = values[0]->shape[axis];
        for (std::int64_t i = 0; i < count; ++i) {
            const Tensor v = floating ? values[i]->asFloats() : *values[i];
            for (std::int64_t o = 0; o < outer; ++o)
                for (std::int64_t j = 0; j < length; ++j)
                    for (std::int64_t k = 0; k < inner; ++k)
                        copyElement(v, (o * length + j) * inner + k, out,
                                    ((o * length + j) * count + i) * inner + k);
        }
        c.set(0, std::move(out));
        return;
    }
    // The start of the current value within an output row, counted in elements. In the example it
    // is 0 for the first value and 3 for the second, whose row o lands at o * 4 + 3.
    std::int64_t at = 0;
    for (const Tensor* v0 : values) {
        const Tensor v = floating ? v0->asFloats() : *v0;
        const auto block = v.shape[axis] * inner;
        for (std::int64_t o = 0; o < outer; ++o)
            for (std::int64_t k = 0; k < block; ++k)
                copyElement(v, o * block + k, out, o * shape[axis] * inner + at + k);
        at += block;
    }
    c.set(0, std::move(out));
}

// Copies [start, start + size) along `axis`.
Tensor sliceAxis(const Tensor& x, std::int64_t axis, std::int64_t start, std::int64_t size) {
    // The strides remain those of the full input while the one length shrinks, so the copy skips
    // what lies outside the slice. For [4, 3], axis 0, start 2 and size 2, reading begins at
    // element 6. The range must already be valid; split checks that the sizes add up to the axis.
    Shape shape = x.shape;
    shape[axis] = size;
    const auto strides = contiguous(x.shape);
    return stridedCopy(x, shape, start * strides[axis], strides);
}

// Cuts an axis into as many pieces as the op has results. The sizes are either given or worked out
// from the number of splits, and both ways go through the same checks before anything is copied.
void split(OpContext& c) {
    const Tensor& x = c.in("x");
    const auto axis = normalizeAxis(c.integer("axis"), x.rank());
    std::vector<std::int64_t> sizes = c.integers("split_sizes");
    const auto parts = static_cast<std::int64_t>(c.results.size());
    if (sizes.empty()) {
        const auto n = c.integer("num_splits", parts);
        if (n != parts || n <= 0) c.fail("the number of splits does not match the results");
        // Rounds up, so the last piece takes what is left: an axis of 7 in 3 parts gives 3, 3, 1.
        // If the axis is too short the rest turns negative, as for 5 in 4 parts with 2, 2, 1, -1,
        // and the check below refuses it.
        const auto each = (x.shape[axis] + n - 1) / n;
        for (std::int64_t k = 0; k < n; ++k)
            sizes.push_back(std::min(each, x.shape[axis] - k * each));
    }
    if (std::any_of(sizes.begin(), sizes.end(), [](std::int64_t s) { return s < 0; }))
        c.fail("a negative split size");
    std::int64_t total = 0;
    // A checked sum, so huge sizes cannot wrap around and happen to match the axis length.
    for (auto size : sizes) total = checkedAdd(total, size);
    if (static_cast<std::int64_t>(sizes.size()) != parts || total != x.shape[axis])
        c.fail("split sizes do not fit the axis");
    std::int64_t at = 0;
    for (std::int64_t k = 0; k < parts; ++k) {
        c.set(k, sliceAxis(x, axis, at, sizes[k]));
        at += sizes[k];
    }
}

// Gives each value a new axis of length 1 and hands the rest to concat along that axis. Three
// values of [2, 5] stacked on axis 0 become three of [1, 2, 5] and then [3, 2, 5].
void stack(OpContext& c) {
    const auto values = c.list("values");
    if (values.empty()) c.fail("nothing to stack");
    // The axis counts within the result, which has one axis more than the values, so -1 means a
    // new last axis.
    const auto axis = normalizeAxis(c.integer("axis"), values[0]->rank() + 1);
    std::vector<Tensor> expanded;
    for (const Tensor* v : values) {
        if (v->shape != values[0]->shape) c.fail("values of different shapes");
        Shape s = v->shape;
        s.insert(s.begin() + axis, 1);
        expanded.push_back(reshaped(*v, s));
    }
    OpContext inner(c.op, c.threads);
    std::vector<const Tensor*> ptrs;
    // The pointers are taken only after the vector is full; a later push_back could move the
    // tensors and leave them dangling. The vector and axisTensor must both live until concat
    // returns.
    for (auto& e : expanded) ptrs.push_back(&e);
    auto axisTensor = Tensor::scalarInt(axis);
    inner.args = {{"values", ptrs}, {"axis", {&axisTensor}}};
    inner.results.resize(1);
    concat(inner);
    c.set(0, std::move(inner.results[0]));
}

// Works out a start, a length and a stride for each axis and leaves the reading to stridedCopy.
// Negative positions count from the end, masks replace begin or end by the natural limit, and
// squeezed axes take one element and vanish from the result's shape.
void sliceByIndex(OpContext& c) {
    const Tensor& x = c.in("x");
    const auto rank = x.rank();
    auto begin = c.integers("begin");
    auto end = c.integers("end");
    auto stride = c.integers("stride");
    auto beginMask = c.integers("begin_mask");
    auto endMask = c.integers("end_mask");
    auto squeezeMask = c.integers("squeeze_mask");
    if (static_cast<std::int64_t>(begin.size()) != rank ||
        static_cast<std::int64_t>(end.size()) != rank)
        c.fail("begin and end need one value per axis");
    // Missing strides count as 1 and missing masks as not set, so the loop below can index all the
    // lists by axis.
    stride.resize(rank, 1);
    beginMask.resize(rank, 0);
    endMask.resize(rank, 0);
    squeezeMask.resize(rank, 0);
    const auto strides = contiguous(x.shape);
    Shape shape, outShape;
    std::vector<std::int64_t> st;
    std::int64_t base = 0;
    for (std::int64_t d = 0; d < rank; ++d) {
        const auto n = x.shape[d];
        const auto s = stride[d];
        if (s == 0) c.fail("a stride of 0");
        auto clampIndex = [&](std::int64_t v, bool isBegin) {
            // Bounds past the axis are cut off instead of refused. Going backwards the lower limit
            // is -1, the place before the first element. An end of -1 still means the last element
            // there, so reaching element 0 takes end_mask or an end below -n.
            if (v < 0) v += n;
            if (s > 0) return std::clamp<std::int64_t>(v, 0, n);
            return std::clamp<std::int64_t>(v, -1, n - 1) + (isBegin ? 0 : 0);
        };
        std::int64_t b = beginMask[d] ? (s > 0 ? 0 : n - 1) : clampIndex(begin[d], true);
        std::int64_t e = endMask[d] ? (s > 0 ? n : -1) : clampIndex(end[d], false);
        std::int64_t size;
        if (squeezeMask[d]) {
            // A squeezed axis picks one element by begin alone, ignoring its end and masks. Here a
            // position outside the axis is an error, since there must be one element to take.
            b = begin[d] < 0 ? begin[d] + n : begin[d];
            if (b < 0 || b >= n) c.fail("an index outside the axis");
            size = 1;
        } else {
            // b and e lie in [-1, n], so the span cannot overflow; a step of the least
            // int64 has no mirror, but any step past the span takes one element alike.
            const auto step = s > 0 ? s : s == INT64_MIN ? INT64_MAX : -s;
            const auto span = s > 0 ? e - b : b - e;
            // Counts the steps that begin inside the span. From 1 to 8 by 3 the span is 7 and the
            // size 6 / 3 + 1 = 3, for the elements 1, 4 and 7. Reversing an axis of 5 with both
            // masks set goes from 4 to -1, a span of 5. A span of 0 or less is an empty slice.
            size = span > 0 ? (span - 1) / step + 1 : 0;
        }
        if (size > 0) base += b * strides[d];
        shape.push_back(size);
        // A single element is never stepped from; more keep the step within the axis.
        st.push_back(size > 1 ? strides[d] * s : 0);
        if (!squeezeMask[d]) outShape.push_back(size);
    }
    // stridedCopy needs the squeezed axes, since the strides are listed per input axis. They have
    // length 1, so replacing the shape afterwards leaves the count unchanged. An empty slice
    // starts from 0, as its start may lie past the data.
    auto out = stridedCopy(x, shape, shapeCount(shape) ? base : 0, st);
    out.shape = outShape;
    c.set(0, std::move(out));
}

// Each axis is given as a start and a length. A negative start counts from the end, and a negative
// length means everything from the start on: begin -3 and size -1 on an axis of 10 take the
// elements 7, 8 and 9.
void sliceBySize(OpContext& c) {
    const Tensor& x = c.in("x");
    const auto begin = c.integers("begin");
    const auto size = c.integers("size");
    if (static_cast<std::int64_t>(begin.size()) != x.rank() || size.size() != begin.size())
        c.fail("begin and size need one value per axis");
    const auto strides = contiguous(x.shape);
    Shape shape;
    std::int64_t base = 0;
    for (std::int64_t d = 0; d < x.rank(); ++d) {
        const auto b = begin[d] < 0 ? begin[d] + x.shape[d] : begin[d];
        const auto s = size[d] < 0 ? x.shape[d] - b : size[d];
        // The length is compared with what remains after b instead of adding b + s, which could
        // overflow for very large sizes. A start equal to the axis length is allowed and leaves
        // room for an empty slice.
        if (b < 0 || s < 0 || b > x.shape[d] || s > x.shape[d] - b)
            c.fail("a slice outside the input");
        base += b * strides[d];
        shape.push_back(s);
    }
    c.set(0, stridedCopy(x, shape, base, strides));
}

// Walks the output and works out for each element which input element it shows. Inside the
// original area all modes agree; outside it, constant takes the fill value, while reflect and
// replicate move the position back into the axis.
void pad(OpContext& c) {
    const auto x = c.in("x").asFloats();
    const auto pads = c.integers("pad");
    const auto mode = c.text("mode", "constant");
    if (mode != "constant" && mode != "reflect" && mode != "replicate")
        c.fail("unknown pad mode \"" + mode + "\"");
    const float value = static_cast<float>(c.number("constant_val", 0));
    const auto rank = x.rank();
    const auto padded = static_cast<std::int64_t>(pads.size() / 2);
    if (pads.size() % 2 || padded > rank) c.fail("pad needs two values per padded axis");
    std::vector<std::int64_t> before(rank, 0), after(rank, 0);
    for (std::int64_t k = 0; k < padded; ++k) {
        // The pairs belong to the last axes, in order. For rank 3 and four values, the first pair
        // pads axis 1 and the second axis 2, while axis 0 is left alone.
        const auto d = rank - padded + k;
        before[d] = pads[2 * k];
        after[d] = pads[2 * k + 1];
        if (before[d] < 0 || after[d] < 0) c.fail("a negative padding");
        // Reflecting repeats no edge, replicating repeats one: neither reaches past the axis
        // (an empty axis has nothing to repeat).
        const auto most = mode == "reflect" ? x.shape[d] - 1 : x.shape[d];
        if (mode != "constant" && std::max(before[d], after[d]) > std::max<std::int64_t>(most, 0))
            c.fail(mode + " padding of " + std::to_string(std::max(before[d], after[d])) +
                   " on an axis of " + std::to_string(x.shape[d]));
    }
    Shape shape = x.shape;
    for (std::int64_t d = 0; d < rank; ++d)
        shape[d] = checkedAdd(shape[d], checkedAdd(before[d], after[d]));
    auto out = Tensor::floats(shape, c.resultType());
    const auto strides = contiguous(x.shape);
    std::vector<std::int64_t> index(rank, 0);
    const auto n = out.count();
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t offset = 0;
        bool inside = true;
        for (std::int64_t d = 0; d < rank; ++d) {
            std::int64_t i = index[d] - before[d];
            const auto len = x.shape[d];
            if (i < 0 || i >= len) {
                if (mode == "constant") {
                    // A single axis outside is enough to use the fill value. The offset is
                    // incomplete after the break, but it is not read in that case.
                    inside = false;
                    break;
                }
                // In range by the limits checked above.
                if (mode == "reflect")
                    i = i < 0 ? -i : 2 * (len - 1) - i;
                else
                    i = std::clamp<std::int64_t>(i, 0, len - 1);
            }
            offset += i * strides[d];
        }
        out.fd()[k] = inside ? x.fd()[offset] : value;
        for (std::int64_t d = rank; d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
    c.set(0, std::move(out));
}

// Each output index is taken modulo the input's length, so the input repeats along each axis: a
// length of 2 with 3 repetitions reads 0, 1, 0, 1, 0, 1. If an input axis is empty, so is the
// output, and the loop with its modulo never runs.
void tile(OpContext& c) {
    const Tensor& x = c.in("x");
    const auto reps = c.integers("reps");
    if (static_cast<std::int64_t>(reps.size()) != x.rank()) c.fail("reps needs one value per axis");
    Shape shape;
    for (std::int64_t d = 0; d < x.rank(); ++d) {
        if (reps[d] < 0) c.fail("a negative repetition");
        shape.push_back(checkedMul(x.shape[d], reps[d]));
    }
    Tensor out = sameKind(x, shape);
    const auto strides = contiguous(x.shape);
    std::vector<std::int64_t> index(shape.size(), 0);
    for (std::int64_t k = 0; k < out.count(); ++k) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < shape.size(); ++d)
            offset += (index[d] % x.shape[d]) * strides[d];
        copyElement(x, offset, out, k);
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
    c.set(0, std::move(out));
}

// Returns the lengths as a vector with one entry per axis; a scalar input gives an empty vector.
void shapeOp(OpContext& c) {
    const Tensor& x = c.in("x");
    auto out = Tensor::ints({x.rank()}, DType::int32);
    std::copy(x.shape.begin(), x.shape.end(), out.id());
    c.set(0, std::move(out));
}

// The result's declared type decides the storage. For integer types the value is cut toward zero,
// so 2.7 fills with 2.
void fill(OpContext& c) {
    const auto shape = c.integers("shape");
    const double value = c.number("value", 0);
    if (isFloat(c.resultType())) {
        auto out = Tensor::floats(shape, c.resultType());
        std::fill(out.f->begin(), out.f->end(), static_cast<float>(value));
        c.set(0, std::move(out));
    } else {
        auto out = Tensor::ints(shape, c.resultType());
        std::fill(out.i->begin(), out.i->end(), static_cast<std::int64_t>(value));
        c.set(0, std::move(out));
    }
}

// The end itself is left out. From 0 to 1 by 0.3 the quotient 3.33 is rounded up to 4 elements: 0,
// 0.3, 0.6 and 0.9. A step that leads away from the end gives a negative count, which becomes an
// empty result.
void range1d(OpContext& c) {
    const double start = c.number("start"), end = c.number("end"), step = c.number("step");
    if (step == 0) c.fail("a step of 0");
    const double steps = std::ceil((end - start) / step);
    // Written as a negation so that NaN, for which any comparison is false, is refused too. The
    // limit also keeps the cast to an integer below in range.
    if (!(steps < 1e9)) c.fail("too many elements");
    const auto n = static_cast<std::int64_t>(std::max(0.0, steps));
    if (isFloat(c.resultType())) {
        auto out = Tensor::floats({n}, c.resultType());
        // Each element is computed from start and not from its neighbour, so rounding errors do
        // not add up along the range.
        for (std::int64_t k = 0; k < n; ++k) out.fd()[k] = static_cast<float>(start + k * step);
        c.set(0, std::move(out));
    } else {
        auto out = Tensor::ints({n}, c.resultType());
        for (std::int64_t k = 0; k < n; ++k)
            out.id()[k] = static_cast<std::int64_t>(start + k * step);
        c.set(0, std::move(out));
    }
}

// Keeps a band around the main diagonal of each matrix and sets the rest to 0. lower and upper say
// how many diagonals stay below and above it, and a negative number sets no limit: lower 0 with
// upper -1 keeps the upper triangle.
void bandPart(OpContext& c) {
    const auto x = c.in("x").asFloats();
    const auto lower = c.integer("lower", -1), upper = c.integer("upper", -1);
    if (x.rank() < 2) c.fail("needs rank 2 or more");
    const auto rows = x.shape[x.rank() - 2], cols = x.shape[x.rank() - 1];
    auto out = Tensor::floats(x.shape, c.resultType());
    for (std::int64_t k = 0; k < x.count(); ++k) {
        // The flat position gives the column first and then the row; the modulo by rows starts
        // again for each matrix of a batch.
        const auto col = k % cols, row = (k / cols) % rows;
        const bool keep = (lower < 0 || row - col <= lower) && (upper < 0 || col - row <= upper);
        out.fd()[k] = keep ? x.fd()[k] : 0.0f;
    }
    c.set(0, std::move(out));
}

// Inserts a new axis of length depth and sets one place along it per index. The axis counts within
// the result, so -1 puts it last: the indices [1, 3] with depth 4 give a [2, 4] result with on at
// the elements 1 and 7.
void oneHot(OpContext& c) {
    const auto indices = c.in("indices").intValues();
    const Shape& inShape = c.in("indices").shape;
    const auto depth = c.integer("one_hot_vector_size");
    const auto axis =
        normalizeAxis(c.integer("axis", -1), static_cast<std::int64_t>(inShape.size()) + 1);
    const float on = static_cast<float>(c.number("on_value", 1)),
                off = static_cast<float>(c.number("off_value", 0));
    if (depth < 0) c.fail("a negative depth");
    Shape shape = inShape;
    shape.insert(shape.begin() + axis, depth);
    auto out = Tensor::floats(shape, c.resultType());
    std::fill(out.f->begin(), out.f->end(), off);
    const auto inner = product(inShape, axis, inShape.size());
    for (std::size_t k = 0; k < indices.size(); ++k) {
        auto idx = indices[k];
        if (idx < 0) idx += depth;
        // A negative index counts from the end. One that is still outside is no error here: its
        // line simply stays filled with the off value.
        if (idx < 0 || idx >= depth) continue;
        const auto o = static_cast<std::int64_t>(k) / inner,
                   i = static_cast<std::int64_t>(k) % inner;
        out.fd()[(o * depth + idx) * inner + i] = on;
    }
    c.set(0, std::move(out));
}

// Running sums along one axis. For 1, 2, 3 the result is 1, 3, 6; exclusive gives 0, 1, 3, reverse
// gives 6, 5, 3, and both together give 5, 3, 0.
void cumsum(OpContext& c) {
    const auto x = c.in("x").asFloats();
    const auto axis = normalizeAxis(c.integer("axis", 0), x.rank());
    const bool exclusive = c.flag("exclusive", false), reverse = c.flag("reverse", false);
    const auto n = x.shape[axis], inner = product(x.shape, axis + 1, x.shape.size());
    const auto outer = product(x.shape, 0, axis);
    auto out = Tensor::floats(x.shape, c.resultType());
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t i = 0; i < inner; ++i) {
            // The sum is kept in double and rounded only when written, so long axes lose less
            // precision.
            double sum = 0;
            for (std::int64_t s = 0; s < n; ++s) {
                const auto k = reverse ? n - 1 - s : s;
                const auto at = (o * n + k) * inner + i;
                if (exclusive) {
                    out.fd()[at] = static_cast<float>(sum);
                    sum += x.fd()[at];
                } else {
                    sum += x.fd()[at];
                    out.fd()[at] = static_cast<float>(sum);
                }
            }
        }
    c.set(0, std::move(out));
}

// Indices along `axis` ordered by value (descending unless ascending), stable.
void sortAlong(const Tensor& x, std::int64_t axis, bool ascending, std::int64_t keep,
               Tensor* values, Tensor& indices) {
    // Each line along the axis is sorted as a list of positions, leaving the input untouched. The
    // whole line is sorted even if only its first keep entries are written, and keep must not
    // exceed n.
    const auto n = x.shape[axis], inner = product(x.shape, axis + 1, x.shape.size());
    const auto outer = product(x.shape, 0, axis);
    const auto xf = x.asFloats();
    std::vector<std::int64_t> order(n);
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t i = 0; i < inner; ++i) {
            // The previous line left its own order behind, so the positions start from 0, 1, 2
            // again. Only then does the stable sort put the lower position first among equal
            // values, in either direction.
            std::iota(order.begin(), order.end(), 0);
            auto value = [&](std::int64_t k) { return xf.fd()[(o * n + k) * inner + i]; };
            std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
                return ascending ? value(a) < value(b) : value(a) > value(b);
            });
            for (std::int64_t k = 0; k < keep; ++k) {
                // The outputs have length keep along the axis, not n, so their positions are
                // computed with keep.
                const auto at = (o * keep + k) * inner + i;
                indices.id()[at] = order[k];
                if (values) values->fd()[at] = value(order[k]);
            }
        }
}

// Returns the k first values in sorted order and their positions: 3, 1, 3, 2 with k = 2 gives 3, 3
// at 0 and 2. The largest come first unless ascending is set. The positions are stored only if the
// op declares a second result.
void topk(OpContext& c) {
    const Tensor& x = c.in("x");
    const auto axis = normalizeAxis(c.integer("axis", -1), x.rank());
    const auto k = c.integer("k", 1);
    if (k < 0 || k > x.shape[axis]) c.fail("k outside the axis");
    Shape shape = x.shape;
    shape[axis] = k;
    auto values = Tensor::floats(shape, c.resultType(0));
    auto indices = Tensor::ints(shape, DType::int32);
    sortAlong(x, axis, c.flag("ascending", false), k, &values, indices);
    c.set(0, std::move(values));
    if (c.results.size() > 1) c.set(1, std::move(indices));
}

// Sorts the full axis and returns positions alone, so it passes no values tensor. Without the
// ascending flag the order runs from the largest down.
void argsort(OpContext& c) {
    const Tensor& x = c.in("x");
    const auto axis = normalizeAxis(c.integer("axis", -1), x.rank());
    auto indices = Tensor::ints(x.shape, DType::int32);
    sortAlong(x, axis, c.flag("ascending", false), x.shape[axis], nullptr, indices);
    c.set(0, std::move(indices));
}

// An index counted from the end when negative, unless the op asks for its indices validated:
// then only [0, n) is in bounds.
std::int64_t checkedIndex(OpContext& c, bool validated, std::int64_t idx, std::int64_t n) {
    // On an axis of 5, -1 becomes 4. An index of -6 becomes -1 and fails, and the message then
    // shows the adjusted value.
    if (idx < 0 && !validated) idx += n;
    if (idx < 0 || idx >= n)
        c.fail("index " + std::to_string(idx) + " outside an axis of " + std::to_string(n));
    return idx;
}

// Replaces one axis of x by the shape of the indices. With x of [2, 5, 3], indices of [2, 4], axis
// 1 and batch_dims 1 the result is [2, 4, 3], and batch 1 of x uses the second row of indices.
void gather(OpContext& c) {
    const bool validated = c.flag("validate_indices", false);
    const Tensor& x = c.in("x");
    const auto& indicesTensor = c.in("indices");
    const auto indices = indicesTensor.intValues();
    const auto axis = normalizeAxis(c.integer("axis", 0), x.rank());
    // The first batch_dims dimensions pair each slice of x with its own row of indices.
    const auto batchDims = c.integer("batch_dims", 0);
    // This check has to come first: the comparison below reads batchDims lengths from both shapes
    // and would run past the end of a shorter one.
    if (batchDims < 0 || batchDims > axis || batchDims > indicesTensor.rank())
        c.fail("batch_dims " + std::to_string(batchDims) + " outside [0, " +
               std::to_string(std::min<std::int64_t>(axis, indicesTensor.rank())) + "]");
    const auto b = static_cast<std::size_t>(batchDims);
    if (!std::equal(x.shape.begin(), x.shape.begin() + batchDims, indicesTensor.shape.begin()))
        c.fail("indices of shape " + describeShape(indicesTensor.shape) +
               " do not share the batch dimensions of " + describeShape(x.shape));
    Shape shape(x.shape.begin(), x.shape.begin() + axis);
    // The batch dimensions are already in the shape from x's side, so they are skipped in the
    // indices. A scalar index adds nothing, and the axis disappears from the result.
    shape.insert(shape.end(), indicesTensor.shape.begin() + batchDims, indicesTensor.shape.end());
    shape.insert(shape.end(), x.shape.begin() + axis + 1, x.shape.end());
    Tensor out = sameKind(x, shape);
    const auto n = x.shape[axis], inner = product(x.shape, axis + 1, x.shape.size());
    const auto batches = product(x.shape, 0, b);
    const auto outer = product(x.shape, b, axis);
    const auto count = product(indicesTensor.shape, b, indicesTensor.shape.size());
    for (std::int64_t batch = 0; batch < batches; ++batch)
        for (std::int64_t o = 0; o < outer; ++o) {
            const auto row = batch * outer + o;
            for (std::int64_t j = 0; j < count; ++j) {
                // The outer rows of a batch share one row of indices, while each batch has its
                // own, hence the offset by batch and not by row.
                const auto idx = checkedIndex(c, validated, indices[batch * count + j], n);
                for (std::int64_t i = 0; i < inner; ++i)
                    copyElement(x, (row * n + idx) * inner + i, out, (row * count + j) * inner + i);
            }
        }
    c.set(0, std::move(out));
}

// The indices have x's rank and give the result its shape. Each output element keeps its own
// position on the other axes and takes the index on this one: [[1, 2], [3, 4]] with indices [[1,
// 0], [0, 0]] on axis 1 gives [[2, 1], [3, 3]].
void gatherAlongAxis(OpContext& c) {
    const bool validated = c.flag("validate_indices", false);
    const Tensor& x = c.in("x");
    const Tensor& indicesTensor = c.in("indices");
    const auto indices = indicesTensor.intValues();
    const auto axis = normalizeAxis(c.integer("axis", 0), x.rank());
    if (indicesTensor.rank() != x.rank()) c.fail("indices of another rank");
    Tensor out = sameKind(x, indicesTensor.shape);
    const auto& s = indicesTensor.shape;
    const auto xs = contiguous(x.shape);
    std::vector<std::int64_t> index(s.size(), 0);
    for (std::int64_t k = 0; k < out.count(); ++k) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < s.size(); ++d) {
            const auto i = static_cast<std::int64_t>(d) == axis
                               ? checkedIndex(c, validated, indices[k], x.shape[d])
                               : index[d];
            // The other axes may be shorter than x's but not longer, as their position is used
            // directly for reading. Without this check the offset could land in another row or
            // past the data.
            if (i >= x.shape[d]) c.fail("indices larger than the input");
            offset += i * xs[d];
        }
        copyElement(x, offset, out, k);
        for (std::size_t d = s.size(); d-- > 0;) {
            if (++index[d] < s[d]) break;
            index[d] = 0;
        }
    }
    c.set(0, std::move(out));
}

// The last axis of the indices holds tuples that address the first axes of x, and each tuple
// fetches all that lies below. With x of [2, 3, 4] and indices of [5, 2] the result is [5, 4]; the
// tuple (1, 2) starts at 12 + 8 = 20 and copies the elements 20 to 23.
void gatherNd(OpContext& c) {
    const bool validated = c.flag("validate_indices", false);
    const Tensor& x = c.in("x");
    const Tensor& indicesTensor = c.in("indices");
    const auto indices = indicesTensor.intValues();
    if (indicesTensor.rank() < 1) c.fail("indices need rank 1 or more");
    const auto depth = indicesTensor.shape.back();
    if (depth > x.rank()) c.fail("index tuples longer than the input's rank");
    Shape shape(indicesTensor.shape.begin(), indicesTensor.shape.end() - 1);
    shape.insert(shape.end(), x.shape.begin() + depth, x.shape.end());
    Tensor out = sameKind(x, shape);
    const auto inner = product(x.shape, depth, x.shape.size());
    const auto xs = contiguous(x.shape);
    // The max avoids a division by zero when the tuples have length 0.
    const auto tuples =
        static_cast<std::int64_t>(indices.size()) / std::max<std::int64_t>(depth, 1);
    for (std::int64_t t = 0; t < (depth ? tuples : 1); ++t) {
        std::int64_t offset = 0;
        for (std::int64_t d = 0; d < depth; ++d)
            offset += checkedIndex(c, validated, indices[t * depth + d], x.shape[d]) * xs[d];
        for (std::int64_t i = 0; i < inner; ++i) copyElement(x, offset + i, out, t * inner + i);
    }
    c.set(0, std::move(out));
}

// Joins the old value and the update for the three scatter kernels. Nothing is returned after the
// last line, so the function depends on c.fail not returning.
float combine(OpContext& c, const std::string& mode, float old, float update) {
    if (mode == "update") return update;
    if (mode == "add") return old + update;
    if (mode == "sub") return old - update;
    if (mode == "mul") return old * update;
    if (mode == "div") return old / update;
    if (mode == "max") return std::max(old, update);
    if (mode == "min") return std::min(old, update);
    c.fail("unknown scatter mode \"" + mode + "\"");
}

// Copies the data and merges slices of updates into it along one axis. The indices count as a flat
// list. Repeated ones are applied in order: with indices 1, 1 and updates 2, 3 on three zeros, add
// gives 0, 5, 0 and update gives 0, 3, 0.
void scatter(OpContext& c) {
    const bool validated = c.flag("validate_indices", false);
    const auto data = c.in("data").asFloats();
    const auto indices = c.in("indices").intValues();
    const auto updates = c.in("updates").asFloats();
    const auto axis = normalizeAxis(c.integer("axis", 0), data.rank());
    const auto mode = c.text("mode", "add");
    auto out = Tensor::floats(data.shape, c.resultType());
    // asFloats makes no copy of a tensor that already holds floats, so data may share the input's
    // buffer. Writing there would change a value other ops can still read, hence the separate
    // output.
    std::copy(data.f->begin(), data.f->end(), out.f->begin());
    const auto n = data.shape[axis], inner = product(data.shape, axis + 1, data.shape.size());
    const auto outer = product(data.shape, 0, axis);
    const auto count = static_cast<std::int64_t>(indices.size());
    // The loops compute positions in updates without further checks, so its count must match here.
    if (updates.count() != outer * count * inner) c.fail("updates of the wrong shape");
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t j = 0; j < count; ++j) {
            const auto idx = checkedIndex(c, validated, indices[j], n);
            for (std::int64_t i = 0; i < inner; ++i) {
                float& slot = out.fd()[(o * n + idx) * inner + i];
                slot = combine(c, mode, slot, updates.fd()[(o * count + j) * inner + i]);
            }
        }
    c.set(0, std::move(out));
}

// The counterpart of gatherAlongAxis: each update keeps its own position on the other axes and
// takes the index on the given one. As the two shapes are equal, the same flat position k
// addresses both indices and updates.
void scatterAlongAxis(OpContext& c) {
    const bool validated = c.flag("validate_indices", false);
    const auto data = c.in("data").asFloats();
    const Tensor& indicesTensor = c.in("indices");
    const auto indices = indicesTensor.intValues();
    const auto updates = c.in("updates").asFloats();
    const auto axis = normalizeAxis(c.integer("axis", 0), data.rank());
    const auto mode = c.text("mode", "add");
    if (updates.shape != indicesTensor.shape || indicesTensor.rank() != data.rank())
        c.fail("indices and updates must share a shape of the data's rank");
    auto out = Tensor::floats(data.shape, c.resultType());
    std::copy(data.f->begin(), data.f->end(), out.f->begin());
    const auto& s = indicesTensor.shape;
    const auto ds = contiguous(data.shape);
    std::vector<std::int64_t> index(s.size(), 0);
    for (std::int64_t k = 0; k < updates.count(); ++k) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < s.size(); ++d) {
            const auto i = static_cast<std::int64_t>(d) == axis
                               ? checkedIndex(c, validated, indices[k], data.shape[d])
                               : index[d];
            // On the other axes the position comes straight from the indices' shape, so that shape
            // must not reach beyond the data.
            if (i >= data.shape[d]) c.fail("indices larger than the data");
            offset += i * ds[d];
        }
        out.fd()[offset] = combine(c, mode, out.fd()[offset], updates.fd()[k]);
        for (std::size_t d = s.size(); d-- > 0;) {
            if (++index[d] < s[d]) break;
            index[d] = 0;
        }
    }
    c.set(0, std::move(out));
}

// The counterpart of gatherNd: each tuple picks a block of the data, and the next inner updates
// are merged into it. For data of [4, 3] and the single tuple (2), the three updates go to the
// elements 6 to 8.
void scatterNd(OpContext& c) {
    const bool validated = c.flag("validate_indices", false);
    const auto data = c.in("data").asFloats();
    const Tensor& indicesTensor = c.in("indices");
    const auto indices = indicesTensor.intValues();
    const auto updates = c.in("updates").asFloats();
    const auto mode = c.text("mode", "add");
    if (indicesTensor.rank() < 1) c.fail("indices need rank 1 or more");
    const auto depth = indicesTensor.shape.back();
    // Tuples of length 0 must be refused before the tuple count is computed below, which divides
    // by depth.
    if (depth > data.rank() || depth < 1) c.fail("index tuples of the wrong length");
    auto out = Tensor::floats(data.shape, c.resultType());
    std::copy(data.f->begin(), data.f->end(), out.f->begin());
    const auto inner = product(data.shape, depth, data.shape.size());
    const auto ds = contiguous(data.shape);
    const auto tuples = static_cast<std::int64_t>(indices.size()) / depth;
    if (updates.count() != tuples * inner) c.fail("updates of the wrong shape");
    for (std::int64_t t = 0; t < tuples; ++t) {
        std::int64_t offset = 0;
        for (std::int64_t d = 0; d < depth; ++d)
            offset += checkedIndex(c, validated, indices[t * depth + d], data.shape[d]) * ds[d];
        for (std::int64_t i = 0; i < inner; ++i)
            out.fd()[offset + i] =
                combine(c, mode, out.fd()[offset + i], updates.fd()[t * inner + i]);
    }
    c.set(0, std::move(out));
}

// Per-axis (or scalar) parameters broadcast along `axis` of `shape`, for quantization.
std::vector<float> alongAxis(OpContext& c, const Tensor& p, const Shape& shape, std::int64_t axis) {
    // The result has one float per element of the shape, so the callers can index it like the
    // data. A single value fits any shape, whatever the parameter's rank, and the axis is not
    // looked at.
    if (p.count() == 1)
        return std::vector<float>(static_cast<std::size_t>(shapeCount(shape)),
                                  static_cast<float>(p.at(0)));
    if (p.rank() == static_cast<std::int64_t>(shape.size())) return broadcastTo(p, shape);
    const auto a = normalizeAxis(axis, static_cast<std::int64_t>(shape.size()));
    if (p.count() != shape[a]) c.fail("a parameter of the wrong size for the axis");
    // A vector is given length 1 on all axes but its own and then broadcast. Three scales for a
    // [2, 3] shape on axis 1 become [1, 3] and repeat for both rows.
    Shape ps(shape.size(), 1);
    ps[a] = shape[a];
    Tensor view = p.asFloats();
    view.shape = ps;
    return broadcastTo(view, shape);
}

// scale * (data - zero_point), for dequantize and constexpr_affine_dequantize.
void affineDequantize(OpContext& c, const char* dataName) {
    // With a scale of 0.5 and a zero point of 128, a stored 130 becomes 1. An empty zero vector
    // stands for a missing zero point and counts as 0.
    const Tensor& data = c.in(dataName);
    const auto axis = c.integer("axis", 0);
    const auto scale = alongAxis(c, c.in("scale"), data.shape, axis);
    std::vector<float> zero;
    if (c.has("zero_point")) zero = alongAxis(c, c.in("zero_point"), data.shape, axis);
    auto out = Tensor::floats(data.shape, c.resultType());
    for (std::int64_t k = 0; k < data.count(); ++k)
        out.fd()[k] = scale[k] * (static_cast<float>(data.at(k)) - (zero.empty() ? 0.0f : zero[k]));
    c.set(0, std::move(out));
}

// Divides by the scale, rounds, adds the zero point and cuts the result to the target's range.
// With scale 0.5 and zero point 10, 1.3 becomes 2.6, then 3, then 13; as uint8, 1000 would give
// 2010 and ends at 255.
void quantize(OpContext& c) {
    const auto x = c.in("input").asFloats();
    const auto axis = c.integer("axis", 0);
    const auto scale = alongAxis(c, c.in("scale"), x.shape, axis);
    std::vector<float> zero;
    if (c.has("zero_point")) zero = alongAxis(c, c.in("zero_point"), x.shape, axis);
    const auto type = c.text("output_dtype");
    const bool isUnsigned = type == "uint8";
    if (type != "uint8" && type != "int8") c.fail("cannot quantize to \"" + type + "\"");
    auto out = Tensor::ints(x.shape, isUnsigned ? DType::uint8 : DType::int8);
    for (std::int64_t k = 0; k < x.count(); ++k) {
        // nearbyint follows the current rounding mode, by default to the nearest even number for
        // halves, so 2.5 becomes 2. The zero point is added after rounding.
        const float q = std::nearbyint(x.fd()[k] / scale[k]) + (zero.empty() ? 0.0f : zero[k]);
        out.id()[k] = static_cast<std::int64_t>(
            std::clamp(q, isUnsigned ? 0.0f : -128.0f, isUnsigned ? 255.0f : 127.0f));
    }
    c.set(0, std::move(out));
}

// The ios18 tables: unpacked indices, tables per block; lut has rank rank(indices) + 2:
// [blocks per axis..., entries, vector size]. A vector entry fills `vector_axis`, whose length
// grows by the vector size.
Tensor lookupTables(OpContext& c, const Shape& shape, const std::vector<std::int64_t>& idx,
                    const Tensor& lut, DType type) {
    // For indices of [4, 6] and a lut of [2, 1, 16, 1], each table covers a block of 2 by 6. Row 3
    // lies in block 1, so its index e reads entry 16 + e of the flat table data.
    const auto rank = static_cast<std::int64_t>(shape.size());
    if (lut.rank() != rank + 2) c.fail("a table of the wrong rank");
    const auto entries = lut.shape[rank];
    const auto vector = lut.shape[rank + 1];
    // With a vector size of 1 the axis makes no difference, since multiplying by 1 changes neither
    // the shape nor the position. It may therefore stay at 0 without being given.
    std::int64_t vectorAxis = 0;
    if (vector != 1) {
        if (!c.has("vector_axis")) c.fail("vector tables need a vector_axis");
        vectorAxis = normalizeAxis(c.integer("vector_axis"), rank);
    }
    std::vector<std::int64_t> blockSize(rank);
    for (std::int64_t d = 0; d < rank; ++d) {
        // The zero check comes first because the modulo divides by it. Exact tiling also makes
        // sure that index / blockSize stays below the number of blocks.
        if (lut.shape[d] <= 0 || shape[d] % lut.shape[d])
            c.fail("tables that do not tile the output");
        blockSize[d] = shape[d] / lut.shape[d];
    }
    Shape outShape = shape;
    outShape[vectorAxis] *= vector;
    auto out = Tensor::floats(outShape, type);
    const auto outStrides = contiguous(outShape);
    const Shape blocks(lut.shape.begin(), lut.shape.begin() + rank);
    const auto bs = contiguous(blocks);
    std::vector<std::int64_t> index(rank, 0);
    for (std::int64_t k = 0; k < shapeCount(shape); ++k) {
        std::int64_t table = 0, at = 0;
        for (std::int64_t d = 0; d < rank; ++d) {
            table += (index[d] / blockSize[d]) * bs[d];
            // Along the vector axis each index fills several places in a row. With a vector size
            // of 2 on axis 0, the index in row r supplies the output rows 2r and 2r + 1.
            at += (d == vectorAxis ? index[d] * vector : index[d]) * outStrides[d];
        }
        const auto e = idx[k];
        if (e < 0 || e >= entries) c.fail("an index past the table");
        for (std::int64_t v = 0; v < vector; ++v)
            out.fd()[at + v * outStrides[vectorAxis]] =
                lut.fd()[(table * entries + e) * vector + v];
        for (std::int64_t d = rank; d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
    return out;
}

void lutToDense(OpContext& c) {
    const auto lut = c.in("lut").asFloats();
    const Tensor& indices = c.in("indices");
    if (c.has("shape")) {
        // ios16 form: packed indices in bytes, a flat table.
        const auto shape = c.integers("shape");
        const auto n = shapeCount(shape);
        const auto entries = lut.count();
        // The index width follows from the table: 16 entries need 4 bits. The check below refuses
        // sizes that are no power of two, so any masked index is a valid entry.
        int bits = 0;
        while ((std::int64_t{1} << bits) < entries) ++bits;
        if ((std::int64_t{1} << bits) != entries || bits == 0 || bits > 8)
            c.fail("a table of " + std::to_string(entries) + " entries");
        const auto bytes = indices.intValues();
        // All bits of the n indices must be present. This also covers the reading of a second byte
        // below, which happens only when an index really extends into it.
        if (static_cast<std::int64_t>(bytes.size()) * 8 < n * bits)
            c.fail("too few packed indices");
        auto out = Tensor::floats(shape, c.resultType());
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t bit = k * bits;
            std::uint32_t v = static_cast<std::uint32_t>(bytes[bit / 8]);
            // Indices are packed from the lowest bit up and may cross a byte. With 6 bits, index 1
            // starts at bit 6: it takes the top two bits of byte 0 and the low four of byte 1,
            // joined by the shift and the mask.
            if ((bit % 8) + bits > 8) v |= static_cast<std::uint32_t>(bytes[bit / 8 + 1]) << 8;
            out.fd()[k] = lut.fd()[(v >> (bit % 8)) & ((1u << bits) - 1)];
        }
        c.set(0, std::move(out));
        return;
    }
    c.set(0, lookupTables(c, indices.shape, indices.intValues(), lut, c.resultType()));
}

// Places the stored values in order where the mask is set. If a shape is given, the mask is packed
// with eight flags per byte, lowest bit first; otherwise it has one element per output element. A
// mask byte of 5 with the values 7, 9 gives 7, 0, 9.
void sparseToDense(OpContext& c) {
    const auto values =
        c.has("nonzero_data") ? c.in("nonzero_data").asFloats() : c.in("data").asFloats();
    const Tensor& mask = c.in("mask");
    Shape shape = c.has("shape") ? c.integers("shape") : mask.shape;
    auto out = Tensor::floats(shape, c.resultType());
    const auto n = out.count();
    const auto m = mask.intValues();
    const bool packed = c.has("shape");
    std::int64_t next = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        bool set;
        if (packed) {
            if (k / 8 >= static_cast<std::int64_t>(m.size())) c.fail("a mask too short");
            set = (m[k / 8] >> (k % 8)) & 1;
        } else {
            set = m[k] != 0;
        }
        if (!set) continue;
        // Too few values is an error, while values left over at the end are ignored.
        if (next >= values.count()) c.fail("fewer values than the mask sets");
        out.fd()[k] = values.fd()[next++];
    }
    c.set(0, std::move(out));
}

// Computes scale * (data - offset), where each block of the data has its own scale and offset.
// With data of [4, 6] and a scale of [2, 3] the blocks are 2 by 2, and element (3, 4) uses entry 1
// * 3 + 2 = 5.
void blockwiseShiftScale(OpContext& c) {
    const Tensor& data = c.in("data");
    const auto scale = c.in("scale").asFloats();
    const Tensor* offset = c.find("offset");
    if (scale.rank() != data.rank()) c.fail("a scale of another rank");
    if (offset && offset->shape != scale.shape) c.fail("an offset of another shape than the scale");
    Shape blocks = scale.shape;
    std::vector<std::int64_t> blockSize(data.rank());
    for (std::int64_t d = 0; d < data.rank(); ++d) {
        if (blocks[d] <= 0 || data.shape[d] % blocks[d])
            c.fail("a scale that does not tile the data");
        // An empty data axis gives a block size of 0, but then there are no elements and the
        // division below is not reached.
        blockSize[d] = data.shape[d] / blocks[d];
    }
    const auto bs = contiguous(blocks);
    auto out = Tensor::floats(data.shape, c.resultType());
    std::vector<std::int64_t> index(data.rank(), 0);
    for (std::int64_t k = 0; k < out.count(); ++k) {
        std::int64_t b = 0;
        for (std::int64_t d = 0; d < data.rank(); ++d) b += (index[d] / blockSize[d]) * bs[d];
        const float o = offset ? static_cast<float>(offset->at(b)) : 0.0f;
        out.fd()[k] = scale.fd()[b] * (static_cast<float>(data.at(k)) - o);
        for (std::int64_t d = data.rank(); d-- > 0;) {
            if (++index[d] < data.shape[d]) break;
            index[d] = 0;
        }
    }
    c.set(0, std::move(out));
}

// The elements of `dense` where `mask` is set, in order.
Tensor maskedValues(const Tensor& dense, const std::vector<std::int64_t>& mask, DType type) {
    // Counts first, so the result has exactly the right length. The mask must have as many
    // elements as dense. This undoes spreadIndices: the values 5, 0, 7 under the mask 1, 0, 1
    // become 5, 7.
    std::int64_t n = 0;
    for (auto m : mask) n += m != 0;
    auto out = Tensor::floats({n}, type);
    std::int64_t next = 0;
    for (std::size_t k = 0; k < mask.size(); ++k)
        if (mask[k] != 0) out.fd()[next++] = dense.fd()[k];
    return out;
}

// The values of a mask's set places (in order) spread over the mask's shape, zero elsewhere.
std::vector<std::int64_t> spreadIndices(OpContext& c, const std::vector<std::int64_t>& mask,
                                        const std::vector<std::int64_t>& values) {
    // The values 5, 7 under the mask 0, 1, 0, 1 become 0, 5, 0, 7. The zeros are fillers; the
    // caller drops what is made from them with maskedValues.
    std::vector<std::int64_t> dense(mask.size(), 0);
    std::size_t next = 0;
    for (std::size_t k = 0; k < mask.size(); ++k) {
        if (mask[k] == 0) continue;
        if (next >= values.size()) c.fail("fewer values than the mask sets");
        dense[k] = values[next++];
    }
    return dense;
}

// Palettised values of a sparse tensor: the (vector-widened) mask and its looked-up values.
void lutToSparse(OpContext& c) {
    const Tensor& mask = c.in("indices_mask");
    const auto m = mask.intValues();
    // The tables are laid out over the dense shape, so the indices have to be spread before the
    // lookup. Unset places look up entry 0, and those results are filtered out again at the end.
    const auto dense = spreadIndices(c, m, c.in("indices_nonzero_data").intValues());
    const auto lut = c.in("lut").asFloats();
    Tensor values = lookupTables(c, mask.shape, dense, lut, c.resultType(1));
    auto outMask = Tensor::ints(values.shape, mask.dtype);
    // The vector size is read off the growth of the element count. If it is more than 1, the mask
    // has to grow along the same axis to fit the values.
    const auto vector = values.count() / std::max<std::int64_t>(mask.count(), 1);
    if (vector == 1) {
        std::copy(m.begin(), m.end(), outMask.id());
    } else {
        const auto axis = normalizeAxis(c.integer("vector_axis"), mask.rank());
        const auto inner = product(mask.shape, axis + 1, mask.shape.size());
        for (std::int64_t k = 0; k < outMask.count(); ++k) {
            // Element k of the widened mask repeats element (row, i / vector, col) of the mask.
            const auto col = k % inner, rest = k / inner;
            // For a mask of 1, 0 and a vector size of 2, the four places map back to 0, 0, 1, 1,
            // so the widened mask is 1, 1, 0, 0.
            const auto i = rest % values.shape[axis], row = rest / values.shape[axis];
            outMask.id()[k] = m[(row * mask.shape[axis] + i / vector) * inner + col];
        }
    }
    const auto flags = outMask.intValues();
    c.set(1, maskedValues(values, flags, c.resultType(1)));
    c.set(0, std::move(outMask));
}

// Shift-scaled values of a sparse tensor: the mask and the dequantised values.
void sparseBlockwiseShiftScale(OpContext& c) {
    const Tensor& mask = c.in("data_mask");
    const Tensor& data = c.in("nonzero_data");
    const auto m = mask.intValues();
    // Spread over the dense layout so each value meets the scale of its block.
    Tensor dense = Tensor::floats(mask.shape, DType::fp32);
    const auto values = data.asFloats();
    std::int64_t next = 0;
    for (std::int64_t k = 0; k < mask.count(); ++k) {
        if (m[k] == 0) continue;
        if (next >= values.count()) c.fail("fewer values than the mask sets");
        dense.fd()[k] = values.fd()[next++];
    }
    const auto scale = c.in("scale").asFloats();
    const Tensor* offset = c.find("offset");
    if (scale.rank() != mask.rank()) c.fail("a scale of another rank");
    if (offset && offset->shape != scale.shape) c.fail("an offset of another shape than the scale");
    std::vector<std::int64_t> blockSize(mask.rank());
    for (std::int64_t d = 0; d < mask.rank(); ++d) {
        // The same rule as in blockwiseShiftScale, applied to the mask's shape, because the stored
        // values alone do not say which block they come from.
        if (scale.shape[d] <= 0 || mask.shape[d] % scale.shape[d])
            c.fail("a scale that does not tile the data");
        blockSize[d] = mask.shape[d] / scale.shape[d];
    }
    const auto bs = contiguous(scale.shape);
    std::vector<std::int64_t> index(mask.rank(), 0);
    for (std::int64_t k = 0; k < dense.count(); ++k) {
        std::int64_t b = 0;
        for (std::int64_t d = 0; d < mask.rank(); ++d) b += (index[d] / blockSize[d]) * bs[d];
        const float o = offset ? static_cast<float>(offset->at(b)) : 0.0f;
        // Unset places are scaled as well and may become nonzero through the offset. This has no
        // effect, since maskedValues picks by the mask and not by the value.
        dense.fd()[k] = scale.fd()[b] * (dense.fd()[k] - o);
        for (std::int64_t d = mask.rank(); d-- > 0;) {
            if (++index[d] < mask.shape[d]) break;
            index[d] = 0;
        }
    }
    c.set(1, maskedValues(dense, m, c.resultType(1)));
    // The mask goes out unchanged as result 0 beside the values in result 1, so a following op can
    // take the pair as its sparse input.
    auto outMask = Tensor::ints(mask.shape, mask.dtype);
    std::copy(m.begin(), m.end(), outMask.id());
    c.set(0, std::move(outMask));
}

}  // namespace

// Binds op names to the kernels above, and this table is how they are reached from outside. Names
// sharing one kernel use small lambdas that fix what differs, such as the kind of reduction.
// Assigning a name that is already in the table replaces its kernel.
void addTensorKernels(KernelTable& t) {
    t["linear"] = linear;
    t["matmul"] = matmul;
    t["softmax"] = softmax;
    t["reduce_sum"] = [](OpContext& c) { reduce(c, Reduce::sum); };
    t["reduce_mean"] = [](OpContext& c) { reduce(c, Reduce::mean); };
    t["reduce_max"] = [](OpContext& c) { reduce(c, Reduce::max); };
    t["reduce_min"] = [](OpContext& c) { reduce(c, Reduce::min); };
    t["reduce_prod"] = [](OpContext& c) { reduce(c, Reduce::prod); };
    t["reduce_l1_norm"] = [](OpContext& c) { reduce(c, Reduce::l1); };
    t["reduce_l2_norm"] = [](OpContext& c) { reduce(c, Reduce::l2); };
    t["reduce_log_sum"] = [](OpContext& c) { reduce(c, Reduce::logSum); };
    t["reduce_log_sum_exp"] = [](OpContext& c) { reduce(c, Reduce::logSumExp); };
    t["reduce_sum_square"] = [](OpContext& c) { reduce(c, Reduce::sumSquare); };
    t["reduce_argmax"] = [](OpContext& c) { reduce(c, Reduce::argmax); };
    t["reduce_argmin"] = [](OpContext& c) { reduce(c, Reduce::argmin); };
    t["reshape"] = reshape;
    t["expand_dims"] = expandDims;
    t["squeeze"] = squeeze;
    t["transpose"] = transpose;
    t["concat"] = concat;
    t["split"] = split;
    t["stack"] = stack;
    t["slice_by_index"] = sliceByIndex;
    t["slice_by_size"] = sliceBySize;
    t["pad"] = pad;
    t["tile"] = tile;
    t["shape"] = shapeOp;
    t["fill"] = fill;
    t["range_1d"] = range1d;
    t["band_part"] = bandPart;
    t["one_hot"] = oneHot;
    t["cumsum"] = cumsum;
    t["topk"] = topk;
    t["argsort"] = argsort;
    t["gather"] = gather;
    t["gather_along_axis"] = gatherAlongAxis;
    t["gather_nd"] = gatherNd;
    t["scatter"] = scatter;
    t["scatter_along_axis"] = scatterAlongAxis;
    t["scatter_nd"] = scatterNd;
    // Copying the tensor copies its shared pointers, so input and output refer to the same
    // elements.
    t["identity"] = [](OpContext& c) { c.set(0, c.in("x")); };
    t["quantize"] = quantize;
    // The two dequantize ops do the same arithmetic and differ only in the name of the argument
    // that holds the data.
    t["dequantize"] = [](OpContext& c) { affineDequantize(c, "input"); };
    t["constexpr_affine_dequantize"] = [](OpContext& c) { affineDequantize(c, "quantized_data"); };
    // The result is held as fp32 whatever the source's type.
    t["constexpr_cast"] = [](OpContext& c) { c.set(0, c.in("source_val").asFloats(DType::fp32)); };
    t["constexpr_lut_to_dense"] = lutToDense;
    t["constexpr_sparse_to_dense"] = sparseToDense;
    t["constexpr_blockwise_shift_scale"] = blockwiseShiftScale;
    t["constexpr_lut_to_sparse"] = lutToSparse;
    t["constexpr_sparse_blockwise_shift_scale"] = sparseBlockwiseShiftScale;
}

}  // namespace velto::platform::ml::mil::detail
