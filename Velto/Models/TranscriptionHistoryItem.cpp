/*
 * Keeps a transcription with its tags, segments, speaker utterances and diagnostics, storing those
 * four as JSON bytes. Reads go through decode, which turns absent or unparsable bytes into
 * nothing, and then check the shape the field needs. Writes go through encodeJson, and a value
 * that cannot be encoded leaves the stored bytes as they were. The setters here also set
 * lastModified to the time passed in, and storing utterances moves the diarization state along
 * with them.
 */
#include "Velto/Models/TranscriptionHistoryItem.h"

#include <algorithm>

namespace velto {

using platform::persistence::AttributeDescription;
using platform::persistence::EntityDescription;

namespace {

// Absent and damaged data look the same to the callers. The bytes are copied into a string for the
// parser.
std::optional<rt::Json> decode(const std::optional<TranscriptionHistoryItem::Data>& data) {
    if (!data) return std::nullopt;
    try {
        return rt::json::parse(std::string(data->begin(), data->end()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string_view rawValue(DiarizationStatus status) {
    switch (status) {
        case DiarizationStatus::notRequested:
            return "notRequested";
        case DiarizationStatus::pending:
            return "pending";
        case DiarizationStatus::ready:
            return "ready";
        case DiarizationStatus::failed:
            return "failed";
    }
    return "notRequested";
}

DiarizationStatus diarizationStatusFrom(std::string_view raw) {
    // notRequested is left out because it is the fallback. A new status has to be added to this
    // list, or its stored text would read as notRequested.
    for (auto s : {DiarizationStatus::pending, DiarizationStatus::ready, DiarizationStatus::failed})
        if (rawValue(s) == raw) return s;
    return DiarizationStatus::notRequested;
}

const EntityDescription& TranscriptionHistoryItem::entityDescription() {
    using A = AttributeDescription;
    // The order follows the fields as listed here, and the text given with diarizationStatus
    // matches rawValue(notRequested); the two have to stay the same.
    static const auto e = EntityDescription::of<TranscriptionHistoryItem>(
        "TranscriptionHistoryItem", {A::of(Keys::id).indexed(),
                                     A::of(Keys::text).searchable(),
                                     A::of(Keys::timestamp).indexed(),
                                     A::of(Keys::modelName).searchable(),
                                     A::of(Keys::modelId),
                                     A::of(Keys::modelProvider),
                                     A::of(Keys::duration),
                                     A::of(Keys::audioFilePath),
                                     A::of(Keys::language),
                                     A::of(Keys::confidence),
                                     A::of(Keys::speed),
                                     A::of(Keys::accuracy),
                                     A::of(Keys::isFavorite),
                                     A::of(Keys::tagsData).searchable(),
                                     A::of(Keys::originalText),
                                     A::of(Keys::wasEdited),
                                     A::of(Keys::isSynced).indexed(),
                                     A::of(Keys::lastModified),
                                     A::of(Keys::segmentsData),
                                     A::of(Keys::diarizationStatus, "notRequested"),
                                     A::of(Keys::diarizedUtterancesData),
                                     A::of(Keys::diarizationErrorMessage),
                                     A::of(Keys::diarizationJobId),
                                     A::of(Keys::diagnosticsData)});
    return e;
}

TranscriptionHistoryItem::TranscriptionHistoryItem() : PersistentModel(entityDescription()) {}

std::optional<TranscriptionHistoryItem::Data> TranscriptionHistoryItem::encodeJson(
    const rt::Json& json) {
    // A failure becomes nothing instead of an exception, so a setter can skip the write and keep
    // what is stored.
    try {
        auto text = rt::json::dump(json);
        return Data(text.begin(), text.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> TranscriptionHistoryItem::tags() const {
    auto json = decode(get(Keys::tagsData));
    std::vector<std::string> out;
    if (!json || !json->is_array()) return out;
    for (auto& t : *json) {
        // One element that is not a string empties the whole result, including tags already
        // collected.
        if (!t.is_string()) return {};
        out.push_back(t.get<std::string>());
    }
    return out;
}

void TranscriptionHistoryItem::setTags(const std::vector<std::string>& tags, rt::Date now) {
    // The write is skipped when encoding fails, but lastModified is still set.
    if (auto data = encodeJson(rt::Json(tags))) set(Keys::tagsData, *data);
    set(Keys::lastModified, now);
}

void TranscriptionHistoryItem::toggleFavorite(rt::Date now) {
    set(Keys::isFavorite, !isFavorite());
    set(Keys::lastModified, now);
}

void TranscriptionHistoryItem::addTag(const std::string& tag, rt::Date now) {
    auto t = tags();
    // A tag already present, compared exactly and by case, returns before any write, so
    // lastModified stays unchanged.
    if (std::find(t.begin(), t.end(), tag) != t.end()) return;
    t.push_back(tag);
    setTags(t, now);
}

void TranscriptionHistoryItem::removeTag(const std::string& tag, rt::Date now) {
    auto t = tags();
    // Drops every copy of the tag. Unlike addTag with a duplicate, the list is written back and
    // lastModified set even when nothing matched.
    std::erase(t, tag);
    setTags(t, now);
}

std::optional<TranscriptionHistoryItem::Data> TranscriptionHistoryItem::encodeSegments(
    const std::vector<core::TranscriptionSegment>& segments) {
    rt::Json list = rt::Json::array();
    for (auto& s : segments) {
        rt::Json o = {{"id", s.id.uuidString()},
                      {"text", s.text},
                      {"startTime", s.startTime},
                      {"endTime", s.endTime}};
        // The key is left out when there is no confidence; decodeSegments leaves the field unset
        // in that case.
        if (s.confidence) o["confidence"] = *s.confidence;
        list.push_back(std::move(o));
    }
    return encodeJson(list);
}

std::optional<std::vector<core::TranscriptionSegment>> TranscriptionHistoryItem::segments() const {
    return decodeSegments(get(Keys::segmentsData));
}

// Gives all segments or nothing: an exception while reading one element discards those before it.
// An empty array is a valid result and differs from nothing.
std::optional<std::vector<core::TranscriptionSegment>> TranscriptionHistoryItem::decodeSegments(
    const std::optional<Data>& data) {
    auto json = decode(data);
    if (!json || !json->is_array()) return std::nullopt;
    std::vector<core::TranscriptionSegment> out;
    try {
        for (auto& o : *json) {
            core::TranscriptionSegment s;
            auto id = rt::Uuid::parse(o.at("id").get<std::string>());
            // Id text that is not a UUID does not spoil the list; the segment gets a random id
            // instead, which differs on each decode.
            s.id = id ? *id : rt::Uuid::random();
            s.text = o.at("text").get<std::string>();
            s.startTime = o.at("startTime").get<double>();
            s.endTime = o.at("endTime").get<double>();
            // A JSON null counts as absent, since reading it as a double would throw and lose the
            // whole list.
            if (o.contains("confidence") && !o["confidence"].is_null())
                s.confidence = o["confidence"].get<double>();
            out.push_back(std::move(s));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return out;
}

void TranscriptionHistoryItem::setSegments(
    const std::optional<std::vector<core::TranscriptionSegment>>& segments, rt::Date now) {
    // The outer level says whether segments were given, the inner one whether they could be
    // encoded. emplace fills the outer level even if encodeSegments returns nothing, so a failed
    // encoding is not mistaken for a request to clear.
    std::optional<std::optional<Data>> encoded;
    if (segments) encoded.emplace(encodeSegments(*segments));
    setEncodedSegments(encoded, now);
}

void TranscriptionHistoryItem::setEncodedSegments(
    const std::optional<std::optional<Data>>& encoded, rt::Date now) {
    // Three cases: an absent outer value clears the field, an absent inner one keeps the stored
    // segments, and bytes replace them. lastModified is set in all three.
    if (encoded) {
        if (*encoded) set(Keys::segmentsData, **encoded);
    } else
        set(Keys::segmentsData, std::nullopt);
    set(Keys::lastModified, now);
}

std::optional<std::vector<core::DiarizedUtterance>> TranscriptionHistoryItem::diarizedUtterances()
    const {
    return decodeUtterances(get(Keys::diarizedUtterancesData));
}

std::optional<std::vector<core::DiarizedUtterance>> TranscriptionHistoryItem::decodeUtterances(
    const std::optional<Data>& data) {
    auto json = decode(data);
    if (!json || !json->is_array()) return std::nullopt;
    std::vector<core::DiarizedUtterance> out;
    try {
        // Reading each utterance is left to its own type; an exception from one discards the list.
        for (auto& o : *json) out.push_back(core::DiarizedUtterance::fromJson(o));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return out;
}

std::optional<TranscriptionHistoryItem::Data> TranscriptionHistoryItem::encodeUtterances(
    const std::vector<core::DiarizedUtterance>& utterances) {
    rt::Json list = rt::Json::array();
    for (auto& u : utterances) list.push_back(u.toJson());
    return encodeJson(list);
}

void TranscriptionHistoryItem::setDiarizedUtterances(
    const std::optional<std::vector<core::DiarizedUtterance>>& utterances, rt::Date now) {
    // Uses the same two levels as setSegments: not given, given but not encodable, or encoded.
    std::optional<std::optional<Data>> encoded;
    if (utterances) encoded.emplace(encodeUtterances(*utterances));
    setEncodedDiarizedUtterances(encoded, now);
}

void TranscriptionHistoryItem::setEncodedDiarizedUtterances(
    const std::optional<std::optional<Data>>& encoded, rt::Date now) {
    if (encoded) {
        // A failed encoding changes neither the utterances nor the diarization status and error
        // message.
        if (*encoded) {
            set(Keys::diarizedUtterancesData, **encoded);
            // Runs only after bytes were written, so the ready state comes with a stored list, and
            // an error message from an earlier attempt is removed.
            setDiarizationState(DiarizationStatus::ready);
            set(Keys::diarizationErrorMessage, std::nullopt);
        }
    } else {
        set(Keys::diarizedUtterancesData, std::nullopt);
    }
    set(Keys::lastModified, now);
}

std::optional<rt::Json> TranscriptionHistoryItem::diagnostics() const {
    auto json = decode(get(Keys::diagnosticsData));
    // A report has to be a JSON object; an array or a bare value reads as no report.
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

// Writes just when a report is given and can be encoded; otherwise the stored one stays.
// lastModified is set either way.
void TranscriptionHistoryItem::setDiagnostics(const std::optional<rt::Json>& report, rt::Date now) {
    if (report)
        if (auto data = encodeJson(*report)) set(Keys::diagnosticsData, *data);
    set(Keys::lastModified, now);
}

}  // namespace velto
