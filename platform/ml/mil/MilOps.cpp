#include "platform/ml/mil/MilOps.h"

#include <cblas.h>

#include <algorithm>
#include <mutex>

#include "platform/dsp/Matrix.h"
#include "platform/ml/mil/MilOpsCommon.h"
#include "platform/ml/mil/MilVectorMath.h"
#include "platform/ml/mil/MilWorkerPool.h"

namespace velto::platform::ml::mil {

const Tensor* OpContext::find(std::string_view name) const {
    for (const auto& [n, tensors] : args)
        if (n == name) return tensors.size() == 1 ? tensors[0] : nullptr;
    return nullptr;
}

bool OpContext::constant(std::string_view name) const {
    for (std::size_t k = 0; k < args.size() && k < constantArgs.size(); ++k)
        if (args[k].first == name) return constantArgs[k];
    return false;
}

const Tensor& OpContext::in(std::string_view name) const {
    const Tensor* t = find(name);
    if (!t) fail("missing input \"" + std::string(name) + "\"");
    return *t;
}

std::vector<const Tensor*> OpContext::list(std::string_view name) const {
    for (const auto& [n, tensors] : args)
        if (n == name) return tensors;
    return {};
}

std::int64_t OpContext::integer(std::string_view name, std::optional<std::int64_t> fallback) const {
    const Tensor* t = find(name);
    if (!t) {
        if (fallback) return *fallback;
        fail("missing input \"" + std::string(name) + "\"");
    }
    if (t->count() != 1 || t->s) fail("\"" + std::string(name) + "\" must be one number");
    return static_cast<std::int64_t>(t->at(0));
}

double OpContext::number(std::string_view name, std::optional<double> fallback) const {
    const Tensor* t = find(name);
    if (!t) {
        if (fallback) return *fallback;
        fail("missing input \"" + std::string(name) + "\"");
    }
    if (t->count() != 1 || t->s) fail("\"" + std::string(name) + "\" must be one number");
    return t->at(0);
}

bool OpContext::flag(std::string_view name, std::optional<bool> fallback) const {
    if (!find(name) && fallback) return *fallback;
    return number(name) != 0;
}

std::string OpContext::text(std::string_view name, std::optional<std::string> fallback) const {
    const Tensor* t = find(name);
    if (!t) {
        if (fallback) return *fallback;
        fail("missing input \"" + std::string(name) + "\"");
    }
    if (!t->s || t->s->size() != 1) fail("\"" + std::string(name) + "\" must be a string");
    return t->s->front();
}

std::vector<std::int64_t> OpContext::integers(std::string_view name) const {
    const Tensor* t = find(name);
    if (!t) return {};
    if (t->s) fail("\"" + std::string(name) + "\" must be numbers");
    return t->intValues();
}

bool isExecutorOp(std::string_view type) {
    return type == "const" || type == "cond" || type == "while_loop" || type == "read_state" ||
           type == "write_state" || type == "coreml_update_state";
}

bool kernelReadsHalves(std::string_view type) {
    return type == "linear" || type == "matmul" || type == "conv";
}

bool kernelAppliesActivation(std::string_view type) {
    return type == "conv" || type == "conv_transpose";
}

Kernel findKernel(std::string_view type) {
    static const detail::KernelTable table = [] {
        detail::KernelTable t;
        detail::addElementwiseKernels(t);
        detail::addTensorKernels(t);
        detail::addNetworkKernels(t);
        return t;
    }();
    auto it = table.find(type);
    return it == table.end() ? nullptr : it->second;
}

namespace detail {

std::int64_t normalizeAxis(std::int64_t axis, std::int64_t rank) {
    if (axis < -rank || axis >= rank)
        throw OpError("axis " + std::to_string(axis) + " outside a rank of " +
                      std::to_string(rank));
    return axis < 0 ? axis + rank : axis;
}

Shape broadcastShapes(const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            throw OpError("shapes " + describeShape(a) + " and " + describeShape(b) +
                          " do not broadcast");
        out[k] = da == 1 ? db : da;
    }
    return out;
}

std::vector<std::int64_t> contiguous(const Shape& shape) {
    std::vector<std::int64_t> strides(shape.size());
    std::int64_t s = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = s;
        s *= shape[k];
    }
    return strides;
}

void checkBroadcast(const Shape& shape, const Shape& out, std::string_view what) {
    bool fits = shape.size() <= out.size();
    for (std::size_t k = 0; fits && k < shape.size(); ++k) {
        const auto d = shape[k], o = out[k + out.size() - shape.size()];
        fits = d == o || d == 1;
    }
    if (!fits)
        throw OpError(std::string(what) + " of shape " + describeShape(shape) +
                      " does not broadcast to " + describeShape(out));
}

