#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Sonaro/Shared/ML/MLTypes.h"
#include "Sonaro/Shared/ML/ZeroCopyDiarizerFeatureProvider.h"

namespace sonaro {

// A pool of aligned model arrays by name, so a model runner reuses its input arrays call after
// call. The lock guards the pool, not the arrays: one user per key at a time.
class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = 64;
    static constexpr std::int64_t aneStrideMultiple = 16;

    ANEMemoryOptimizer() = default;

    // The array pooled under `key` when its shape and type match, else a new zero-filled one
    // stored under the key. Throws DiarizerError (memoryAllocationFailed).
    std::shared_ptr<MLMultiArray> getPooledBuffer(const std::string& key, const Shape& shape,
                                                  MLMultiArrayDataType dataType);
    // A new aligned array under `key`, replacing any.
    void preallocate(const std::string& key, const Shape& shape, MLMultiArrayDataType dataType);
    void clearBufferPool();
    std::size_t pooledBufferCount() const;

    // An aligned, zero-filled array outside the pool. Throws DiarizerError (memoryAllocationFailed).
    std::shared_ptr<MLMultiArray> createAlignedArray(const Shape& shape, MLMultiArrayDataType dataType) const;

    // Copies min(source count, destination count - offset) values into the destination's
    // elements from `offset` on (nothing unless it holds float32), then zeroes the elements
    // after them when asked.
    void optimizedCopy(std::span<const float> source, MLMultiArray& destination, std::int64_t offset,
                       bool zeroFill) const;
    template <class Range>
        requires(!std::is_convertible_v<const Range&, std::span<const float>>)
    void optimizedCopy(const Range& source, MLMultiArray& destination, std::int64_t offset, bool zeroFill) const {
        std::vector<float> values(std::begin(source), std::end(source));
        optimizedCopy(std::span<const float>(values), destination, offset, zeroFill);
    }

    // A view over the source's memory; throws DiarizerError (invalidArrayBounds) when it would
    // reach past the source.
    std::shared_ptr<MLMultiArray> createZeroCopyView(const MLMultiArray& source, const Shape& shape,
                                                     std::int64_t offset) const;

    // One provider per (waveform, mask) pair, with the features "waveform" and "mask".
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> createZeroCopyProviders(
        const std::vector<std::shared_ptr<MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<MLMultiArray>>& masks) const;

private:
    std::map<std::string, std::shared_ptr<MLMultiArray>> bufferPool_;
    mutable std::mutex bufferLock_;
};

}  // namespace sonaro
