#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/System/AIEditingService.h"
#include "VeltoCore/Models/CapturedContext.h"
#include "VeltoCore/Models/TranscriptionModeID.h"
#include "VeltoCore/Models/VocabularyEntryData.h"

namespace velto {

// What a finished transcription is rewritten with.
struct AIEditingContext {
    std::optional<core::CapturedContext> appContext;
    // Sent with the request; the service drops the disabled entries.
    std::vector<core::VocabularyEntryData> vocabulary;
    core::TranscriptionModeID mode =
        core::TranscriptionModeID::builtInID(core::TranscriptionMode::off);
    std::optional<std::string> customInstructions;
    std::optional<std::string> sourceLanguage;
    std::optional<std::string> targetLanguage;
    friend bool operator==(const AIEditingContext&, const AIEditingContext&) = default;
};

struct AIEditResult {
    bool success = false;
    bool wasEdited = false;
    std::string text;  // the text to use: the input when nothing was edited
    std::string originalText;
    std::optional<std::string> provider;
    std::optional<std::int64_t> durationMs;
    std::optional<std::string> error;

    // Success without an edit: text and original both the input.
    static AIEditResult unedited(const std::string& text);
    friend bool operator==(const AIEditResult&, const AIEditResult&) = default;
};

// AI editing of a finished transcription (`aiEditing`). editText throws only a cancellation (of
// the calling task, which aborts the request): a failed request comes back as the service's
// fallback result, which carries the unedited input.
struct AIEditingClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "aiEditing";

    std::function<AIEditResult(const std::string& text, const AIEditingContext& context)> editText;

    // What the live value sends through: the editing service, whose request waits on the
    // calling task.
    struct Environment {
        std::function<AIEditingService&()> service;
    };
    static AIEditingClient live(Environment environment);

    static AIEditingClient liveValue();
    // Preview and test share one canned value: after 0.5 s on the injected clock, notes and
    // email get every word capitalised, off the unedited text, every other mode a "." appended.
    static AIEditingClient previewValue();
    static AIEditingClient testValue() { return previewValue(); }
};

}  // namespace velto
