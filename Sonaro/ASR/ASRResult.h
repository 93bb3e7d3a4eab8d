#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/PerformanceMonitor.h"
#include "runtime/Json.h"

namespace sonaro {

// One emitted token with its time span.
struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

void to_json(velto::rt::Json& j, const TokenTiming& t);
void from_json(const velto::rt::Json& j, TokenTiming& t);

// The outcome of one recognition.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;
    double processingTime = 0;
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // duration over processingTime in single precision (infinity for a zero processing time).
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }
    ASRResult withText(std::string newText, std::optional<std::vector<std::string>> detected,
                       std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
};

void to_json(velto::rt::Json& j, const ASRResult& r);
void from_json(const velto::rt::Json& j, ASRResult& r);  // throws rt::DecodingError

}  // namespace sonaro
