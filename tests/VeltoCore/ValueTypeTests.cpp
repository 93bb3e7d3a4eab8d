/*
 * Checks the model value types: language tags, enum texts, equality and JSON coding. The JSON
 * tests encode a value, compare it with literal JSON or decode it again, and then alter a field or
 * a key to show what counts. Tables of bad input, each row with its own defect, must raise
 * DecodingError. The tests share no state beyond the helper uuid(), which gives ids that are
 * stable from run to run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeltoCore/Models/CapturedContext.h"
#include "VeltoCore/Models/CompletedTranscription.h"
#include "VeltoCore/Models/CustomModeData.h"
#include "VeltoCore/Models/DiarizedUtterance.h"
#include "VeltoCore/Models/LanguageCode.h"
#include "VeltoCore/Models/LanguageWarning.h"
#include "VeltoCore/Models/RecordingPhase.h"
#include "VeltoCore/Models/VocabularyEntryData.h"
#include "VeltoCore/Models/WindowPosition.h"

using namespace velto::core;
using velto::rt::Date;
using velto::rt::DateStrategy;
using velto::rt::DecodingError;
using velto::rt::Json;
using velto::rt::Uuid;

namespace {

// Puts n in the last byte and leaves the others zero, so uuid(7) prints as zeros ending in 07.
// Only 0 to 255 give distinct ids: 256 wraps to 0 and would equal uuid(0).
Uuid uuid(int n) {
    std::array<std::uint8_t, 16> b{};
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}

}  // namespace

TEST(LanguageCodeTests, TagFormAndPrimarySubtag) {
    // Normalising turns underscores into hyphens and lowers ASCII capitals: "zh-Hant_TW" becomes
    // "zh-hant-tw", whose primary subtag is "zh". The primary subtag is the first non-empty piece
    // between hyphens, so "-x" yields "x", while "--" has no such piece and yields an empty text.
    const struct {
        const char* code;
        const char* tag;
        const char* primary;
    } cases[] = {
        {"pt_BR", "pt-br", "pt"},
        {"EN", "en", "en"},
        {"zh-Hant_TW", "zh-hant-tw", "zh"},
        {"_x", "-x", "x"},
        {"--", "--", ""},
        {"", "", ""},
        {" De ", " de ", " de "},                 // white space is the caller's to trim
        {"\xC3\x84S", "\xC3\x84s", "\xC3\x84s"},  // only ASCII capitals are lowered
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedLanguageTag(c.code), c.tag) << c.code;
        // The primary subtag is taken from the normalised tag, not from the raw code, so these
        // rows say nothing about how it treats capitals or underscores.
        EXPECT_EQ(primaryLanguageSubtag(c.tag), c.primary) << c.code;
    }
}

// ---- Captured context ----

TEST(CapturedContextTests, ContextModeTexts) {
    // Comparing with an array checks the number of modes and their order as well as their values.
    EXPECT_EQ(velto::rt::allCases<ContextMode>(),
              (std::array{ContextMode::communication, ContextMode::productivity, ContextMode::code,
                          ContextMode::general}));
    EXPECT_EQ(displayName(ContextMode::communication), "Communication");
    EXPECT_EQ(exampleApps(ContextMode::communication), "Email, Slack, Messages");
    EXPECT_EQ(exampleApps(ContextMode::productivity), "Notion, Docs, Notes");
    EXPECT_EQ(exampleApps(ContextMode::code), "VS Code, Xcode, Terminal");
    EXPECT_EQ(exampleApps(ContextMode::general), "Other applications");
    // Lookup takes the raw text exactly. The display name "Communication" is not the raw text
    // "communication", and surrounding space is not trimmed.
    EXPECT_EQ(velto::rt::fromRawValue<ContextMode>("Communication"), std::nullopt);
    EXPECT_EQ(velto::rt::fromRawValue<ContextMode>("code"), ContextMode::code);
    EXPECT_EQ(velto::rt::fromRawValue<ContextMode>(" code"), std::nullopt);
}

TEST(CapturedContextTests, JsonRoundTripsAndOmitsAbsentStrings) {
    // A value-initialised context has no strings and the mode general, and the mode is the one key
    // that is still written.
    CapturedContext bare{};
    EXPECT_EQ(bare.toJson(), Json::parse(R"({"contextMode":"general"})"));
    EXPECT_EQ(CapturedContext::fromJson(bare.toJson()), bare);

    CapturedContext full{"com.apple.mail", "Mail", "Inbox", "hello", "AXTextArea", "Message body",
                         ContextMode::communication};
    auto j = full.toJson();
    // Six strings and the mode make seven keys. A field added to the type but left out of the
    // coding would not show in this count.
    EXPECT_EQ(j.size(), 7u);
    EXPECT_EQ(j["contextMode"], "communication");
    EXPECT_EQ(j["focusedElementLabel"], "Message body");
    EXPECT_EQ(CapturedContext::fromJson(j), full);
    // Conversion through Json(...) and get<>() has to agree with calling toJson and fromJson
    // directly.
    EXPECT_EQ(Json(full).get<CapturedContext>(), full);

    // Absent and empty are different values with different encodings.
    CapturedContext empty = bare;
    empty.selectedText = "";
    EXPECT_NE(empty, bare);
    EXPECT_EQ(empty.toJson(), Json::parse(R"({"selectedText":"","contextMode":"general"})"));
    EXPECT_EQ(CapturedContext::fromJson(empty.toJson()), empty);

    // Null reads as absent.
    EXPECT_EQ(CapturedContext::fromJson(Json::parse(R"({"appName":null,"contextMode":"code"})")),
              (CapturedContext{.contextMode = ContextMode::code}));
}

TEST(CapturedContextTests, DecodingFailures) {
    // The mode is required, so missing, null, numeric and wrongly capitalised values all fail. The
    // strings are optional, but one that is present with the wrong type is an error and does not
    // read as absent. The last row is valid JSON that is not an object.
    for (const char* bad : {
             R"({})",
             R"({"contextMode":null})",
             R"({"contextMode":3})",
             R"({"contextMode":"Code"})",
             R"({"contextMode":"code","appName":5})",
             R"({"contextMode":"code","bundleId":["a"]})",
             R"("code")",
         }) {
        EXPECT_THROW(CapturedContext::fromJson(Json::parse(bad)), DecodingError) << bad;
    }
}

// ---- Segments and completed transcriptions ----

TEST(TranscriptionSegmentTests, DurationAndEquality) {
    // The end lies before the start on purpose. Duration is the plain difference, 1.2 - 1.5 =
    // -0.3, neither clamped nor made positive, so callers have to cope with negative values.
    TranscriptionSegment s{uuid(1), "word", 1.5, 1.2, std::nullopt};
    EXPECT_DOUBLE_EQ(s.duration(), 1.2 - 1.5);
    EXPECT_LT(s.duration(), 0);

    // The id takes part in equality: two segments with the same text and times but different ids
    // are different values.
    auto other = s;
    other.id = uuid(2);
    EXPECT_NE(s, other);
    auto withConfidence = s;
    withConfidence.confidence = 0.5;
    EXPECT_NE(s, withConfidence);
    // NaN is unequal to itself, so a segment with a NaN time never equals its own copy.
    auto nan = s;
    nan.startTime = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(nan, nan);
}

TEST(CompletedTranscriptionTests, OptionalsAreDistinctFromEmptyValues) {
    CompletedTranscription a{"Hello.", std::nullopt, "Parakeet V2", 3.2, "en", std::nullopt,
                             std::nullopt, std::nullopt, false, std::nullopt};
    auto emptySegments = a;
    // A list that is present but empty is not the same as no list, so code that clears segments
    // has to choose between the two.
    emptySegments.segments = std::vector<TranscriptionSegment>{};
    EXPECT_NE(a, emptySegments);
    auto cloud = a;
    cloud.provider = ModelProvider::cloud;
    EXPECT_NE(a, cloud);

    auto withSegments = a;
    withSegments.segments = std::vector{TranscriptionSegment{uuid(1), "Hello.", 0, 1, 0.9}};
    auto sameSegments = withSegments;
    EXPECT_EQ(withSegments, sameSegments);
    (*sameSegments.segments)[0].confidence = 0.8;
    EXPECT_NE(withSegments, sameSegments);
}

// ---- Diarized utterances and speaker turns ----

TEST(DiarizedUtteranceTests, JsonRoundTrips) {
    // Confidence starts out absent, so the expected JSON below has no such key. It is set
    // afterwards to take the other path through the coding.
    DiarizedUtterance u{Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value(), "SPEAKER_00", 0.5, 2.25,
                        "Hello there", std::nullopt};
    auto j = u.toJson();
    EXPECT_EQ(j, Json::parse(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","speakerId":"SPEAKER_00",
                                 "startTime":0.5,"endTime":2.25,"text":"Hello there"})"));
    EXPECT_EQ(DiarizedUtterance::fromJson(j), u);
    u.confidence = 0.75;
    EXPECT_EQ(DiarizedUtterance::fromJson(u.toJson()), u);
    // Lower-case ids and null confidence are accepted; a list decodes element by element.
    auto list = Json::parse(R"([{"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","speakerId":"A","startTime":1,
                                "endTime":2,"text":"x","confidence":null}])")
                    .get<std::vector<DiarizedUtterance>>();
    // ASSERT stops the test on a wrong size, so list[0] is not read from an empty list.
    ASSERT_EQ(list.size(), 1u);
    // Ids compare by value and not by spelling: the lower-case text decodes to the same id that
    // was written in capitals above.
    EXPECT_EQ(list[0].id, u.id);
    EXPECT_EQ(list[0].confidence, std::nullopt);

    // Whole and fractional times both fit these fields: the literal JSON has 1 for the start and
    // 4.5 for the end.
    SpeakerTurn t{"B", 1, 4.5, 0.6};
    EXPECT_EQ(t.toJson(), Json::parse(R"({"speakerId":"B","startTime":1,"endTime":4.5,"confidence":0.6})"));
    EXPECT_EQ(SpeakerTurn::fromJson(t.toJson()), t);
    t.confidence.reset();
    EXPECT_FALSE(t.toJson().contains("confidence"));
}

TEST(DiarizedUtteranceTests, DecodingFailures) {
    // In order, the rows have a missing id, a malformed id, no speaker, a time as text, a time as
    // a boolean, no text, and a confidence as text. A whole number is accepted as a time, but true
    // is not taken as 1. Confidence may be absent or null, yet a wrong type there still fails.
    for (const char* bad : {
             R"({"speakerId":"A","startTime":1,"endTime":2,"text":"x"})",                     // no id
             R"({"id":"nope","speakerId":"A","startTime":1,"endTime":2,"text":"x"})",         // bad id
             R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","startTime":1,"endTime":2,"text":"x"})",
             R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","speakerId":"A","startTime":"1","endTime":2,"text":"x"})",
             R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","speakerId":"A","startTime":true,"endTime":2,"text":"x"})",
             R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","speakerId":"A","startTime":1,"endTime":2})",
             R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","speakerId":"A","startTime":1,"endTime":2,"text":"x","confidence":"high"})",
         }) {
        EXPECT_THROW(DiarizedUtterance::fromJson(Json::parse(bad)), DecodingError) << bad;
    }
    // The end time and the confidence are both absent here. Only the end time is required, so that
    // is what makes this fail.
    EXPECT_THROW(SpeakerTurn::fromJson(Json::parse(R"({"speakerId":"A","startTime":1})")), DecodingError);
}

// ---- Recording phase, language warning, window position ----

TEST(RecordingPhaseTests, DerivedValuesTable) {
    // One row holds a phase and the four values derived from it, so a new phase needs a row of its
    // own here.
    struct Row {
        RecordingPhase phase;
        bool processing, active;
        const char *title, *icon;
    };
    // Downloading and processing count as both processing and active, while recording is active
    // only. Title and icon do not go in step: a warning or an error offers "Start Recording"
    // again, as idle does, but shows the triangle in place of the microphone.
    const Row rows[] = {
        {RecordingPhase::downloadingModel("M"), true, true, "Processing...", "hourglass"},
        {RecordingPhase::processing("M"), true, true, "Processing...", "hourglass"},
        {RecordingPhase::recording(), false, true, "Stop Recording", "record.circle.fill"},
        {RecordingPhase::idle(), false, false, "Start Recording", "mic.fill"},
        {RecordingPhase::completed(), false, false, "Start Recording", "mic.fill"},
        {RecordingPhase::languageWarning(), false, false, "Start Recording", "exclamationmark.triangle.fill"},
        {RecordingPhase::error(), false, false, "Start Recording", "exclamationmark.triangle.fill"},
    };
    for (const auto& r : rows) {
        // The checks run in a loop and look alike when they fail, so the trace adds the number of
        // the phase.
        SCOPED_TRACE(static_cast<int>(r.phase.kind()));
        EXPECT_EQ(r.phase.isProcessing(), r.processing);
        EXPECT_EQ(r.phase.isActive(), r.active);
        EXPECT_EQ(r.phase.actionTitle(), r.title);
        EXPECT_EQ(r.phase.iconName(), r.icon);
    }
    EXPECT_EQ(RecordingPhase(), RecordingPhase::idle());
}

TEST(RecordingPhaseTests, EqualityIncludesTheModelName) {
    EXPECT_EQ(RecordingPhase::processing("Parakeet V2"), RecordingPhase::processing("Parakeet V2"));
    EXPECT_NE(RecordingPhase::processing("Parakeet V2"), RecordingPhase::processing("Cloud"));
    // The model name is the same on both sides, so the kind of phase has to count as well as the
    // name.
    EXPECT_NE(RecordingPhase::processing("Parakeet V2"), RecordingPhase::downloadingModel("Parakeet V2"));
    EXPECT_NE(RecordingPhase::completed(), RecordingPhase::idle());
    EXPECT_EQ(RecordingPhase::downloadingModel("X").modelName(), "X");
    // A phase that carries no model answers with nullopt, not with an empty name.
    EXPECT_EQ(RecordingPhase::recording().modelName(), std::nullopt);
}

TEST(LanguageWarningTests, AllFourFieldsCount) {
    LanguageWarning a{"German", "Parakeet V2", "local/parakeet-tdt-0.6b-v3", "Parakeet V3"};
    auto b = a;
    EXPECT_EQ(a, b);
    // Only the suggested id changes while the names shown stay the same, so equality cannot rest
    // on the display names.
    b.suggestedModelId = "cloud/q7-ultra";
    EXPECT_NE(a, b);
}

TEST(WindowPositionTests, RawValues) {
    EXPECT_EQ(velto::rt::allCases<WindowPosition>(),
              (std::array{WindowPosition::topCenter, WindowPosition::bottomCenter,
                          WindowPosition::topRight, WindowPosition::bottomRight}));
    // The raw text is the spaced, capitalised form. Neither another capitalisation nor the
    // enumerator's own name is accepted, so a setting saved in such a form yields no position.
    EXPECT_EQ(velto::rt::fromRawValue<WindowPosition>("Bottom Center"),
              WindowPosition::bottomCenter);
    EXPECT_EQ(velto::rt::fromRawValue<WindowPosition>("bottom center"), std::nullopt);
    EXPECT_EQ(velto::rt::fromRawValue<WindowPosition>("bottomCenter"), std::nullopt);
    EXPECT_EQ(velto::rt::rawValue(WindowPosition::topRight), "Top Right");
    EXPECT_EQ(Json(WindowPosition::bottomRight).get<WindowPosition>(), WindowPosition::bottomRight);
}

// ---- Vocabulary and custom-mode data ----

TEST(VocabularyEntryDataTests, JsonRoundTripsWithEachDateStrategy) {
    // Both dates are whole seconds, 60 apart. The ISO text checked below carries no fraction of a
    // second, so a fractional date might not come back equal from that strategy.
    VocabularyEntryData e{uuid(7), "velto", "Velto", true, Date::fromTimeIntervalSince1970(1'700'000'000),
                          Date::fromTimeIntervalSince1970(1'700'000'060)};
    for (auto s : {DateStrategy::secondsSinceReferenceDate, DateStrategy::millisecondsSince1970,
                   DateStrategy::iso8601}) {
        SCOPED_TRACE(static_cast<int>(s));
        // Encoding and decoding must be given the same strategy, because a number written as
        // seconds from one starting point means another moment under a different one.
        EXPECT_EQ(VocabularyEntryData::fromJson(e.toJson(s), s), e);
    }
    auto iso = e.toJson(DateStrategy::iso8601);
    EXPECT_EQ(iso["createdAt"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(iso["id"], "00000000-0000-0000-0000-000000000007");
    // The reference date lies 978,307,200 seconds after the 1970 epoch, so the encoded number is
    // 1,700,000,000 - 978,307,200 = 721,692,800.
    EXPECT_EQ(e.toJson(DateStrategy::secondsSinceReferenceDate)["createdAt"], 1'700'000'000.0 - 978'307'200.0);

    // From here on e has no replacement, which is why the null set below decodes to a value equal
    // to it.
    e.replacement.reset();
    EXPECT_FALSE(e.toJson().contains("replacement"));
    auto j = e.toJson();
    j["replacement"] = nullptr;
    j["unknown"] = "ignored";
    EXPECT_EQ(VocabularyEntryData::fromJson(j), e);

    j.erase("isEnabled");
    EXPECT_THROW(VocabularyEntryData::fromJson(j), DecodingError);
    // Encoding afresh drops the null and the unknown key, so the number in place of the flag is
    // the only defect left. A 1 does not count as true.
    j = e.toJson();
    j["isEnabled"] = 1;
    EXPECT_THROW(VocabularyEntryData::fromJson(j), DecodingError);

    auto later = e;
    later.updatedAt = later.updatedAt + 1;
    EXPECT_NE(e, later);
}

TEST(ModeVocabularyEntryDataTests, JsonRoundTrips) {
    ModeVocabularyEntryData m{uuid(3), "k8s", "Kubernetes"};
    EXPECT_EQ(m.toJson(), Json::parse(R"({"id":"00000000-0000-0000-0000-000000000003","input":"k8s",
                                          "replacement":"Kubernetes"})"));
    EXPECT_EQ(ModeVocabularyEntryData::fromJson(m.toJson()), m);
    // An entry without a replacement still decodes, whereas the entry further down has no input,
    // and that is required.
    auto list = Json::parse(R"([{"id":"00000000-0000-0000-0000-000000000003","input":"k8s"}])")
                    .get<std::vector<ModeVocabularyEntryData>>();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].replacement, std::nullopt);
    EXPECT_THROW(ModeVocabularyEntryData::fromJson(Json::parse(R"({"id":"00000000-0000-0000-0000-000000000003"})")),
                 DecodingError);
}

TEST(CustomModeParamsTests, Equality) {
    EXPECT_EQ(UpdateModeParams{}, UpdateModeParams{});
    // The empty parameters have no value for the flag, and that is distinct from false. An update
    // can therefore tell "set to false" from "not given".
    EXPECT_NE(UpdateModeParams{.isEnabled = false}, UpdateModeParams{});

    ModeVocabularyEntryData a{uuid(1), "a", std::nullopt}, b{uuid(2), "b", "B"};
    CreateModeParams p{"Standup", "Summarise", std::nullopt, "en", std::nullopt, {a, b}};
    auto q = p;
    // The same two entries in another order make the parameters unequal, so vocabulary is compared
    // as a sequence and not as a set.
    q.vocabulary = {b, a};
    EXPECT_NE(p, q);

    CustomModeData m{uuid(5), "Standup", "Summarise", "list.bullet", true, Date(), Date()};
    auto n = m;
    // An icon that is present and one that is absent make two otherwise identical modes differ.
    n.icon.reset();
    EXPECT_NE(m, n);
}
