// The JSON records of the REST API: exact keys both ways, presence rules, strict types,
// enumerations, the any-of mode and the open object.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VeltoClient/Generated/Operations.h"
#include "VeltoClient/Runtime/JSONCoding.h"
#include "tests/support/ProcessLocale.h"

namespace velto::client {
namespace {

namespace S = Components::Schemas;
using rt::DecodingError;

using RoundTrip = std::function<Json(const Json&)>;

// Hides the record type behind a plain function from Json to Json, so that records of unrelated
// types can share one table. A DecodingError from the decoding step passes through to the caller,
// which the tests on refused input rely on.
template <class T>
RoundTrip via() {
    return [](const Json& j) { return encodeJSON(decodeJSON<T>(j)); };
}

// One row per record type. The tests below derive their broken inputs from these two texts, so
// they must be exact: a required key left out of minimal makes its round trip throw, and an
// optional key put into minimal makes the test on missing members fail, since erasing that key
// would not throw.
struct RecordCase {
    const char* name;
    RoundTrip roundTrip;
    // Every key the record knows, as the server would send it.
    std::string full;
    // The required keys alone (the full text when empty: every key is required).
    std::string minimal;
    // Keys that still decode when their value is an object of unknown members.
    std::vector<std::string> acceptsAnyObject = {};
};

// Used twice: as a record of its own and as the currentEntry nested in the vocabulary conflict
// reply. The two times differ in form, one whole and one with a fraction, so both number forms
// must survive the round trip.
const char* vocabularyEntryJSON =
    R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","input":"gpt","replacement":"GPT","isEnabled":true,"version":3,"createdAt":1700000000000,"updatedAt":1700000000500.5})";
// Also nested as currentMode in the mode conflict reply. Its vocabulary entry has only id, input
// and replacement, unlike the fuller entry above, which has a version and times as well.
const char* customModeJSON =
    R"({"id":"A1","name":"Mail","instructions":"Be brief","iconName":"envelope","language":"de","translateTo":"en","vocabulary":[{"id":"B2","input":"asap","replacement":"as soon as possible"}],"isEnabled":false,"sortOrder":2,"version":9,"createdAt":1000,"updatedAt":2000.25})";

// The minimal texts often change a value as well as dropping keys, to cover a second form of the
// same field: count is 3 and then 3.5, runtime is "cloud" and then "local", success is true and
// then false. A new record needs only a new row here to run through the four table-driven tests
// below. EditRequest lists context as an exception because the members of that object are all
// optional, so an object holding nothing but unknown members is still a valid context.
std::vector<RecordCase> recordCases() {
    return {
        {"ErrorResponse", via<S::ErrorResponse>(), R"({"error":"Nope","code":"E1"})",
         R"({"error":"Nope"})"},
        {"TranscriptionResponse", via<S::TranscriptionResponse>(),
         R"({"text":"hi","confidence":0.9,"language":"en","duration":1.5,"modelUsed":"s1","provider":"sarvam"})",
         R"({"text":"hi","language":"en","duration":1.5,"modelUsed":"s1","provider":"sarvam"})"},
        {"HistoryItem", via<S::HistoryItem>(),
         R"({"id":"X","timestamp":1500,"duration":2.5,"modelId":"local/parakeet-tdt-0.6b-v2","modelName":"Parakeet","provider":"parakeet","runtime":"local","language":"en","confidence":0.75,"isFavorite":true,"tags":["a","b"]})",
         R"({"id":"X","timestamp":1500.5,"duration":2.5,"modelId":"cloud/s1","runtime":"cloud"})"},
        {"HistorySyncRequest", via<S::HistorySyncRequest>(),
         R"({"items":[{"id":"X","timestamp":1,"duration":2,"modelId":"cloud/s1","runtime":"cloud","tags":[]}]})",
         R"({"items":[]})"},
        {"HistorySyncResponse", via<S::HistorySyncResponse>(), R"({"success":false,"count":3})",
         R"({"success":true,"count":3.5})"},
        {"ModelInfo", via<S::ModelInfo>(),
         R"({"id":"s1","name":"saarika","displayName":"Saarika","provider":"sarvam","runtime":"cloud","description":"Fast","languages":["en","hi"],"speed":0.85,"accuracy":0.9,"attribution":"Sarvam AI","sampleRate":16000,"supportsStreamingInput":true,"supportsStreamingOutput":false,
             "parameters":[{"key":"style","label":"Style","description":"How","type":"select","preferredControl":"auto","defaultValue":"plain","options":[{"value":"plain","label":"Plain","description":"d","example":"e","examplesByLanguage":{"en":"Hello","hi":"Namaste"}}]}]})",
         R"({"id":"s1","name":"saarika","displayName":"Saarika","runtime":"local","sampleRate":16000,"supportsStreamingInput":false,"supportsStreamingOutput":false})"},
        {"ModelParameter", via<S::ModelParameter>(),
         R"({"key":"k","label":"L","description":"d","type":"select","preferredControl":"menu","defaultValue":"v","options":[{"value":"v","label":"V"}]})",
         R"({"key":"k","label":"L","type":"select","options":[]})"},
        {"ModelParameterOption", via<S::ModelParameterOption>(),
         R"({"value":"v","label":"V","description":"d","example":"e","examplesByLanguage":{}})",
         R"({"value":"v","label":"V"})"},
        {"VocabularyEntry", via<S::VocabularyEntry>(), vocabularyEntryJSON,
         R"({"id":"X","input":"gpt","isEnabled":false,"version":0,"createdAt":1000,"updatedAt":1000.0})"},
        {"ModeVocabularyEntry", via<S::ModeVocabularyEntry>(),
         R"({"id":"X","input":"a","replacement":"b"})", R"({"id":"X","input":"a"})"},
        {"CustomMode", via<S::CustomMode>(), customModeJSON,
         R"({"id":"A1","name":"Mail","instructions":"","iconName":"envelope","vocabulary":[],"isEnabled":true,"sortOrder":0,"version":1,"createdAt":1,"updatedAt":2})"},
        {"EditRequest",
         via<S::EditRequest>(),
         R"({"text":"hello","context":{"appBundleId":"org.gnome.TextEditor","appName":"Text Editor","windowTitle":"notes.txt","selectedText":"sel","focusedElementRole":"text","focusedElementLabel":"Body","mode":"general"},"vocabulary":[{"input":"gpt","replacement":"GPT"},{"input":"Velto"}],"sourceLanguage":"en","translateTo":"de","customInstructions":"Be formal"})",
         R"({"text":"hello"})",
         {"context"}},
        {"EditResponse", via<S::EditResponse>(),
         R"({"text":"Hello.","originalText":"hello","success":true,"wasEdited":true,"provider":"p","durationMs":12.5,"error":"none"})",
         R"({"text":"Hello.","originalText":"hello","success":false,"wasEdited":false,"provider":"p"})"},
        {"TrackRequest", via<S::TrackRequest>(),
         R"({"modelId":"cloud/s1","duration":3,"language":"en","confidence":1})",
         R"({"modelId":"cloud/s1","duration":3.25})"},
        {"TrackResponse", via<S::TrackResponse>(), R"({"success":true})", R"({"success":false})"},
        {"latest release", via<Operations::Releases_getLatest::Output::Ok::Body::JsonPayload>(),
         R"({"version":"1.4.0","buildNumber":42,"channel":"nightly","fileName":"Velto.tar.gz","fileSize":1048576,"fileUrl":"https://downloads.example/Velto.tar.gz","releaseNotes":"Fixes","pubDate":"2024-05-06"})",
         R"({"version":"1.4.0","buildNumber":42.5,"channel":"stable","fileName":"f","fileSize":1,"fileUrl":"u","pubDate":"d"})"},
        {"release note",
         via<Operations::Releases_getChangelog::Output::Ok::Body::JsonPayloadPayload>(),
         R"({"version":"1.0","title":"First","releaseNotes":"Notes","pubDate":"2024-01-01"})",
         R"({"version":"1.0","title":"First","pubDate":"2024-01-01"})"},
        {"vocabulary create body", via<Operations::Vocabulary_create::Input::Body::JsonPayload>(),
         R"({"id":"X","input":"a","replacement":"b"})", R"({"id":"X","input":"a"})"},
        {"vocabulary update body", via<Operations::Vocabulary_update::Input::Body::JsonPayload>(),
         R"({"input":"a","replacement":"b","isEnabled":false,"expectedVersion":4})",
         R"({"input":"a","expectedVersion":4})"},
        {"vocabulary update conflict",
         via<Operations::Vocabulary_update::Output::Conflict::Body::JsonPayload>(),
         std::string(R"({"error":"stale","code":"VERSION_CONFLICT","currentEntry":)") +
             vocabularyEntryJSON + "}",
         ""},
        {"mode create body", via<Operations::Modes_create::Input::Body::JsonPayload>(),
         R"({"id":"X","name":"N","instructions":"I","iconName":"star","language":"en","translateTo":"fr","vocabulary":[]})",
         R"({"id":"X","name":"N","instructions":"I"})"},
        {"mode update body", via<Operations::Modes_update::Input::Body::JsonPayload>(),
         R"({"name":"N","instructions":"I","iconName":"star","language":"en","translateTo":"fr","vocabulary":[{"id":"V","input":"a"}],"isEnabled":true,"sortOrder":3,"expectedVersion":8})",
         R"({"name":"N","instructions":"I","iconName":"star","expectedVersion":8})"},
        {"mode update conflict",
         via<Operations::Modes_update::Output::Conflict::Body::JsonPayload>(),
         std::string(R"({"error":"stale","code":"VERSION_CONFLICT","currentMode":)") +
             customModeJSON + "}",
         ""},
        {"bulk delete body", via<Operations::Vocabulary_bulkDelete::Input::Body::JsonPayload>(),
         R"({"ids":["A","B"]})", R"({"ids":[]})"},
        {"bulk delete answer", via<Operations::Modes_bulkDelete::Output::Ok::Body::JsonPayload>(),
         R"({"deleted":3})", R"({"deleted":2.5})"},
        {"delete answer", via<Operations::Modes_deleteOne::Output::Ok::Body::JsonPayload>(),
         R"({"success":false})", R"({"success":true})"},
    };
}