std::vector<std::int64_t> broadcastStrides(const Shape& shape, const Shape& out) {
    checkBroadcast(shape, out, "a value");
    std::vector<std::int64_t> strides(out.size(), 0);
    const auto own = contiguous(shape);
    const std::size_t offset = out.size() - shape.size();
    for (std::size_t k = 0; k < shape.size(); ++k) strides[k + offset] = shape[k] == 1 ? 0 : own[k];
    return strides;
}

std::int64_t product(const Shape& shape, std::size_t from, std::size_t to) {
    std::int64_t p = 1;
    for (std::size_t k = from; k < to && k < shape.size(); ++k) p *= shape[k];
    return p;
}

namespace {

void blasSgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
               float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
               float beta, float* c, std::int64_t ldc) {
    // The products are split over the prediction's own threads.
    platform::dsp::useCallersThreadsForBlas();
    if (m == 1) {
        // One row (a linear layer on one token): the matrix-vector product reads B once, where
        // the matrix product would first pack all of it.
        const auto incx = static_cast<blasint>(transA ? lda : 1);
        // Some BLAS builds scale y by beta even when it is 0, and y may be stale memory.
        if (beta == 0.0f) std::fill(c, c + n, 0.0f);
        if (transB)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(n),
                        static_cast<blasint>(k), alpha, b, static_cast<blasint>(ldb), a, incx, beta,
                        c, 1);
        else
            cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<blasint>(k), static_cast<blasint>(n),
                        alpha, b, static_cast<blasint>(ldb), a, incx, beta, c, 1);
        return;
    }
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans,
                transB ? CblasTrans : CblasNoTrans, static_cast<blasint>(m),
                static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
                static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
                static_cast<blasint>(ldc));
}

// Below this many multiply-adds a product is not worth waking another thread for.
constexpr std::int64_t splitWork = std::int64_t{1} << 20;
// Rows or columns a part gets at least.
constexpr std::int64_t minimumSlice = 16;

}  // namespace

