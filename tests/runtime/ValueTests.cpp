/*
 * Pins down the runtime's small value types and services by example: text, identifiers, Base64,
 * dates, JSON, stored preferences, log redaction and injected dependencies. Many tests walk a
 * table of inputs and expected results and name the failing row in the message. The preference
 * tests go from plain coercions to typed holders that read and write through a store, then to the
 * store's own transactions. Some state outlives a test: the logger's reveal switch is class-wide
 * and the count of made greetings is static, so one is put back and the other is measured as a
 * difference.
 */
#include <gtest/gtest.h>

#include "runtime/AppStorage.h"
#include "runtime/Base64.h"
#include "runtime/Dependencies.h"
#include "runtime/Json.h"
#include "runtime/Logger.h"
#include "runtime/Text.h"
#include "runtime/Task.h"
#include "runtime/Uuid.h"

#include <atomic>
#include <limits>
#include <string>
#include <thread>

using namespace velto::rt;

TEST(UuidTests, TextIsUpperCaseAndParsesEitherCase) {
    auto u = Uuid::random();
    auto text = u.uuidString();
    // Stops the test on a wrong length, since the fixed index below would otherwise read past a
    // short text.
    ASSERT_EQ(text.size(), 36u);
    for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
    // Index 14 opens the third group: eight digits, a hyphen, four digits and another hyphen come
    // before it.
    EXPECT_EQ(text[14], '4');  // version 4
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(Uuid::parse(lower), u);
    EXPECT_EQ(Uuid::parse(text), u);
}

// The rows fail for different reasons. The third is one digit short at 35 characters. The fourth
// lacks the first hyphen but has an extra digit at the end, so it is 36 characters long and a
// length check alone would let it through. The last has the right layout but starts with G, which
// is no hexadecimal digit.
TEST(UuidTests, RejectsMalformedText) {
    for (const char* bad : {"", "not-a-uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8C36C-495A-93FC-0C247A3E6E5F0",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

// ---- Dates and JSON ----

TEST(TextTests, AsciiLowercasingChangesOnlyAsciiCapitals) {
    EXPECT_EQ(text::asciiLowercased("HTTPS"), "https");
    // The marks @ [ ` { sit directly beside the two letter ranges, so a range check that is off by
    // one at either end would change one of them.
    EXPECT_EQ(text::asciiLowercased("Set-Cookie: A=B; Path=/@[`{"), "set-cookie: a=b; path=/@[`{");
    // Bytes of other letters stay as they are, unlike Unicode lower-casing.
    EXPECT_EQ(text::asciiLowercased("\xC3\x84RGER.WAV"), "\xC3\x84rger.wav");
    EXPECT_EQ(text::lowercased("\xC3\x84RGER.WAV"), "\xC3\xA4rger.wav");
    // Plain ASCII, control bytes and NUL included, maps as the Unicode mapping does.
    EXPECT_EQ(text::lowercased(std::string("Q\0Z@[\x7F", 6)), std::string("q\0z@[\x7F", 6));
    EXPECT_EQ(text::asciiLowercased(""), "");
}

// A and a differ only in bit 0x20, and so do @ (0x40) and ` (0x60). Comparing with that bit masked
// out would call the last pair equal, so the fold has to test for a letter first.
TEST(TextTests, EqualIgnoringAsciiCaseFoldsOnlyAsciiCapitals) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"EXAMPLE.com", "example.COM", true},
        {"", "", true},
        {"Keep-Alive", "Keep-Alive ", false},
        {"@[`{", "`{@[", false},  // the neighbours of A-Z and a-z do not fold
        {"@", "`", false},
        {"Ã", "Ã¤", false},  // Ä and ä: not ASCII
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::equalIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// A bounded count reads the UTF-8 itself and stops at its bound; both agree on clusters, flags,
// joined emoji and bytes that are no UTF-8 (one character each maximal bad run, as decoding
// with replacement gives).
TEST(TextTests, GraphemesAreCountedWholeOrUpToABound) {
    // The counts follow user-perceived characters, not code points or bytes: four regional
    // indicators pair into two flags, three people joined by U+200D are one, and CR LF is one with
    // the second LF making two. For bad bytes, FF and FE count one each, the cut E2 82 is a single
    // run, but ED A0 80 gives three because A0 can never follow ED.
    const struct {
        std::string text;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\u0301te\u0301", 3},
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},  // two flags
        {"\U0001F469\u200D\U0001F469\u200D\U0001F467", 1},
        {"\r\n\n", 2},
        {"a\xFF\xFE" "b", 4},
        {"\xE2\x82", 1},  // a cut sequence
        {"\xED\xA0\x80", 3},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::graphemeCount(c.text), c.count) << c.text;
        // Runs from a bound of zero to one past the true count, so it covers stopping at once,
        // stopping midway, meeting the end exactly and running out of text first.
        for (std::size_t bound = 0; bound <= c.count + 1; ++bound)
            EXPECT_EQ(text::graphemeCount(c.text, bound), std::min(bound, c.count)) << c.text;
    }
    // The bound is met near the start of a long text.
    const std::string longText = "e\u0301" + std::string(1'000'000, 'a');
    // The accented e is two code points but one character, so it and the first a meet the bound of
    // 2. Without a bound the count is 1 + 1,000,000.
    EXPECT_EQ(text::graphemeCount(longText, 2), 2u);
    EXPECT_EQ(text::graphemeCount(longText), 1'000'001u);
}

