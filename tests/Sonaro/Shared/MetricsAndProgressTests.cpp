/*
 * Checks how performance figures, recognition results and progress values behave once a caller
 * reads, stores or streams them. Metrics and results are built by hand or measured against a test
 * clock, then compared as text, as JSON and as averages over recorded samples. The progress tests
 * get a stream from ensureSession, report values, end the session by finishing, failing,
 * cancelling or resetting it, and read back what the stream holds. They wait for background tasks
 * to rest before asking for a replacement session, so results don't hang on timing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonaro/ASR/ASRResult.h"
#include "Sonaro/Shared/PerformanceMonitor.h"
#include "Sonaro/Shared/ProgressEmitter.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::testing;
using velto::rt::Json;

TEST(PerformanceMetrics, SummaryLines) {
    ASRPerformanceMetrics m{0.25, 0.25, 0.25, 0.25, 60, 512, std::nullopt};
    // Times carry three decimals, the real-time factor and memory one, and an absent GPU value
    // reads N/A instead of dropping its line.
    EXPECT_EQ(m.summary(),
              "Performance Metrics:\n- Preprocessor: 0.250s\n- Encoder: 0.250s\n- Decoder: 0.250s\n- Total: 0.250s\n"
              "- RTFx: 60.0x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    m.gpuUtilization = 37.5f;
    EXPECT_EQ(m.summary().substr(m.summary().rfind('\n') + 1), "- GPU Utilization: 37.5%");
}

TEST(PerformanceMetrics, JsonOmitsAnAbsentGpuValue) {
    ASRPerformanceMetrics m{0.1, 0.2, 0.3, 0.6, 12.5f, 100.0f, std::nullopt};
    // j is a snapshot taken while the GPU value is absent; setting it on m below leaves j at six
    // keys, which the missing and extra cases start from.
    const Json j = m;
    EXPECT_FALSE(j.contains("gpuUtilization"));
    EXPECT_EQ(j.size(), 6u);
    EXPECT_EQ(j.get<ASRPerformanceMetrics>(), m);
    m.gpuUtilization = 3.0f;
    EXPECT_EQ(Json(m).get<ASRPerformanceMetrics>(), m);
    Json missing = j;
    missing.erase("rtfx");
    EXPECT_THROW(missing.get<ASRPerformanceMetrics>(), velto::rt::DecodingError);
    Json extra = j;
    extra["other"] = 1;
    EXPECT_NO_THROW(extra.get<ASRPerformanceMetrics>());
}

TEST(PerformanceMonitor, MeasuresThroughTheClockAndAggregates) {
    auto clock = std::make_shared<velto::rt::TestClock>();
    PerformanceMonitor monitor(clock);
    EXPECT_FALSE(monitor.getAggregatedMetrics());
    LogCapture logs;
    auto [metrics, value] = monitor.measureOperation("transcribe", 30.0f, [&] {
        clock->advance(velto::rt::seconds(2));
        return 7;
    });
    EXPECT_EQ(value, 7);
    // 30 s of audio handled in 2 s gives 30 / 2 = 15.
    EXPECT_FLOAT_EQ(metrics.rtfx, 15.0f);
    EXPECT_DOUBLE_EQ(metrics.totalProcessingTime, 2.0);
    EXPECT_GT(metrics.peakMemoryMB, 0.0f);
    EXPECT_EQ(metrics.preprocessorTime, 0.0);
    EXPECT_FALSE(metrics.gpuUtilization);
    EXPECT_TRUE(logs.contains("transcribe completed: Performance Metrics:\n"));

    // The exception reaches the caller and no sample is stored, so the count stays at the one from
    // transcribe.
    EXPECT_THROW(monitor.measureOperation("fails", 1.0f, []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(monitor.metrics().size(), 1u);

    // Times a single part without recording a sample; the lambda returns nothing, so the first
    // binding is a placeholder.
    auto [unit, elapsed] = monitor.measureComponent("encoder", [&] { clock->advance(velto::rt::seconds(0.5)); });
    (void)unit;
    EXPECT_DOUBLE_EQ(elapsed, 0.5);
    EXPECT_EQ(monitor.metrics().size(), 1u);
}

TEST(PerformanceMonitor, AggregatedSummary) {
    auto clock = std::make_shared<velto::rt::TestClock>();
    PerformanceMonitor monitor(clock);
    monitor.measureOperation("a", 10.0f, [&] { clock->advance(velto::rt::seconds(1)); });
    monitor.measureOperation("b", 60.0f, [&] { clock->advance(velto::rt::seconds(2)); });
    auto agg = monitor.getAggregatedMetrics();
    ASSERT_TRUE(agg);
    // The mean of the per-sample factors: 10 / 1 = 10 and 60 / 2 = 30 give 20, whereas total audio
    // over total time would be 70 / 3, about 23.3.
    EXPECT_FLOAT_EQ(agg->averageRTFx, 20.0f);
    EXPECT_DOUBLE_EQ(agg->averageProcessingTime, 1.5);
    EXPECT_EQ(agg->sampleCount, 2);
    EXPECT_EQ(agg->summary().substr(0, agg->summary().find('\n')), "Aggregated Metrics (2 samples):");
    AggregatedMetrics fixed{20, 1.5, 512, 2};
    EXPECT_EQ(fixed.summary(),
              "Aggregated Metrics (2 samples):\n- Average RTFx: 20.0x real-time\n- Average Processing Time: 1.500s\n"
              "- Max Memory Usage: 512.0 MB");
    monitor.reset();
    EXPECT_FALSE(monitor.getAggregatedMetrics());
}

TEST(ASRResult, SerialisesOptionalFieldsOnlyWhenPresent) {
    ASRResult r{"hello", 0.9f, 10.0, 0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const Json j = r;
    EXPECT_FALSE(j.contains("tokenTimings"));
    EXPECT_FALSE(j.contains("performanceMetrics"));
    EXPECT_EQ(j.get<ASRResult>(), r);
    EXPECT_FLOAT_EQ(r.rtfx(), 20.0f);
    // Division by zero time must give infinity rather than an error; j was made earlier and still
    // holds 0.5.
    r.processingTime = 0;
    EXPECT_TRUE(std::isinf(r.rtfx()));
    r.tokenTimings = std::vector<TokenTiming>{{" hel", 12, 0.0, 0.08, 0.9f}};
    r.performanceMetrics = ASRPerformanceMetrics{};
    EXPECT_EQ(Json(r).get<ASRResult>(), r);
    Json missing = j;
    missing.erase("processingTime");
    EXPECT_THROW(missing.get<ASRResult>(), velto::rt::DecodingError);
    auto changed = r.withText("bye", std::vector<std::string>{"x"}, std::nullopt);
    EXPECT_EQ(changed.text, "bye");
    EXPECT_EQ(changed.tokenTimings, r.tokenTimings);
    EXPECT_EQ(changed.performanceMetrics, r.performanceMetrics);
    EXPECT_EQ(changed.ctcDetectedTerms, (std::vector<std::string>{"x"}));
}

namespace {
// Collects values until the stream ends or max is reached. next() waits while an open session has
// nothing buffered, so finish the session first or pass a max no larger than the buffered count.
// An error that ends the stream is thrown out of here.
std::vector<double> drain(const ProgressEmitter::Stream& stream, std::size_t max = 100) {
    std::vector<double> values;
    while (values.size() < max) {
        auto v = stream.next();
        if (!v) break;
        values.push_back(*v);
    }
    return values;
}
}  // namespace

TEST(ProgressEmitter, SessionOpensWithZeroAndIsReused) {
    auto emitter = ProgressEmitter::make();
    EXPECT_FALSE(emitter->isActive());
    emitter->reportProgress(0.5);  // no session: nothing, and none is made
    EXPECT_FALSE(emitter->hasStream());
    auto stream = emitter->ensureSession();
    EXPECT_TRUE(emitter->isActive());
    auto same = emitter->ensureSession();
    emitter->reportProgress(-0.2);
    emitter->reportProgress(0.4);
    emitter->reportProgress(1.7);
    emitter->finishSession();
    // The opening 0.0, then -0.2 raised to 0.0, 0.4 unchanged, 1.7 lowered to 1.0, and a last 1.0
    // added by finishSession.
    EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.0, 0.4, 1.0, 1.0}));
    EXPECT_EQ(same.next(), std::nullopt);  // the same stream, already drained
}

TEST(ProgressEmitter, EndedSessionsAreReplacedByFreshOnes) {
    auto emitter = ProgressEmitter::make();
    auto first = emitter->ensureSession();
    emitter->reportProgress(0.3);
    emitter->finishSession();
    EXPECT_EQ(drain(first), (std::vector<double>{0.0, 0.3, 1.0}));
    ASSERT_TRUE(velto::rt::waitForTasksToRest());
    auto second = emitter->ensureSession();
    EXPECT_TRUE(emitter->isActive());
    emitter->failSession(velto::rt::GenericError("model failed"));
    // Values buffered before the failure are delivered first; the error comes on the next read,
    // and no closing 1.0 is sent.
    EXPECT_EQ(second.next(), 0.0);
    try {
        second.next();
        FAIL() << "the error should end the stream";
    } catch (const velto::rt::GenericError& e) {
        EXPECT_EQ(e.description(), "model failed");
    }
    ASSERT_TRUE(velto::rt::waitForTasksToRest());
    auto third = emitter->ensureSession();
    emitter->reportProgress(0.6);
    EXPECT_EQ(third.next(), 0.0);
    EXPECT_EQ(third.next(), 0.6);
}

TEST(ProgressEmitter, FinishWithoutSessionOpensOne) {
    auto emitter = ProgressEmitter::make();
    // With nothing to finish, this leaves an open session holding just its 0.0: no 1.0 precedes
    // the 0.2 reported later.
    emitter->finishSession();
    EXPECT_TRUE(emitter->isActive());
    auto stream = emitter->ensureSession();
    emitter->reportProgress(0.2);
    EXPECT_EQ(stream.next(), 0.0);
    EXPECT_EQ(stream.next(), 0.2);
}

TEST(ProgressEmitter, ConsumerCancellationStartsANewSession) {
    auto emitter = ProgressEmitter::make();
    auto stream = emitter->ensureSession();
    auto consumer = velto::rt::Task::detached([stream] {
        std::vector<double> seen;
        while (auto v = stream.next()) seen.push_back(*v);
        return seen;
    });
    ASSERT_TRUE(velto::rt::waitForTasksToRest());  // the consumer took 0.0 and waits for more
    // Cancelling makes the waiting next() return nothing, so the loop ends normally and the task
    // still yields what it had seen.
    consumer.cancel();
    EXPECT_EQ(consumer.value(), std::vector<double>{0.0});
    ASSERT_TRUE(velto::rt::waitForTasksToRest());
    auto fresh = emitter->ensureSession();
    emitter->reportProgress(0.9);
    EXPECT_EQ(fresh.next(), 0.0);
    EXPECT_EQ(fresh.next(), 0.9);
}

TEST(ProgressEmitter, ResetDropsTheSessionAndOpensANewOne) {
    auto emitter = ProgressEmitter::make();
    auto old = emitter->ensureSession();
    emitter->resetSession();
    ASSERT_TRUE(velto::rt::waitForTasksToRest());
    auto fresh = emitter->ensureSession();
    emitter->reportProgress(0.5);
    emitter->finishSession();
    EXPECT_EQ(drain(fresh), (std::vector<double>{0.0, 0.5, 1.0}));
    // The old stream only ever had its opening value.
    EXPECT_EQ(old.next(), 0.0);
}