// Pairs each record with the texts to use, the full one first and the minimal one second. An empty
// minimal is replaced by the full text here, so the tests never parse an empty string. The two
// conflict replies take this path.
std::vector<std::pair<RecordCase, std::pair<std::string, std::string>>> cases() {
    std::vector<std::pair<RecordCase, std::pair<std::string, std::string>>> out;
    // The vector returned by recordCases() lives until the loop ends, so the references into it
    // stay valid. Each row is copied into the result, which outlives that vector.
    for (auto& c : recordCases())
        out.push_back({c, {c.full, c.minimal.empty() ? c.full : c.minimal}});
    return out;
}

// Comparing the whole JSON objects catches three faults at once: a key that is lost, a key written
// under another name, and an absent optional written as null. The minimal text matters for the
// last of these, as it leaves the optional keys out.
TEST(WireTypes, RecordsRoundTripWithExactlyTheirKeys) {
    for (const auto& [c, texts] : cases()) {
        SCOPED_TRACE(c.name);
        auto full = Json::parse(texts.first);
        auto minimal = Json::parse(texts.second);
        EXPECT_EQ(c.roundTrip(full), full);
        EXPECT_EQ(c.roundTrip(minimal), minimal);
    }
}

// Starts from the minimal text, adds each remaining known key as null and then one unknown key.
// For ErrorResponse that gives error, code as null and someFutureMember, and the record written
// back must hold error alone. In records whose keys are all required, only the unknown member is
// added.
TEST(WireTypes, NullAndUnknownMembersReadAsAbsentAndAreNotWrittenBack) {
    for (const auto& [c, texts] : cases()) {
        SCOPED_TRACE(c.name);
        auto full = Json::parse(texts.first);
        auto minimal = Json::parse(texts.second);
        Json noisy = minimal;
        for (auto& [key, value] : full.items())
            if (!minimal.contains(key)) noisy[key] = nullptr;
        noisy["someFutureMember"] = Json{{"nested", 1}};
        EXPECT_EQ(c.roundTrip(noisy), minimal);
    }
}

