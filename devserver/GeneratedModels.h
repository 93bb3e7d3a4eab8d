#pragma once

#include "devserver/ModelHub.h"

namespace velto::devserver {

// The on-device model repositories the application downloads, as the reference server's model
// hub serves them: ML program bundles in the hub's layout with seeded random weights, so that
// they load and run as the real ones do while what they recognise is nonsense. The batch
// recognisers (multilingual and English) take each 80 ms frame's mean magnitude for a token (the
// vocabulary's words are "w1" to "w97"), the streaming recogniser's variants each encoder frame's
// mean log energy; the voice-activity net is a small LSTM; the offline speaker diarizer (the one
// file transcription loads) tells a low voice from a high one. Made once per process; a few
// megabytes.
const ModelHub::Repositories& generatedModelRepositories();

// The repositories' ids.
inline constexpr const char* multilingualRecognizerRepository =
    "Quorvi/parakeet-tdt-0.6b-v3-coreml";
inline constexpr const char* englishRecognizerRepository = "Quorvi/parakeet-tdt-0.6b-v2-coreml";
inline constexpr const char* streamingRecognizerRepository =
    "Quorvi/parakeet-realtime-eou-120m-coreml";
inline constexpr const char* voiceActivityRepository = "Quorvi/silero-vad-coreml";
inline constexpr const char* diarizerRepository = "Quorvi/speaker-diarization-coreml";

}  // namespace velto::devserver
