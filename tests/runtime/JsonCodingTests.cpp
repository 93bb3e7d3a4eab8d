// What the runtime's JSON reader and writer refuse: integers beyond 64 bits, numbers that are
// not finite, text that is not UTF-8, and required members that are null.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/Json.h"
#include "runtime/JsonFields.h"
#include "runtime/RawValue.h"

// An enumeration of a package that declares nothing but its table, outside velto::rt.
namespace elsewhere {
enum class Shade { light, dark };
}  // namespace elsewhere

// The specialization has to stand before the first conversion of a Shade to or from Json in this
// file, since a template may not be specialized after it has been used implicitly.
template <>
struct velto::rt::RawValueTable<elsewhere::Shade> {
    // The array takes its element type and length from the pairs, so every pair must have the same
    // type. That is why the texts are wrapped in std::string_view. A new enumerator needs its own
    // pair here to have a text.
    static constexpr std::array entries{
        std::pair{elsewhere::Shade::light, std::string_view("Light")},
        std::pair{elsewhere::Shade::dark, std::string_view("Dark")}};
};

using namespace velto::rt;

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double notANumber = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(JsonIntegerTests, IntegersBeyondSixtyFourBitsAreADecodingErrorNotAWrappedValue) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;  // nothing: a decoding error
    };
    // Doubles near 2^63 are too coarse for these limits. Both -9223372036854775809 and
    // -9223372036854776832 round to exactly -2^63 as doubles, so a range check made only after
    // conversion would take them for the minimum. A fraction part of zero is accepted: 4.0 reads
    // as 4, and -2^63 written with .0 still fits.
    const Case cases[] = {
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},  // read as -1 when wrapped
        {"9223372036854775808.0", std::nullopt},
        {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()},
        // Below -2^63 is as much out of range as 2^63 is above it.
        {"-9223372036854775809", std::nullopt},
        {"-9223372036854776832", std::nullopt},
        {"-18446744073709551616", std::nullopt},
        {"4.0", 4},
        {"4.5", std::nullopt},
    };
    for (const auto& c : cases) {
        // The number is spliced in as text so that the parser meets this exact spelling. Parsing
        // itself must succeed for the refused numbers too, because the error is expected from the
        // reads below.
        auto doc = json::parse(std::string(R"({"n": )") + c.text + "}");
        if (c.value) {
            EXPECT_EQ(json::requireInteger(doc, "n"), *c.value) << c.text;
            EXPECT_EQ(json::optionalInteger(doc, "n"), c.value) << c.text;
            EXPECT_EQ(json::require<std::int64_t>(doc, "n"), *c.value) << c.text;
            continue;
        }
        // The optional reads throw as well: a member that is present but out of range is not
        // treated as absent.
        EXPECT_THROW(json::requireInteger(doc, "n"), DecodingError) << c.text;
        EXPECT_THROW(json::optionalInteger(doc, "n"), DecodingError) << c.text;
        EXPECT_THROW(json::require<std::int64_t>(doc, "n"), DecodingError) << c.text;
        EXPECT_THROW(json::optional<std::int64_t>(doc, "n"), DecodingError) << c.text;
    }
    // Narrower integers refuse what they cannot hold instead of truncating it.
    auto doc = json::parse(R"({"big": 4294967296, "negative": -1})");
    // 4294967296 is 2^32, whose low 32 bits are all zero, so truncation would quietly give 0. In
    // the same way -1 would become 4294967295 as an unsigned value.
    EXPECT_THROW(json::require<std::int32_t>(doc, "big"), DecodingError);
    EXPECT_THROW(json::require<std::uint32_t>(doc, "negative"), DecodingError);
    EXPECT_EQ(json::require<std::int64_t>(doc, "big"), 4294967296);
}

TEST(JsonEncodingTests, NumbersThatAreNotFiniteAreAnEncodingErrorNotNull) {
    for (double bad : {inf, -inf, notANumber}) {
        Json j = Json::object();
        EXPECT_THROW(json::set(j, "startTime", bad), EncodingError) << bad;
        EXPECT_THROW(json::setOptional(j, "confidence", std::optional<double>(bad)), EncodingError)
            << bad;
        // A refused set leaves no half-written member behind.
        EXPECT_FALSE(j.contains("startTime"));
        // This value is built without json::set, so json::dump has to find the bad number itself,
        // inside a nested list.
        EXPECT_THROW(json::dump(Json{{"list", {1.0, bad}}}), EncodingError) << bad;
        for (auto strategy : {DateStrategy::secondsSinceReferenceDate,
                              DateStrategy::millisecondsSince1970, DateStrategy::iso8601})
            EXPECT_THROW(
                json::setDate(j, "timestamp", Date::fromTimeIntervalSince1970(bad), strategy),
                EncodingError);
    }
    try {
        Json j = Json::object();
        json::set(j, "endTime", inf);
        FAIL();
    } catch (const EncodingError& e) {
        // The path holds the bare key, while the description puts it in quotes.
        EXPECT_EQ(e.path, "endTime");
        EXPECT_NE(e.description().find("\"endTime\""), std::string::npos);
    }
    // A date too far out for 64-bit milliseconds is refused rather than rounded to anything.
    Json j = Json::object();
    // 1e300 is finite, so a check for infinity or NaN lets it pass. Only the range check on the
    // milliseconds, 1e303 against a limit of about 9.2e18, can refuse it.
    EXPECT_THROW(json::setDate(j, "t", Date::fromTimeIntervalSince1970(1e300),
                               DateStrategy::millisecondsSince1970),
                 EncodingError);
    // The object is the one the date was refused for, so the exact text below also shows that no
    // "t" member was left in it.
    json::set(j, "finite", 2.5);
    EXPECT_EQ(json::dump(j), R"({"finite":2.5})");
}

