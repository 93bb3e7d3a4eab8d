/*
 * Holds one model value in a variant: the make() overloads fill it, type() reads the tag from the
 * variant's index, and the getters return a default instead of throwing when another type is held.
 */
#include "platform/ml/MLFeatureValue.h"

namespace velto::platform::ml {

std::string_view featureTypeName(MLFeatureType type) {
    switch (type) {
        case MLFeatureType::int64: return "int64";
        case MLFeatureType::float64: return "double";
        case MLFeatureType::string: return "string";
        case MLFeatureType::multiArray: return "multiArray";
        case MLFeatureType::invalid: break;
    }
    return "invalid";
}

// A plain int argument is ambiguous between this overload and the double one, so callers pass an
// exact type.
std::shared_ptr<MLFeatureValue> MLFeatureValue::make(std::int64_t value) {
    return std::make_shared<MLFeatureValue>(Private{}, Storage(value));
}
std::shared_ptr<MLFeatureValue> MLFeatureValue::make(double value) {
    return std::make_shared<MLFeatureValue>(Private{}, Storage(value));
}
std::shared_ptr<MLFeatureValue> MLFeatureValue::make(std::string value) {
    return std::make_shared<MLFeatureValue>(Private{}, Storage(std::move(value)));
}
std::shared_ptr<MLFeatureValue> MLFeatureValue::make(std::shared_ptr<MLMultiArray> value) {
    return std::make_shared<MLFeatureValue>(Private{}, Storage(std::move(value)));
}

// The case numbers follow the order of alternatives in Storage and must change with it. A null
// array counts as invalid, so a multiArray type promises a non-null pointer.
MLFeatureType MLFeatureValue::type() const {
    switch (storage_.index()) {
        case 1: return MLFeatureType::int64;
        case 2: return MLFeatureType::float64;
        case 3: return MLFeatureType::string;
        case 4: return std::get<4>(storage_) ? MLFeatureType::multiArray : MLFeatureType::invalid;
        default: return MLFeatureType::invalid;
    }
}

std::int64_t MLFeatureValue::int64Value() const {
    if (auto v = std::get_if<std::int64_t>(&storage_)) return *v;
    return 0;
}

// An int64 is widened, so 3 reads as 3.0; the reverse does not hold, and int64Value() gives 0 for
// a double.
double MLFeatureValue::doubleValue() const {
    if (auto v = std::get_if<double>(&storage_)) return *v;
    if (auto v = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*v);
    return 0;
}

std::string MLFeatureValue::stringValue() const {
    if (auto v = std::get_if<std::string>(&storage_)) return *v;
    return {};
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const {
    // Static because the function returns a reference, which needs an object that outlives the
    // call.
    static const std::shared_ptr<MLMultiArray> none;
    if (auto v = std::get_if<std::shared_ptr<MLMultiArray>>(&storage_)) return *v;
    return none;
}

}  // namespace velto::platform::ml
