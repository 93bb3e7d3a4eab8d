/*
 * Fills a run of array elements from a flat buffer, row by row where the memory layout allows it,
 * and gives compute-unit settings their names.
 */
#include "Sonaro/Shared/ML/MLTypes.h"

#include <algorithm>
#include <cstring>

namespace sonaro {

void writeElements(MLMultiArray& array, std::int64_t start, const float* values, std::int64_t n) {
    if (n <= 0) return;
    const auto& shape = array.shape();
    // Only the innermost dimension has to be contiguous: the offset is looked up again for each
    // row, so gaps between rows do no harm.
    const bool blockRows = array.dataType() == MLMultiArrayDataType::float32 && !shape.empty() &&
                           array.strides().back() == 1;
    if (!blockRows) {
        for (std::int64_t i = 0; i < n; ++i) array.setValue(start + i, values ? values[i] : 0.0f);
        return;
    }
    auto* base = static_cast<float*>(array.dataPointer());
    const std::int64_t rowLength = shape.back();
    std::int64_t done = 0;
    // Each pass stops at the end of a row. With rows of 4, start 3 and n 6, the passes take 1, 4
    // and 1 elements.
    while (done < n) {
        const std::int64_t index = start + done;
        const std::int64_t inRow = rowLength - index % rowLength;
        const std::int64_t take = std::min(inRow, n - done);
        float* dst = base + array.elementOffset(index);
        if (values)
            std::memmove(dst, values + done, static_cast<std::size_t>(take) * sizeof(float));
        else
            std::memset(dst, 0, static_cast<std::size_t>(take) * sizeof(float));
        done += take;
    }
}

std::optional<std::string_view> knownComputeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly:
            return "cpuOnly";
        case MLComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case MLComputeUnits::all:
            return "all";
        case MLComputeUnits::cpuAndNeuralEngine:
            return "cpuAndNeuralEngine";
    }
    // Reached only by a raw value that matches no enumerator.
    return std::nullopt;
}

}  // namespace sonaro
