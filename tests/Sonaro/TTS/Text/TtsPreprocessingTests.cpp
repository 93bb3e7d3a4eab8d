// The synthesis text front end: preprocessing, number normalisation, SSML, say-as and the
// phonetic override values, as tables of inputs against what a listener should hear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonaro/TTS/Text/SSMLTagParser.h"
#include "Sonaro/TTS/Text/SayAsInterpreter.h"
#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"

namespace sonaro {
namespace {

// Compares what the text front end produces with the words a listener should hear. Rows of input
// and expected text go through the whole of preprocessing, and further tests take single steps,
// SSML and say-as on their own, so a failure can be traced to a stage. Preprocessing returns text
// together with pronunciation overrides that point at words by index, and those indexes must fit
// the final text, after numbers have been written out. The functions are called without an object
// and no fixture holds state, so the tests can run in any order.
struct TextCase {
    const char* input;
    const char* expected;
};

// Carries nothing but the row. Each TextCase in the suites below becomes a test of its own, so one
// wrong reading does not hide the others.
class PreprocessText : public ::testing::TestWithParam<TextCase> {};

// Looks at the text alone; overrides are checked in separate tests. The input is printed on
// failure because the generated test names carry just a row number.
TEST_P(PreprocessText, ReadsAsExpected) {
    EXPECT_EQ(TtsTextPreprocessor::preprocess(GetParam().input).text, GetParam().expected)
        << "input: " << GetParam().input;
}

// The basic readings. A comma between digits is taken as grouping, so "1,2,3" is 123, while the
// comma in "2020, 30" is followed by a space and stays. A number after "In" is read as a year,
// twenty twenty, but "2024" alone is a plain number. A unit abbreviation takes its plural from the
// number, while the written-out "inch" is left as it is. Digits attached to letters, as in "3rd"
// and "A4", are not touched.
INSTANTIATE_TEST_SUITE_P(
    Normalisation, PreprocessText,
    ::testing::Values(
        TextCase{"", ""},
        TextCase{"It costs $1,250.", "It costs one thousand two hundred fifty dollars."},
        TextCase{"Hello, world", "Hello, world"}, TextCase{"1,2,3", "one hundred twenty-three"},
        TextCase{"In 2020, 30 people", "In twenty twenty, thirty people"},
        TextCase{"pages 10-12", "pages ten to twelve"},
        TextCase{"$5-$10", "five dollars to ten dollars"}, TextCase{"$5", "five dollars"},
        TextCase{"$1", "one dollar"}, TextCase{"£5", "five pounds"}, TextCase{"€2", "two euros"},
        TextCase{"$3.25", "three dollars and twenty-five cents"},
        TextCase{"$1.01", "one dollar and one cent"},
        TextCase{"€0.99", "zero euros and ninety-nine cents"}, TextCase{"12:00", "twelve o'clock"},
        TextCase{"3:05", "three oh five"}, TextCase{"10:30", "ten thirty"},
        TextCase{"3.14", "three point one four"}, TextCase{"0.05", "zero point zero five"},
        TextCase{"2.5kg", "two point five kilograms"}, TextCase{"x.5", "x point five"},
        TextCase{"5kg", "five kilograms"}, TextCase{"1 kg", "one kilogram"},
        TextCase{"one kg", "one kilogram"}, TextCase{"8 fl oz", "eight fluid ounces"},
        TextCase{"2 inch", "two inch"}, TextCase{"2024", "two thousand twenty-four"},
        TextCase{"007", "seven"}, TextCase{"3rd A4", "3rd A4"}, TextCase{"[GIF](jif)", "jif"},
        TextCase{"[a](  )", ""}, TextCase{"“quoted” ‘text’", "\"quoted\" 'text'"},
        TextCase{"<speak>Hello</speak>", "<speak>Hello</speak>"},
        TextCase{"e.g. apples, i.e. fruit", "for example apples, that is fruit"}));

// Readings the plain order of passes got wrong, each with what a listener expects.
INSTANTIATE_TEST_SUITE_P(
    Mends, PreprocessText,
    ::testing::Values(
        TextCase{"call 555-1234", "call five five five, one two three four"},
        TextCase{"Call (555) 123-4567 now",
                 "Call five five five, one two three, four five six seven now"},
        TextCase{"born in 1990 in Paris", "born in nineteen ninety in Paris"},
        TextCase{"since 2005", "since two thousand five"},
        TextCase{"the year 1000", "the year one thousand"},
        TextCase{"the 1990s", "the nineteen nineties"}, TextCase{"the '80s", "the eighties"},
        TextCase{"$1.5", "one dollar and fifty cents"},
        TextCase{"$2.5 billion", "two point five billion dollars"},
        TextCase{"$5 million", "five million dollars"},
        TextCase{"£1.50", "one pound and fifty pence"},
        TextCase{"£0.01", "zero pounds and one penny"}, TextCase{"5 lbs", "five pounds"},
        TextCase{"1 lb", "one pound"}, TextCase{"6 ft", "six feet"}, TextCase{"1 ft", "one foot"},
        TextCase{"20°C", "twenty degrees Celsius"}, TextCase{"1 °F", "one degree Fahrenheit"},
        TextCase{"12in", "twelve inches"}, TextCase{"one in ten", "one in ten"},
        TextCase{"a point in time", "a point in time"}, TextCase{"One kg", "One kilogram"},
        TextCase{"Mr. Smith met Dr. Jones", "Mister Smith met Doctor Jones"},
        TextCase{"cats vs. dogs", "cats versus dogs"},
        TextCase{"apples, pears, etc. and more", "apples, pears, etcetera. and more"},
        TextCase{"-5 degrees", "minus five degrees"}, TextCase{"−3", "minus three"},
        TextCase{"It dropped to -20.", "It dropped to minus twenty."},
        TextCase{"(-2.5 kg)", "(minus two point five kilograms)"},
        TextCase{"owes -$5", "owes minus five dollars"},
        TextCase{"from -5-10", "from minus five to ten"},
        TextCase{"well-known COVID-19", "well-known COVID-nineteen"},
        TextCase{"100%", "one hundred percent"}, TextCase{"2.5 %", "two point five percent"},
        TextCase{"50%off, 5%-10%", "fifty percent off, five percent-ten percent"},
        TextCase{"about 1/2 of them", "about one half of them"},
        TextCase{"2/3, 3/4 or 1/10", "two thirds, three quarters or one tenth"},
        TextCase{"-1/2", "minus one half"}, TextCase{"24/7", "twenty-four/seven"},
        TextCase{"13:45", "thirteen forty-five"}, TextCase{"09:30", "nine thirty"},
        TextCase{"13:00", "thirteen hundred"}, TextCase{"23:05", "twenty-three oh five"},
        TextCase{"0:30", "zero thirty"},
        TextCase{"1 1/2 hours", "one and a half hours"},
        TextCase{"2 3/4 miles or 1 1/2 hr", "two and three quarters miles or one and a half hours"},
        TextCase{"3/4 cup", "three quarters of a cup"},
        // A part of one unit written with its name, either number; a whole number before it
        // makes it more than one.
        TextCase{"3/4 cups, 1/2 hour and 2/3 miles",
                 "three quarters of a cup, one half of an hour and two thirds of a mile"},
        TextCase{"1 3/4 cups", "one and three quarters cups"},
        TextCase{"1/2in and 1/3 h", "one half of an inch and one third of an hour"},
        TextCase{"24:00", "twenty-four hundred"},
        TextCase{"1:30:45", "one hour thirty minutes and forty-five seconds"},
        TextCase{"2:00:01 or 0:05:00", "two hours and one second or five minutes"},
        // With seconds, a time of day after "at", "by", "until" or "from", or with a two-digit
        // hour where no word beside it speaks of a length.
        TextCase{"at 09:30:00", "at nine thirty"},
        TextCase{"14:05:30", "fourteen oh five and thirty seconds"},
        TextCase{"By 7:00:01, from 1:30:00 until 24:00:00",
                 "By seven o'clock and one second, from one thirty until twenty-four hundred"},
        TextCase{"Doors 18:00:00, ends 23:59:59",
                 "Doors eighteen hundred, ends twenty-three fifty-nine and fifty-nine seconds"},
        TextCase{"took 02:15:30, Duration: 01:00:00",
                 "took two hours fifteen minutes and thirty seconds, Duration: one hour"},
        TextCase{"10:30:00 long, 36:00:00 or at 25:00:00",
                 "ten hours and thirty minutes long, thirty-six hours or at twenty-five hours"},
        // An am or pm after it makes one a time of day, as it is without seconds.
        TextCase{"9:30:00 am, 9:30:15 PM", "nine thirty am, nine thirty and fifteen seconds PM"},
        // So does one with points or capitals, or written onto the time, with or without
        // seconds; the suffix stays as written.
        TextCase{"9:30:00 a.m. or 9:30:00 P.M.", "nine thirty a.m. or nine thirty P.M."},
        TextCase{"at 9:30:00am, 9:30am or 1:05:15PM",
                 "at nine thirty am, nine thirty am or one oh five and fifteen seconds PM"},
        TextCase{"1:00:00 a.m., 12:00:00 a.m., 09:30 PM or 9:30 a.m.",
                 "one o'clock a.m., twelve o'clock a.m., nine thirty PM or nine thirty a.m."},
        TextCase{"Come at 9:30am. Leave by 9:30a.m.",
                 "Come at nine thirty am. Leave by nine thirty a.m."},
        // After "for", a zero-padded hour is a time of day; a zero hour, a two-digit one without
        // a leading zero and a one-digit one are lengths.
        TextCase{"an alarm for 07:30:00, a timer for 00:45:00, a run for 10:30:00 or for 1:30:45",
                 "an alarm for seven thirty, a timer for forty-five minutes, a run for ten hours "
                 "and thirty minutes or for one hour thirty minutes and forty-five seconds"},
        TextCase{"3:1", "three to one"},
        TextCase{"16:9, 1:100", "sixteen to nine, one to one hundred"},
        // Forms beside them that keep their readings.
        TextCase{"1:2:3 and 24:30", "one:two:three and twenty-four:thirty"},
        TextCase{"3/4/2024", "three/four/two thousand twenty-four"}));

// Numbers beside other digit runs, letters and points, where a step's search passes a run it
// cannot match in one step.
INSTANTIATE_TEST_SUITE_P(
    DigitRuns, PreprocessText,
    ::testing::Values(
        TextCase{"Call 21 555 123-4567",
                 "Call twenty-one five five five, one two three, four five six seven"},
        TextCase{"A4.5 x", "A4 point five x"},
        TextCase{"12345-678",
                 "twelve thousand three hundred forty-five to six hundred seventy-eight"},
        TextCase{"on 1/2/2020", "on one/two/two thousand twenty"},
        TextCase{"12345 kg and 7in",
                 "twelve thousand three hundred forty-five kilograms and seven inches"},
        TextCase{"123456789012345678901234567890 kg, 3-4",
                 "123456789012345678901234567890 kilograms, three to four"}));

// Word indexes count from zero, so "tomato" after "Say" is 1. The slashes are not part of the raw
// value. Tokens are split at white space, which gives one here, while the scalar tokens hold one
// character each: t, ə, m, ˈ, ɑ, ː, t, o, ʊ make nine.
TEST(Preprocess, InlineOverrideGivesWordIndexAndTokens) {
    auto r = TtsTextPreprocessor::preprocess("Say [tomato](/təmˈɑːtoʊ/) now");
    EXPECT_EQ(r.text, "Say tomato now");
    ASSERT_EQ(r.phoneticOverrides.size(), 1u);
    const auto& o = r.phoneticOverrides[0];
    EXPECT_EQ(o.wordIndex, 1);
    EXPECT_EQ(o.word, "tomato");
    EXPECT_EQ(o.raw, "təmˈɑːtoʊ");
    EXPECT_EQ(o.tokens, std::vector<std::string>{"təmˈɑːtoʊ"});
    EXPECT_EQ(o.scalarTokens.size(), 9u);

    // An override over several words is still a single entry, placed at the index of its first
    // word. The space in the pronunciation gives two tokens.
    auto multi = TtsTextPreprocessor::preprocess("[New York](/nu jɔɹk/) is big");
    ASSERT_EQ(multi.phoneticOverrides.size(), 1u);
    EXPECT_EQ(multi.phoneticOverrides[0].wordIndex, 0);
    EXPECT_EQ(multi.phoneticOverrides[0].tokens, (std::vector<std::string>{"nu", "jɔɹk"}));

    // The x before the bracket counts as a word before the override, so the index is 1 although
    // the text joins to "xy".
    auto joined = TtsTextPreprocessor::preprocess("x[y](/a/)");
    EXPECT_EQ(joined.text, "xy");
    ASSERT_EQ(joined.phoneticOverrides.size(), 1u);
    EXPECT_EQ(joined.phoneticOverrides[0].wordIndex, 1);

    // With slashes the bracketed word stays in the text and the value becomes an override; without
    // them, as in "[GIF](jif)", the value replaces the word.
    EXPECT_EQ(TtsTextPreprocessor::preprocess("[GIF](/dʒɪf/)").text, "GIF");
    // A blank pronunciation or a blank word does not make an override, and then the source stays
    // in the text with its brackets.
    for (const char* notConstruct : {"[word](/ /)", "[ ](/a/)"}) {
        auto kept = TtsTextPreprocessor::preprocess(notConstruct);
        EXPECT_EQ(kept.text, notConstruct);
        EXPECT_TRUE(kept.phoneticOverrides.empty());
    }
}

// The index cannot be fixed when the element is first parsed: "25" is one word at that point, and
// each number written out before the element moves it further along.
TEST(Preprocess, SsmlOverrideLandsOnItsWordAfterNumbersAreWritten) {
    // "25" becomes "twenty-five", two words: "apples" is word 4 of the final text.
    auto r = TtsTextPreprocessor::preprocess("I have 25 <phoneme ph='ˈæpəlz'>apples</phoneme>");
    EXPECT_EQ(r.text, "I have twenty-five apples");
    ASSERT_EQ(r.phoneticOverrides.size(), 1u);
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 4);
    EXPECT_EQ(r.phoneticOverrides[0].word, "apples");

