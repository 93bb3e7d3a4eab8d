#pragma once

#include <cstdint>
#include <cstring>

namespace sonaro {

// n floats from `source` (every `sourceStride`-th) to `destination` (every
// `destinationStride`-th); a block move when both strides are 1. Strides are positive.
inline void stridedCopy(std::int64_t n, const float* source, std::int64_t sourceStride,
                        float* destination, std::int64_t destinationStride) {
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != destination)
            std::memmove(destination, source, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < n; ++i)
        destination[i * destinationStride] = source[i * sourceStride];
}

}  // namespace sonaro
