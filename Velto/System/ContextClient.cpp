/*
 * Supplies the context of a dictation: the live client runs a fresh detection on the main thread,
 * while previews and tests get a fixed sample of writing a mail and touch no desktop services.
 */
#include "Velto/System/ContextClient.h"

#include "Velto/System/ContextDetectionService.h"
#include "runtime/MainActor.h"

namespace velto {

ContextClient ContextClient::liveValue() {
    return {[] {
        return rt::onMainActor(
            [] { return ContextDetectionService::shared().detectContext().capturedContext(); });
    }};
}

ContextClient ContextClient::previewValue() {
    return {[] {
        core::CapturedContext sample;
        sample.bundleId = "com.apple.mail";
        sample.appName = "Mail";
        sample.windowTitle = "New Message";
        sample.focusedElementRole = "AXTextArea";
        sample.focusedElementLabel = "Message body";
        sample.contextMode = core::ContextMode::communication;
        return sample;
    }};
}

}  // namespace velto
