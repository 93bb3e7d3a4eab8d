#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VeltoClient/Replies/VeltoBinaryTranscriptionResponse.h"
#include "VeltoClient/Runtime/JSONCoding.h"

namespace velto::client {

// The reply to starting a diarization job.
struct VeltoRemoteDiarizationStartResponse {
    std::string jobId;

    static VeltoRemoteDiarizationStartResponse decode(const Json& json,
                                                      const std::string& path = {});
    friend bool operator==(const VeltoRemoteDiarizationStartResponse&,
                           const VeltoRemoteDiarizationStartResponse&) = default;
};

// The state of a diarization job; raw values "pending", "ready", "failed" (exact letter case).
enum class VeltoRemoteDiarizationStatus { pending, ready, failed };

template <>
struct StringEnumCases<VeltoRemoteDiarizationStatus> {
    using E = VeltoRemoteDiarizationStatus;
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{
        {{E::pending, "pending"}, {E::ready, "ready"}, {E::failed, "failed"}}};
};

// The reply to one poll of a diarization job.
struct VeltoRemoteDiarizationJobResponse {
    VeltoRemoteDiarizationStatus status = VeltoRemoteDiarizationStatus::pending;
    std::optional<std::vector<VeltoDiarizedUtteranceResponse>> utterances;
    std::optional<std::string> error;

    static VeltoRemoteDiarizationJobResponse decode(const Json& json, const std::string& path = {});
    friend bool operator==(const VeltoRemoteDiarizationJobResponse&,
                           const VeltoRemoteDiarizationJobResponse&) = default;
};

}  // namespace velto::client