    // "$3.25" becomes six words before the element.
    auto money = TtsTextPreprocessor::preprocess(
        "Pay $3.25 for <phoneme ph='x'>it</phoneme> and [this](/y/)");
    // Counted from zero, the final text runs Pay, three, dollars, and, twenty, five, cents, for,
    // it: the element is word 8. Then come "and" at 9 and the bracketed "this" at 10, so both
    // kinds of override are counted in the same text.
    ASSERT_EQ(money.phoneticOverrides.size(), 2u);
    EXPECT_EQ(money.phoneticOverrides[0].wordIndex, 8);
    EXPECT_EQ(money.phoneticOverrides[1].wordIndex, 10);
}

// The two overrides come from different notations and touch in the text. Their order in the list
// is fixed, SSML first, and the indexes may be equal but must not run backwards.
TEST(Preprocess, SsmlAndBracketOverridesOnOneWordKeepSsmlFirst) {
    auto r = TtsTextPreprocessor::preprocess("<phoneme ph='a'>x</phoneme>[y](/b/)");
    ASSERT_EQ(r.phoneticOverrides.size(), 2u);
    EXPECT_EQ(r.phoneticOverrides[0].raw, "a");
    EXPECT_EQ(r.phoneticOverrides[1].raw, "b");
    EXPECT_LE(r.phoneticOverrides[0].wordIndex, r.phoneticOverrides[1].wordIndex);
}

TEST(NumberSteps, EdgeCasesOfSingleSteps) {
    // The first point is passed over because "1.2" is followed by another point; the search then
    // goes on and finds "2.3". In the next line no digit stands before the point, so nothing is
    // read.
    EXPECT_EQ(TtsTextPreprocessor::normalizeDecimals("1.2.3"), "1.two point three");
    EXPECT_EQ(TtsTextPreprocessor::normalizeDecimals(".5 and x .5"), ".5 and x .5");
    // Each step may leave digits for a later one: 13:45 becomes "13 45", and the integer step
    // turns those into words. Minutes above 59 and hours of three digits are no clock time and
    // stay as they are.
    EXPECT_EQ(TtsTextPreprocessor::normalizeClockTimes("24:00, 7:60, 123:45 and 13:45"),
              "24 hundred, 7:60, 123:45 and 13 45");
    EXPECT_EQ(TtsTextPreprocessor::normalizeClockTimes("3:00"), "3 o'clock");
    // Twenty nines do not fit in 64 bits, so the amount is left as written, sign included, and not
    // cut to a wrong number.
    EXPECT_EQ(TtsTextPreprocessor::normalizeCurrency("$99999999999999999999"),
              "$99999999999999999999");
    // The character is the Arabic-Indic digit three. It is a digit in Unicode, but this step
    // converts the ASCII digits.
    EXPECT_EQ(TtsTextPreprocessor::normalizeIntegers("٣"), "٣");
    // The plural goes where speech puts it: on the last word of "fluid ounce" but on the first of
    // "degree Celsius". "inch" takes es, and "foot" is irregular.
    EXPECT_EQ(TtsTextPreprocessor::pluralizeUnit("inch"), "inches");
    EXPECT_EQ(TtsTextPreprocessor::pluralizeUnit("fluid ounce"), "fluid ounces");
    EXPECT_EQ(TtsTextPreprocessor::pluralizeUnit("foot"), "feet");
    EXPECT_EQ(TtsTextPreprocessor::pluralizeUnit("degree Celsius"), "degrees Celsius");
}

TEST(Overrides, TokenDerivations) {
    // The same value is cut in two ways. The first list splits at white space and keeps "oʊ"
    // whole; the second has one character per entry and keeps the inner spaces, with the outer
    // ones trimmed from both.
    auto [tokens, scalars] = TtsTextPreprocessor::overrideTokens(" h ə l oʊ ");
    EXPECT_EQ(tokens, (std::vector<std::string>{"h", "ə", "l", "oʊ"}));
    EXPECT_EQ(scalars, (std::vector<std::string>{"h", " ", "ə", " ", "l", " ", "o", "ʊ"}));
    EXPECT_EQ(TtsTextPreprocessor::overrideTokens("a\tb").first,
              (std::vector<std::string>{"a", "b"}));
    // The SSML rule differs from the bracket rule above: a tab does not separate tokens, and an
    // empty value gives one empty token, not an empty list.
    EXPECT_EQ(SSMLProcessor::phonemeTokens("a\tb"), std::vector<std::string>{"a\tb"});
    EXPECT_EQ(SSMLProcessor::phonemeTokens(""), std::vector<std::string>{""});
}

// One row: the tokens of an override, the tokens that may be used, and what is left after mapping.
struct MapCase {
    std::vector<std::string> tokens;
    TtsTokenSet allowed;
    std::vector<std::string> expected;
};

TEST(Overrides, MapTokensToVocabulary) {
    // A token in the vocabulary is kept. One that is not may be replaced: t͡ʃ by the single letter
    // ʧ, ɹ by r, "oʊ" by its part "o". If the replacement is missing as well, the token is
    // dropped, so t͡ʃ vanishes where just "i" is allowed. Tokens unknown one by one can still
    // match when joined, as x and y do in "xy". An empty vocabulary leaves nothing.
    const std::vector<MapCase> cases = {
        {{"t͡ʃ", "i"}, {"ʧ", "i"}, {"ʧ", "i"}},
        {{"t͡ʃ", "i"}, {"i"}, {"i"}},
        {{"a", "ɪ"}, {"a", "ɪ"}, {"a", "ɪ"}},
        {{"a", "ɪ"}, {"a"}, {"a"}},
        {{"x", "y"}, {"xy"}, {"xy"}},
        {{"ɹ", "oʊ"}, {"r", "o"}, {"r", "o"}},
        {{"a"}, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TtsTextPreprocessor::mapTokensToVocabulary(c.tokens, c.allowed), c.expected);
}

TEST(Overrides, WordRuleCountsEmojiSymbolsAndApostrophes) {
    // Unicode gives # the Emoji property, as it is the base of a keycap emoji, so a plain #
    // counts; the hyphen has no such property.
    EXPECT_TRUE(containsEmoji("#"));
    EXPECT_FALSE(containsEmoji("-"));
    EXPECT_EQ(SSMLProcessor::countWordsBefore("C# is a * b end", 13), 5);
    // The curly apostrophe belongs to its word, so "don’t" is one word and the count is 2, not 3.
    EXPECT_EQ(SSMLProcessor::countWordsBefore("don’t stop x", 11), 2);
}

// The last two fields run in parallel: entry i of each belongs to the same override, in the order
// the overrides are returned.
struct SsmlCase {
    const char* input;
    const char* text;
    std::vector<int> indexes;
    std::vector<std::vector<std::string>> tokens;
};

// Runs SSML processing alone, without number or unit reading, so the expected text holds what the
// tags themselves produce.
TEST(Ssml, DocumentsAgainstTextAndOverrides) {
    // Tag and attribute names match in any case. An element without the attribute it needs, such
    // as phoneme without ph, stays in the text as written. An alias is counted by its words: "x y
    // and w" puts w at 3. In the nested row the inner phoneme is resolved and the outer sub stays
    // as markup, whose words sub, alias and a come before c, so c is at 3 as well.
    const std::vector<SsmlCase> cases = {
        {"plain text", "plain text", {}, {}},
        {"Say <phoneme alphabet='ipa' ph='təˈmeɪtoʊ'>tomato</phoneme> twice",
         "Say tomato twice",
         {1},
         {{"təˈmeɪtoʊ"}}},
        {"<PHONEME PH='a b'>x</PHONEME>", "x", {0}, {{"a", "b"}}},
        {"<phoneme alphabet='x-sampa'>tomato</phoneme>",
         "<phoneme alphabet='x-sampa'>tomato</phoneme>",
         {},
         {}},
        {"<sub alias='World Wide Web'>WWW</sub>", "World Wide Web", {}, {}},
        {"<sub alias='a'></sub>", "a", {}, {}},
        {"<say-as interpret-as='characters'>abc</say-as>", "a b c", {}, {}},
        {"<say-as>abc</say-as>", "<say-as>abc</say-as>", {}, {}},
        {"<sub alias='x y'>z</sub> and <phoneme ph='p'>w</phoneme>", "x y and w", {3}, {{"p"}}},
        {"<sub alias='a'><phoneme ph='b'>c</phoneme></sub>",
         "<sub alias='a'>c</sub>",
         {3},
         {{"b"}}},
        {"<phoneme ph=''>x</phoneme>", "x", {0}, {{""}}},
        {"<say-as interpret-as=\"date\" format=\"dmy\">25/12/2023</say-as>",
         "twenty-fifth December twenty twenty-three",
         {},
         {}},
    };
    for (const auto& c : cases) {
        auto r = SSMLProcessor::process(c.input);
        EXPECT_EQ(r.text, c.text) << c.input;
        std::vector<int> indexes;
        std::vector<std::vector<std::string>> tokens;
        // Collects the overrides into plain lists, so that a missing, extra or misplaced one shows
        // up in a single comparison.
        for (const auto& o : r.phoneticOverrides) {
            indexes.push_back(o.wordIndex);
            tokens.push_back(o.tokens);
        }
        EXPECT_EQ(indexes, c.indexes) << c.input;
        EXPECT_EQ(tokens, c.tokens) << c.input;
    }
    // An empty ph still makes an override. Its token list holds one empty string, as the row above
    // shows, but its scalar tokens are empty since there are no characters to split.
    auto empty = SSMLProcessor::process("<phoneme ph=''>x</phoneme>");
    ASSERT_EQ(empty.phoneticOverrides.size(), 1u);
    EXPECT_TRUE(empty.phoneticOverrides[0].scalarTokens.empty());
}

struct SayAsCase {
    const char* content;
    const char* interpretAs;
    const char* format;  // null: none
    const char* expected;
};

// Content that does not suit its type comes back unchanged, so a listener hears the source and not
// a made-up reading: "5-6" as a cardinal, 1/0 as a fraction, or an unknown type. The type name is
// matched without regard to case or outer spaces, but a line break is not trimmed, so "cardinal\n"
// is unknown. The digits type differs: it drops what is no digit, and "abc" gives an empty text.
TEST(SayAs, Renderings) {
    // Dates are read month first unless the format says otherwise, so 13/1/2020 has no valid month
    // and stays, and an unknown format acts like the default. Years are read in pairs, with
    // exceptions: 2005 is "two thousand five", 1905 has an "oh", 1900 ends in "hundred", and 999
    // or 10000 are plain numbers. Fractions name halves, thirds and quarters and otherwise use
    // ordinals; over one they say "over". A mixed 1 1/2 is "one and one half" here, not the "one
    // and a half" of running text.
    const std::vector<SayAsCase> cases = {
        {"abc", "characters", nullptr, "a b c"},
        {"", "spell-out", nullptr, ""},
        {"42", " Cardinal ", nullptr, "forty-two"},
        {"42", "cardinal\n", nullptr, "42"},
        {" 5 ", "currency", nullptr, " 5 "},
        {"abc", "cardinal", nullptr, "abc"},
        {"-", "cardinal", nullptr, "-"},
        {"007", "cardinal", nullptr, "seven"},
        {"0", "number", nullptr, "zero"},
        {"1,234", "cardinal", nullptr, "one thousand two hundred thirty-four"},
        {"-5", "cardinal", nullptr, "minus five"},
        {"5-6", "cardinal", nullptr, "5-6"},
        {"99999999999999999999", "cardinal", nullptr, "99999999999999999999"},
        {"3.14", "cardinal", nullptr, "three point one four"},
        {"12", "ordinal", nullptr, "twelfth"},
        {"112", "ordinal", nullptr, "one hundred twelfth"},
        {"111", "ordinal", nullptr, "one hundred eleventh"},
        {"20", "ordinal", nullptr, "twentieth"},
        {"100", "ordinal", nullptr, "one hundredth"},
        {"0", "ordinal", nullptr, "zeroth"},
        {"21st", "ordinal", nullptr, "twenty-first"},
        {"101", "ordinal", nullptr, "one hundred first"},
        {"x5y6", "digits", nullptr, "five six"},
        {"abc", "digits", nullptr, ""},
        {"7/4", "date", nullptr, "7/4"},
        {"7/4", "date", "md", "July fourth"},
        {"13/1/2020", "date", nullptr, "13/1/2020"},
        {"12/25/2023", "date", "MDY", "December twenty-fifth twenty twenty-three"},
        {"12/25/2023", "date", "whatever", "December twenty-fifth twenty twenty-three"},
        {"2000", "date", "y", "two thousand"},
        {"2005", "date", "y", "two thousand five"},
        {"2010", "date", "y", "twenty ten"},
        {"1905", "date", "y", "nineteen oh five"},
        {"1900", "date", "y", "nineteen hundred"},
        {"1000", "date", "y", "one thousand"},
        {"999", "date", "y", "nine hundred ninety-nine"},
        {"10000", "date", "y", "ten thousand"},
        {"12:00", "time", nullptr, "twelve o'clock"},
        {"0:05", "time", nullptr, "zero oh five"},
        {"14:30", "time", nullptr, "fourteen thirty"},
        {"3:45 PM", "time", nullptr, "3:45 PM"},
        {"7", "time", nullptr, "7"},
        {"5'30\"", "time", nullptr, "five minutes thirty seconds"},
        {"1'", "time", nullptr, "one minute"},
        {"0'0\"", "time", nullptr, "0'0\""},
        {"555-1234", "telephone", nullptr, "five five five one two three four"},
        {"1/2", "fraction", nullptr, "one half"},
        {"2/2", "fraction", nullptr, "two halves"},
        {"3/4", "fraction", nullptr, "three quarters"},
        {"2/3", "fraction", nullptr, "two thirds"},
        {"5/8", "fraction", nullptr, "five eighths"},
        {"1 1/2", "fraction", nullptr, "one and one half"},
        {"1+1/2", "fraction", nullptr, "one and one half"},
        {"-1/2", "fraction", nullptr, "minus one half"},
        {"-1 1/2", "fraction", nullptr, "minus one and one half"},
        {"3/1", "fraction", nullptr, "three over one"},
        {"1/0", "fraction", nullptr, "1/0"},
        {"a/b", "fraction", nullptr, "a/b"},
        {"1 2/0", "fraction", nullptr, "1 2/0"},
    };
    for (const auto& c : cases) {
        // A null format has to become an empty optional first, because a string_view must not be
        // built from a null pointer.
        auto format = c.format ? std::optional<std::string_view>(c.format) : std::nullopt;
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.interpretAs, format), c.expected)
            << c.interpretAs << " of " << c.content;
    }
}

}  // namespace
}  // namespace sonaro