// Walks the minimal text, because each key in it is required and must therefore fail both when
// erased and when null. The changes are made on fresh copies: erasing from the object being walked
// would upset the iteration, and a single shared copy would pile up faults and hide which key
// caused the throw.
TEST(WireTypes, MissingNullOrMistypedRequiredMembersFailTheRecord) {
    for (const auto& [c, texts] : cases()) {
        SCOPED_TRACE(c.name);
        auto minimal = Json::parse(texts.second);
        for (auto& [key, value] : minimal.items()) {
            SCOPED_TRACE(key);
            Json missing = minimal;
            missing.erase(key);
            EXPECT_THROW(c.roundTrip(missing), DecodingError);
            Json null = minimal;
            null[key] = nullptr;
            EXPECT_THROW(c.roundTrip(null), DecodingError);
        }
        // A record must be a JSON object at the top level, so a list or a bare text is refused
        // before any key is looked up.
        EXPECT_THROW(c.roundTrip(Json::array()), DecodingError);
        EXPECT_THROW(c.roundTrip(Json("text")), DecodingError);
    }
}

// Walks the full text so that optional members are checked too: an optional with a wrong type must
// fail the record, not read as absent. One object serves as the wrong value throughout. It is
// neither a scalar nor a list, and a nested record such as currentEntry refuses it because its own
// required keys are missing.
TEST(WireTypes, EveryMemberRefusesAValueOfAnotherJSONType) {
    for (const auto& [c, texts] : cases()) {
        SCOPED_TRACE(c.name);
        auto full = Json::parse(texts.first);
        for (auto& [key, value] : full.items()) {
            // Skips members for which the probe object is valid input, since expecting a throw
            // there would be wrong.
            if (std::find(c.acceptsAnyObject.begin(), c.acceptsAnyObject.end(), key) !=
                c.acceptsAnyObject.end())
                continue;
            SCOPED_TRACE(key);
            Json wrong = full;
            wrong[key] = Json{{"unexpected", true}};
            EXPECT_THROW(c.roundTrip(wrong), DecodingError);
        }
    }
}

