#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "runtime/Clock.h"
#include "runtime/Json.h"

namespace sonaro {

// Timing and memory record of one recognition.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;

    // Eight lines: "Performance Metrics:", then preprocessor, encoder, decoder, total, RTFx,
    // peak memory and GPU utilisation ("N/A" when unknown); no final newline.
    std::string summary() const;

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

void to_json(velto::rt::Json& j, const ASRPerformanceMetrics& m);
void from_json(const velto::rt::Json& j, ASRPerformanceMetrics& m);  // throws rt::DecodingError

struct AggregatedMetrics {
    float averageRTFx = 0;
    double averageProcessingTime = 0;
    float maxMemoryMB = 0;
    int sampleCount = 0;

    std::string summary() const;
};

// Measures operations (wall-clock time through the injected clock, resident memory) and keeps a
// record of each measured operation.
class PerformanceMonitor {
public:
    explicit PerformanceMonitor(std::shared_ptr<velto::rt::Clock> clock = velto::rt::ContinuousClock::shared());

    // Runs `operation`, records and logs its metrics, and returns them with its result (a
    // std::monostate for an operation without result). An error propagates unchanged and
    // records nothing.
    template <class F>
    auto measureOperation(const std::string& name, float audioLengthSeconds, F&& operation) {
        using R = std::invoke_result_t<F>;
        const auto start = clock_->now();
        const double startMemory = residentMemoryMB();
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(operation)();
            return std::pair{record(name, audioLengthSeconds, start, startMemory), std::monostate{}};
        } else {
            R result = std::forward<F>(operation)();
            return std::pair<ASRPerformanceMetrics, R>{record(name, audioLengthSeconds, start, startMemory),
                                                       std::move(result)};
        }
    }

    // Runs `operation` and returns its result with the elapsed seconds; nothing is kept.
    template <class F>
    auto measureComponent(const std::string& /*component*/, F&& operation) {
        using R = std::invoke_result_t<F>;
        const auto start = clock_->now();
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(operation)();
            return std::pair{std::monostate{}, velto::rt::toSeconds(clock_->now() - start)};
        } else {
            R result = std::forward<F>(operation)();
            const double elapsed = velto::rt::toSeconds(clock_->now() - start);
            return std::pair<R, double>{std::move(result), elapsed};
        }
    }

    std::optional<AggregatedMetrics> getAggregatedMetrics() const;
    void reset();
    std::vector<ASRPerformanceMetrics> metrics() const;

    // Resident memory of the process in mebibytes; 0 when it cannot be read.
    static double residentMemoryMB();

private:
    ASRPerformanceMetrics record(const std::string& name, float audioLengthSeconds, velto::rt::Instant start,
                                 double startMemory);

    AppLogger logger_{"Performance"};
    std::shared_ptr<velto::rt::Clock> clock_;
    mutable std::mutex mutex_;
    std::vector<ASRPerformanceMetrics> metrics_;
};

}  // namespace sonaro
