/*
 * Turns a server model record into the application's model card and answers what to show for each
 * of its parameters. Conversion fills some absent fields with defaults and drops parameters that
 * offer no option. The parameter methods change nothing: currentValue picks the chosen value as
 * text, and the caption, example and title methods look that text up among the options. A value
 * that matches no option is allowed, so each of those lookups has an answer for it.
 */
#include "Velto/Services/Transcription/ModelInfo.h"

#include <cmath>
#include <limits>

#include "VeltoCore/Models/LanguageCode.h"
#include "VeltoCore/Models/TranscriptionModelID.h"

namespace velto {

namespace {

using Schemas = client::Components::Schemas::ModelParameter;

// A rating as a whole percentage; a value that is not finite or does not fit takes the default.
std::int64_t percent(const std::optional<double>& rating, std::int64_t fallback) {
    if (!rating) return fallback;
    const double scaled = *rating * 100;
    // NaN fails both comparisons, so it needs the finite test; the bounds stay inside the 64-bit
    // range, outside which the cast is undefined. Nothing is clamped to 0..100: 0.876 gives 87 and
    // 1.5 gives 150.
    if (!std::isfinite(scaled) || scaled >= 9.2e18 || scaled <= -9.2e18) return fallback;
    return static_cast<std::int64_t>(std::trunc(scaled));
}

ModelParameterControl control(Schemas::PreferredControlPayload c) {
    switch (c) {
        case Schemas::PreferredControlPayload::_auto:
            return ModelParameterControl::_auto;
        case Schemas::PreferredControlPayload::chips:
            return ModelParameterControl::chips;
        case Schemas::PreferredControlPayload::menu:
            return ModelParameterControl::menu;
    }
    // Reached only by a value outside the enumerators; resolvedControl then decides by the number
    // of options.
    return ModelParameterControl::_auto;
}

}  // namespace

ModelInfo ModelInfo::fromAPIModel(const client::Components::Schemas::ModelInfo& api) {
    ModelInfo info;
    info.id = rt::Uuid::random();
    info.provider = core::ModelProvider::cloud;
    // The record's id, not its name, goes here: selectionId puts "cloud/" before it, and
    // ModelManager::resolveModel looks the rest up by id.
    info.name = api.id;
    info.displayName = api.displayName;
    info.description = api.description.value_or("Cloud transcription");
    info.speed = percent(api.speed, 85);
    info.accuracy = percent(api.accuracy, 90);
    info.languages = api.languages.value_or(std::vector<std::string>{});
    info.attribution = api.attribution;
    info.supportsStreamingInput = api.supportsStreamingInput;
    info.supportsStreamingOutput = api.supportsStreamingOutput;
    info.sampleRate = api.sampleRate;
    if (api.parameters) {
        for (const auto& p : *api.parameters) {
            // Without options there is nothing to choose, and currentValue could fall through to
            // an empty text.
            if (p.options.empty()) continue;
            ModelParameterDefinition d;
            d.key = p.key;
            d.label = p.label;
            d.description = p.description;
            d.type = ModelParameterType::select;
            if (p.preferredControl) d.preferredControl = control(*p.preferredControl);
            d.defaultValue = p.defaultValue;
            for (const auto& o : p.options) {
                ModelParameterOption option{o.value, o.label, o.description, o.example, {}};
                if (o.examplesByLanguage)
                    option.examplesByLanguage = o.examplesByLanguage->additionalProperties;
                d.options.push_back(std::move(option));
            }
            info.parameters.push_back(std::move(d));
        }
    }
    return info;
}

std::string ModelInfo::selectionId() const {
    return provider == core::ModelProvider::parakeet ? core::TranscriptionModelID::local(name)
                                                     : core::TranscriptionModelID::cloud(name);
}

namespace {

// The first match wins when values repeat. The pointer leads into the caller's vector and holds
// only while that vector is unchanged; null means no such option.
const ModelParameterOption* optionFor(const std::vector<ModelParameterOption>& options,
                                      const std::string& value) {
    for (const auto& o : options)
        if (o.value == value) return &o;
    return nullptr;
}

}  // namespace

std::string ModelParameterDefinition::currentValue(const std::optional<std::string>& override) const {
    // The override is not checked against the options: a stored "x" that no option has is returned
    // as it is, and menuTitle then shows "x".
    if (override && !override->empty()) return *override;
    if (defaultValue && !defaultValue->empty()) return *defaultValue;
    return options.empty() ? std::string() : options.front().value;
}

std::optional<std::string> ModelParameterDefinition::captionText(const std::string& value) const {
    const auto* option = optionFor(options, value);
    // An empty description counts as none, so the definition's own text is used then too.
    if (option && option->description && !option->description->empty()) return option->description;
    return description;
}

std::optional<std::string> ModelParameterDefinition::exampleText(
    const std::string& value, const std::optional<std::string>& languageCode) const {
    const auto* option = optionFor(options, value);
    if (!option) return std::nullopt;
    if (option->examplesByLanguage && !option->examplesByLanguage->empty()) {
        const auto& examples = *option->examplesByLanguage;
        auto entry = [&](const std::string& key) -> std::optional<std::string> {
            const auto found = examples.find(key);
            return found == examples.end() ? std::nullopt : std::optional(found->second);
        };
        // With entries "en" and "default", the code "de_AT" misses as "de-at" and as "de" and ends
        // at "default"; without a "default" entry the plain example below is used.
        if (languageCode && !languageCode->empty()) {
            const auto code = core::normalizedLanguageTag(*languageCode);
            if (auto e = entry(code)) return e;
            if (const auto bare = core::primaryLanguageSubtag(code); !bare.empty())
                if (auto e = entry(bare)) return e;
        }
        if (auto e = entry("default")) return e;
    }
    return option->example;
}

std::string ModelParameterDefinition::menuTitle(const std::string& value) const {
    const auto* option = optionFor(options, value);
    return option ? option->label : value;
}

ModelParameterControl ModelParameterDefinition::resolvedControl() const {
    if (preferredControl && *preferredControl != ModelParameterControl::_auto)
        return *preferredControl;
    // Reached with no preference or with `_auto`: five options give chips, six give a menu.
    return options.size() < 6 ? ModelParameterControl::chips : ModelParameterControl::menu;
}

}  // namespace velto
