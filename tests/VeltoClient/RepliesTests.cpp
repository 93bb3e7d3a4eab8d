// The hand-written replies of the upload and diarization endpoints, and the model-id rules.
#include <gtest/gtest.h>

#include "VeltoClient/Replies/VeltoBinaryTranscriptionResponse.h"
#include "VeltoClient/Replies/VeltoModelIDs.h"
#include "VeltoClient/Replies/VeltoRemoteDiarization.h"

namespace velto::client {
namespace {

using rt::DecodingError;

// The full reply mixes complete and partial entries: the second word has no confidence and the
// second utterance no speakerId, and both must read as empty optionals. The member somethingNew
// belongs to no known field and must not stop the decoding. Duration is written as the integer 2
// and must still read as 2.0.
TEST(Replies, UploadReplyReadsEveryMemberAndNeedsOnlyText) {
    auto full = decodeJSONText<VeltoBinaryTranscriptionResponse>(R"({
        "text":"hello world","confidence":0.9,"language":"en","duration":2,"modelUsed":"s1","provider":"sarvam",
        "diarizationJobId":"job-1",
        "words":[{"text":"hello","startTime":0,"endTime":0.5,"confidence":0.8},{"text":"world","startTime":0.5,"endTime":1}],
        "utterances":[{"text":"hello world","startTime":0,"endTime":1,"speakerId":"SPEAKER_00"},{"text":"x","startTime":1,"endTime":2}],
        "somethingNew":{"a":1}})");
    EXPECT_EQ(full.duration, 2.0);
    ASSERT_EQ(full.words->size(), 2u);
    EXPECT_EQ(full.words->at(0), (VeltoTranscriptionWord{"hello", 0, 0.5, 0.8}));
    EXPECT_FALSE(full.words->at(1).confidence);
    EXPECT_EQ(full.utterances->at(0).speakerId, "SPEAKER_00");
    EXPECT_FALSE(full.utterances->at(1).speakerId);
    EXPECT_EQ(full.diarizationJobId, "job-1");

