#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaro/Diarizer/DiarizerTypes.h"
#include "runtime/Date.h"
#include "runtime/Json.h"
#include "runtime/Uuid.h"

namespace sonaro {

// One accepted embedding sample of a speaker, L2-normalised by construction.
struct RawEmbedding {
    RawEmbedding() = default;
    RawEmbedding(velto::rt::Uuid segmentId, const std::vector<float>& embedding,
                 velto::rt::Date timestamp);

    velto::rt::Uuid segmentId;
    std::vector<float> embedding;
    velto::rt::Date timestamp;
};

void to_json(velto::rt::Json& j, const RawEmbedding& raw);
void from_json(const velto::rt::Json& j, RawEmbedding& raw);  // throws rt::DecodingError

struct SendableSpeaker;

// A known speaker of the streaming speaker database: a capped history of samples whose mean,
// blended with the newest sample, is the main embedding. Equality and hashing use the id alone.
class Speaker {
public:
    static constexpr std::size_t historyCapacity = 50;
    // Samples with a squared magnitude of this or less are ignored.
    static constexpr float minimumSquaredMagnitude = 0.01f;

    // Without an id, a new upper-case UUID; without a name, the id. The embedding is stored
    // normalised; the history starts empty.
    explicit Speaker(std::optional<std::string> id = std::nullopt,
                     std::optional<std::string> name = std::nullopt,
                     const std::vector<float>& currentEmbedding = {}, float duration = 0,
                     std::optional<velto::rt::Date> createdAt = std::nullopt,
                     std::optional<velto::rt::Date> updatedAt = std::nullopt,
                     bool isPermanent = false);

    const std::string& id() const { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    velto::rt::Date createdAt;
    velto::rt::Date updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Appends a sample (dropping the oldest past the capacity) and recomputes the main embedding.
    void addRawEmbedding(const RawEmbedding& raw);
    // The normalised mean of the history's samples of the first sample's length.
    void recalculateMainEmbedding();
    // Applies one segment: the sample joins the history, the main embedding becomes the history
    // mean blended alpha : (1 - alpha) with the sample; duration and count grow.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding,
                             velto::rt::Uuid segmentId, float alpha = 0.9f);
    // Joins `other`'s history (newest 50 kept when over the capacity), duration and count.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);
    std::optional<RawEmbedding> removeRawEmbedding(velto::rt::Uuid segmentId);

    // `first`'s samples followed by `second`'s; past `capacity`, the newest `capacity` samples,
    // newest first (equal times keep the joined order).
    static std::vector<RawEmbedding> joinedHistory(const std::vector<RawEmbedding>& first,
                                                   const std::vector<RawEmbedding>& second,
                                                   std::size_t capacity);

    SendableSpeaker toSendable() const;

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

private:
    friend void from_json(const velto::rt::Json& j, Speaker& speaker);
    std::string id_;
};

void to_json(velto::rt::Json& j, const Speaker& speaker);
// Every key is required; values are stored as read. Throws rt::DecodingError.
void from_json(const velto::rt::Json& j, Speaker& speaker);

// An immutable snapshot of a speaker for other threads. Equality compares id and name; hashing
// uses the id.
struct SendableSpeaker {
    SendableSpeaker(std::int64_t id, std::string name, float duration,
                    std::vector<float> mainEmbedding, velto::rt::Date createdAt,
                    velto::rt::Date updatedAt)
        : id(id),
          name(std::move(name)),
          duration(duration),
          mainEmbedding(std::move(mainEmbedding)),
          createdAt(createdAt),
          updatedAt(updatedAt) {}
    explicit SendableSpeaker(const Speaker& speaker);

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;

    // The numeric id of a record id: the id itself when it reads as a decimal 64-bit integer
    // (optional sign, digits only); otherwise a hash of the text that is the same in every run
    // and never negative.
    static std::int64_t numericId(std::string_view id);

    std::int64_t id;
    std::string name;
    float duration;
    std::vector<float> mainEmbedding;
    velto::rt::Date createdAt;
    velto::rt::Date updatedAt;

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id == b.id && a.name == b.name;
    }
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// The value of an id that is a decimal 64-bit integer: an optional "+" or "-" and one or more
// digits, nothing else.
std::optional<std::int64_t> decimalSpeakerId(std::string_view id);

// Sum of squares.
float squaredMagnitude(const std::vector<float>& values);

}  // namespace sonaro

template <>
struct std::hash<sonaro::Speaker> {
    std::size_t operator()(const sonaro::Speaker& s) const noexcept {
        return std::hash<std::string>{}(s.id());
    }
};
template <>
struct std::hash<sonaro::SendableSpeaker> {
    std::size_t operator()(const sonaro::SendableSpeaker& s) const noexcept {
        return std::hash<std::int64_t>{}(s.id);
    }
};
