#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Models/DiarizedUtterance.h"
#include "VeltoCore/Models/TranscriptionSegment.h"
#include "platform/persistence/PersistentModel.h"
#include "runtime/Date.h"
#include "runtime/Json.h"
#include "runtime/Uuid.h"

namespace velto {

// The speaker-labelling state of a history entry, stored as its raw text.
enum class DiarizationStatus { notRequested, pending, ready, failed };
std::string_view rawValue(DiarizationStatus status);
// Unknown text reads as notRequested.
DiarizationStatus diarizationStatusFrom(std::string_view raw);

// One saved transcription in the history store (table ZTRANSCRIPTIONHISTORYITEM). The columns
// the history's queries filter and sort by are indexed.
class TranscriptionHistoryItem final : public platform::persistence::PersistentModel {
public:
    template <class T>
    using Attr = platform::persistence::Attribute<T>;
    using Data = platform::persistence::Data;
    struct Keys {
        static constexpr Attr<rt::Uuid> id{0, "id"};
        static constexpr Attr<std::string> text{1, "text"};
        static constexpr Attr<rt::Date> timestamp{2, "timestamp"};
        static constexpr Attr<std::string> modelName{3, "modelName"};
        static constexpr Attr<std::optional<std::string>> modelId{4, "modelId"};
        static constexpr Attr<std::string> modelProvider{5, "modelProvider"};
        static constexpr Attr<double> duration{6, "duration"};
        static constexpr Attr<std::optional<std::string>> audioFilePath{7, "audioFilePath"};
        static constexpr Attr<std::optional<std::string>> language{8, "language"};
        static constexpr Attr<std::optional<double>> confidence{9, "confidence"};
        static constexpr Attr<std::optional<std::int64_t>> speed{10, "speed"};
        static constexpr Attr<std::optional<std::int64_t>> accuracy{11, "accuracy"};
        static constexpr Attr<bool> isFavorite{12, "isFavorite"};
        static constexpr Attr<std::optional<Data>> tagsData{13, "tagsData"};
        static constexpr Attr<std::optional<std::string>> originalText{14, "originalText"};
        static constexpr Attr<bool> wasEdited{15, "wasEdited"};
        static constexpr Attr<bool> isSynced{16, "isSynced"};
        static constexpr Attr<rt::Date> lastModified{17, "lastModified"};
        static constexpr Attr<std::optional<Data>> segmentsData{18, "segmentsData"};
        static constexpr Attr<std::string> diarizationStatus{19, "diarizationStatus"};
        static constexpr Attr<std::optional<Data>> diarizedUtterancesData{20,
                                                                          "diarizedUtterancesData"};
        static constexpr Attr<std::optional<std::string>> diarizationErrorMessage{
            21, "diarizationErrorMessage"};
        static constexpr Attr<std::optional<std::string>> diarizationJobId{22, "diarizationJobId"};
        static constexpr Attr<std::optional<Data>> diagnosticsData{23, "diagnosticsData"};
    };
    static const platform::persistence::EntityDescription& entityDescription();

    // The text of a row made from the server's metadata alone.
    static constexpr std::string_view placeholderText =
        "[Synced from cloud - transcription text not available on this device]";

    TranscriptionHistoryItem();

    rt::Uuid id() const { return get(Keys::id); }
    std::string text() const { return get(Keys::text); }
    rt::Date timestamp() const { return get(Keys::timestamp); }
    std::string modelName() const { return get(Keys::modelName); }
    std::optional<std::string> modelId() const { return get(Keys::modelId); }
    std::string modelProvider() const { return get(Keys::modelProvider); }
    double duration() const { return get(Keys::duration); }
    std::optional<std::string> audioFilePath() const { return get(Keys::audioFilePath); }
    bool isFavorite() const { return get(Keys::isFavorite); }
    bool isSynced() const { return get(Keys::isSynced); }
    rt::Date lastModified() const { return get(Keys::lastModified); }
    DiarizationStatus diarizationState() const {
        return diarizationStatusFrom(get(Keys::diarizationStatus));
    }
    void setDiarizationState(DiarizationStatus s) {
        set(Keys::diarizationStatus, std::string(rawValue(s)));
    }

    // JSON array of texts in tagsData; absent or undecodable data is no tags. Setting stamps
    // lastModified.
    std::vector<std::string> tags() const;
    void setTags(const std::vector<std::string>& tags, rt::Date now = rt::Date::systemNow());
    void toggleFavorite(rt::Date now = rt::Date::systemNow());
    void addTag(const std::string& tag, rt::Date now = rt::Date::systemNow());
    void removeTag(const std::string& tag, rt::Date now = rt::Date::systemNow());

    std::optional<std::vector<core::TranscriptionSegment>> segments() const;
    void setSegments(const std::optional<std::vector<core::TranscriptionSegment>>& segments,
                     rt::Date now = rt::Date::systemNow());

    // Present utterances set the status "ready" and clear the error message.
    std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances() const;
    void setDiarizedUtterances(
        const std::optional<std::vector<core::DiarizedUtterance>>& utterances,
        rt::Date now = rt::Date::systemNow());

    // The two above from what encodeSegments and encodeUtterances gave (outer absent: none;
    // inner absent: not encodable), so that a long file's are encoded away from the thread
    // that owns the record.
    void setEncodedSegments(const std::optional<std::optional<Data>>& encoded,
                            rt::Date now = rt::Date::systemNow());
    void setEncodedDiarizedUtterances(const std::optional<std::optional<Data>>& encoded,
                                      rt::Date now = rt::Date::systemNow());

    // The streaming diagnostics report, kept as the JSON object it was stored as.
    std::optional<rt::Json> diagnostics() const;
    void setDiagnostics(const std::optional<rt::Json>& report,
                        rt::Date now = rt::Date::systemNow());

    // Nothing when the value cannot be encoded (text that is not UTF-8).
    static std::optional<Data> encodeSegments(
        const std::vector<core::TranscriptionSegment>& segments);
    static std::optional<Data> encodeUtterances(
        const std::vector<core::DiarizedUtterance>& utterances);
    static std::optional<Data> encodeJson(const rt::Json& json);
    // The stored forms read back, as segments() and diarizedUtterances() read them: pure, so
    // the bytes may be decoded away from the thread that owns the record.
    static std::optional<std::vector<core::TranscriptionSegment>> decodeSegments(
        const std::optional<Data>& data);
    static std::optional<std::vector<core::DiarizedUtterance>> decodeUtterances(
        const std::optional<Data>& data);
};

}  // namespace velto