void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
           std::int64_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        // beta 0 ignores what C held (it may be stale memory), as the BLAS does.
        for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t col = 0; col < n; ++col)
                c[r * ldc + col] = beta == 0.0f ? 0.0f : c[r * ldc + col] * beta;
        return;
    }
    const bool byRows = m >= n;
    const std::int64_t extent = byRows ? m : n;
    const std::int64_t parts =
        m * n * k < splitWork
            ? 1
            : std::min<std::int64_t>(currentThreadBudget(), extent / minimumSlice);
    if (parts <= 1) {
        blasSgemm(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    WorkerPool::shared().run(static_cast<int>(parts), [&](int part) {
        const std::int64_t from = extent * part / parts, to = extent * (part + 1) / parts;
        if (byRows)
            blasSgemm(transA, transB, to - from, n, k, alpha, transA ? a + from : a + from * lda,
                      lda, b, ldb, beta, c + from * ldc, ldc);
        else
            blasSgemm(transA, transB, m, to - from, k, alpha, a, lda,
                      transB ? b + from * ldb : b + from, ldb, beta, c + from, ldc);
    });
}

namespace {

// Rows of A up to which a product with halves stored by rows is taken row by row.
constexpr std::int64_t fewRows = 4;

// Floats of one block of halves a thread converts at a time: a few megabytes, so the conversion
// stays in cache and the product of each block is still long enough for the BLAS.
constexpr std::int64_t blockFloats = std::int64_t{1} << 21;

// rows x cols halves, row r at `in` + r * ld elements, as floats packed row after row.
void convertBlock(const std::uint8_t* in, std::int64_t ld, std::int64_t rows, std::int64_t cols,
                  float* out) {
    for (std::int64_t r = 0; r < rows; ++r) halvesToFloats(in + 2 * r * ld, out + r * cols, cols);
}

}  // namespace

void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
           Operand a, std::int64_t lda, Operand b, std::int64_t ldb, float beta, float* c,
           std::int64_t ldc) {
    if (a.halves && b.halves) {
        // Never for a model's weights times its activations; convert one side whole.
        const std::int64_t rows = transA ? k : m, cols = transA ? m : k;
        std::vector<float> whole(static_cast<std::size_t>(rows * cols));
        convertBlock(a.halves, lda, rows, cols, whole.data());
        sgemm(transA, transB, m, n, k, alpha, Operand{whole.data()}, cols, b, ldb, beta, c, ldc);
        return;
    }
    if (!a.halves && !b.halves) {
        sgemm(transA, transB, m, n, k, alpha, a.floats, lda, b.floats, ldb, beta, c, ldc);
        return;
    }
    if (m == 0 || n == 0 || k == 0) {
        sgemm(transA, transB, m, n, k, alpha, a.floats, lda, b.floats, ldb, beta, c, ldc);
        return;
    }
    if (b.halves && transB && !transA && m <= fewRows) {
        // A few rows (a linear layer on one step's token) times halves stored by rows: each
        // output a dot product with a row of halves widened in registers, so the weights are
        // read once at two bytes each instead of widened into scratch and read again.
        const std::int64_t parts =
            m * n * k < splitWork
                ? 1
                : std::max<std::int64_t>(
                      1, std::min<std::int64_t>(currentThreadBudget(), n / minimumSlice));
        const auto dot = vmath::kernels().dotHalves;
        WorkerPool::shared().run(static_cast<int>(parts), [&](int part) {
            for (auto r = n * part / parts; r < n * (part + 1) / parts; ++r)
                for (std::int64_t i = 0; i < m; ++i) {
                    const float v = alpha * dot(b.halves + 2 * r * ldb, a.floats + i * lda, k);
                    float& out = c[i * ldc + r];
                    out = beta == 0.0f ? v : v + beta * out;
                }
        });
        return;
    }
    // The halves side is split along its outer extent (A's rows, B's columns): each part, then
    // each block within it, converts its own slice and multiplies it.
    const bool halvesA = a.halves != nullptr;
    const std::int64_t extent = halvesA ? m : n;
    const std::int64_t parts =
        m * n * k < splitWork
            ? 1
            : std::max<std::int64_t>(
                  1, std::min<std::int64_t>(currentThreadBudget(), extent / minimumSlice));
    const std::int64_t block = std::max<std::int64_t>(minimumSlice, blockFloats / k);
    WorkerPool::shared().run(static_cast<int>(parts), [&](int part) {
        thread_local std::vector<float> scratch;
        const std::int64_t from = extent * part / parts, to = extent * (part + 1) / parts;
        for (std::int64_t at = from; at < to; at += block) {
            const std::int64_t size = std::min(block, to - at);
            // Grown only: resizing down and up again would zero it every time.
            if (scratch.size() < static_cast<std::size_t>(size * k))
                scratch.resize(static_cast<std::size_t>(size * k));
            if (halvesA) {
                // A is m x k (rows at..) or, transposed, k x m (columns at..).
                if (transA)
                    convertBlock(a.halves + 2 * at, lda, k, size, scratch.data());
                else
                    convertBlock(a.halves + 2 * at * lda, lda, size, k, scratch.data());
                blasSgemm(transA, transB, size, n, k, alpha, scratch.data(), transA ? size : k,
                          b.floats, ldb, beta, c + at * ldc, ldc);
            } else {
                // B is k x n (columns at..) or, transposed, n x k (rows at..).
                if (transB)
                    convertBlock(b.halves + 2 * at * ldb, ldb, size, k, scratch.data());
                else
                    convertBlock(b.halves + 2 * at, ldb, k, size, scratch.data());
                blasSgemm(transA, transB, m, size, k, alpha, a.floats, lda, scratch.data(),
                          transB ? k : size, beta, c + at, ldc);
            }
        }
    });
}

void forRanges(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& body,
               std::int64_t itemValues) {
    constexpr std::int64_t splitValues = std::int64_t{1} << 18, rangeValues = std::int64_t{1} << 15;
    const int threads = currentThreadBudget();
    itemValues = std::max<std::int64_t>(itemValues, 1);
    if (threads <= 1 || n < 2 || n * itemValues < splitValues) {
        body(0, n);
        return;
    }
    const auto items = std::max<std::int64_t>(1, rangeValues / itemValues);
    const auto ranges = (n + items - 1) / items;
    WorkerPool::shared().run(
        static_cast<int>(ranges), [&](int r) { body(r * items, std::min(n, (r + 1) * items)); },
        threads);
}

std::vector<float> broadcastTo(const Tensor& t, const Shape& shape) {
    checkBroadcast(t.shape, shape, "a value");
    const auto src = t.asFloats();
    const auto n = shapeCount(shape);
    std::vector<float> out(static_cast<std::size_t>(n));
    if (src.count() == n) {
        std::copy(src.fd(), src.fd() + n, out.begin());
        return out;
    }
    const auto strides = broadcastStrides(t.shape, shape);
    std::vector<std::int64_t> index(shape.size(), 0);
    std::int64_t offset = 0;
    for (std::int64_t o = 0; o < n; ++o) {
        out[o] = src.fd()[offset];
        advanceIndex(index, offset, shape, strides, shape.size());
    }
    return out;
}

}  // namespace detail

}  // namespace velto::platform::ml::mil
