/*
 * Supplies a TranscriptionClient made of canned values, so its users can run without an engine.
 * Model lookups, the language check and batch results are constants that ignore their arguments,
 * and audio is dropped. Only startStreaming has behaviour over time: a detached task plays a short
 * scripted session into the returned stream, paced by the injected clock.
 */
#include "Velto/Services/Transcription/TranscriptionClient.h"

#include <chrono>

#include "runtime/Dependencies.h"
#include "runtime/Task.h"

namespace velto {

namespace {

ResolvedModel previewModel() {
    return ResolvedModel{"preview", "Preview Model", core::ModelProvider::parakeet, true, true,
                         16000};
}

rt::AsyncStream<StreamingEvent> previewStream() {
    using Event = StreamingEvent;
    auto [stream, continuation] = rt::AsyncStream<Event>::makeStream();
    // Yielded before the task exists, so the connecting state precedes anything the task sends.
    continuation.yield(
        Event{Event::connectionStateChanged{ClientStreamingConnectionState::connecting}});
    auto clock = rt::dependency<rt::ContinuousClockKey>();
    auto task = rt::Task::detached([continuation, clock] {
        using std::chrono::milliseconds;
        const char* words[] = {"Hello", "this", "is", "a", "preview", "transcription"};
        try {
            clock->sleep(milliseconds(500));
            continuation.yield(
                Event{Event::connectionStateChanged{ClientStreamingConnectionState::connected}});
            std::string text;
            for (const char* word : words) {
                // Each partial carries the whole text so far, not just the new word. On the clock,
                // "connected" comes at 500 ms, "Hello" at 800 ms and the full sentence at 2300 ms.
                clock->sleep(milliseconds(300));
                if (!text.empty()) text += ' ';
                text += word;
                continuation.yield(Event{Event::partialTranscriptUpdated{text}});
            }
        } catch (const rt::CancellationError&) {
        }
    });
    // Ties the task to the stream: without this it would go on sleeping and yielding after the
    // stream has terminated.
    continuation.onTermination([task](rt::StreamTermination) { task.cancel(); });
    return stream;
}

}  // namespace

TranscriptionClient TranscriptionClient::previewValue() {
    return TranscriptionClient{
        .model = [] { return previewModel(); },
        .resolveModel = [](const std::string&) { return std::optional(previewModel()); },
        .checkLanguageCompatibility =
            [](const std::string&, const std::string&) {
                return LanguageCompatibilityResult{true, "English", "Preview", std::nullopt};
            },
        .startStreaming = [](const StreamingConfig&) { return previewStream(); },
        .processStreamingAudio = [](std::shared_ptr<const platform::audio::PcmBuffer>) {},
        .stopStreaming =
            [] { return StreamingResult{.text = "Hello this is a preview transcription"}; },
        .resetStreaming = [] {},
        .transcribe =
            [](const std::filesystem::path&, const std::string&,
               const std::optional<std::string>&) {
                return TranscriptionClientResult{"This is a preview transcription result.",
                                                 "Preview Model",
                                                 "local/parakeet-tdt-0.6b-v2",
                                                 5.0,
                                                 "en",
                                                 core::ModelProvider::parakeet,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt};
            },
    };
}

}  // namespace velto
