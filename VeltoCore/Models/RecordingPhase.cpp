/*
 * Derives the title, symbol and model name shown for a dictation phase from its stored case.
 */
#include "VeltoCore/Models/RecordingPhase.h"

namespace velto::core {

// Tests the case, not the stored string, so a processing phase built with an empty name still
// returns an empty string rather than nothing.
std::optional<std::string> RecordingPhase::modelName() const {
    if (isProcessing()) return modelName_;
    return std::nullopt;
}

bool RecordingPhase::isProcessing() const {
    return case_ == Case::downloadingModel || case_ == Case::processing;
}

bool RecordingPhase::isActive() const { return isProcessing() || case_ == Case::recording; }

std::string_view RecordingPhase::actionTitle() const {
    // A model download also gets this title, since isProcessing() covers both cases.
    if (isProcessing()) return "Processing...";
    if (case_ == Case::recording) return "Stop Recording";
    return "Start Recording";
}

std::string_view RecordingPhase::iconName() const {
    switch (case_) {
        case Case::downloadingModel:
        case Case::processing: return "hourglass";
        case Case::recording: return "record.circle.fill";
        case Case::idle:
        case Case::completed: return "mic.fill";
        case Case::languageWarning:
        case Case::error: return "exclamationmark.triangle.fill";
    }
    return {};
}

}  // namespace velto::core
