/*
 * Checks the plain values behind the history screen: a stored item's counts, labels, search,
 * relative time and JSON form, then the filter with its date ranges, and the sort orders. Most
 * tests are tables of inputs and expected results run through one loop, starting from a single
 * baseline item whose fields a case overrides. Instants are written as ISO 8601 text, and the
 * current time, locale and zone are passed in or injected, so results don't depend on the
 * machine's clock or settings.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Models/HistoryFilter.h"
#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Models/HistorySortOrder.h"
#include "runtime/Dependencies.h"
#include "runtime/Text.h"

using namespace velto::core;
using velto::rt::Date;
using velto::rt::DateStrategy;
using velto::rt::DecodingError;
using velto::rt::Json;
using velto::rt::Uuid;

namespace {

// Calling value() makes a literal that can't be parsed fail the test instead of passing on a
// made-up date.
Date iso(const char* text) { return velto::rt::parseISO8601(text, true).value(); }

const CalendarEnvironment enUS{"en_US", "UTC"};

// The baseline item. Its id and dates are fixed, so two calls with the same arguments give equal
// items, and its optional fields stay unset, which the JSON tests rely on.
HistoryItemData item(std::string text = "Hello world", double duration = 12) {
    HistoryItemData h;
    h.id = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value();
    h.text = std::move(text);
    h.timestamp = iso("2026-03-18T15:00:00Z");
    h.modelName = "Parakeet V2";
    h.modelProvider = "parakeet";
    h.duration = duration;
    h.tags = {"Work", "ideas"};
    h.lastModified = iso("2026-03-18T15:05:00Z");
    return h;
}

}  // namespace

TEST(HistoryItemDataTests, WordAndCharacterCounts) {
    struct Case {
        std::string text;
        std::size_t words, characters;
    };
    // A run of whitespace separates words once, so "two  words" has 2 words but 10 characters. The
    // line separator U+2028 and the no-break space also end a word: the fifth case has 4 words,
    // and 4 + 1 + 6 + 1 + 3 + 1 + 4 = 20 characters.
    const Case cases[] = {
        {"", 0, 0},
        {" \n\t\r\n ", 0, 5},  // CR LF is one character
        {"two  words", 2, 10},
        {"  leading and trailing  ", 3, 24},
        {"line\nbreaks\u2028and\u00A0nbsp", 4, 20},
        {"e\u0301t\u00E9", 1, 3},                 // a combining accent joins its letter
        {"\U0001F44D\U0001F3FD \U0001F1E9\U0001F1EA", 2, 3},  // skin tone and a flag are one character each
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto h = item(c.text);
        EXPECT_EQ(h.wordCount(), c.words);
        EXPECT_EQ(h.characterCount(), c.characters);
    }
}

// The counting shortcut for ASCII keeps the split's rule: each separator between two letters,
// every ASCII byte and some others (malformed UTF-8 included).
TEST(HistoryItemDataTests, WordCountAgreesWithTheSplit) {
    // No counts are written down here. The two functions only have to agree, so the list can
    // include characters whose status as whitespace is easy to get wrong, such as the zero-width
    // space U+200B.
    std::vector<std::string> separators;
    for (int b = 1; b < 0x80; ++b) separators.emplace_back(1, static_cast<char>(b));
    // The last three are not valid UTF-8: a byte that never occurs in it, and two sequences cut
    // off before their end.
    for (const char* s : {"\u0085", "\u00A0", "\u1680", "\u2009", "\u200B", "\u2029", "\u3000",
                          "\uFEFF", "\xFF", "\xC3", "\xE2\x80"})
        separators.emplace_back(s);
    for (const auto& sep : separators) {
        // Puts the separator between letters, doubled in front, at the end and on its own, which
        // are the places where a count could gain or lose an empty word.
        for (const auto& text : {"a" + sep + "b", sep + sep + "a", "a" + sep, sep}) {
            // Prints control characters and broken bytes in escaped form, so a failing case can be
            // read.
            SCOPED_TRACE(::testing::PrintToString(text));
            EXPECT_EQ(velto::rt::text::wordCount(text),
                      velto::rt::text::splitOnWhitespace(text).size());
        }
    }
}

TEST(HistoryItemDataTests, FormattedDuration) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are cut, not rounded: 59.9 stays "59s" and does not become a minute, and 125.7 is 2
    // * 60 + 5. There is no hour unit, so 3600 gives "60m 0s".
    const Case cases[] = {{0, "0s"}, {0.99, "0s"}, {59.9, "59s"}, {60, "1m 0s"}, {125.7, "2m 5s"},
                          {3600, "60m 0s"}, {3725, "62m 5s"}};
    for (const auto& c : cases) EXPECT_EQ(item("x", c.seconds).formattedDuration(), c.text) << c.seconds;
}

TEST(HistoryItemDataTests, ModelDisplayName) {
    struct Case {
        const char *provider, *label;
    };
    // Provider names are matched without regard to case. Some have a label of their own, such as
    // "Local" for parakeet or spellings with inner capitals; the last two cases show a name of
    // several words getting a capital on each word and small letters after it.
    const Case cases[] = {{"parakeet", "Local"},   {"Parakeet", "Local"},   {"groq", "Groq"},
                          {"OpenAI", "OpenAI"},    {"openai", "OpenAI"},    {"deepgram", "Deepgram"},
                          {"ASSEMBLYAI", "AssemblyAI"}, {"cloud", "Cloud"}, {"sarvam ai", "Sarvam Ai"},
                          {"ELEVEN labs", "Eleven Labs"}};
    for (const auto& c : cases) {
        auto h = item();
        h.modelProvider = c.provider;
        EXPECT_EQ(h.modelDisplayName(), std::string("Parakeet V2 (") + c.label + ")") << c.provider;
    }
}

TEST(HistoryItemDataTests, MatchesSearch) {
    auto h = item("The quick brown fox");
    struct Case {
        const char* query;
        bool matches;
    };
    // The query may match part of the text, the model name ("parakeet v2") or a tag ("IDEAS",
    // "work"). It is not trimmed: " fox " fails because the text ends right after "fox". An empty
    // query matches.
    const Case cases[] = {{"", true},        {"QUICK", true}, {"brown fox", true}, {"parakeet v2", true},
                          {"IDEAS", true},   {"work", true},  {"slow", false},     {" fox ", false},
                          {"ox", true}};
    for (const auto& c : cases) EXPECT_EQ(h.matchesSearch(c.query), c.matches) << c.query;
    // Only the "a" differs in case here; folding it must also work next to a letter outside ASCII.
    auto accented = item("Ça va");
    EXPECT_TRUE(accented.matchesSearch("ÇA"));
}

TEST(HistoryItemDataTests, RelativeTimestampInTheInjectedLocaleAndZone) {
    Date now = iso("2026-03-18T15:30:00Z");
    struct Case {
        const char* timestamp;
        const char* text;
    };
    // The largest unit that fits at least once is used, and the rest is dropped: 13:00 to 15:30 is
    // "2 hours ago", and ten days are "1 week ago". A difference of zero is worded as the future,
    // "in 0 seconds".
    const Case cases[] = {
        {"2026-03-18T15:30:00Z", "in 0 seconds"},
        {"2026-03-18T15:29:15Z", "45 seconds ago"},
        {"2026-03-18T15:29:00Z", "1 minute ago"},
        {"2026-03-18T13:00:00Z", "2 hours ago"},
        {"2026-03-15T15:30:00Z", "3 days ago"},
        {"2026-03-08T15:30:00Z", "1 week ago"},
        {"2026-01-01T00:00:00Z", "2 months ago"},
        {"2024-03-18T15:30:00Z", "2 years ago"},
        {"2026-03-21T15:30:00Z", "in 3 days"},
    };
    for (const auto& c : cases) {
        auto h = item();
        h.timestamp = iso(c.timestamp);
        EXPECT_EQ(h.relativeTimestamp(now, enUS), c.text) << c.timestamp;
    }
    auto h = item();
    h.timestamp = iso("2026-03-18T13:00:00Z");
    // The same two and a half hours in German. The zone differs too, but elapsed time doesn't
    // depend on it.
    EXPECT_EQ(h.relativeTimestamp(now, CalendarEnvironment{"de_DE", "Europe/Berlin"}), "vor 2 Stunden");

    // Without arguments the instant and the environment come from the dependencies.
    velto::rt::DependencyValues values;
    // Only the instant is set, so the language comes from the default environment, and the English
    // text below depends on that default.
    values.set<velto::rt::DateKey>([now] { return now; });
    auto text = velto::rt::DependencyValues::withValues(values, [&] { return h.relativeTimestamp(); });
    EXPECT_EQ(text, "2 hours ago");
}

TEST(HistoryItemDataTests, JsonRoundTripsAndOmitsAbsentOptionals) {
    auto h = item();
    auto j = h.toJson(DateStrategy::iso8601);
    // The seven optional fields are unset and must be left out, not written as null. Comparing
    // with parsed JSON keeps the layout of the literal out of the check.
    EXPECT_EQ(j, Json::parse(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","text":"Hello world",
        "timestamp":"2026-03-18T15:00:00Z","modelName":"Parakeet V2","modelProvider":"parakeet","duration":12.0,
        "isFavorite":false,"tags":["Work","ideas"],"wasEdited":false,"isSynced":false,
        "lastModified":"2026-03-18T15:05:00Z"})"));
    EXPECT_EQ(HistoryItemData::fromJson(j, DateStrategy::iso8601), h);

    h.modelId = "local/parakeet-tdt-0.6b-v2";
    h.audioFilePath = "E621E1F8.wav";
    h.language = "en";
    h.confidence = 0.93;
    h.speed = 5;
    h.accuracy = 4;
    h.originalText = "hello world";
    h.wasEdited = true;
    h.isFavorite = true;
    h.isSynced = true;
    // Writing and reading must use the same date strategy, as the JSON does not say which one was
    // used. ISO 8601 without fractions is already covered above.
    for (auto s : {DateStrategy::secondsSinceReferenceDate, DateStrategy::millisecondsSince1970,
                   DateStrategy::iso8601WithFractionalSeconds}) {
        auto full = h.toJson(s);
        // The 11 required fields and the 7 optional ones set above. A new field changes this
        // number.
        EXPECT_EQ(full.size(), 18u);
        EXPECT_EQ(HistoryItemData::fromJson(full, s), h);
    }
    // Nulls read as absent.
    auto withNulls = item().toJson();
    withNulls["modelId"] = nullptr;
    withNulls["speed"] = nullptr;
    EXPECT_EQ(HistoryItemData::fromJson(withNulls), item());
}

TEST(HistoryItemDataTests, DecodingFailures) {
    const auto good = item().toJson();
    // These are the non-optional fields. Leaving out one of them is an error, not a reason to fall
    // back to a default, even for the flags and the empty-able tag list.
    for (const char* key : {"id", "text", "timestamp", "modelName", "modelProvider", "duration", "isFavorite", "tags",
                            "wasEdited", "isSynced", "lastModified"}) {
        // Starts from the good object each time, so exactly one field is missing when decoding
        // fails.
        auto j = good;
        j.erase(key);
        EXPECT_THROW(HistoryItemData::fromJson(j), DecodingError) << key;
    }
    struct Bad {
        const char* key;
        Json value;
    };
    // Values are not converted to fit: a fraction is refused for the whole-number speed, true is
    // not a duration, and one number among the tags rejects the item. The ISO timestamp fails
    // because the default date strategy, used here, does not write dates as text.
    const Bad bad[] = {{"tags", Json::parse(R"(["a", 1])")}, {"speed", 2.5}, {"speed", "fast"},
                       {"isFavorite", "yes"},                {"duration", true}, {"confidence", "high"},
                       {"timestamp", "2026-03-18T15:00:00Z"}};
    for (const auto& b : bad) {
        auto j = good;
        j[b.key] = b.value;
        EXPECT_THROW(HistoryItemData::fromJson(j), DecodingError) << b.key << " = " << b.value;
    }
}

TEST(HistoryFilterTests, ActivityResetAndEquality) {
    HistoryFilter f;
    EXPECT_FALSE(f.isActive());
    f.onlyEdited = true;
    EXPECT_TRUE(f.isActive());
    f.reset();
    EXPECT_EQ(f, HistoryFilter());

    HistoryFilter a, b;
    // The same two providers go in by different routes and in opposite order; the filters must
    // still be equal.
    a.providers = {"parakeet", "cloud"};
    b.providers.insert("cloud");
    b.providers.insert("parakeet");
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.isActive());

    HistoryFilter d;
    // Choosing a range activates the filter by itself, even the custom one with no dates given.
    d.dateRange = HistoryFilter::DateRange::custom;
    EXPECT_TRUE(d.isActive());
    HistoryFilter m;
    // A limit of zero still counts as a limit: what matters is that it is set, not its value.
    m.maxDuration = 0;
    EXPECT_TRUE(m.isActive());
}

TEST(DateRangeTests, RawValues) {
    using R = HistoryFilter::DateRange;
    // Listed in the order the cases are enumerated, since the loop below pairs them by index. The
    // texts double as raw values, so changing one would stop existing values from being read back.
    const char* raws[] = {"Today", "Yesterday", "This Week", "This Month", "Last 30 Days", "Last 90 Days",
                          "This Year", "Custom"};
    auto all = velto::rt::allCases<R>();
    // Stops the test on a mismatch, because the loop would otherwise index past the end of the
    // texts.
    ASSERT_EQ(all.size(), std::size(raws));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(velto::rt::rawValue(all[i]), raws[i]);
        EXPECT_EQ(velto::rt::fromRawValue<R>(raws[i]), all[i]);
    }
    // Reading is exact, including case: only "Today" is known.
    EXPECT_EQ(velto::rt::fromRawValue<R>("today"), std::nullopt);
}

TEST(DateRangeTests, StartDatesFollowTheCalendar) {
    using R = HistoryFilter::DateRange;
    struct Case {
        const char* now;
        CalendarEnvironment env;
        R range;
        const char* start;
    };
    const CalendarEnvironment deDE{"de_DE", "UTC"};
    const CalendarEnvironment newYork{"en_US", "America/New_York"};
    // The named days, weeks, months and years start at midnight, while the 30 and 90 day ranges
    // keep the time of day, 15:30. For New York, 02:00 UTC on 18 March is still 22:00 on the 17th,
    // so today starts at 04:00 UTC on the 17th. Thirty days before 11:30 EDT is 11:30 EST, which
    // is 16:30 UTC and not 15:30.
    const Case cases[] = {
        // Wednesday 2026-03-18 15:30 UTC.
        {"2026-03-18T15:30:00Z", enUS, R::today, "2026-03-18T00:00:00Z"},
        {"2026-03-18T15:30:00Z", enUS, R::yesterday, "2026-03-17T00:00:00Z"},
        {"2026-03-18T15:30:00Z", enUS, R::thisWeek, "2026-03-15T00:00:00Z"},  // weeks start on Sunday
        {"2026-03-18T15:30:00Z", deDE, R::thisWeek, "2026-03-16T00:00:00Z"},  // ... and on Monday here
        {"2026-03-18T15:30:00Z", enUS, R::thisMonth, "2026-03-01T00:00:00Z"},
        {"2026-03-18T15:30:00Z", enUS, R::last30Days, "2026-02-16T15:30:00Z"},
        {"2026-03-18T15:30:00Z", enUS, R::last90Days, "2025-12-18T15:30:00Z"},
        {"2026-03-18T15:30:00Z", enUS, R::thisYear, "2026-01-01T00:00:00Z"},
        {"2026-03-18T15:30:00Z", enUS, R::custom, "2026-03-18T15:30:00Z"},
        // Weeks that begin in the previous year.
        {"2026-01-01T12:00:00Z", enUS, R::thisWeek, "2025-12-28T00:00:00Z"},
        {"2026-01-01T12:00:00Z", deDE, R::thisWeek, "2025-12-29T00:00:00Z"},
        // Days begin at local midnight; 30 days back keeps the local time across the DST change.
        {"2026-03-18T15:30:00Z", newYork, R::today, "2026-03-18T04:00:00Z"},
        {"2026-03-18T02:00:00Z", newYork, R::today, "2026-03-17T04:00:00Z"},
        {"2026-03-18T15:30:00Z", newYork, R::last30Days, "2026-02-16T16:30:00Z"},
        {"2026-03-18T15:30:00Z", newYork, R::thisMonth, "2026-03-01T05:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.now) + " " + c.env.localeIdentifier + " " +
                     c.env.timeZoneIdentifier + " " + std::string(velto::rt::rawValue(c.range)));
        EXPECT_EQ(velto::rt::formatISO8601(startDate(c.range, iso(c.now), c.env)), c.start);
        // The end is the given instant whatever the range, so "yesterday" runs from yesterday's
        // midnight up to now, and the end needs no calendar.
        EXPECT_EQ(endDate(c.range, iso(c.now)), iso(c.now));
    }
}

TEST(DateRangeTests, DependencyFormsUseTheInjectedInstant) {
    Date now = iso("2026-03-18T15:30:00Z");
    velto::rt::DependencyValues values;
    // No calendar environment is set, so the expected midnight in UTC also relies on the default
    // environment's zone.
    values.set<velto::rt::DateKey>([now] { return now; });
    velto::rt::DependencyValues::withValues(values, [&] {
        EXPECT_EQ(startDate(HistoryFilter::DateRange::yesterday), iso("2026-03-17T00:00:00Z"));
        EXPECT_EQ(endDate(HistoryFilter::DateRange::yesterday), now);
    });
}

TEST(HistorySortOrderTests, RawValuesAndComparisons) {
    const char* raws[] = {"Date (Newest)", "Date (Oldest)", "Duration (Longest)", "Duration (Shortest)",
                          "Text Length"};
    auto all = velto::rt::allCases<HistorySortOrder>();
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(displayName(all[i]), raws[i]);
        EXPECT_EQ(velto::rt::fromRawValue<HistorySortOrder>(raws[i]), all[i]);
    }
    // The name of the enumerator is not a raw value; only the displayed text is.
    EXPECT_EQ(velto::rt::fromRawValue<HistorySortOrder>("dateNewest"), std::nullopt);

    // The two items differ in date, duration and length, so no order sees them as equal. The older
    // one is longer both in time (30 against 10) and in text (10 characters against 9).
    auto older = item("ten chars!", 30);  // 10 characters
    auto newer = item("nine char", 10);   // 9 characters
    newer.timestamp = older.timestamp + 60;
    struct Case {
        HistorySortOrder order;
        bool olderFirst, newerFirst;
    };
    // Both directions are written out, so a comparison that answers the same for either order of
    // arguments fails.
    const Case cases[] = {{HistorySortOrder::dateNewest, false, true},
                          {HistorySortOrder::dateOldest, true, false},
                          {HistorySortOrder::durationLongest, true, false},
                          {HistorySortOrder::durationShortest, false, true},
                          {HistorySortOrder::textLength, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(velto::rt::rawValue(c.order)));
        EXPECT_EQ(isOrderedBefore(c.order, older, newer), c.olderFirst);
        EXPECT_EQ(isOrderedBefore(c.order, newer, older), c.newerFirst);
        // An item never comes before itself. std::sort needs this of a comparison, and it means
        // items with equal keys have no fixed order between them.
        EXPECT_FALSE(isOrderedBefore(c.order, older, older));  // no tie-break
    }
    // Text length counts characters, not bytes.
    EXPECT_FALSE(isOrderedBefore(HistorySortOrder::textLength, item("\u00E9\u00E9"), item("ab")));
}
