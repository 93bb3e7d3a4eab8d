// The dictation reducer's own cost: one whole streaming dictation of ten seconds reduced action by
// action, every client instant. Effects are built as the reducer returns them but not run, so the
// figure is the reducer's overhead per dictation, without the clients' work or task start-up.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Velto/Features/Recording/RecordingFeature.h"
#include "runtime/Dependencies.h"

namespace {

using velto::AudioEvent;
using velto::RecordingFeature;
using velto::StreamingEvent;
using Action = RecordingFeature::Action;

// Sets both the length of the event stream and the duration reported by the closing actions, so
// the two agree when it is changed.
constexpr double kSeconds = 10.0;

// What capture and streaming report over one dictation, at the capture client's rates: levels
// every 50 ms, the duration every 100 ms, a buffer about every 85 ms, a partial every 100 ms and
// a final every second.
std::vector<Action> recordingEvents() {
    std::vector<Action> events;
    std::vector<double> levels(50, 0.4);
    std::string text;
    // The 5 ms step is the largest that lands on every multiple of both 50 and 85. Ten seconds
    // give 200 levels, 100 durations, 100 partials, 118 buffers (0 to 9945 ms) and 10 finals, 528
    // events in all.
    for (int ms = 0; ms < static_cast<int>(kSeconds * 1000); ms += 5) {
        if (ms % 50 == 0)
            events.push_back(RecordingFeature::_audioEvent{{AudioEvent::levels{levels}}});
        if (ms % 100 == 0) {
            events.push_back(RecordingFeature::_audioEvent{{AudioEvent::duration{ms / 1000.0}}});
            events.push_back(RecordingFeature::_streamingEvent{
                {StreamingEvent::partialTranscriptUpdated{text + "word"}}});
        }
        if (ms % 85 == 0) events.push_back(RecordingFeature::_audioEvent{{AudioEvent::buffer{}}});
        // Runs after the partial of the same instant, so at 1000 ms the partial still extends the
        // old text and the final then replaces it. Each final carries the whole transcript so far,
        // 17 characters longer than the last: 170 by the tenth, at 9000 ms.
        if (ms % 1000 == 0) {
            text += "a few more words ";
            events.push_back(
                RecordingFeature::_streamingEvent{{StreamingEvent::finalTranscriptUpdated{text}}});
        }
    }
    return events;
}

void BM_DictationReducer(benchmark::State& bench) {
    velto::rt::DependencyValues deps(velto::rt::DependencyContext::preview);
    velto::rt::DependencyValues::withValues(deps, [&] {
        RecordingFeature feature;
        RecordingFeature::State state;
        // Built once before the timed loop, so making the events is not part of the measured time.
        const auto events = recordingEvents();
        const velto::ResolvedModel model{"cloud/nova", "Nova", velto::core::ModelProvider::cloud,
                                         true,         true,   16000};
        std::size_t actions = 0;
        for (auto _ : bench) {
            // DoNotOptimize keeps the unused effect from being optimised away. The effect is
            // destroyed on return, so the time covers building and discarding it.
            auto reduce = [&](const Action& action) {
                auto effect = feature.reduce(state, action);
                benchmark::DoNotOptimize(effect);
                ++actions;
            };
            // No effect runs here, so nothing sends the follow-up actions: each one a client would
            // report is fed by hand, in order.
            reduce(RecordingFeature::toggleRecording{});
            reduce(RecordingFeature::startRecording{});
            // Copied after startRecording and before the reset, as the later actions carry this
            // id.
            const auto session = state.sessionId;
            reduce(RecordingFeature::_audioRecordingStarted{std::nullopt, true});
            reduce(RecordingFeature::_resolvedModel{model});
            reduce(RecordingFeature::_streamingSetupCompleted{model, true});
            for (const auto& e : events) reduce(e);
            reduce(RecordingFeature::toggleRecording{});
            reduce(RecordingFeature::stopRecording{});
            reduce(RecordingFeature::_audioRecordingStopped{"/tmp/dictation.wav"});
            reduce(RecordingFeature::_audioProcessingCompleted{kSeconds});
            reduce(RecordingFeature::_performTranscription{session});
            // The transcript is read back from the state the events left, not from the event list.
            reduce(RecordingFeature::_streamingResultReceived{
                velto::StreamingResult{state.finalTranscript}, "en", kSeconds, session});
            velto::TranscriptionClientResult result{state.finalTranscript, "Nova",
                                                    std::string("cloud/nova"), kSeconds, "en"};
            reduce(RecordingFeature::_transcriptionCompleted{result, session});
            reduce(RecordingFeature::_aiEditingCompleted{
                result.text, std::nullopt, "en", velto::core::ModelProvider::cloud, session});
            reduce(RecordingFeature::saveToHistory{});
            reduce(RecordingFeature::_historySaved{session, std::string("stored.wav"),
                                                   velto::DiarizationStatus::notRequested,
                                                   std::nullopt});
            reduce(RecordingFeature::_autoDismissTimerFired{session});
            reduce(RecordingFeature::_resetState{session});
            // The state outlives the iteration, so the next dictation starts from what this one
            // leaves. SkipWithError does not leave the loop by itself, hence the break.
            if (!state.phase.is(velto::core::RecordingPhase::Case::idle)) {
                bench.SkipWithError("the dictation did not end idle");
                break;
            }
        }
        // The 528 events and the 17 actions around them make 545 per dictation.
        bench.counters["actions/dictation"] =
            static_cast<double>(actions) / static_cast<double>(bench.iterations());
    });
}
// The reported time is for a whole dictation; divide it by the counter for the cost of one action.
BENCHMARK(BM_DictationReducer)->Unit(benchmark::kMicrosecond);

}  // namespace
