#pragma once

// The JSON records of the server's REST API. Each record maps to one JSON object key for key
// (the field names are the keys, except `_type`, whose key is "type"); optional fields are left
// out when absent and read as absent when missing or null. Fields come in the order of the API
// description, so a record can be built positionally, `HistoryItem{id, timestamp, ...}`, or
// with designated initialisers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VeltoClient/Runtime/JSONCoding.h"

namespace velto::client::Components {

namespace Schemas {

// The common error body of the documented error statuses.
struct ErrorResponse {
    std::string error;
    std::optional<std::string> code;

    static ErrorResponse decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// The answer of a whole-file upload for transcription.
struct TranscriptionResponse {
    std::string text;
    std::optional<double> confidence;
    std::string language;
    double duration = 0;
    std::string modelUsed;
    std::string provider;

    static TranscriptionResponse decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const TranscriptionResponse&, const TranscriptionResponse&) = default;
};

// One history item as the server keeps it: metadata only, never the transcript.
// `timestamp` is milliseconds since 1970; `duration` seconds.
struct HistoryItem {
    enum class RuntimePayload { local, cloud };

    std::string id;
    double timestamp = 0;
    double duration = 0;
    std::string modelId;
    std::optional<std::string> modelName;
    std::optional<std::string> provider;
    RuntimePayload runtime = RuntimePayload::local;
    std::optional<std::string> language;
    std::optional<double> confidence;
    std::optional<bool> isFavorite;
    std::optional<std::vector<std::string>> tags;

    static HistoryItem decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};

struct HistorySyncRequest {
    std::vector<HistoryItem> items;

    static HistorySyncRequest decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const HistorySyncRequest&, const HistorySyncRequest&) = default;
};

struct HistorySyncResponse {
    bool success = false;
    double count = 0;  // a count, carried as a JSON number

    static HistorySyncResponse decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const HistorySyncResponse&, const HistorySyncResponse&) = default;
};

// One value a model parameter can take.
struct ModelParameterOption {
    // Examples by language: every member of the JSON object is one entry.
    struct ExamplesByLanguagePayload {
        std::map<std::string, std::string> additionalProperties;

        static ExamplesByLanguagePayload decode(const Json& json, const std::string& path = {});
        Json encode() const;
        friend bool operator==(const ExamplesByLanguagePayload&,
                               const ExamplesByLanguagePayload&) = default;
    };

    std::string value;
    std::string label;
    std::optional<std::string> description;
    std::optional<std::string> example;
    std::optional<ExamplesByLanguagePayload> examplesByLanguage;

    static ModelParameterOption decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const ModelParameterOption&, const ModelParameterOption&) = default;
};

// One tunable parameter of a model.
struct ModelParameter {
    enum class _TypePayload { select };
    // `_auto` is "auto" on the wire (auto is a C++ keyword).
    enum class PreferredControlPayload { _auto, chips, menu };

    std::string key;
    std::string label;
    std::optional<std::string> description;
    _TypePayload _type = _TypePayload::select;  // JSON key "type"
    std::optional<PreferredControlPayload> preferredControl;
    std::optional<std::string> defaultValue;
    std::vector<ModelParameterOption> options;

    static ModelParameter decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const ModelParameter&, const ModelParameter&) = default;
};

// One speech model of the server's catalogue (not the application's model card entry).
struct ModelInfo {
    enum class RuntimePayload { local, cloud };

    std::string id;
    std::string name;
    std::string displayName;
    std::optional<std::string> provider;
    RuntimePayload runtime = RuntimePayload::cloud;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> languages;
    std::optional<double> speed;
    std::optional<double> accuracy;
    std::optional<std::string> attribution;
    std::int64_t sampleRate = 0;
    bool supportsStreamingInput = false;
    bool supportsStreamingOutput = false;
    std::optional<std::vector<ModelParameter>> parameters;

    static ModelInfo decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// One vocabulary entry as the server keeps it; the times are milliseconds since 1970.
struct VocabularyEntry {
    std::string id;
    std::string input;
    std::optional<std::string> replacement;
    bool isEnabled = true;
    std::int64_t version = 0;
    double createdAt = 0;
    double updatedAt = 0;

    static VocabularyEntry decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const VocabularyEntry&, const VocabularyEntry&) = default;
};

// One replacement pair of a custom mode's own vocabulary.
struct ModeVocabularyEntry {
    std::string id;
    std::string input;
    std::optional<std::string> replacement;

    static ModeVocabularyEntry decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const ModeVocabularyEntry&, const ModeVocabularyEntry&) = default;
};