// Covers what the table tests can't: values of nearly the right type. The version field serves for
// the integer rules and HistorySyncResponse for plain numbers and Booleans.
TEST(WireTypes, ScalarsAreReadStrictly) {
    struct Case {
        const char* name;
        const char* json;
        bool decodes;
    };
    // Builds a VocabularyEntry text that is complete but for its version. The members passed in
    // come last, after a trailing comma, so the argument must not be empty and must not start with
    // a comma of its own.
    auto entry = [](const char* members) {
        return std::string(
                   R"({"id":"X","input":"a","isEnabled":true,"createdAt":1,"updatedAt":2,)") +
               members + "}";
    };
    // The version has to fit a signed 64-bit integer. 9223372036854775807 is the largest such
    // value and decodes, one more does not, and -9223372036854775808 is the smallest and decodes.
    // 1e300 is a whole number but far out of range, so it must be refused and not clamped.
    const std::vector<std::pair<std::string, bool>> table = {
        {entry(R"("version":3)"), true},
        {entry(R"("version":3.0)"), true},  // a whole number written with a fraction
        {entry(R"("version":3.5)"), false},
        {entry(R"("version":"3")"), false},
        {entry(R"("version":true)"), false},
        {entry(R"("version":9223372036854775807)"), true},
        {entry(R"("version":9223372036854775808)"), false},
        {entry(R"("version":-9223372036854775808)"), true},
        {entry(R"("version":1e300)"), false},
    };
    for (const auto& [json, decodes] : table) {
        SCOPED_TRACE(json);
        if (decodes)
            EXPECT_NO_THROW(decodeJSONText<S::VocabularyEntry>(json));
        else
            EXPECT_THROW(decodeJSONText<S::VocabularyEntry>(json), DecodingError);
    }

    // A number is never read from text or a Boolean; a Boolean never from a number.
    EXPECT_THROW(decodeJSONText<S::HistorySyncResponse>(R"({"success":true,"count":"3"})"),
                 DecodingError);
    EXPECT_THROW(decodeJSONText<S::HistorySyncResponse>(R"({"success":true,"count":true})"),
                 DecodingError);
    EXPECT_THROW(decodeJSONText<S::HistorySyncResponse>(R"({"success":1,"count":3})"),
                 DecodingError);
    // A plain number field takes either spelling, and 3 and 3.0 must give equal records.
    EXPECT_EQ(decodeJSONText<S::HistorySyncResponse>(R"({"success":true,"count":3})"),
              decodeJSONText<S::HistorySyncResponse>(R"({"success":true,"count":3.0})"));
    // The sample rate is an integer; speed and accuracy take any number.
    EXPECT_THROW(
        decodeJSONText<S::ModelInfo>(
            R"({"id":"a","name":"a","displayName":"a","runtime":"cloud","sampleRate":16000.5,"supportsStreamingInput":true,"supportsStreamingOutput":true})"),
        DecodingError);
    // Text that is not JSON, or holds a number that no double can hold, does not decode either.
    for (const char* text :
         {"{not json", R"({"success":true,"count":1e400})", R"({"success":true,"count":-1e400})"}) {
        // The largest double is about 1.8e308, so 1e400 can't be held in either sign. Such input
        // must end in the same DecodingError as broken syntax, so that callers have one error type
        // to catch and never receive an infinity.
        SCOPED_TRACE(text);
        EXPECT_THROW(decodeJSONText<S::HistorySyncResponse>(text), DecodingError);
    }
}

