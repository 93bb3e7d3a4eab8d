#pragma once

#include <string>
#include <utility>
#include <variant>

#include "Velto/Services/Transcription/ModelInfo.h"
#include "Velto/Services/Transcription/ParakeetModel.h"

namespace velto {

// A selectable recognition model: an on-device `ParakeetModel` or a server `ModelInfo`. Code
// that holds only a TranscriptionModel reads the common properties; engines that need one kind
// ask for it with parakeet() / modelInfo().
class TranscriptionModel {
public:
    TranscriptionModel(ParakeetModel model) : value_(std::move(model)) {}  // NOLINT
    TranscriptionModel(ModelInfo model) : value_(std::move(model)) {}      // NOLINT

    const rt::Uuid& id() const {
        return std::visit([](const auto& m) -> const rt::Uuid& { return m.id; }, value_);
    }
    const std::string& name() const {
        return std::visit([](const auto& m) -> const std::string& { return m.name; }, value_);
    }
    const std::string& displayName() const {
        return std::visit([](const auto& m) -> const std::string& { return m.displayName; },
                          value_);
    }
    core::ModelProvider provider() const {
        return std::visit([](const auto& m) { return m.provider; }, value_);
    }
    bool supportsStreamingInput() const {
        return std::visit([](const auto& m) { return m.supportsStreamingInput; }, value_);
    }
    bool supportsStreamingOutput() const {
        return std::visit([](const auto& m) { return m.supportsStreamingOutput; }, value_);
    }

    const ParakeetModel* parakeet() const { return std::get_if<ParakeetModel>(&value_); }
    const ModelInfo* modelInfo() const { return std::get_if<ModelInfo>(&value_); }

    friend bool operator==(const TranscriptionModel&, const TranscriptionModel&) = default;

private:
    std::variant<ParakeetModel, ModelInfo> value_;
};

}  // namespace velto

template <>
struct std::hash<velto::TranscriptionModel> {
    std::size_t operator()(const velto::TranscriptionModel& m) const noexcept {
        return std::hash<velto::rt::Uuid>{}(m.id());
    }
};