// An empty part still counts as a part: "a", "" and "c" keep both separators and give two line
// breaks in a row. No parts at all give an empty text, with no separator.
TEST(TextTests, JoinedPutsTheSeparatorOnlyBetweenParts) {
    const struct {
        std::vector<std::string> parts;
        const char* separator;
        const char* expected;
    } cases[] = {
        {{}, ", ", ""},
        {{"one"}, ", ", "one"},
        {{"a", "", "c"}, "\n", "a\n\nc"},
        {{"x", "y"}, "", "xy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::joined(c.parts, c.separator), c.expected) << c.expected;
        // These views borrow the strings in the row, which outlives them. They check that joining
        // takes views as well as owned strings, with the same result.
        const std::vector<std::string_view> views(c.parts.begin(), c.parts.end());
        EXPECT_EQ(text::joined(views, c.separator), c.expected) << c.expected;
    }
}

// Rounding comes before the choice of unit, so no text shows a full 1000 ms or 60 s. 0.9996 s
// rounds to 1000 ms and becomes "1 s", 59.996 s rounds to 60.00 and becomes "1 min", and 3599.6 s
// becomes "1 h". From an hour up the seconds are rounded into minutes: 7530 s is 2 h 5.5 min,
// shown as "2 h 6 min".
TEST(TextTests, DurationsReadAsPeopleWriteThem) {
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0, "0 s"},           {0.25, "250 ms"},       {0.9994, "999 ms"},   {0.9996, "1 s"},
        {1, "1 s"},           {1.5, "1.5 s"},         {1.2345, "1.23 s"},   {2.1, "2.1 s"},
        {59.99, "59.99 s"},   {59.996, "1 min"},      {90, "1 min 30 s"},   {900, "15 min"},
        {3599.6, "1 h"},      {7200, "2 h"},          {7530, "2 h 6 min"},  {-4, "-4 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::durationText(c.seconds), c.expected) << c.seconds;
}

// A float is widened to double before it is formatted, so 0.3f shows the digits of the nearest
// float, while the double 0.1 stays short. Whole numbers lose their decimal point, and very large
// or small values switch to an exponent.
TEST(TextTests, NumbersReadWithoutTrailingZeros) {
    const struct {
        double value;
        const char* expected;
    } cases[] = {
        {48000, "48000"},   {4.95, "4.95"},         {0.1, "0.1"},     {-2.5, "-2.5"},
        {0, "0"},           {1.0 / 3, "0.3333333333333333"},          {1e-7, "1e-07"},
        {1e16, "1e+16"},    {16000.0f, "16000"},    {0.3f, "0.30000001192092896"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::numberText(c.value), c.expected) << c.expected;
}

// Without skipping, one foreign symbol refuses the whole text. With skipping, such symbols are
// dropped before the groups are checked: "TW-Fu" becomes "TWFu" and decodes to "Man", but "TWF"
// still has only three symbols and is refused. An empty text is a success with no bytes, which
// differs from the empty optional of a refusal.
TEST(Base64Tests, DecodesWholePaddedGroupsAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool skipUnknown;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", false, ""},
        {"TWFu", false, "Man"},
        {"TWE=", false, "Ma"},
        {"TQ==", false, "M"},
        {"+/+/", false, "\xFB\xFF\xBF"},
        {"TWFuTQ==", false, "ManM"},
        {"TQ", false, std::nullopt},        // not a whole group
        {"T===", false, std::nullopt},      // padding in the first two places
        {"TQ==TWFu", false, std::nullopt},  // padding before the last group
        {"TQ=u", false, std::nullopt},      // a symbol after padding
        {"TW-u", false, std::nullopt},      // outside the standard alphabet
        {"TW\nFu", false, std::nullopt},
        {"TW\nF u\n", true, "Man"},  // line breaks and spaces skipped
        {"TW-Fu", true, "Man"},
        {"TWF", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Decoded(c.text, c.skipUnknown), c.bytes) << c.text;
}

// Offsets are taken off to reach UTC: 09:08:09+02:00 and 02:08:09-0500 both name 07:08:09Z, and
// the colon in the offset is optional. A missing zone is refused instead of being read as local
// time.
TEST(DateTests, ISO8601FormatsAndParses) {
    auto d = Date::fromTimeIntervalSince1970(1715065689.123);  // 2024-05-07T07:08:09.123Z
    EXPECT_EQ(formatISO8601(d, false), "2024-05-07T07:08:09Z");
    EXPECT_EQ(formatISO8601(d, true), "2024-05-07T07:08:09.123Z");
    struct Case {
        const char* text;
        bool fractional;
        std::optional<double> expected;
    } cases[] = {
        {"2024-05-07T07:08:09Z", false, 1715065689.0},
        {"2024-05-07T07:08:09.123Z", true, 1715065689.123},
        {"2024-05-07T07:08:09.123Z", false, std::nullopt},  // fractions need the fractional form
        {"2024-05-07T09:08:09+02:00", false, 1715065689.0},
        {"2024-05-07T02:08:09-0500", false, 1715065689.0},
        {"1969-12-31T23:59:59Z", false, -1.0},
        {"2024-13-07T07:08:09Z", false, std::nullopt},
        {"2024-05-07 07:08:09Z", false, std::nullopt},
        {"2024-05-07T07:08:09", false, std::nullopt},
    };
    for (auto& c : cases) {
        auto got = parseISO8601(c.text, c.fractional);
        // Must stop the test on a mismatch, because the comparison below reads the expected value
        // whenever parsing succeeded.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            // Near 1.7e9 adjacent doubles lie about 2.4e-7 apart, so .123 cannot be held exactly
            // and the tolerance allows a few such steps.
            EXPECT_NEAR(got->timeIntervalSince1970(), *c.expected, 1e-6) << c.text;
        }
    }
}

TEST(JsonTests, DateStrategiesRoundTrip) {
    // Half a second is exact in binary and in milliseconds, which lets the round trips below
    // compare for equality.
    auto d = Date::fromTimeIntervalSince1970(1715065689.5);
    // The reference date lies 978307200 seconds after 1970, so this encodes as 736758489.5.
    EXPECT_EQ(encodeDate(d, DateStrategy::secondsSinceReferenceDate), Json(1715065689.5 - 978307200.0));
    EXPECT_EQ(encodeDate(d, DateStrategy::millisecondsSince1970), Json(1715065689500));
    EXPECT_EQ(encodeDate(d, DateStrategy::iso8601), Json("2024-05-07T07:08:09Z"));
    EXPECT_EQ(encodeDate(d, DateStrategy::iso8601WithFractionalSeconds), Json("2024-05-07T07:08:09.500Z"));
    // The plain ISO form is left out because it drops the half second and could not give back the
    // same date.
    for (auto s : {DateStrategy::secondsSinceReferenceDate, DateStrategy::millisecondsSince1970,
                   DateStrategy::iso8601WithFractionalSeconds})
        EXPECT_EQ(decodeDate(encodeDate(d, s), s), d);
    // Text that is no date and text where a number belongs fail with the same error type, so
    // callers need one handler.
    EXPECT_THROW(decodeDate(Json("yesterday"), DateStrategy::iso8601), DecodingError);
    EXPECT_THROW(decodeDate(Json("2024-05-07T07:08:09Z"), DateStrategy::millisecondsSince1970), DecodingError);
}

TEST(JsonTests, OptionalsAreOmittedAndIntegersRejectFractions) {
    Json j = Json::object();
    // An empty optional leaves the key out altogether; it does not write null.
    json::setOptional(j, "absent", std::optional<std::string>{});
    json::setOptional(j, "present", std::optional<std::string>{"x"});
    EXPECT_EQ(j.dump(), R"({"present":"x"})");

    auto doc = json::parse(R"({"n": 3, "f": 3.0, "half": 3.5, "null": null, "s": "3"})");
    // What counts is the value, not its spelling: 3.0 has no fraction and is taken as 3, while 3.5
    // is refused instead of truncated. The text "3" is not converted, and an optional read treats
    // null as absent.
    EXPECT_EQ(json::requireInteger(doc, "n"), 3);
    EXPECT_EQ(json::requireInteger(doc, "f"), 3);
    EXPECT_THROW(json::requireInteger(doc, "half"), DecodingError);
    EXPECT_THROW(json::requireInteger(doc, "s"), DecodingError);
    EXPECT_EQ(json::optionalInteger(doc, "null"), std::nullopt);
    // Caught by hand because the error's kind and text are checked too; FAIL covers the case where
    // nothing is thrown.
    try {
        json::require<std::string>(doc, "missing");
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind, DecodingError::Kind::keyNotFound);
        EXPECT_NE(e.description().find("\"missing\""), std::string::npos);
    }
    // 1e400 is valid JSON syntax but exceeds the largest double, about 1.8e308. It must be an
    // error, not an infinity passed on to the reader.
    for (const char* bad : {"{not json", R"({"count": 1e400})", "-1e400", ""})
        EXPECT_THROW(json::parse(bad), DecodingError) << bad;
}