    // A null language has to read exactly like a missing one. Comparing with a reply built from
    // the text alone checks all the remaining members at once, so a default value filled in for
    // one of them would fail here.
    auto minimal =
        decodeJSONText<VeltoBinaryTranscriptionResponse>(R"({"text":"hi","language":null})");
    EXPECT_EQ(minimal, (VeltoBinaryTranscriptionResponse{"hi"}));
    // An empty list is kept apart from an absent one. The ASSERT stops the test when the optional
    // is empty, because the next line dereferences it.
    auto emptyWords =
        decodeJSONText<VeltoBinaryTranscriptionResponse>(R"({"text":"hi","words":[]})");
    ASSERT_TRUE(emptyWords.words);
    EXPECT_TRUE(emptyWords.words->empty());
}

// The type to decode is a template argument and can't be stored as data, so each row carries a
// captureless lambda that names it. The rows cover a missing or null required text, a word without
// its endTime, an object where a list belongs, a number sent as text, a wrong letter case in an
// enumeration and an array at the top level. One bad nested word must sink the whole reply, not
// just be dropped from the list.
TEST(Replies, MalformedRepliesFailWhole) {
    const std::vector<std::pair<const char*, std::function<void(const char*)>>> table = {
        {R"({"confidence":1})",
         [](const char* j) { decodeJSONText<VeltoBinaryTranscriptionResponse>(j); }},
        {R"({"text":null})",
         [](const char* j) { decodeJSONText<VeltoBinaryTranscriptionResponse>(j); }},
        {R"({"text":"a","words":[{"text":"w","startTime":0}]})",
         [](const char* j) { decodeJSONText<VeltoBinaryTranscriptionResponse>(j); }},
        {R"({"text":"a","utterances":{}})",
         [](const char* j) { decodeJSONText<VeltoBinaryTranscriptionResponse>(j); }},
        {R"({"text":"a","duration":"2"})",
         [](const char* j) { decodeJSONText<VeltoBinaryTranscriptionResponse>(j); }},
        {R"({})", [](const char* j) { decodeJSONText<VeltoRemoteDiarizationStartResponse>(j); }},
        {R"({"jobId":7})",
         [](const char* j) { decodeJSONText<VeltoRemoteDiarizationStartResponse>(j); }},
        {R"({"status":"Ready"})",
         [](const char* j) { decodeJSONText<VeltoRemoteDiarizationJobResponse>(j); }},
        {R"({"status":null})",
         [](const char* j) { decodeJSONText<VeltoRemoteDiarizationJobResponse>(j); }},
        {R"([])", [](const char* j) { decodeJSONText<VeltoRemoteDiarizationJobResponse>(j); }},
    };
    for (const auto& [json, decode] : table) {
        SCOPED_TRACE(json);
        EXPECT_THROW(decode(json), DecodingError);
    }
}

TEST(Replies, DiarizationJobReplies) {
    EXPECT_EQ(decodeJSONText<VeltoRemoteDiarizationStartResponse>(R"({"jobId":"abc"})").jobId,
              "abc");
    auto ready = decodeJSONText<VeltoRemoteDiarizationJobResponse>(R"({"status":"ready"})");
    EXPECT_EQ(ready.status, VeltoRemoteDiarizationStatus::ready);
    EXPECT_FALSE(ready.utterances);
    // A failed job may carry an empty utterance list next to its error, and that list must be
    // present, unlike in the bare ready reply above.
    auto failed = decodeJSONText<VeltoRemoteDiarizationJobResponse>(
        R"({"status":"failed","error":"too short","utterances":[]})");
    EXPECT_EQ(failed.error, "too short");
    EXPECT_TRUE(failed.utterances->empty());
    EXPECT_EQ(fromRawValue<VeltoRemoteDiarizationStatus>("pending"),
              VeltoRemoteDiarizationStatus::pending);
    // Raw values match by exact letter case, and a mismatch gives nullopt here. Inside a reply, a
    // status such as "Ready" makes the decoding throw instead.
    EXPECT_EQ(fromRawValue<VeltoRemoteDiarizationStatus>("PENDING"), std::nullopt);
}

// Blanks are trimmed first, then the last non-empty part between slashes gets the prefix "cloud/".
// So "a/b/c" gives "cloud/c", and "s1/" gives "cloud/s1" because the empty part after the slash is
// passed over. "///" has no non-empty part, so the text is kept whole: "cloud/" plus "///" makes
// "cloud////". Text that is blank after trimming stays empty and gets no prefix.
TEST(ModelIDs, NormalizedCloudModelID) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"s1", "cloud/s1"},
        {"cloud/s1", "cloud/s1"},
        {"  cloud/s1 \n", "cloud/s1"},
        {"s1/", "cloud/s1"},
        {"local/s1", "cloud/s1"},
        {"a/b/c", "cloud/c"},
        {"", ""},
        {" \t\n", ""},
        {"///", "cloud////"},
        {"\u00a0s1\u2028", "cloud/s1"},  // Unicode spaces and line separators count as blanks
    };
    for (const auto& [id, expected] : table) {
        SCOPED_TRACE(id);
        EXPECT_EQ(VeltoModelIDs::normalizedCloudModelID(id), expected);
        // Both functions must give the same answer for each id in the table.
        EXPECT_EQ(VeltoModelIDs::normalizedCloudID(id), expected);
    }
}

// Either argument can decide alone. The model id counts by its last part, so "local/whatever/s1"
// matches, and "cloud/s1" matches even with the provider "openai". The provider is trimmed and
// compared without regard to letter case, but as a whole word: "sarvam-ai" does not match.
TEST(ModelIDs, IsSarvamModel) {
    using O = std::optional<std::string>;
    struct Case {
        O modelID;
        O provider;
        bool expected;
    };
    const std::vector<Case> table = {
        {std::nullopt, " SarVam\n", true},
        {std::nullopt, std::nullopt, false},
        {"s1", std::nullopt, true},
        {"cloud/s1", "openai", true},
        {"local/whatever/s1", std::nullopt, true},
        {"S1", std::nullopt, false},  // the model id keeps its letter case
        {"cloud/s2", "other", false},
        {std::nullopt, "sarvam-ai", false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.modelID.value_or("<none>") + " / " + c.provider.value_or("<none>"));
        EXPECT_EQ(VeltoModelIDs::isSarvamModel(c.modelID, c.provider), c.expected);
    }
}

}  // namespace
}  // namespace velto::client
