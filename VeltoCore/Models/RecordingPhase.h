#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::core {

// The phase of the one dictation under way. Two cases carry the name of the model at work; a
// change of that name counts as a change of phase.
class RecordingPhase {
public:
    enum class Case { downloadingModel, processing, idle, languageWarning, recording, completed, error };

    RecordingPhase() = default;  // idle

    static RecordingPhase downloadingModel(std::string modelName) {
        return RecordingPhase(Case::downloadingModel, std::move(modelName));
    }
    static RecordingPhase processing(std::string modelName) {
        return RecordingPhase(Case::processing, std::move(modelName));
    }
    static RecordingPhase idle() { return RecordingPhase(Case::idle); }
    static RecordingPhase languageWarning() { return RecordingPhase(Case::languageWarning); }
    static RecordingPhase recording() { return RecordingPhase(Case::recording); }
    static RecordingPhase completed() { return RecordingPhase(Case::completed); }
    static RecordingPhase error() { return RecordingPhase(Case::error); }

    Case kind() const { return case_; }
    bool is(Case c) const { return case_ == c; }
    // The model name of `downloadingModel` and `processing`; nothing for the other cases.
    std::optional<std::string> modelName() const;

    bool isProcessing() const;
    bool isActive() const;
    std::string_view actionTitle() const;
    std::string_view iconName() const;  // a system symbol name

    friend bool operator==(const RecordingPhase&, const RecordingPhase&) = default;

private:
    explicit RecordingPhase(Case c, std::string modelName = {}) : case_(c), modelName_(std::move(modelName)) {}

    Case case_ = Case::idle;
    std::string modelName_;  // empty unless the case carries a name
};

}  // namespace velto::core
