/*
 * Records how long operations take and how much memory the process holds, and formats the results
 * for logs and JSON. The measureOperation template reads the clock and memory, runs the operation
 * and passes the start readings to record, which derives the metrics, stores them and logs them.
 * The stored list is shared under a mutex and grows until reset; the aggregate is computed from it
 * afresh on each request.
 */
#include "Sonaro/Shared/PerformanceMonitor.h"

#include <algorithm>
#include <cstdio>

#include "Sonaro/Shared/SystemInfo.h"

namespace sonaro {

namespace {
// The result is cut to 63 characters, the room the buffer leaves before its terminator.
std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}
}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    return "Performance Metrics:\n- Preprocessor: " + format("%.3f", preprocessorTime) +
           "s\n- Encoder: " + format("%.3f", encoderTime) + "s\n- Decoder: " + format("%.3f", decoderTime) +
           "s\n- Total: " + format("%.3f", totalProcessingTime) + "s\n- RTFx: " + format("%.1f", rtfx) +
           "x real-time\n- Peak Memory: " + format("%.1f", peakMemoryMB) + " MB\n- GPU Utilization: " +
           (gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A"));
}

void to_json(velto::rt::Json& j, const ASRPerformanceMetrics& m) {
    j = velto::rt::Json{{"preprocessorTime", m.preprocessorTime},
                        {"encoderTime", m.encoderTime},
                        {"decoderTime", m.decoderTime},
                        {"totalProcessingTime", m.totalProcessingTime},
                        {"rtfx", m.rtfx},
                        {"peakMemoryMB", m.peakMemoryMB}};
    velto::rt::json::setOptional(j, "gpuUtilization", m.gpuUtilization);
}

// Fields are assigned one at a time, so when a required key fails to decode, `m` keeps the values
// read before it.
void from_json(const velto::rt::Json& j, ASRPerformanceMetrics& m) {
    namespace json = velto::rt::json;
    m.preprocessorTime = json::require<double>(j, "preprocessorTime");
    m.encoderTime = json::require<double>(j, "encoderTime");
    m.decoderTime = json::require<double>(j, "decoderTime");
    m.totalProcessingTime = json::require<double>(j, "totalProcessingTime");
    m.rtfx = json::require<float>(j, "rtfx");
    m.peakMemoryMB = json::require<float>(j, "peakMemoryMB");
    m.gpuUtilization = json::optional<float>(j, "gpuUtilization");
}

std::string AggregatedMetrics::summary() const {
    return "Aggregated Metrics (" + std::to_string(sampleCount) + " samples):\n- Average RTFx: " +
           format("%.1f", averageRTFx) + "x real-time\n- Average Processing Time: " +
           format("%.3f", averageProcessingTime) + "s\n- Max Memory Usage: " + format("%.1f", maxMemoryMB) + " MB";
}

PerformanceMonitor::PerformanceMonitor(std::shared_ptr<velto::rt::Clock> clock) : clock_(std::move(clock)) {}

double PerformanceMonitor::residentMemoryMB() {
    auto bytes = SystemInfo::residentMemoryBytes();
    // Two divisions by 1024 turn bytes into mebibytes: 209715200 bytes give 200.
    return bytes ? static_cast<double>(*bytes) / 1024.0 / 1024.0 : 0.0;
}

ASRPerformanceMetrics PerformanceMonitor::record(const std::string& name, float audioLengthSeconds,
                                                 velto::rt::Instant start, double startMemory) {
    // Taken first, so that the closing memory reading and the logging below are not counted in the
    // elapsed time.
    const double elapsed = velto::rt::toSeconds(clock_->now() - start);
    // The preprocessor, encoder and decoder times stay 0 and the GPU figure stays empty, since
    // only the whole operation is timed here.
    ASRPerformanceMetrics m;
    m.totalProcessingTime = elapsed;
    // Seconds of audio handled per second of work: 30 s of audio in 2 s gives 15.
    m.rtfx = audioLengthSeconds / static_cast<float>(elapsed);
    // The larger of the readings before and after the operation; nothing is sampled while it runs.
    m.peakMemoryMB = static_cast<float>(std::max(startMemory, residentMemoryMB()));
    {
        // The lock covers only the append, so formatting and logging do not block other callers.
        std::lock_guard lock(mutex_);
        metrics_.push_back(m);
    }
    logger_.info(name + " completed: " + m.summary());
    return m;
}

std::optional<AggregatedMetrics> PerformanceMonitor::getAggregatedMetrics() const {
    std::lock_guard lock(mutex_);
    // Protects both the front() call and the divisions by the sample count below.
    if (metrics_.empty()) return std::nullopt;
    AggregatedMetrics a;
    float rtfxSum = 0;
    double timeSum = 0;
    a.maxMemoryMB = metrics_.front().peakMemoryMB;
    for (const auto& m : metrics_) {
        rtfxSum += m.rtfx;
        timeSum += m.totalProcessingTime;
        a.maxMemoryMB = std::max(a.maxMemoryMB, m.peakMemoryMB);
    }
    const auto n = metrics_.size();
    // A plain mean of the per-run ratios, not weighted by audio length: runs at 10x and 20x give
    // 15x, however long each was.
    a.averageRTFx = rtfxSum / static_cast<float>(n);
    a.averageProcessingTime = timeSum / static_cast<double>(n);
    a.sampleCount = static_cast<int>(n);
    return a;
}

void PerformanceMonitor::reset() {
    std::lock_guard lock(mutex_);
    metrics_.clear();
}

std::vector<ASRPerformanceMetrics> PerformanceMonitor::metrics() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while new records
    // arrive.
    return metrics_;
}

}  // namespace sonaro