// ---- Preferences and AppStorage ----

TEST(PreferenceCoercionTests, ReadingCoercionsFollowThePlatform) {
    using V = std::optional<PreferenceValue>;
    // One stored value is read in three ways that need not agree. 3.9 and -3.9 truncate toward
    // zero to 3 and -3 and are both true. "YES" is true but reads as 0, since it holds no number.
    // A missing value, bytes and unrecognised text read as 0 and false.
    struct Case {
        V value;
        std::int64_t integer;
        bool boolean;
        // Whether the value is a whole number in itself, so that the integer reading loses
        // nothing: 4.0 and "007" are, "2.5" is not, and neither is the boolean true although it
        // reads as 1.
        bool exactInt;
    } cases[] = {
        {std::nullopt, 0, false, false},
        {PreferenceValue(std::int64_t{42}), 42, true, true},
        {PreferenceValue(std::int64_t{0}), 0, false, true},
        {PreferenceValue(3.9), 3, true, false},
        {PreferenceValue(-3.9), -3, true, false},
        {PreferenceValue(4.0), 4, true, true},
        {PreferenceValue(0.0), 0, false, true},
        {PreferenceValue(true), 1, true, false},
        {PreferenceValue(std::string("17")), 17, true, true},
        {PreferenceValue(std::string(" 17 ")), 17, true, true},
        {PreferenceValue(std::string("2.5")), 2, true, false},
        {PreferenceValue(std::string("YES")), 0, true, false},
        {PreferenceValue(std::string("true")), 0, true, false},
        {PreferenceValue(std::string("no")), 0, false, false},
        {PreferenceValue(std::string("0")), 0, false, true},
        {PreferenceValue(std::string("007")), 7, true, true},
        {PreferenceValue(std::string("abc")), 0, false, false},
        {PreferenceValue(Bytes{1, 2}), 0, false, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto& c = cases[i];
        EXPECT_EQ(coerceInteger(c.value), c.integer) << "case " << i;
        EXPECT_EQ(coerceBool(c.value), c.boolean) << "case " << i;
        EXPECT_EQ(isExactInt64(c.value), c.exactInt) << "case " << i;
    }
}

// A default is never written to the store. While the key holds nothing, each holder answers with
// its own default, so the two differ at the same moment.
TEST(AppStorageTests, HoldersOfOneKeySeeOneValueWithTheirOwnDefaults) {
    AppStorage<std::string> a("selectedModelID", "");
    AppStorage<std::string> b("selectedModelID", "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(a.get(), "");
    EXPECT_EQ(b.get(), "local/parakeet-tdt-0.6b-v2");
    b.set("cloud/fast");
    EXPECT_EQ(a.get(), "cloud/fast");
    EXPECT_TRUE(a == b);
    auto copy = a;  // a copy is another holder of the same stored value
    copy.set("cloud/accurate");
    EXPECT_EQ(b.get(), "cloud/accurate");
    // Reset removes the stored value. If it stored the default of a instead, b would read an empty
    // text here.
    a.reset();
    EXPECT_EQ(b.get(), "local/parakeet-tdt-0.6b-v2");
}

// The values are written straight to the store, past the holders, and each default differs from
// what a conversion would give. So 7 can only come from truncating 7.9 and 2.0 from widening the
// integer 2, while true shows that the text was rejected and not read as false.
TEST(AppStorageTests, TypedReadsFallBackOnMismatchedStoredValues) {
    auto store = std::make_shared<InMemoryPreferenceStore>();
    AppStorage<bool> flag("autoPaste", true, store);
    AppStorage<std::int64_t> count("count", 5, store);
    AppStorage<double> delay("autoDismissDelay", 3.0, store);
    store->set("autoPaste", std::string("nope"));  // text is not a Bool
    store->set("count", 7.9);
    store->set("autoDismissDelay", std::int64_t{2});
    EXPECT_TRUE(flag.get());
    EXPECT_EQ(count.get(), 7);
    EXPECT_DOUBLE_EQ(delay.get(), 2.0);
}

TEST(AppStorageTests, WithLockIsAtomicAcrossThreads) {
    AppStorage<std::int64_t> counter("counter", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The read, the increment and the write happen under one lock. With a separate get and
            // set, two threads could read the same number and lose an increment, leaving less than
            // 4 × 250.
            for (int i = 0; i < 250; ++i) counter.withLock([](std::int64_t& v) { ++v; });
        });
    // Joining comes before the final read, and a thread still joinable when destroyed would end
    // the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter.get(), 1000);
}

TEST(AppStorageTests, ObserversHearWritesFromOtherHolders) {
    AppStorage<bool> a("hasCompletedOnboarding", false);
    AppStorage<bool> b("hasCompletedOnboarding", false);
    std::vector<bool> seen;
    auto sub = a.observe([&](const bool& v) { seen.push_back(v); });
    b.set(true);
    // Exactly one entry: observing does not report the current value by itself, and the write
    // through b has been reported by the time set returns.
    EXPECT_EQ(seen, std::vector<bool>{true});
}

// ---- Logging ----

TEST(LoggerTests, PrivateValuesAreRedactedUnlessRevealed) {
    std::vector<Logger::Record> records;
    ScopedLogSink sink([&](const Logger::Record& r) { records.push_back(r); });
    Logger logger("app.velto.Velto", "AudioStorageService");
    // Set explicitly so that the outcome does not depend on what ran earlier, and turned off again
    // below for whatever runs next.
    Logger::setRevealPrivate(false);
    logger.info("Saved " + privateValue("/home/ada/rec.wav"));
    Logger::setRevealPrivate(true);
    logger.info("Saved " + privateValue("/home/ada/rec.wav"));
    Logger::setRevealPrivate(false);
    ASSERT_EQ(records.size(), 2u);
    // The first record stays redacted although the switch was on in between, so redaction is
    // settled when the line is logged and not when it is read.
    EXPECT_EQ(records[0].message, "Saved <private>");
    EXPECT_EQ(records[1].message, "Saved /home/ada/rec.wav");
    EXPECT_EQ(records[0].category, "AudioStorageService");
}

TEST(InMemoryPreferenceStoreTests, ANestedFailureUndoesOnlyItsOwnWritesAndNotifications) {
    InMemoryPreferenceStore store;
    std::vector<std::string> heard;
    auto sub = store.observe("", [&](const std::string& k) { heard.push_back(k); });
    // The outer body catches the inner failure itself, so the outer transaction still returns
    // normally and commits. The inner write to "undone" is rolled back alone, together with its
    // pending notification.
    store.transaction([&](PreferenceStore& s) {
        s.set("kept", std::int64_t{1});
        s.set("kept", std::int64_t{2});
        try {
            s.transaction([](PreferenceStore& inner) {
                inner.set("undone", true);
                throw GenericError("inner failure");
            });
        } catch (const GenericError&) {
        }
        EXPECT_TRUE(heard.empty());  // nothing is announced before the commit
    });
    EXPECT_EQ(store.integer("kept"), 2);
    EXPECT_FALSE(store.contains("undone"));
    // Two writes to one key in a transaction are announced once, after the commit, when the last
    // value is in place.
    EXPECT_EQ(heard, std::vector<std::string>{"kept"});
}

TEST(AppStorageTests, AnUnreadableStoreReadsAsTheDefaultAndIsLogged) {
    // Only the read fails. The other overrides do nothing or the bare minimum, and a transaction
    // here just runs its body with no rollback.
    struct BrokenStore final : PreferenceStore {
        std::optional<PreferenceValue> object(std::string_view) const override {
            throw GenericError("database is locked");
        }
        void set(std::string_view, const PreferenceValue&) override {}
        void remove(std::string_view) override {}
        std::vector<std::string> keys() const override { return {}; }
        void transaction(const std::function<void(PreferenceStore&)>& body) override { body(*this); }
        Subscription observe(std::string, Observer) override { return {}; }
    };
    std::vector<Logger::Record> records;
    // Installed before the holder is made, so a record logged while constructing it would also
    // count against the single one expected.
    ScopedLogSink sink([&](const Logger::Record& r) { records.push_back(r); });
    AppStorage<double> delay("autoDismissDelay", 3.0, std::make_shared<BrokenStore>());
    EXPECT_DOUBLE_EQ(delay.get(), 3.0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "Could not read the setting \"autoDismissDelay\": database is locked");
}

namespace {
struct Greeting {
    std::string text;
    // Atomic because a greeting may be made on a task's thread.
    static inline std::atomic<int> made{0};
    static Greeting liveValue() {
        ++made;
        return {"live"};
    }
};
// Reads whichever values are current where it runs, so the same function serves directly and as
// the body of a task.
std::string greeting() { return dependency<Greeting>().text; }
}  // namespace

// Copies are taken between the writes on purpose. The copy is made while the original says "first"
// and keeps it when the original moves to "second"; the third set starts from that copy, and its
// "third" must not reach back.
TEST(DependencyValuesTests, CopiesShareNoOverrideMadeAfterTheCopy) {
    DependencyValues original(DependencyContext::live);
    original.set<Greeting>({"first"});
    DependencyValues copy = original;
    original.set<Greeting>({"second"});
    DependencyValues other = copy;
    other.set<Greeting>({"third"});
    struct Case {
        const DependencyValues* values;
        const char* text;
    } cases[] = {{&original, "second"}, {&copy, "first"}, {&other, "third"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.values->get<Greeting>().text, c.text);
        // What runs with the values, and the tasks it starts, read the same.
        EXPECT_EQ(DependencyValues::withValues(*c.values, greeting), c.text);
        EXPECT_EQ(DependencyValues::withValues(*c.values, [] { return Task::spawn(greeting).value(); }),
                  c.text);
        // Here the current values are carried out of the scope and read after it has ended, so
        // they must not depend on the scope still being active.
        EXPECT_EQ(DependencyValues::withValues(*c.values,
                                               [] { return DependencyValues::current(); })
                      .get<Greeting>()
                      .text,
                  c.text);
    }
}

TEST(DependencyValuesTests, ADefaultIsMadeOnceForAValuesAndItsCopies) {
    DependencyValues values(DependencyContext::live);
    // The count may already be above zero from earlier tests, so only the difference is compared.
    const int before = Greeting::made;
    // Copied before any default exists: a greeting first made through one of the two must still be
    // found by the other.
    DependencyValues copy = values;
    EXPECT_EQ(values.get<Greeting>().text, "live");
    EXPECT_EQ(copy.get<Greeting>().text, "live");
    // An override of another key must not discard the greeting already made, or the count would
    // reach two.
    copy.set<ContinuousClockKey>(std::make_shared<TestClock>());  // another key overridden
    EXPECT_EQ(copy.get<Greeting>().text, "live");
    EXPECT_EQ(Greeting::made - before, 1);
}