// Matching is by exact spelling: "cloud" is read, while "Local" fails for its capital letter and
// "edge" for being unknown. Unlike an unknown key, an unknown enumeration value is an error and
// does not read as absent.
TEST(WireTypes, EnumerationsMatchTheirRawValuesExactly) {
    // Wraps the one item in a list, so the test sees how a bad element affects the list around it.
    auto item = [](const char* runtime) {
        return std::string(
                   R"([{"id":"X","timestamp":1,"duration":1,"modelId":"cloud/s1","runtime":")") +
               runtime + "\"}]";
    };
    EXPECT_EQ(decodeJSONText<std::vector<S::HistoryItem>>(item("cloud"))[0].runtime,
              S::HistoryItem::RuntimePayload::cloud);
    // One unknown value fails the whole list.
    EXPECT_THROW(decodeJSONText<std::vector<S::HistoryItem>>(item("Local")), DecodingError);
    EXPECT_THROW(decodeJSONText<std::vector<S::HistoryItem>>(item("edge")), DecodingError);

    // The extra members follow the closing bracket of options directly, so each argument has to
    // bring its own leading comma.
    auto parameter = [](const char* extra) {
        return std::string(R"({"key":"k","label":"L","options":[])") + extra + "}";
    };
    auto p = decodeJSONText<S::ModelParameter>(
        parameter(R"(,"type":"select","preferredControl":"auto")"));
    EXPECT_EQ(p.preferredControl, S::ModelParameter::PreferredControlPayload::_auto);
    // The enumerator is spelled _auto because auto is a C++ keyword. The underscore must stay out
    // of the JSON, where the value is "auto" and the key is "type".
    auto written = p.encode();
    EXPECT_EQ(written["type"], "select");
    EXPECT_FALSE(written.contains("_type"));
    EXPECT_EQ(written["preferredControl"], "auto");
    // Null is allowed for an optional enumeration and reads as absent, whereas a wrong spelling
    // such as "AUTO" in the next check is an error.
    EXPECT_FALSE(
        decodeJSONText<S::ModelParameter>(parameter(R"(,"type":"select","preferredControl":null)"))
            .preferredControl.has_value());
    EXPECT_THROW(decodeJSONText<S::ModelParameter>(
                     parameter(R"(,"type":"select","preferredControl":"AUTO")")),
                 DecodingError);
    EXPECT_THROW(decodeJSONText<S::ModelParameter>(parameter(R"(,"type":"multi")")), DecodingError);
    EXPECT_THROW(
        decodeJSONText<Operations::Releases_getLatest::Output::Ok::Body::JsonPayload>(
            R"({"version":"1","buildNumber":1,"channel":"beta","fileName":"f","fileSize":1,"fileUrl":"u","pubDate":"d"})"),
        DecodingError);

    using Channel = Operations::Releases_getLatest::Input::Query::ChannelPayload;
    // Fixes both the number of cases and their order, with "nightly" second, so reordering the
    // enumerators shows up here.
    EXPECT_EQ(allCases<Channel>().size(), 2u);
    EXPECT_EQ(rawValue(allCases<Channel>()[1]), "nightly");
    EXPECT_EQ(fromRawValue<Channel>("Stable"), std::nullopt);
}

