/*
 * Turns parsed JSON replies into typed records: a transcription with its words and utterances, and
 * the two answers about a remote diarization job. Each decode passes its value through
 * coding::object, which throws a DecodingError for anything but a JSON object, and then reads
 * members by key, handing on the path so that a failure can be placed. The braced lists are
 * positional, so their order has to follow the order of the record's fields.
 */
#include "VeltoClient/Replies/VeltoBinaryTranscriptionResponse.h"
#include "VeltoClient/Replies/VeltoRemoteDiarization.h"

namespace velto::client {

using coding::object;
using coding::optional;
using coding::required;
using std::string;

VeltoTranscriptionWord VeltoTranscriptionWord::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "text", path), required<double>(o, "startTime", path),
            required<double>(o, "endTime", path), optional<double>(o, "confidence", path)};
}

VeltoDiarizedUtteranceResponse VeltoDiarizedUtteranceResponse::decode(const Json& json,
                                                                      const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "text", path), required<double>(o, "startTime", path),
            required<double>(o, "endTime", path), optional<double>(o, "confidence", path),
            optional<string>(o, "speakerId", path)};
}

VeltoBinaryTranscriptionResponse VeltoBinaryTranscriptionResponse::decode(const Json& json,
                                                                          const string& path) {
    const auto& o = object(json, path);
    // Several neighbours here share one type, such as language, modelUsed and provider, so two
    // swapped lines would still compile and put the text in the wrong field.
    return {required<string>(o, "text", path),
            optional<double>(o, "confidence", path),
            optional<string>(o, "language", path),
            optional<double>(o, "duration", path),
            optional<string>(o, "modelUsed", path),
            optional<string>(o, "provider", path),
            optional<string>(o, "diarizationJobId", path),
            optional<std::vector<VeltoTranscriptionWord>>(o, "words", path),
            optional<std::vector<VeltoDiarizedUtteranceResponse>>(o, "utterances", path)};
}

VeltoRemoteDiarizationStartResponse VeltoRemoteDiarizationStartResponse::decode(
    const Json& json, const string& path) {
    return {required<string>(object(json, path), "jobId", path)};
}

VeltoRemoteDiarizationJobResponse VeltoRemoteDiarizationJobResponse::decode(const Json& json,
                                                                            const string& path) {
    const auto& o = object(json, path);
    // Nothing here ties utterances or error to the status, so a caller has to look at each of them
    // as well.
    return {required<VeltoRemoteDiarizationStatus>(o, "status", path),
            optional<std::vector<VeltoDiarizedUtteranceResponse>>(o, "utterances", path),
            optional<string>(o, "error", path)};
}

}  // namespace velto::client
