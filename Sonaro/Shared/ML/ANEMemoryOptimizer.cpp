/*
 * Keeps named model arrays for reuse and fills, views and pairs them for a model's input. Pool
 * methods take bufferLock_ around the map, while createAlignedArray takes no lock, which lets
 * getPooledBuffer call it with the lock held. Allocation and view layout are left to
 * ANEMemoryUtils, whose failures are turned into DiarizerError here.
 */
#include "Sonaro/Shared/ML/ANEMemoryOptimizer.h"

#include <algorithm>

#include "Sonaro/Diarizer/DiarizerError.h"
#include "Sonaro/Shared/ML/ANEMemoryUtils.h"

namespace sonaro {

// Any std::exception, a rejected shape included, is reported as memoryAllocationFailed, and the
// original message is dropped.
std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const Shape& shape,
                                                                     MLMultiArrayDataType dataType) const {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError(DiarizerError::Kind::memoryAllocationFailed);
    }
}

// A hit comes back with whatever its last user left in it; only a new array is zeroed. The lock is
// held through the allocation so that two callers missing on one key get the same array. If
// allocation throws, the old entry stays.
std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape,
                                                                  MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    if (auto it = bufferPool_.find(key);
        it != bufferPool_.end() && it->second->shape() == shape && it->second->dataType() == dataType)
        return it->second;
    auto array = createAlignedArray(shape, dataType);
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::preallocate(const std::string& key, const Shape& shape, MLMultiArrayDataType dataType) {
    // Allocated before locking, so clearing a large array doesn't hold up other users of the pool.
    auto array = createAlignedArray(shape, dataType);
    std::lock_guard lock(bufferLock_);
    bufferPool_[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    // Drops the pool's references only; an array still held by a caller lives on.
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination, std::int64_t offset,
                                       bool zeroFill) const {
    if (destination.dataType() != MLMultiArrayDataType::float32) return;
    const std::int64_t count = destination.count();
    if (offset < 0 || offset > count) return;
    // With 100 elements and offset 90, a source of 20 values is cut to 10, while a source of 4
    // leaves elements 94 to 99 for the zero fill. Elements before the offset are never changed.
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(source.size()), count - offset);
    // Element by element through the strides where rows are padded: a flat block move would put
    // values into the padding and leave later elements unwritten.
    writeElements(destination, offset, source.data(), n);
    if (zeroFill) writeElements(destination, offset + n, nullptr, count - offset - n);
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const MLMultiArray& source, const Shape& shape,
                                                                     std::int64_t offset) const {
    try {
        // Offset and shape swap places in this call. The view doesn't keep the source alive.
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        throw DiarizerError(DiarizerError::Kind::invalidArrayBounds);
    }
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ANEMemoryOptimizer::createZeroCopyProviders(
    const std::vector<std::shared_ptr<MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<MLMultiArray>>& masks) const {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> out;
    // Surplus entries of the longer list are ignored: 3 waveforms and 2 masks give 2 providers.
    const std::size_t n = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(ZeroCopyDiarizerFeatureProvider::Features{
            {"waveform", MLFeatureValue::make(waveforms[i])}, {"mask", MLFeatureValue::make(masks[i])}}));
    return out;
}

}  // namespace sonaro
