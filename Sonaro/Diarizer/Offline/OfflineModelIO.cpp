/*
 * Reads model output arrays into plain float vectors and renders name sets and shapes as bracketed
 * text.
 */
#include "Sonaro/Diarizer/Offline/OfflineModelIO.h"

#include <cstring>

#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"

namespace sonaro::offline {

std::vector<float> readFloatOutput(const MLMultiArray& array, std::int64_t minimumCount,
                                   const std::string& what) {
    // The type comes first because data<float>() below treats the stored elements as 32-bit
    // floats.
    if (array.dataType() != MLMultiArrayDataType::float32)
        throw OfflineDiarizationError::processingFailed(
            what + " has data type " +
            std::string(velto::platform::ml::dataTypeName(array.dataType())) +
            ", expected float32");
    if (array.count() < minimumCount)
        throw OfflineDiarizationError::processingFailed(
            what + " holds " + std::to_string(array.count()) + " values, expected at least " +
            std::to_string(minimumCount));
    // Only gapless storage can be copied as one range of count() values; any other layout takes
    // the element-wise conversion.
    if (array.isContiguous()) {
        const float* data = array.data<float>();
        return std::vector<float>(data, data + array.count());
    }
    return array.toFloatVector();
}

std::string namesText(const std::set<std::string>& names) {
    std::string out = "[";
    for (const auto& name : names) {
        // The text starts as "[", so a length above 1 means a name is already written; an empty
        // set gives [].
        if (out.size() > 1) out += ", ";
        out += "\"" + name + "\"";
    }
    return out + "]";
}

std::string shapeText(const Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

}  // namespace sonaro::offline
