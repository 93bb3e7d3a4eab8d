#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VeltoClient/Generated/Components.h"
#include "VeltoCore/Models/ModelProvider.h"
#include "runtime/Uuid.h"

namespace velto {

enum class ModelParameterType { select };
enum class ModelParameterControl { _auto, chips, menu };  // `_auto` is "auto"

struct ModelParameterOption {
    std::string value;
    std::string label;
    std::optional<std::string> description;
    std::optional<std::string> example;
    std::optional<std::map<std::string, std::string>> examplesByLanguage;
    friend bool operator==(const ModelParameterOption&, const ModelParameterOption&) = default;
};

struct ModelParameterDefinition {
    std::string key;
    std::string label;
    std::optional<std::string> description;
    ModelParameterType type = ModelParameterType::select;
    std::optional<ModelParameterControl> preferredControl;
    std::optional<std::string> defaultValue;
    std::vector<ModelParameterOption> options;

    // The value shown as chosen: the owner's value, else the default, else the first option's
    // (an empty text counts as none), else "".
    std::string currentValue(const std::optional<std::string>& override) const;
    // The chosen option's description, else the definition's own.
    std::optional<std::string> captionText(const std::string& value) const;
    // The chosen option's example in `languageCode` ("pt_BR" reads as "pt-br", then "pt"),
    // else its "default" example, else its plain one; absent for a value no option has.
    std::optional<std::string> exampleText(const std::string& value,
                                           const std::optional<std::string>& languageCode) const;
    // The chosen option's label, else the value itself.
    std::string menuTitle(const std::string& value) const;
    // Chips up to five options unless the definition prefers one control; never `_auto`.
    ModelParameterControl resolvedControl() const;

    friend bool operator==(const ModelParameterDefinition&,
                           const ModelParameterDefinition&) = default;
};

// The application's model card value. Identity is `id` alone: two conversions of one server
// record are different models.
struct ModelInfo {
    rt::Uuid id;
    core::ModelProvider provider = core::ModelProvider::cloud;
    std::string name;  // for a server record, the server's model id
    std::string displayName;
    std::string description;
    std::int64_t speed = 0;
    std::int64_t accuracy = 0;
    std::vector<std::string> languages;
    std::optional<std::string> attribution;
    bool supportsStreamingInput = false;
    bool supportsStreamingOutput = false;
    std::int64_t sampleRate = 16000;
    std::vector<ModelParameterDefinition> parameters;

    // A server record as a card: a new id each time, `name` the record's id.
    static ModelInfo fromAPIModel(const client::Components::Schemas::ModelInfo& apiModel);

    // "local/" or "cloud/" followed by `name`.
    std::string selectionId() const;

    friend bool operator==(const ModelInfo& a, const ModelInfo& b) { return a.id == b.id; }
};

}  // namespace velto

template <>
struct std::hash<velto::ModelInfo> {
    std::size_t operator()(const velto::ModelInfo& m) const noexcept {
        return std::hash<velto::rt::Uuid>{}(m.id);
    }
};
