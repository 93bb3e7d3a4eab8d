#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/Services/Transcription/DiarizationClient.h"
#include "Velto/Services/Transcription/RemoteDiarizationClient.h"
#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "VeltoCore/Models/TranscriptionSegment.h"
#include "runtime/Clock.h"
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

// One labelling run over the clients it uses: marks the item pending, labels it through the
// server's job (started or resumed, then polled eleven times at most) or on the device (the
// words, re-transcribed when missing, attributed to the diarizer's turns) and writes the
// utterances or the reason it failed. Throws only CancellationError, when its task is cancelled:
// the item is then left pending (with the server job's id, when one was started). Errors of the
// history writes are ignored.
struct SpeakerLabeler {
    AudioStorageClient audioStorage;
    DiarizationClient diarization;
    RemoteDiarizationClient remoteDiarization;
    HistoryClient history;
    TranscriptionClient transcription;
    std::shared_ptr<rt::Clock> clock;

    // Seconds before each poll after the immediate one (192.5 s in all).
    static constexpr std::array<double, 10> pollSchedule = {0.5, 1, 2, 4, 8, 16, 24, 32, 45, 60};
    static constexpr double maximumWordGap = 0.5;

    void label(const SpeakerLabelingRequest& request) const;
};

// Labels the speakers of a history item (`speakerLabeling`) and writes the outcome to the item.
// Throws nothing but the cancellation of the calling task.
struct SpeakerLabelingClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "speakerLabeling";

    std::function<void(const SpeakerLabelingRequest&)> labelHistoryItem;

    // Takes its clients and the continuous clock from the dependencies when a run starts.
    static SpeakerLabelingClient liveValue();
    static SpeakerLabelingClient previewValue() { return liveValue(); }
    // Reports the unimplemented use.
    static SpeakerLabelingClient testValue();
};

}  // namespace velto
