/*
 * Checks how recognized words are assigned to speaker turns and how neighbouring utterances of one
 * speaker are joined. Small builders make turns, words and utterances with random ids, and the
 * tables compare only speaker, times and text. attributeWords picks a turn for each word by
 * overlap and groups the words into utterances, while mergeConsecutiveUtterances works on finished
 * utterances without any pause limit. Separate tests cover what the tables leave out: confidence,
 * ids and untouched inputs.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "VeltoCore/Models/DiarizationAttribution.h"

using namespace velto::core;
using velto::rt::Uuid;

namespace {

// Each call draws a new random id, so two words built from the same values still differ. Leaving
// out the confidence means that none is known, not that it is zero.
TranscriptionSegment word(std::string text, double start, double end, std::optional<double> conf = std::nullopt) {
    return TranscriptionSegment{Uuid::random(), std::move(text), start, end, conf};
}

SpeakerTurn turn(std::string speaker, double start, double end) {
    return SpeakerTurn{std::move(speaker), start, end, std::nullopt};
}

DiarizedUtterance utterance(std::string speaker, double start, double end, std::string text,
                            std::optional<double> conf = std::nullopt) {
    return DiarizedUtterance{Uuid::random(), std::move(speaker), start, end, std::move(text), conf};
}

// Speaker, start, end and text of each utterance: what the tests compare (ids are random).
struct Shape {
    std::string speaker;
    double start, end;
    std::string text;
    // Times are compared exactly. This works because the expected starts and ends are taken over
    // unchanged from the inputs and not computed.
    friend bool operator==(const Shape&, const Shape&) = default;
    // Lets a failed comparison print readable shapes, for example A[0,2]"hello world".
    friend std::ostream& operator<<(std::ostream& os, const Shape& s) {
        return os << s.speaker << "[" << s.start << "," << s.end << "]\"" << s.text << "\"";
    }
};

std::vector<Shape> shapes(const std::vector<DiarizedUtterance>& us) {
    std::vector<Shape> out;
    for (const auto& u : us) out.push_back({u.speakerId, u.startTime, u.endTime, u.text});
    return out;
}

}  // namespace

TEST(AttributeWordsTests, Table) {
    struct Case {
        const char* name;
        std::vector<SpeakerTurn> turns;
        std::vector<TranscriptionSegment> words;
        std::vector<Shape> expected;
    };
    // The pause limit for all rows is 0.5. A word from 1 to 2 overlaps a turn ending at 1.2 by 0.2
    // and one starting there by 0.8, so the second wins. Ties are settled by earlier start, then
    // earlier end, then smaller speaker id. For the long word ending at 5, the next at 5.4 is only
    // 0.4 away and joins, though the short word between them ended at 2.
    const std::vector<Case> cases = {
        {"no turns", {}, {word("a", 0, 1)}, {}},
        {"no words", {turn("A", 0, 1)}, {}, {}},
        {"zero-length word is dropped", {turn("A", 0, 5)}, {word("x", 1, 1), word("y", 2, 3)}, {{"A", 2, 3, "y"}}},
        {"touching a turn is no overlap", {turn("A", 0, 1), turn("B", 2, 3)}, {word("x", 1, 2)}, {}},
        {"most overlap wins", {turn("A", 0, 1.2), turn("B", 1.2, 3)}, {word("x", 1, 2)}, {{"B", 1, 2, "x"}}},
        {"tie goes to the earlier start", {turn("B", 1, 3), turn("A", 0, 2)}, {word("x", 1, 2)}, {{"A", 1, 2, "x"}}},
        {"tie with equal starts goes to the earlier end",
         {turn("B", 0, 3), turn("A", 0, 2)}, {word("x", 1, 2)}, {{"A", 1, 2, "x"}}},
        {"tie with equal turns goes to the smaller speaker id",
         {turn("B", 0, 2), turn("A", 0, 2)}, {word("x", 1, 2)}, {{"A", 1, 2, "x"}}},
        {"words out of order are sorted by start",
         {turn("A", 0, 10)}, {word("world", 1.2, 2), word("hello", 0, 1)}, {{"A", 0, 2, "hello world"}}},
        {"a pause of exactly maxGap joins",
         {turn("A", 0, 10)}, {word("a", 1, 2), word("b", 2.5, 3)}, {{"A", 1, 3, "a b"}}},
        {"a longer pause opens a new utterance",
         {turn("A", 0, 10)}, {word("a", 1, 2), word("b", 2.5000001, 3)}, {{"A", 1, 2, "a"}, {"A", 2.5000001, 3, "b"}}},
        {"pause is measured from the group's end, not the last word's",
         {turn("A", 0, 10)}, {word("long", 0, 5), word("in", 1, 2), word("after", 5.4, 6)}, {{"A", 0, 6, "long in after"}}},
        {"A A B A gives three utterances",
         {turn("A", 0, 2), turn("B", 2, 3), turn("A", 3, 5)},
         {word("one", 0, 1), word("two", 1, 2), word("three", 2, 3), word("four", 3, 4)},
         {{"A", 0, 2, "one two"}, {"B", 2, 3, "three"}, {"A", 3, 4, "four"}}},
        {"a group of blanks yields nothing and its neighbours stay apart",
         {turn("A", 0, 1), turn("B", 1, 2), turn("A", 2, 3)},
         {word("hi", 0, 1), word("  ", 1, 1.5), word("", 1.5, 2), word("there", 2, 3)},
         {{"A", 0, 1, "hi"}, {"A", 2, 3, "there"}}},
        {"only the ends of the joined text are trimmed",
         {turn("A", 0, 10)}, {word(" a", 0, 1), word(" b", 1, 2), word("c ", 2, 3)}, {{"A", 0, 3, "a  b c"}}},
        {"NaN times never overlap",
         {turn("A", 0, 10)}, {word("nan", std::numeric_limits<double>::quiet_NaN(), 1), word("ok", 1, 2)},
         {{"A", 1, 2, "ok"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is inclusive: after a word ending at 2, one starting at 2.5 still joins and
        // one at 2.5000001 does not. Words are joined with one space each and only the result is
        // trimmed, so " a", " b" and "c " give "a  b c".
        EXPECT_EQ(shapes(DiarizationAttribution::attributeWords(c.turns, c.words, 0.5)), c.expected);
    }
}

TEST(AttributeWordsTests, ConfidenceIsTheMeanOfPresentValues) {
    // The turns split the words into a, b, c for A and d, e for B. A has two known confidences and
    // one missing; B has none.
    std::vector<SpeakerTurn> turns{turn("A", 0, 3), turn("B", 3, 6)};
    std::vector<TranscriptionSegment> words{word("a", 0, 1, 0.9), word("b", 1, 2), word("c", 2, 3, 0.7),
                                            word("d", 3, 4), word("e", 4, 5)};
    auto out = DiarizationAttribution::attributeWords(turns, words, 0.5);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_TRUE(out[0].confidence);
    // The mean is (0.9 + 0.7) / 2 = 0.8. The word without a confidence is left out of the divisor;
    // counted as zero, it would pull the result down to about 0.53.
    EXPECT_NEAR(*out[0].confidence, 0.8, 1e-12);
    EXPECT_EQ(out[1].confidence, std::nullopt);
}

TEST(AttributeWordsTests, EachCallMakesNewIdsAndLeavesInputsAlone) {
    // Both lists are deliberately out of order, so sorting the caller's data in place would show
    // in the comparison with the copies.
    std::vector<SpeakerTurn> turns{turn("B", 2, 4), turn("A", 0, 2)};
    std::vector<TranscriptionSegment> words{word("b", 2, 3), word("a", 0, 1)};
    auto turnsBefore = turns;
    auto wordsBefore = words;
    auto first = DiarizationAttribution::attributeWords(turns, words, 0.5);
    auto second = DiarizationAttribution::attributeWords(turns, words, 0.5);
    EXPECT_EQ(turns, turnsBefore);
    EXPECT_EQ(words, wordsBefore);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(shapes(first), shapes(second));
    std::set<Uuid> ids;
    for (const auto& u : first) ids.insert(u.id);
    for (const auto& u : second) ids.insert(u.id);
    // Two calls with two utterances each must give four different ids, although the shapes are
    // equal. Callers cannot use these ids to match the results of repeated runs.
    EXPECT_EQ(ids.size(), 4u);
}

TEST(MergeConsecutiveUtterancesTests, Table) {
    struct Case {
        const char* name;
        std::vector<DiarizedUtterance> input;
        std::vector<Shape> expected;
    };
    // Utterances are sorted by start, then joined as long as the speaker stays the same, even
    // across 29 seconds of silence. "a " and " b" become "a   b", because the joining space is
    // added to the two already there. Unlike in attributeWords, an utterance whose text trims to
    // nothing is kept.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"same speaker merges without a gap limit",
         {utterance("A", 0, 1, "first"), utterance("A", 30, 31, "second")}, {{"A", 0, 31, "first second"}}},
        {"inner white space stays", {utterance("A", 0, 1, "a "), utterance("A", 2, 3, " b")}, {{"A", 0, 3, "a   b"}}},
        {"the larger end wins, not the last", {utterance("A", 0, 5, "x"), utterance("A", 2, 3, "y")}, {{"A", 0, 5, "x y"}}},
        {"only neighbours merge",
         {utterance("A", 0, 1, "a"), utterance("B", 1, 2, "b"), utterance("A", 2, 3, "c")},
         {{"A", 0, 1, "a"}, {"B", 1, 2, "b"}, {"A", 2, 3, "c"}}},
        {"sorted by start first",
         {utterance("A", 5, 6, "late"), utterance("B", 2, 3, "mid"), utterance("A", 0, 1, "early")},
         {{"A", 0, 1, "early"}, {"B", 2, 3, "mid"}, {"A", 5, 6, "late"}}},
        {"an empty text is kept", {utterance("A", 0, 1, "  ")}, {{"A", 0, 1, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shapes(DiarizationAttribution::mergeConsecutiveUtterances(c.input)), c.expected);
    }
}

TEST(MergeConsecutiveUtterancesTests, KeepsTheFirstIdAndAveragesConfidencesPerUtterance) {
    auto a = utterance("A", 0, 1, "a", 0.9);
    auto b = utterance("A", 1, 10, "b");
    auto c = utterance("A", 10, 11, "c", 0.5);
    // The input starts with the latest utterance, so the surviving id must come from the earliest
    // one after sorting and not from the first in the list.
    auto out = DiarizationAttribution::mergeConsecutiveUtterances({c, a, b});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, a.id);
    ASSERT_TRUE(out[0].confidence);
    // Each utterance with a confidence counts once, whatever its length: (0.9 + 0.5) / 2 = 0.7.
    // The nine seconds of b carry no value and do not weigh in.
    EXPECT_NEAR(*out[0].confidence, 0.7, 1e-12);

    // An utterance with nothing to join is still trimmed, but its id and confidence pass through
    // unchanged.
    auto single = utterance("B", 2, 3, "  padded  ", 0.4);
    auto one = DiarizationAttribution::mergeConsecutiveUtterances({single});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, single.id);
    EXPECT_EQ(one[0].text, "padded");
    EXPECT_EQ(one[0].confidence, 0.4);

    // When no part has a confidence the result has none either, rather than a mean of zero.
    auto none = DiarizationAttribution::mergeConsecutiveUtterances({utterance("A", 0, 1, "x"), utterance("A", 1, 2, "y")});
    EXPECT_EQ(none[0].confidence, std::nullopt);
}
