#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "platform/ml/MLMultiArray.h"

namespace velto::platform::ml {

enum class MLFeatureType { invalid, int64, float64, string, multiArray };

std::string_view featureTypeName(MLFeatureType type);

// One input or output value of a model. Shared by reference: a value handed from one model's
// output to another model's input is the same object, and so is its multi-array.
class MLFeatureValue {
    struct Private {};

public:
    static std::shared_ptr<MLFeatureValue> make(std::int64_t value);
    static std::shared_ptr<MLFeatureValue> make(double value);
    static std::shared_ptr<MLFeatureValue> make(std::string value);
    static std::shared_ptr<MLFeatureValue> make(std::shared_ptr<MLMultiArray> value);

    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, std::shared_ptr<MLMultiArray>>;
    MLFeatureValue(Private, Storage storage) : storage_(std::move(storage)) {}
    MLFeatureValue(const MLFeatureValue&) = delete;
    MLFeatureValue& operator=(const MLFeatureValue&) = delete;

    MLFeatureType type() const;
    // The value of the matching type; 0, "" or null for another type.
    std::int64_t int64Value() const;
    double doubleValue() const;
    std::string stringValue() const;
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const;

private:
    Storage storage_;
};

}  // namespace velto::platform::ml
