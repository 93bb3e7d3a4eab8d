/*
 * Holds what is known about one speaker: identity, speaking time, a history of embedding samples
 * and the main embedding derived from them. New segments enter through updateMainEmbedding, while
 * merging and removing samples change the history and then recompute the main embedding from it.
 * The JSON functions store and restore the full record, and SendableSpeaker takes a smaller copy
 * with a numeric id. Nothing here locks, so a Speaker shared between threads needs its owner's
 * lock.
 */
#include "Sonaro/Diarizer/Streaming/Speaker.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace sonaro {

namespace rt = velto::rt;
namespace {
// Writing and reading must use the same strategy, or stored dates would come back shifted.
constexpr auto dateStrategy = rt::DateStrategy::secondsSinceReferenceDate;
}

float squaredMagnitude(const std::vector<float>& values) {
    float sum = 0;
    for (float v : values) sum += v * v;
    return sum;
}

// "+7" and "007" both give 7, while "", "-", "--5" and "7a" give nothing. The sign is taken off by
// hand because std::from_chars does not accept a leading plus.
std::optional<std::int64_t> decimalSpeakerId(std::string_view id) {
    std::string_view digits = id;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parse with the sign so that the most negative value is in range.
    std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The text holds only digits by now, so a failure here means the number does not fit, as with
    // 9223372036854775808.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

RawEmbedding::RawEmbedding(rt::Uuid segmentId, const std::vector<float>& embedding,
                           rt::Date timestamp)
    : segmentId(segmentId), embedding(l2Normalized(embedding)), timestamp(timestamp) {}

void to_json(rt::Json& j, const RawEmbedding& raw) {
    j = rt::Json::object();
    j["segmentId"] = raw.segmentId.uuidString();
    j["embedding"] = raw.embedding;
    rt::json::setDate(j, "timestamp", raw.timestamp, dateStrategy);
}

// Takes the embedding as stored, without passing through the normalising constructor.
void from_json(const rt::Json& j, RawEmbedding& raw) {
    raw.segmentId = rt::json::requireUuid(j, "segmentId");
    raw.embedding = rt::json::require<std::vector<float>>(j, "embedding");
    raw.timestamp = rt::json::requireDate(j, "timestamp", dateStrategy);
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& embedding, float duration,
                 std::optional<rt::Date> createdAt, std::optional<rt::Date> updatedAt,
                 bool isPermanent)
    : duration(duration), isPermanent(isPermanent) {
    const auto now = rt::Date::systemNow();
    // The id has to be settled before the name, which falls back to it. The argument is moved
    // from, so id_ is what must be read afterwards.
    id_ = id ? std::move(*id) : rt::Uuid::random().uuidString();
    this->name = name ? std::move(*name) : id_;
    currentEmbedding = l2Normalized(embedding);
    // Both dates fall back to the same instant, so a new speaker starts with equal creation and
    // update times.
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    // The limit corresponds to a length of 0.1. A sample turned away here leaves the history and
    // the main embedding as they were.
    if (squaredMagnitude(raw.embedding) <= minimumSquaredMagnitude) return;
    if (rawEmbeddings.size() >= historyCapacity) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(raw);
    recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
    // An empty history keeps the present main embedding instead of wiping it, which matters after
    // the last sample is removed.
    if (rawEmbeddings.empty() || rawEmbeddings.front().embedding.empty()) return;
    const auto n = rawEmbeddings.front().embedding.size();
    std::vector<float> sum(n, 0.0f);
    std::size_t count = 0;
    for (const auto& raw : rawEmbeddings) {
        // Samples of another length cannot be summed and are left out of the mean. The first
        // sample always matches itself, so count is at least 1 at the division.
        if (raw.embedding.size() != n) continue;
        for (std::size_t i = 0; i < n; ++i) sum[i] += raw.embedding[i];
        ++count;
    }
    for (auto& v : sum) v /= static_cast<float>(count);
    currentEmbedding = l2Normalized(sum);
    updatedAt = rt::Date::systemNow();
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  rt::Uuid segmentId, float alpha) {
    // The length is tested before normalising, because scaling to unit length would hide how weak
    // the sample was.
    if (squaredMagnitude(embedding) <= minimumSquaredMagnitude) return;
    const auto v = l2Normalized(embedding);
    addRawEmbedding(RawEmbedding(segmentId, v, rt::Date::systemNow()));
    // addRawEmbedding has just set currentEmbedding to the history mean, so that is what gets
    // blended. With history (1, 0), sample (0, 1) and alpha 0.9, the mean is (0.707, 0.707), the
    // blend (0.636, 0.736), and the result about (0.654, 0.757). A sample whose length differs
    // from the main embedding skips the blend but still counts below.
    if (currentEmbedding.size() == v.size()) {
        for (std::size_t i = 0; i < v.size(); ++i)
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * v[i];
        currentEmbedding = l2Normalized(currentEmbedding);
    }
    duration += segmentDuration;
    updatedAt = rt::Date::systemNow();
    ++updateCount;
}

std::vector<RawEmbedding> Speaker::joinedHistory(const std::vector<RawEmbedding>& first,
                                                 const std::vector<RawEmbedding>& second,
                                                 std::size_t capacity) {
    std::vector<RawEmbedding> joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    // Sorting happens only when something must go: 20 and 20 samples under a capacity of 50 keep
    // their order, while 30 and 30 are sorted and lose the 10 oldest.
    if (joined.size() > capacity) {
        std::stable_sort(joined.begin(), joined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) {
                             return a.timestamp > b.timestamp;
                         });
        joined.resize(capacity);
    }
    return joined;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    // The history has to be joined before the recomputation below, which averages it. The creation
    // date and permanence stay those of this speaker.
    rawEmbeddings = joinedHistory(rawEmbeddings, other.rawEmbeddings, historyCapacity);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    // Set here as well because the recomputation returns early, without touching the date, when
    // there is no history.
    updatedAt = rt::Date::systemNow();
    updateCount += other.updateCount;
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(rt::Uuid segmentId) {
    auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                           [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    // Copied out first, since erasing invalidates the iterator.
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    recalculateMainEmbedding();
    return removed;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

void to_json(rt::Json& j, const Speaker& speaker) {
    j = rt::Json::object();
    j["id"] = speaker.id();
    j["name"] = speaker.name;
    j["currentEmbedding"] = speaker.currentEmbedding;
    j["duration"] = speaker.duration;
    rt::json::setDate(j, "createdAt", speaker.createdAt, dateStrategy);
    rt::json::setDate(j, "updatedAt", speaker.updatedAt, dateStrategy);
    j["updateCount"] = speaker.updateCount;
    j["rawEmbeddings"] = speaker.rawEmbeddings;
    j["isPermanent"] = speaker.isPermanent;
}

// Fields are assigned one by one, so an exception from a later key leaves the earlier ones already
// changed; discard the object then. Being a friend gives access to id_.
void from_json(const rt::Json& j, Speaker& speaker) {
    using namespace rt::json;
    speaker.id_ = requireString(j, "id");
    speaker.name = requireString(j, "name");
    speaker.currentEmbedding = require<std::vector<float>>(j, "currentEmbedding");
    speaker.duration = static_cast<float>(requireNumber(j, "duration"));
    speaker.createdAt = requireDate(j, "createdAt", dateStrategy);
    speaker.updatedAt = requireDate(j, "updatedAt", dateStrategy);
    speaker.updateCount = requireInteger(j, "updateCount");
    speaker.rawEmbeddings = require<std::vector<RawEmbedding>>(j, "rawEmbeddings");
    speaker.isPermanent = requireBool(j, "isPermanent");
}

// Ids that read as the same number share a result, so "7" and "+7" both give 7. Negative numbers
// are returned as they are; only hashed ids are kept non-negative.
std::int64_t SendableSpeaker::numericId(std::string_view id) {
    if (auto value = decimalSpeakerId(id)) return *value;
    // FNV-1a over the bytes, kept to 63 bits: stable across runs and never negative, so no
    // absolute value of the most negative integer is ever needed.
    std::uint64_t hash = 14695981039346656037ull;
    // Reading bytes as unsigned keeps the hash of non-ASCII text independent of whether char is
    // signed on the platform.
    for (unsigned char c : id) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // The mask clears the top bit, which would otherwise become the sign.
    return static_cast<std::int64_t>(hash & static_cast<std::uint64_t>(
                                                std::numeric_limits<std::int64_t>::max()));
}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(numericId(speaker.id()), speaker.name, speaker.duration,
                      speaker.currentEmbedding, speaker.createdAt, speaker.updatedAt) {}

std::string SendableSpeaker::label() const {
    return name.empty() ? "Speaker #" + std::to_string(id) : name;
}

}  // namespace sonaro