// One custom mode as the server keeps it; the times are milliseconds since 1970.
struct CustomMode {
    std::string id;
    std::string name;
    std::string instructions;
    std::string iconName;
    std::optional<std::string> language;
    std::optional<std::string> translateTo;
    std::vector<ModeVocabularyEntry> vocabulary;
    bool isEnabled = true;
    std::int64_t sortOrder = 0;
    std::int64_t version = 0;
    double createdAt = 0;
    double updatedAt = 0;

    static CustomMode decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const CustomMode&, const CustomMode&) = default;
};

// A request to rewrite one text.
struct EditRequest {
    struct ContextPayload {
        // The editing mode: one JSON string, read into every alternative that accepts it, so a
        // built-in mode name sets both `value1` and `value2`. Written as `value1` when present,
        // else `value2`.
        struct ModePayload {
            // `_auto` is "auto" on the wire (auto is a C++ keyword).
            enum class Value1Payload { off, _auto, notes, email, chat, code };

            std::optional<Value1Payload> value1;
            std::optional<std::string> value2;

            static ModePayload decode(const Json& json, const std::string& path = {});
            // Nothing (a null JSON value) when neither alternative is set.
            Json encode() const;
            friend bool operator==(const ModePayload&, const ModePayload&) = default;
        };

        std::optional<std::string> appBundleId;
        std::optional<std::string> appName;
        std::optional<std::string> windowTitle;
        std::optional<std::string> selectedText;
        std::optional<std::string> focusedElementRole;
        std::optional<std::string> focusedElementLabel;
        std::optional<ModePayload> mode;

        static ContextPayload decode(const Json& json, const std::string& path = {});
        Json encode() const;
        friend bool operator==(const ContextPayload&, const ContextPayload&) = default;
    };

    struct VocabularyPayloadPayload {
        std::string input;
        std::optional<std::string> replacement;

        static VocabularyPayloadPayload decode(const Json& json, const std::string& path = {});
        Json encode() const;
        friend bool operator==(const VocabularyPayloadPayload&,
                               const VocabularyPayloadPayload&) = default;
    };

    std::string text;
    std::optional<ContextPayload> context;
    std::optional<std::vector<VocabularyPayloadPayload>> vocabulary;
    std::optional<std::string> sourceLanguage;
    std::optional<std::string> translateTo;
    std::optional<std::string> customInstructions;

    static EditRequest decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const EditRequest&, const EditRequest&) = default;
};

struct EditResponse {
    std::string text;
    std::string originalText;
    bool success = false;
    bool wasEdited = false;
    std::string provider;
    std::optional<double> durationMs;
    std::optional<std::string> error;

    static EditResponse decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const EditResponse&, const EditResponse&) = default;
};

// A report of one finished transcription.
struct TrackRequest {
    std::string modelId;
    double duration = 0;
    std::optional<std::string> language;
    std::optional<double> confidence;

    static TrackRequest decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const TrackRequest&, const TrackRequest&) = default;
};

struct TrackResponse {
    bool success = false;

    static TrackResponse decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const TrackResponse&, const TrackResponse&) = default;
};

}  // namespace Schemas

// The API description declares no shared parameters, request bodies, responses or headers.
namespace Parameters {}
namespace RequestBodies {}
namespace Responses {}
namespace Headers {}

}  // namespace velto::client::Components

namespace velto::client {

template <>
struct StringEnumCases<Components::Schemas::HistoryItem::RuntimePayload> {
    using E = Components::Schemas::HistoryItem::RuntimePayload;
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{
        {{E::local, "local"}, {E::cloud, "cloud"}}};
};

template <>
struct StringEnumCases<Components::Schemas::ModelInfo::RuntimePayload> {
    using E = Components::Schemas::ModelInfo::RuntimePayload;
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{
        {{E::local, "local"}, {E::cloud, "cloud"}}};
};

template <>
struct StringEnumCases<Components::Schemas::ModelParameter::_TypePayload> {
    using E = Components::Schemas::ModelParameter::_TypePayload;
    static constexpr std::array<std::pair<E, std::string_view>, 1> values{{{E::select, "select"}}};
};

template <>
struct StringEnumCases<Components::Schemas::ModelParameter::PreferredControlPayload> {
    using E = Components::Schemas::ModelParameter::PreferredControlPayload;
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{
        {{E::_auto, "auto"}, {E::chips, "chips"}, {E::menu, "menu"}}};
};

template <>
struct StringEnumCases<
    Components::Schemas::EditRequest::ContextPayload::ModePayload::Value1Payload> {
    using E = Components::Schemas::EditRequest::ContextPayload::ModePayload::Value1Payload;
    static constexpr std::array<std::pair<E, std::string_view>, 6> values{{{E::off, "off"},
                                                                           {E::_auto, "auto"},
                                                                           {E::notes, "notes"},
                                                                           {E::email, "email"},
                                                                           {E::chat, "chat"},
                                                                           {E::code, "code"}}};
};

}  // namespace velto::client
