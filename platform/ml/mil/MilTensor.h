#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/mil/MilProgram.h"

namespace velto::platform::ml::mil {

using Shape = std::vector<std::int64_t>;

// Throws std::length_error past the byte budget at `elementBytes` per element.
std::int64_t shapeCount(const Shape& shape, int elementBytes = 4);
std::string describeShape(const Shape& shape);

// Bytes a new value may take on this thread: the running prediction's memory budget less what
// its values hold (unlimited outside a prediction). A larger value is refused with
// std::length_error before any of its memory is touched.
std::int64_t& allocationAllowance();

// Float buffers of one prediction kept for the next, so a program's intermediate values reuse
// their memory instead of faulting in fresh pages every time. Installed for the calling thread
// while a program runs.
class BufferPool {
public:
    // A reused buffer is zeroed unless the caller writes every element itself.
    std::shared_ptr<std::vector<float>> take(std::size_t size, bool zeroed = true);
    void give(std::shared_ptr<std::vector<float>> buffer);
    std::size_t size() const { return buffers_.size(); }

    static BufferPool* current();
    struct Scope {
        explicit Scope(BufferPool* pool);
        ~Scope();
        BufferPool* previous;
    };

private:
    std::multimap<std::size_t, std::shared_ptr<std::vector<float>>> buffers_;
};

// fp16 values read where they lie (a weight blob in its mapped file, little-endian, perhaps
// unaligned); `owner` keeps the mapping alive.
struct Halves {
    const std::uint8_t* data = nullptr;
    std::int64_t count = 0;
    std::shared_ptr<const void> owner;
};

// Converts n halves at `in` (any alignment) to floats.
void halvesToFloats(const std::uint8_t* in, float* out, std::int64_t n);

// A value while a program runs. Floating kinds (fp16 computes in fp32) are held as floats,
// integers and bools as int64, strings as strings; `dtype` is the program's element type. A large
// fp16 weight stays halves (`h`), so a model takes its file's size in memory, not twice that:
// kernels that multiply by it convert it block by block, others get floats converted per use.
struct Tensor {
    DType dtype = DType::fp32;
    Shape shape;
    std::shared_ptr<std::vector<float>> f;
    std::shared_ptr<std::vector<std::int64_t>> i;
    std::shared_ptr<std::vector<std::string>> s;
    std::shared_ptr<const Halves> h;

    static Tensor floats(Shape shape, DType dtype = DType::fp32);
    // Floats for a kernel that writes every element: a reused buffer keeps its old values.
    static Tensor floatsToOverwrite(Shape shape, DType dtype = DType::fp32);
    static Tensor ints(Shape shape, DType dtype = DType::int32);
    static Tensor scalar(float value);
    static Tensor scalarInt(std::int64_t value, DType dtype = DType::int32);

    bool isFloating() const { return f != nullptr; }
    bool isInteger() const { return i != nullptr; }
    bool isHalves() const { return h != nullptr; }
    std::int64_t count() const;
    std::int64_t rank() const { return static_cast<std::int64_t>(shape.size()); }
    float* fd() const { return f->data(); }
    std::int64_t* id() const { return i->data(); }
    // Element k as a double whatever the storage.
    double at(std::int64_t k) const {
        return f ? (*f)[k] : i ? static_cast<double>((*i)[k]) : halfAt(k);
    }
    // The same values as floats / integers (a copy unless already so; halves are converted).
    Tensor asFloats(DType dtype = DType::fp32) const;
    Tensor asInts(DType dtype = DType::int32) const;
    std::vector<std::int64_t> intValues() const;
    std::vector<float> floatValues() const;

private:
    double halfAt(std::int64_t k) const;
};

}  // namespace velto::platform::ml::mil