// The mode is tried against two alternatives: value1 takes a fixed set of names and value2 takes
// any text. "auto" fits both, so both are set. "Auto" and "general" fit only value2, as would the
// id of a custom mode. Whichever alternatives are set, writing the mode gives back the text that
// was read.
TEST(WireTypes, EditModeReadsIntoEveryAlternativeThatAcceptsIt) {
    using Mode = S::EditRequest::ContextPayload::ModePayload;
    using V1 = Mode::Value1Payload;
    struct Case {
        const char* json;
        std::optional<V1> value1;
        std::optional<std::string> value2;
    };
    const std::vector<Case> table = {
        {R"("auto")", V1::_auto, "auto"},
        {R"("code")", V1::code, "code"},
        {R"("Auto")", std::nullopt, "Auto"},
        {R"("general")", std::nullopt, "general"},
        {R"("6F9619FF-8B86-D011-B42D-00C04FC964FF")", std::nullopt,
         "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.json);
        auto mode = decodeJSONText<Mode>(c.json);
        EXPECT_EQ(mode.value1, c.value1);
        EXPECT_EQ(mode.value2, c.value2);
        EXPECT_EQ(mode.encode(), Json::parse(c.json));
    }
    // None of these is a text, so neither alternative accepts them and the decoding throws. The
    // error must also pass up through the optional context to the whole request, and not leave the
    // mode empty.
    for (const char* json : {"1", "true", "[]", "{}"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(decodeJSONText<Mode>(json), DecodingError);
        EXPECT_THROW(decodeJSONText<S::EditRequest>(
                         std::string(R"({"text":"t","context":{"mode":)") + json + "}}"),
                     DecodingError);
    }
    // value1 wins when writing; a value2 alone that names a built-in mode reads back with both.
    EXPECT_EQ((Mode{V1::chat, "something else"}).encode(), "chat");
    // A mode built by hand with value2 alone is not equal to its own round trip. It is written as
    // "email", which on reading fits value1 as well, so the result has both members set. Compare
    // modes by what they encode to when only the wire value matters.
    Mode built{std::nullopt, "email"};
    auto reread = decodeJSON<Mode>(built.encode());
    EXPECT_EQ(reread.value1, V1::email);
    EXPECT_NE(reread, built);
    // Null or absent leaves the mode absent; an empty context is an empty object.
    EXPECT_FALSE(
        decodeJSONText<S::EditRequest>(R"({"text":"t","context":{"mode":null}})").context->mode);
    // A context with no members set still encodes to {} and not to null.
    EXPECT_EQ(S::EditRequest::ContextPayload{}.encode(), Json::object());
    // An empty vocabulary list is written; an absent one is not.
    EXPECT_EQ(
        (S::EditRequest{"t", std::nullopt, std::vector<S::EditRequest::VocabularyPayloadPayload>{}})
            .encode(),
        Json::parse(R"({"text":"t","vocabulary":[]})"));
}

// The keys are free, so a language code nobody planned for, such as "zz-unknown", is kept with its
// text. This differs from the fixed records, where unknown keys are dropped. The values stay
// strict and must be texts.
TEST(WireTypes, ExamplesByLanguageIsAnOpenObjectOfTexts) {
    using Examples = S::ModelParameterOption::ExamplesByLanguagePayload;
    auto two = decodeJSONText<Examples>(R"({"en":"Hello","zz-unknown":"?"})");
    EXPECT_EQ(two.additionalProperties,
              (std::map<std::string, std::string>{{"en", "Hello"}, {"zz-unknown", "?"}}));
    EXPECT_EQ(decodeJSONText<Examples>("{}").encode(), Json::object());
    // A member that is not text fails the option, its parameter, its model and the whole list.
    auto models =
        R"([{"id":"a","name":"a","displayName":"a","runtime":"cloud","sampleRate":16000,"supportsStreamingInput":true,"supportsStreamingOutput":true,
        "parameters":[{"key":"k","label":"L","type":"select","options":[{"value":"v","label":"V","examplesByLanguage":{"en":1}}]}]}])";
    EXPECT_THROW(decodeJSONText<std::vector<S::ModelInfo>>(models), DecodingError);
}

