#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Models/TranscriptionSegment.h"
#include "runtime/Uuid.h"

namespace velto {

// What labelling the speakers of one saved history item needs.
struct SpeakerLabelingRequest {
    rt::Uuid historyItemId;
    std::optional<std::string> audioPath;
    std::optional<std::vector<core::TranscriptionSegment>> words;
    std::optional<std::string> existingJobId;
    std::optional<std::string> modelId;
    std::optional<std::string> provider;
    std::optional<std::string> language;
    std::optional<std::string> timingModelId;
    friend bool operator==(const SpeakerLabelingRequest&, const SpeakerLabelingRequest&) = default;
};

// Labels the speakers of a history item (`speakerLabeling`) and writes the outcome to the item.
// Never throws.
struct SpeakerLabelingClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "speakerLabeling";

    std::function<void(const SpeakerLabelingRequest&)> labelHistoryItem;

    static SpeakerLabelingClient previewValue() {
        return SpeakerLabelingClient{.labelHistoryItem = [](const SpeakerLabelingRequest&) {}};
    }
    static SpeakerLabelingClient liveValue() { return previewValue(); }
    static SpeakerLabelingClient testValue() { return previewValue(); }
};

}  // namespace velto
