#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "runtime/RawValue.h"

namespace velto::core {

// Where a model runs: on the device (`parakeet`) or on the product's server (`cloud`).
enum class ModelProvider { parakeet, cloud };

}  // namespace velto::core

template <>
struct velto::rt::RawValueTable<velto::core::ModelProvider> {
    static constexpr std::array entries{
        std::pair{core::ModelProvider::parakeet, std::string_view("parakeet")},
        std::pair{core::ModelProvider::cloud, std::string_view("cloud")},
    };
};

namespace velto::core {

constexpr std::string_view displayName(ModelProvider provider) {
    return provider == ModelProvider::parakeet ? "Parakeet" : "Cloud";
}

}  // namespace velto::core