// Takes the same path as a stored list: encode to JSON, write as text, parse again and compare.
// The default writer is used, so its line breaks and escaped slashes must be readable by the
// decoder, and 0.85 must come back as exactly the same double.
TEST(WireTypes, ACachedModelListReadsBackEqual) {
    // The members are filled by position, so adding or reordering fields in ModelInfo shifts these
    // values. Several neighbours are optionals or texts, and a shift could still compile.
    S::ModelInfo model{"s1",
                       "saarika",
                       "Saarika",
                       "sarvam",
                       S::ModelInfo::RuntimePayload::cloud,
                       std::nullopt,
                       std::vector<std::string>{"en"},
                       0.85,
                       std::nullopt,
                       std::nullopt,
                       16000,
                       true,
                       false,
                       std::vector<S::ModelParameter>{}};
    std::vector<S::ModelInfo> list{model, model};
    // The first model keeps an empty parameter list and the second has none at all. The two must
    // remain distinct after the text form, otherwise the lists would compare unequal.
    list[1].parameters.reset();
    auto text = writeJSON(encodeJSON(list));
    EXPECT_EQ(decodeJSONText<std::vector<S::ModelInfo>>(text), list);
}

// The keys come out in alphabetical order, not in the order of the struct, which starts with the
// modelId. The unset confidence is left out entirely. By default there is a space on both sides of
// the colon, and "/" is written as "\/", which JSON reads as the same character.
TEST(WireTypes, RequestBodiesAreWrittenSortedPrettyAndWithEscapedSlashes) {
    S::TrackRequest request{"cloud/s1", 2.5, "en", std::nullopt};
    EXPECT_EQ(
        writeJSON(request.encode()),
        "{\n  \"duration\" : 2.5,\n  \"language\" : \"en\",\n  \"modelId\" : \"cloud\\/s1\"\n}");
    // Turning both options round gives the compact form, with no blanks and plain slashes. The key
    // order stays the same.
    EXPECT_EQ(writeJSON(request.encode(), {.prettyPrinted = false, .withoutEscapingSlashes = true}),
              R"({"duration":2.5,"language":"en","modelId":"cloud/s1"})");
    // Empty lists and objects stay on one line as [] and {}, while filled ones put each element on
    // its own line, two spaces deeper per level. The object inside the list c therefore starts at
    // four spaces and its member at six.
    EXPECT_EQ(writeJSON(Json::parse(R"({"a":[],"b":{},"c":[1,{"d":"x"}]})")),
              "{\n  \"a\" : [],\n  \"b\" : {},\n  \"c\" : [\n    1,\n    {\n      \"d\" : \"x\"\n  "
              "  }\n  ]\n}");
}

// JSON has no spelling for NaN or infinity. The error must come from encode(), before any text is
// written. The first request puts the bad number in the required duration and the second in the
// optional confidence, so both kinds of field are checked.
TEST(WireTypes, NumbersThatJSONCannotHoldAreRefusedRatherThanSentAsNull) {
    S::TrackRequest request{"m", std::numeric_limits<double>::quiet_NaN()};
    EXPECT_THROW(request.encode(), EncodingError);
    S::TrackRequest infinite{"m", 1, std::nullopt, std::numeric_limits<double>::infinity()};
    EXPECT_THROW(infinite.encode(), EncodingError);
}

// Reading a raw value ignores letter case when it looks for a known type, so "Application/JSON"
// becomes the JSON case. A type built through other() is compared by its exact text instead: the
// lower-case spelling equals json(), the upper-case one does not. An unknown type keeps the letter
// case it came with.
TEST(WireTypes, AcceptableContentTypeReadsItsRawValue) {
    EXPECT_TRUE(AcceptableContentType::fromRawValue("Application/JSON").isJson());
    auto other = AcceptableContentType::fromRawValue("Text/Plain");
    EXPECT_FALSE(other.isJson());
    EXPECT_EQ(other.rawValue(), "Text/Plain");
    EXPECT_EQ(AcceptableContentType::other("application/json"), AcceptableContentType::json());
    EXPECT_NE(AcceptableContentType::other("APPLICATION/JSON"), AcceptableContentType::json());
    ASSERT_EQ(AcceptableContentType::allCases().size(), 1u);

    using Entry = AcceptHeaderContentType<AcceptableContentType>;
    // The default quality is left out of the header. Another one is written with exactly three
    // decimals, so 0.5 becomes "q=0.500", and entries are joined by a comma and a space in the
    // order of the vector.
    EXPECT_EQ(acceptHeaderValue(Entry::defaultValues()), "application/json");
    EXPECT_EQ(
        acceptHeaderValue(std::vector<Entry>{{AcceptableContentType::json(), QualityValue(0.5)}}),
        "application/json; q=0.500");
    EXPECT_EQ(acceptHeaderValue(std::vector<Entry>{
                  {AcceptableContentType::json(), QualityValue()},
                  {AcceptableContentType::other("text/plain"), QualityValue(0.25)}}),
              "application/json, text/plain; q=0.250");
    // The quality is held in whole thousandths: 0.1234 is 123.4 thousandths, of which 123 remain.
    EXPECT_EQ(QualityValue(0.1234).thousandths(), 123);
}

