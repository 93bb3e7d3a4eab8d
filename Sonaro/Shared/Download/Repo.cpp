/*
 * Keeps the facts about the repositories in one constant table and answers Repo's accessors by
 * indexing it with the case value. Lookup by id and the list of cases walk the same table, so a
 * new repository needs an enumerator, a higher caseCount and a row at the matching position. The
 * views handed out refer to string literals and stay valid for the whole run.
 */
#include "Sonaro/Shared/Download/Repo.h"

namespace sonaro {

namespace {

// Where subPath is set, rawValue is remotePath + "/" + subPath; otherwise the two are equal.
// folderName is chosen freely and cannot be derived from the others.
struct Entry {
    Repo::Case value;
    std::string_view rawValue;
    std::string_view remotePath;
    std::string_view subPath;  // empty: none
    std::string_view folderName;
};

constexpr std::string_view publisherPrefix = "Quorvi/";

// Rows must follow the order of Repo::Case, since entry() does not compare `value`: qwen3AsrInt8
// is 12 and so must be the thirteenth row. Too many rows fail to compile, but a missing one leaves
// an empty entry at the end.
constexpr std::array<Entry, Repo::caseCount> entries{{
    {Repo::vad, "Quorvi/silero-vad-coreml", "Quorvi/silero-vad-coreml", "", "silero-vad-coreml"},
    {Repo::parakeet, "Quorvi/parakeet-tdt-0.6b-v3-coreml", "Quorvi/parakeet-tdt-0.6b-v3-coreml", "",
     "parakeet-tdt-0.6b-v3-coreml"},
    {Repo::parakeetV2, "Quorvi/parakeet-tdt-0.6b-v2-coreml", "Quorvi/parakeet-tdt-0.6b-v2-coreml",
     "", "parakeet-tdt-0.6b-v2-coreml"},
    {Repo::parakeetCtc110m, "Quorvi/parakeet-ctc-110m-coreml", "Quorvi/parakeet-ctc-110m-coreml",
     "", "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "Quorvi/parakeet-ctc-0.6b-coreml", "Quorvi/parakeet-ctc-0.6b-coreml", "",
     "parakeet-ctc-0.6b-coreml"},
    {Repo::parakeetEou160, "Quorvi/parakeet-realtime-eou-120m-coreml/160ms",
     "Quorvi/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "Quorvi/parakeet-realtime-eou-120m-coreml/320ms",
     "Quorvi/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::diarizer, "Quorvi/speaker-diarization-coreml", "Quorvi/speaker-diarization-coreml", "",
     "speaker-diarization-coreml"},
    {Repo::kokoro, "Quorvi/kokoro-82m-coreml", "Quorvi/kokoro-82m-coreml", "", "kokoro"},
    {Repo::sortformer, "Quorvi/diar-streaming-sortformer-coreml",
     "Quorvi/diar-streaming-sortformer-coreml", "", "sortformer"},
    {Repo::pocketTts, "Quorvi/pocket-tts-coreml", "Quorvi/pocket-tts-coreml", "", "pocket-tts"},
    {Repo::qwen3Asr, "Quorvi/qwen3-asr-0.6b-coreml/f32", "Quorvi/qwen3-asr-0.6b-coreml", "f32",
     "qwen3-asr-0.6b-coreml/f32"},
    {Repo::qwen3AsrInt8, "Quorvi/qwen3-asr-0.6b-coreml/int8", "Quorvi/qwen3-asr-0.6b-coreml",
     "int8", "qwen3-asr-0.6b-coreml/int8"},
}};

const Entry& entry(Repo::Case value) {
    return entries[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view Repo::rawValue() const {
    return entry(case_).rawValue;
}

std::string_view Repo::name() const {
    // Relies on each rawValue starting with the prefix. On a value shorter than the prefix, such
    // as that of an empty entry, substr would throw std::out_of_range.
    return rawValue().substr(publisherPrefix.size());
}

std::string_view Repo::remotePath() const {
    return entry(case_).remotePath;
}

std::optional<std::string_view> Repo::subPath() const {
    const auto sub = entry(case_).subPath;
    if (sub.empty()) return std::nullopt;
    return sub;
}

std::string_view Repo::folderName() const {
    return entry(case_).folderName;
}

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    // Compares the full id, sub-folder included, so the bare remotePath of a repository split into
    // sub-folders finds nothing.
    for (const auto& e : entries)
        if (e.rawValue == rawValue) return Repo(e.value);
    return std::nullopt;
}

const std::array<Repo, Repo::caseCount>& Repo::allCases() {
    static const std::array<Repo, caseCount> cases = [] {
        // Repo has no default constructor, so the array is first filled with thirteen
        // placeholders, which the loop then overwrites in table order. The initializer must grow
        // along with caseCount.
        std::array<Repo, caseCount> out{Repo::vad, Repo::vad, Repo::vad, Repo::vad, Repo::vad,
                                        Repo::vad, Repo::vad, Repo::vad, Repo::vad, Repo::vad,
                                        Repo::vad, Repo::vad, Repo::vad};
        for (std::size_t i = 0; i < caseCount; ++i) out[i] = Repo(entries[i].value);
        return out;
    }();
    return cases;
}

}  // namespace sonaro
