/*
 * Allocates tensors and converts their elements between half, float and integer storage. A new
 * tensor's shape is checked against the model's byte budget and then against the thread's
 * allowance before memory is obtained. Float storage comes from the thread's current pool when a
 * Scope has set one, otherwise from the heap. Conversions that need new storage use the same
 * factories, so the same limits apply. Pool and allowance are thread_local and must be set on the
 * thread that allocates.
 */
#include "platform/ml/mil/MilTensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/ml/MLModel.h"
#include "platform/ml/mil/MilVectorMath.h"
#include "platform/ml/mil/MilWeights.h"

namespace velto::platform::ml::mil {

std::int64_t shapeCount(const Shape& shape, int elementBytes) {
    // Starting at 1 makes an empty shape a scalar with one element; {2, 3, 4} gives 24.
    std::int64_t n = 1;
    for (auto d : shape) {
        if (d < 0) throw std::length_error("a negative dimension in " + describeShape(shape));
        // The overflow test comes first, so the limit is compared with a valid product. Dividing
        // the budget, rather than multiplying n by the element size, keeps that comparison from
        // overflowing too.
        if (__builtin_mul_overflow(n, d, &n) ||
            n > MLModelBackend::bundleByteBudget / std::max(elementBytes, 1))
            throw std::length_error("a tensor of shape " + describeShape(shape) +
                                    " is more than the 2048 MiB a model may use");
    }
    return n;
}

std::string describeShape(const Shape& shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) s += (k ? ", " : "") + std::to_string(shape[k]);
    return s + "]";
}

namespace {
thread_local BufferPool* currentPool = nullptr;
thread_local std::int64_t allowance = INT64_MAX;

// The count of `shape` at `bytes` per element, refused past the allowance.
std::size_t allowedCount(const Shape& shape, int bytes) {
    // Compares but does not subtract: the allowance changes only through the reference from
    // allocationAllowance. With 10 bytes left and 4 per element the quotient is 2, so three
    // elements are refused.
    const auto n = shapeCount(shape);
    if (n > allowance / bytes)
        throw std::length_error("a value of shape " + describeShape(shape) +
                                " needs more than the " +
                                std::to_string(std::max<std::int64_t>(allowance, 0)) +
                                " bytes of memory a prediction may still use");
    return static_cast<std::size_t>(n);
}
}  // namespace

std::int64_t& allocationAllowance() {
    return allowance;
}

BufferPool* BufferPool::current() {
    return currentPool;
}
// Scopes nest: each remembers the pool it replaced and its destructor puts that back, so they must
// end in reverse order on the thread that made them.
BufferPool::Scope::Scope(BufferPool* pool) : previous(currentPool) {
    currentPool = pool;
}
BufferPool::Scope::~Scope() {
    currentPool = previous;
}

// Reuses a buffer only on an exact size match. A fresh vector is zero-filled either way; with
// zeroed false a reused one keeps its old contents.
std::shared_ptr<std::vector<float>> BufferPool::take(std::size_t size, bool zeroed) {
    auto it = buffers_.find(size);
    if (it == buffers_.end()) return std::make_shared<std::vector<float>>(size);
    auto buffer = std::move(it->second);
    buffers_.erase(it);
    if (zeroed) std::fill(buffer->begin(), buffer->end(), 0.0f);
    return buffer;
}

// A later take hands this buffer out for writing, so no tensor still in use may share it.
void BufferPool::give(std::shared_ptr<std::vector<float>> buffer) {
    if (buffer && !buffer->empty()) buffers_.emplace(buffer->size(), std::move(buffer));
}

Tensor Tensor::floats(Shape shape, DType dtype) {
    Tensor t;
    t.dtype = dtype;
    // Counted before the move below, which may leave the parameter empty.
    const auto n = allowedCount(shape, sizeof(float));
    t.shape = std::move(shape);
    t.f = currentPool ? currentPool->take(n) : std::make_shared<std::vector<float>>(n);
    return t;
}

// The caller must write every element, since a pooled buffer still holds values from its previous
// use.
Tensor Tensor::floatsToOverwrite(Shape shape, DType dtype) {
    Tensor t;
    t.dtype = dtype;
    const auto n = allowedCount(shape, sizeof(float));
    t.shape = std::move(shape);
    t.f = currentPool ? currentPool->take(n, false) : std::make_shared<std::vector<float>>(n);
    return t;
}

// Bypasses the pool, which holds float vectors, and needs 8 bytes of allowance per element.
Tensor Tensor::ints(Shape shape, DType dtype) {
    Tensor t;
    t.dtype = dtype;
    const auto n = allowedCount(shape, sizeof(std::int64_t));
    t.shape = std::move(shape);
    t.i = std::make_shared<std::vector<std::int64_t>>(n);
    return t;
}

Tensor Tensor::scalar(float value) {
    auto t = floats({});
    t.fd()[0] = value;
    return t;
}

Tensor Tensor::scalarInt(std::int64_t value, DType dtype) {
    auto t = ints({}, dtype);
    t.id()[0] = value;
    return t;
}

// Reads the size from whichever storage is present, not from the shape; a tensor without storage
// counts 0.
std::int64_t Tensor::count() const {
    if (h) return h->count;
    if (f) return static_cast<std::int64_t>(f->size());
    if (i) return static_cast<std::int64_t>(i->size());
    if (s) return static_cast<std::int64_t>(s->size());
    return 0;
}

Tensor Tensor::asFloats(DType type) const {
    // Float storage only gets a new dtype label; the elements are not rounded to the precision of
    // that type.
    if (f) {
        Tensor t = *this;
        t.dtype = type;
        return t;
    }
    if (h) {
        auto t = floatsToOverwrite(shape, type);
        halvesToFloats(h->data, t.fd(), h->count);
        return t;
    }
    if (!i) throw std::invalid_argument("a string value where a number is expected");
    // Integers beyond 2^24 may round: 16777217 becomes 16777216.
    auto t = floats(shape, type);
    for (std::size_t k = 0; k < i->size(); ++k) (*t.f)[k] = static_cast<float>((*i)[k]);
    return t;
}

Tensor Tensor::asInts(DType type) const {
    if (i) {
        Tensor t = *this;
        t.dtype = type;
        return t;
    }
    // Halves go through a temporary float tensor, which must also fit the allowance.
    if (h) return asFloats().asInts(type);
    if (!f) throw std::invalid_argument("a string value where a number is expected");
    auto t = ints(shape, type);
    for (std::size_t k = 0; k < f->size(); ++k) {
        // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN and infinities
        // become 0.
        const float v = (*f)[k];
        (*t.i)[k] = std::isfinite(v) ? static_cast<std::int64_t>(std::trunc(v)) : 0;
    }
    return t;
}

// Requires half storage and k below its count; neither is checked. Element k starts at byte 2k,
// and memcpy reads it without relying on the alignment of the data.
double Tensor::halfAt(std::int64_t k) const {
    std::uint16_t bits;
    std::memcpy(&bits, h->data + 2 * k, sizeof bits);
    return halfToFloat(bits);
}

void halvesToFloats(const std::uint8_t* in, float* out, std::int64_t n) {
    vmath::kernels().halvesToFloats(in, out, n);
}

// Returns its own copy of the elements, converted if needed; a string tensor throws, as it does in
// floatValues.
std::vector<std::int64_t> Tensor::intValues() const {
    return *asInts().i;
}
std::vector<float> Tensor::floatValues() const {
    return *asFloats().f;
}

}  // namespace velto::platform::ml::mil