// What goes to the server keeps the C locale's "." in the person's locale (Qt sets it).
class WireTypesInLocale : public ::testing::TestWithParam<std::string> {};

// Two number writers are checked, the header quality and the JSON double, as each could pick up
// the decimal sign of the process locale. In a locale with a decimal comma, 0.25 could turn into
// "0,250", and since the comma also separates header entries, the header would read as a different
// list. A duration written as 2,5 would break the JSON in the same way.
TEST_P(WireTypesInLocale, NumbersReachTheServerWithTheirPoint) {
    // The locale has to be set before the texts are built, or the checks below would run in the
    // locale the process already had.
    VELTO_USE_PROCESS_LOCALE(locale, GetParam());
    using Entry = AcceptHeaderContentType<AcceptableContentType>;
    EXPECT_EQ(acceptHeaderValue(std::vector<Entry>{
                  {AcceptableContentType::json(), QualityValue()},
                  {AcceptableContentType::other("text/plain"), QualityValue(0.25)}}),
              "application/json, text/plain; q=0.250");
    S::TrackRequest request{"cloud/s1", 2.5, "en", std::nullopt};
    EXPECT_EQ(writeJSON(request.encode(), {.prettyPrinted = false, .withoutEscapingSlashes = true}),
              R"({"duration":2.5,"language":"en","modelId":"cloud/s1"})");
}

// Runs the test once for each name that personLocales() returns. The name function is needed
// because GoogleTest accepts only letters, digits and underscores in the suffix of a test name,
// while locale names often hold dots or hyphens.
INSTANTIATE_TEST_SUITE_P(PersonLocales, WireTypesInLocale,
                         ::testing::ValuesIn(velto::testing::personLocales()),
                         velto::testing::localeTestName);

// An Output holds one of several answers, and each accessor either returns its own case or throws
// UnexpectedResponseStatus. The status 503 has no case of its own here and is held as
// Undocumented, so ok() must throw.
TEST(WireTypes, CaseAccessorsNameTheCaseTheyExpected) {
    Operations::History_list::Output undocumented{Undocumented{503, {}}};
    // A try block is used in place of EXPECT_THROW because the contents of the exception are
    // checked too. FAIL() is reached only if ok() returns.
    try {
        (void)undocumented.ok();
        FAIL() << "expected a throw";
    } catch (const UnexpectedResponseStatus& e) {
        EXPECT_EQ(e.expectedStatus, "ok");
        // The exception carries the complete Output, so a caller can still inspect what arrived.
        // The any_cast must name exactly that type, otherwise it throws std::bad_any_cast.
        EXPECT_EQ(std::any_cast<Operations::History_list::Output>(e.response), undocumented);
    }
    Operations::Releases_getLatest::Output notFound{
        Operations::Releases_getLatest::Output::NotFound{}};
    EXPECT_NO_THROW((void)notFound.notFound());
    EXPECT_THROW((void)notFound.ok(), UnexpectedResponseStatus);
    // The nested braces fill the answer from the outside in, down to the error text that is read
    // back through body.json.error. The accessor for the matching case gives access to the body,
    // while asking for badRequest() throws.
    Operations::Transcribe_upload::Output tooLarge{
        Operations::Transcribe_upload::Output::ContentTooLarge{{{{"big"}}}}};
    EXPECT_EQ(tooLarge.contentTooLarge().body.json.error, "big");
    EXPECT_THROW((void)tooLarge.badRequest(), UnexpectedResponseStatus);
}

}  // namespace
}  // namespace velto::client
