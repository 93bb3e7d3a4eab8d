/*
 * Converts recognition results and their token timings to and from JSON, and makes copies of a
 * result with new text. Writing and reading name the same keys, so a key changed on one side must
 * change on the other. The list of timings inside a result goes through the TokenTiming pair of
 * functions.
 */
#include "Sonaro/ASR/ASRResult.h"

namespace sonaro {

namespace json = velto::rt::json;
using velto::rt::Json;

void to_json(Json& j, const TokenTiming& t) {
    j = Json{{"token", t.token},
             {"tokenId", t.tokenId},
             {"startTime", t.startTime},
             {"endTime", t.endTime},
             {"confidence", t.confidence}};
}

void from_json(const Json& j, TokenTiming& t) {
    t.token = json::require<std::string>(j, "token");
    t.tokenId = json::requireInteger(j, "tokenId");
    t.startTime = json::require<double>(j, "startTime");
    t.endTime = json::require<double>(j, "endTime");
    t.confidence = json::require<float>(j, "confidence");
}

ASRResult ASRResult::withText(std::string newText, std::optional<std::vector<std::string>> detected,
                              std::optional<std::vector<std::string>> applied) const {
    // Starts from a full copy, so confidence, timings and metrics still describe the original
    // recognition. Both term lists are replaced even when none is passed, which clears the earlier
    // ones.
    ASRResult r = *this;
    r.text = std::move(newText);
    r.ctcDetectedTerms = std::move(detected);
    r.ctcAppliedTerms = std::move(applied);
    return r;
}

void to_json(Json& j, const ASRResult& r) {
    j = Json{{"text", r.text}, {"confidence", r.confidence}, {"duration", r.duration}, {"processingTime", r.processingTime}};
    json::setOptional(j, "tokenTimings", r.tokenTimings);
    json::setOptional(j, "performanceMetrics", r.performanceMetrics);
    json::setOptional(j, "ctcDetectedTerms", r.ctcDetectedTerms);
    json::setOptional(j, "ctcAppliedTerms", r.ctcAppliedTerms);
}

void from_json(const Json& j, ASRResult& r) {
    // Fields are filled in order, so if a required one throws, `r` keeps the values already read
    // and is only partly updated.
    r.text = json::require<std::string>(j, "text");
    r.confidence = json::require<float>(j, "confidence");
    r.duration = json::require<double>(j, "duration");
    r.processingTime = json::require<double>(j, "processingTime");
    r.tokenTimings = json::optional<std::vector<TokenTiming>>(j, "tokenTimings");
    r.performanceMetrics = json::optional<ASRPerformanceMetrics>(j, "performanceMetrics");
    r.ctcDetectedTerms = json::optional<std::vector<std::string>>(j, "ctcDetectedTerms");
    r.ctcAppliedTerms = json::optional<std::vector<std::string>>(j, "ctcAppliedTerms");
}

}  // namespace sonaro
