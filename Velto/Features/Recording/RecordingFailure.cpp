/*
 * Sorts a raw error text into a typed failure by looking for fixed phrases in it.
 */
#include "Velto/Features/Recording/RecordingFailure.h"

namespace velto {

RecordingFailure classifyRecordingFailure(const std::string& message) {
    auto has = [&](const char* text) { return message.find(text) != std::string::npos; };
    using F = RecordingFailure;
    if (has("permission") || has("Permission")) return F{F::microphonePermissionDenied{}};
    if (has("engine not available") || has("not available")) return F{F::engineNotAvailable{}};
    if (has("audio session")) return F{F::audioSessionConfigurationFailed{message}};
    // Text naming both a connection and streaming, such as "streaming connection lost", counts as
    // networkError because this test comes first.
    if (has("network") || has("connection")) return F{F::networkError{message}};
    if (has("streaming")) return F{F::streamingConnectionFailed{message}};
    return F{F::recordingFailed{message}};
}

}  // namespace velto