TEST(JsonEncodingTests, TextThatIsNotUtf8IsTheLayersOwnErrorNeverTheLibrarys) {
    // The entries cover lead bytes without all their continuation bytes, an overlong form, a
    // surrogate, a code point above U+10FFFF and a byte that UTF-8 never uses.
    for (const char* bad :
         {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
        EXPECT_FALSE(json::isValidUtf8(bad)) << bad;
        Json j = Json::object();
        EXPECT_THROW(json::set(j, "selectedText", std::string(bad)), EncodingError);
        EXPECT_THROW(json::set(j, "tags", std::vector<std::string>{"ok", bad}), EncodingError);
        Json raw = Json::object();
        // Assigning through Json directly bypasses json::set, and here the bad text is the key, so
        // json::dump must check member names as well as values.
        raw[bad] = 1;
        EXPECT_THROW(json::dump(raw), EncodingError);
        raw = Json{{"a", {{"b", std::string(bad)}}}};
        try {
            json::dump(raw);
            FAIL();
        } catch (const EncodingError& e) {
            // The path joins the keys from the root down with dots, so the inner member is named
            // and not just the outer one.
            EXPECT_EQ(e.path, "a.b");
        }
    }
    // The last entry is U+10FFFF, the highest code point, which must still pass.
    for (const char* good : {"", "café", "日本語", "\xF0\x9F\x8E\x99", "\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(json::isValidUtf8(good)) << good;
        Json j = Json::object();
        json::set(j, "text", std::string(good));
        EXPECT_EQ(json::parse(json::dump(j))["text"], good);
    }
    // Reading such text is a decoding error too.
    EXPECT_THROW(json::parse("{\"text\": \"caf\xE9\"}"), DecodingError);
}

// A reply that is not JSON (a proxy's or a login page's HTML, a body cut short) is described in
// words a user can be shown, with none of what was read.
TEST(JsonDecodingTests, TextThatIsNotJsonIsDescribedWithoutTheParsersOwnText) {
    struct Row {
        std::string text;
        std::string description;
    };
    // Byte positions count from 1. The cut-off object has 14 bytes, so its error lies at byte 15,
    // one past the end, and empty text fails at byte 1 by the same rule.
    for (const auto& row : std::vector<Row>{
             {"<html><body>Sign in to the network</body></html>",
              "The data is not valid: it is not JSON (at byte 1)."},
             {R"({"text": "half)", "The data is not valid: it is not JSON (at byte 15)."},
             {"", "The data is not valid: it is not JSON (at byte 1)."},
         }) {
        SCOPED_TRACE(row.text);
        try {
            json::parse(row.text);
            ADD_FAILURE() << "parsed";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind, DecodingError::Kind::dataCorrupted);
            EXPECT_EQ(e.description(), row.description);
        }
    }
}

TEST(JsonDecodingTests, ARequiredMemberThatIsNullIsValueNotFoundAndAMissingOneKeyNotFound) {
    auto doc = json::parse(R"({"present": null})");
    // Runs one read and returns the kind of the error it threw, so each expectation below fits on
    // one line.
    auto kindOf = [&](auto read) {
        try {
            read();
        } catch (const DecodingError& e) {
            return e.kind;
        }
        // FAIL() would not compile here, since it returns without a value from a lambda that
        // returns a Kind. The kind returned after it is one that no expectation below asks for, so
        // a read that does not throw fails there too.
        ADD_FAILURE() << "no error";
        return DecodingError::Kind::dataCorrupted;
    };
    using K = DecodingError::Kind;
    EXPECT_EQ(kindOf([&] { json::require<std::string>(doc, "present"); }), K::valueNotFound);
    EXPECT_EQ(kindOf([&] { json::requireInteger(doc, "present"); }), K::valueNotFound);
    EXPECT_EQ(kindOf([&] { json::requireString(doc, "present"); }), K::valueNotFound);
    EXPECT_EQ(kindOf([&] { json::requireDate(doc, "present", DateStrategy::iso8601); }),
              K::valueNotFound);
    EXPECT_EQ(kindOf([&] { json::requireUuid(doc, "present"); }), K::valueNotFound);
    EXPECT_EQ(kindOf([&] { json::require<std::string>(doc, "absent"); }), K::keyNotFound);
    EXPECT_EQ(kindOf([&] { json::requireBool(doc, "absent"); }), K::keyNotFound);
    // For an optional read, null means the same as no value and is not an error.
    EXPECT_EQ(json::optionalString(doc, "present"), std::nullopt);

    DecodingError error(K::valueNotFound, "speakerId", "null value");
    EXPECT_EQ(error.description(),
              "The value for key \"speakerId\" is null where a value is required.");
}

namespace {

struct Reading {
    std::string label;
    double value = 0;
    std::optional<std::int64_t> count;
    std::vector<std::string> tags;
    Date at;
};

// The order of this list decides which error is reported when several members are wrong. Each
// entry ties a JSON key to the struct member it fills.
constexpr std::tuple readingFields{
    json::Field{"label", &Reading::label}, json::Field{"value", &Reading::value},
    json::Field{"count", &Reading::count}, json::Field{"tags", &Reading::tags},
    json::Field{"at", &Reading::at}};

}  // namespace

TEST(JsonFieldListTests, WritesOneMemberPerFieldAndReadsStrictlyInListOrder) {
    // The initializer follows the declaration order of Reading, so reordering its members means
    // changing this line and the one in the next test.
    Reading r{"kitchen", 21.5, std::nullopt, {"a", "b"}, Date::fromTimeIntervalSince1970(0)};
    auto j = json::encodeFields(r, readingFields, DateStrategy::millisecondsSince1970);
    // The empty count is left out altogether, not written as null.
    EXPECT_EQ(j, Json::parse(R"({"label":"kitchen","value":21.5,"tags":["a","b"],"at":0})"));

    r.count = 3;
    j = json::encodeFields(r, readingFields, DateStrategy::millisecondsSince1970);
    // The date strategy must match the one used for writing, because the number in the text does
    // not say which it was.
    auto back = json::decodeFields(j, readingFields, DateStrategy::millisecondsSince1970);
    EXPECT_EQ(back.label, "kitchen");
    EXPECT_EQ(back.count, 3);
    EXPECT_EQ(back.tags, r.tags);
    EXPECT_EQ(back.at, r.at);

    // Gives path and detail as one string, or "decoded" when nothing was thrown.
    auto failure = [](const char* text) -> std::string {
        try {
            json::decodeFields(Json::parse(text), readingFields);
        } catch (const DecodingError& e) {
            return e.path + ": " + e.detail;
        }
        return "decoded";
    };
    // The error concerns the root, so the path is empty and the text begins with the colon.
    EXPECT_EQ(failure("[]"), ": expected an object");
    // The first field in list order that fails is the one named.
    EXPECT_EQ(failure(R"({"label":1,"value":true,"tags":[],"at":0})"), "label: expected a string");
    EXPECT_EQ(failure(R"({"label":"x","value":true,"tags":[],"at":0})"),
              "value: expected a number");
    EXPECT_EQ(failure(R"({"label":"x","value":1,"count":1.5,"tags":[],"at":0})"),
              "count: a whole number was expected");
    // A null count passes because the field is optional, so reading goes on to the missing date.
    EXPECT_EQ(failure(R"({"label":"x","value":1,"count":null,"tags":[]})"), "at: missing value");
}

TEST(JsonFieldListTests, WritingRefusesWhatJsonTextCannotCarry) {
    Reading r{"ok", inf, std::nullopt, {}, Date::fromTimeIntervalSince1970(0)};
    EXPECT_THROW(json::encodeFields(r, readingFields), EncodingError);
    // The number is made valid again so that only the label can cause the second error.
    r.value = 1;
    r.label = "\xFF";
    EXPECT_THROW(json::encodeFields(r, readingFields), EncodingError);
}

// The table alone is enough for single values, object members and vectors to convert. The number 1
// is refused at the end although it is the underlying value of Shade::dark.
TEST(JsonRawValueTests, AnEnumerationWithATableTravelsAsItsRawValueFromAnyNamespace) {
    using elsewhere::Shade;
    EXPECT_EQ(Json(Shade::dark), Json("Dark"));
    // This is Json's own dump, not json::dump.
    EXPECT_EQ((Json{{"shade", Shade::light}}).dump(), R"({"shade":"Light"})");
    EXPECT_EQ(Json("Dark").get<Shade>(), Shade::dark);
    EXPECT_EQ((Json::array({"Light", "Dark"}).get<std::vector<Shade>>()),
              (std::vector{Shade::light, Shade::dark}));
    // Neither another text nor the underlying number reads as a case.
    for (const auto& bad : {Json("dark"), Json(1), Json(nullptr)})
        EXPECT_THROW(bad.get<Shade>(), DecodingError) << bad.dump();
}
