// The vocabulary rescorer: word timings, text matching, the CTC span comparison, resolution,
// and both rescoring passes on small log-probability matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Vocabulary/ContextBiasingConstants.h"
#include "Sonaro/Vocabulary/VocabularyRescorer.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using Rescorer = VocabularyRescorer;
using LogProbs = Rescorer::LogProbs;

namespace {

// One token per letter (a-z are 0-25), apostrophe 26, the word mark 27; words start with the
// mark. 29 classes with the blank.
std::shared_ptr<const CtcTokenizer> letterTokenizer() {
    velto::rt::Json vocab = velto::rt::Json::object();
    // Ids run from 0 for "a" to 25 for "z", so the tests below can write tokens as plain numbers:
    // "xyz" is {23, 24, 25}.
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = c - 'a';
    vocab["'"] = 26;
    // These three bytes are U+2581 in UTF-8. They must equal the Metaspace replacement set below,
    // or the marked words would not find token 27.
    vocab["\xE2\x96\x81"] = 27;
    vocab["<unk>"] = 28;
    velto::rt::Json definition = {
        {"normalizer", {{"type", "Lowercase"}}},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", velto::rt::Json::array()}}}};
    return std::make_shared<const CtcTokenizer>(HuggingFaceTokenizer::fromDefinition(definition));
}

// The result includes the word mark, so "abc" gives {27, 0, 1, 2}: four tokens for three letters.
std::vector<std::int64_t> lettersOf(const std::string& text) {
    return letterTokenizer()->encode(text);
}

// Frames where every class is equally likely: any two token sequences score the same per
// token, so a replacement happens exactly when the bonus is positive.
LogProbs uniform(std::size_t frames, std::size_t classes = 30) {
    // The ids above stop at 28, so 30 columns add one more, 29, the number that rescorer() hands
    // to the spotter. Each entry is -ln 30, about -3.40, so the classes of a frame sum to a
    // probability of 1.
    return LogProbs(frames, std::vector<float>(classes, -std::log(static_cast<float>(classes))));
}

// The letter ids go into the last argument, the CTC token ids, so a term arrives already
// tokenised. Weight and plain token ids stay absent.
CustomVocabularyTerm term(const std::string& text,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt,
                                lettersOf(text));
}

// The first four thresholds are the values the vocabulary loaders use by default; only the minimum
// term length varies between tests. The spotter gets empty models, so the log-probabilities always
// have to come from the test itself.
Rescorer rescorer(std::vector<CustomVocabularyTerm> terms, std::int64_t minTermLength = 3) {
    CustomVocabularyContext vocabulary(std::move(terms), 0.5f, -12, 0.52f, 0.54f, minTermLength);
    CtcKeywordSpotter spotter(CtcModels{}, 29);
    return Rescorer(spotter, vocabulary, letterTokenizer());
}

// Words of one token each, 0.4 s apart; "," and the like attach to the word before.
std::vector<TokenTiming> timings(const std::vector<std::string>& words) {
    // Word i starts at 0.4 * i and ends 0.3 s later, so the third word covers 0.80 to 1.10 s.
    std::vector<TokenTiming> out;
    double t = 0;
    for (const auto& w : words) {
        // Without the leading mark, buildWordTimings glues the token to the word before: "Zefir"
        // and "," become the single word "Zefir,". Other punctuation such as "..." keeps its mark
        // and stays a word of its own.
        const bool attached = !w.empty() && (w == "," || w == "." || w == "!");
        out.push_back({attached ? w : "\xE2\x96\x81" + w, 0, t, t + 0.3, 1});
        // The clock also advances for attached punctuation, so the word after a comma starts one
        // step later than its position in the rebuilt word list suggests.
        t += 0.4;
    }
    return out;
}

struct Pass {
    std::string transcript;
    std::vector<std::string> words;
};

// The transcript argument is a marker: a pass that rebuilds its text from the words never returns
// "unused". The 200 frames of 0.04 s cover 8 s, well past the last word of the lists used here, so
// no window runs off the end.
Rescorer::RescoreOutput termCentric(const Rescorer& r, const std::vector<std::string>& words,
                                    float cbw = 3, float minSimilarity = 0.5f) {
    return r.rescoreTermCentric("unused", timings(words), uniform(200), 0.04, cbw, 0.5,
                                minSimilarity);
}

// The rescorer is taken by value, so the switch and tree set here do not leak into the caller's
// object. With tree false the switch is on but no tree is built, which sends the pass through the
// plain scan of the terms.
Rescorer::RescoreOutput wordCentric(Rescorer r, const std::vector<std::string>& words,
                                    float cbw = 3, float minSimilarity = 0.5f, bool tree = true) {
    r.useBKTree = true;
    if (tree) r.bkTree = BKTree(r.vocabulary.terms);
    return r.rescoreWordCentric("unused", timings(words), uniform(200), 0.04, cbw, 0.5,
                                minSimilarity);
}

}  // namespace

// ---- shared steps ----

TEST(RescorerText, WordTimingsFromTokens) {
    // A word starts at a token with the mark or a leading space and takes in the tokens after it
    // until the next such token. Blank, empty and pad tokens add neither text nor time: "Hello"
    // ends at 0.2, not at 0.35.
    const std::vector<TokenTiming> tokens = {{"\xE2\x96\x81Hel", 1, 0.0, 0.1, 1},
                                             {"lo", 2, 0.1, 0.2, 1},
                                             {"<blank>", 3, 0.2, 0.3, 1},
                                             {"", 4, 0.3, 0.35, 1},
                                             {"\xE2\x96\x81world", 5, 0.4, 0.5, 1},
                                             {" again", 6, 0.6, 0.7, 1},
                                             {"<pad>", 7, 0.7, 0.8, 1},
                                             {"\xE2\x96\x81", 8, 0.8, 0.9, 1},
                                             {"s", 9, 0.9, 1.0, 1}};
    // The bare mark at 0.8 opens a word but has no text, so the word "s" takes its start, 0.9,
    // from the first token with letters.
    EXPECT_EQ(Rescorer::buildWordTimings(tokens),
              (std::vector<Rescorer::WordTiming>{
                  {"Hello", 0.0, 0.2}, {"world", 0.4, 0.5}, {"again", 0.6, 0.7}, {"s", 0.9, 1.0}}));
    // A first token without a mark still opens a word, so a transcript that begins in the middle
    // of a word loses nothing.
    EXPECT_EQ(Rescorer::buildWordTimings({{"lo", 1, 0.5, 0.6, 1}}),
              (std::vector<Rescorer::WordTiming>{{"lo", 0.5, 0.6}}));
    EXPECT_TRUE(Rescorer::buildWordTimings({}).empty());
}

TEST(RescorerText, NormalisationSimilarityCapitalisation) {
    // Apostrophes and hyphens survive because they can be part of a term; other punctuation goes,
    // and the ends are trimmed.
    EXPECT_EQ(Rescorer::normalizeForMatching("  Rock'n'Roll -- live!\n"), "rock'n'roll -- live");
    EXPECT_EQ(Rescorer::normalizeForMatching("Hello,  World!"), "hello world");
    EXPECT_EQ(Rescorer::normalizeForMatching("..."), "");
    // A tab becomes a space but a lone carriage return vanishes, which joins "café" and "no".
    EXPECT_EQ(Rescorer::normalizeForMatching("Caf\xC3\xA9\rNo\tmore"), "caf\xC3\xA9no more");
    // Similarity is 1 minus the edit distance over the longer length, ignoring case: one insertion
    // over four characters gives 0.75. Two empty strings would divide by zero and count as equal
    // instead.
    EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("Cat", "cart"), 0.75f);
    EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("", ""), 1.0f);
    EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("", "ab"), 0.0f);
    // Characters, not bytes: a decomposed accent equals the composed one, CR LF is one.
    EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("Caf\xC3\xA9", "CAFE\xCC\x81"), 1.0f);
    // With CR LF as one character both strings have three, and one of them differs: 1 - 1/3.
    EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("a\r\nb", "a\nb"), 2.0f / 3.0f);
    // Only the first letter is ever raised, and only when the recognised text starts with a
    // capital. A lower-case original does not lower a term's own capitals, as "ZePhyr" shows.
    EXPECT_EQ(Rescorer::matchCapitalization("zephyr", "Zefir"), "Zephyr");
    EXPECT_EQ(Rescorer::matchCapitalization("zephyr", "zefir"), "zephyr");
    EXPECT_EQ(Rescorer::matchCapitalization("ZePhyr", "zefir"), "ZePhyr");
    // The first character takes two bytes here, so upper-casing has to work on whole characters,
    // not on the first byte.
    EXPECT_EQ(Rescorer::matchCapitalization("\xC3\xA9t\xC3\xA9", "Ete"), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(Rescorer::matchCapitalization("zephyr", ""), "zephyr");
}

TEST(RescorerText, FormsOfATermIncludeAliasesOfItsTwins) {
    // Terms that differ only in case share their forms, so asking for the second one also yields
    // the first one's aliases. The "..." alias normalises to nothing and has to be dropped, since
    // an empty form could match any blank span.
    auto r = rescorer({term("Zephyr", std::vector<std::string>{"Zefir", "zephyr net"}),
                       term("ZEPHYR", std::vector<std::string>{"Sefir", "..."}),
                       term("Quinoa", std::vector<std::string>{"Keen-wa"})});
    // The number beside each form is its word count, which tells the passes how long a span to
    // compare. The shared text appears once although both terms supply it.
    EXPECT_EQ(r.normalizedForms(r.vocabulary.terms[1]),
              (std::vector<Rescorer::NormalizedForm>{
                  {"zephyr", 1}, {"zefir", 1}, {"zephyr net", 2}, {"sefir", 1}}));
    const auto forms = r.collectVocabularyForms();
    EXPECT_EQ(forms, (std::unordered_set<std::string>{"zephyr", "zefir", "zephyr net", "sefir",
                                                      "quinoa", "keen-wa"}));
}

TEST(RescorerText, AdaptiveBonus) {
    Rescorer::Config config;
    // Up to three tokens the bonus is unchanged. Above that the expected factor gains 0.3 for each
    // doubling: 6 tokens give 1.3, and 12, two doublings, give 1.6.
    EXPECT_FLOAT_EQ(config.adaptiveCbw(3, 3), 3);
    EXPECT_FLOAT_EQ(config.adaptiveCbw(3, 1), 3);
    EXPECT_FLOAT_EQ(config.adaptiveCbw(3, 6), 3 * 1.3f);
    EXPECT_FLOAT_EQ(config.adaptiveCbw(2, 12), 2 * 1.6f);
    config.useAdaptiveThresholds = false;
    EXPECT_FLOAT_EQ(config.adaptiveCbw(3, 12), 3);

    using C = Rescorer::Config;
    // Each row names a change to the default configuration and the message it must produce;
    // nullopt means the result is valid. One token is the lowest accepted count.
    sonaro::testing::expectValidation<C>(
        C::defaultConfig(),
        {{"defaults", [](C&) {}, std::nullopt},
         {"one token", [](C& c) { c.referenceTokenCount = 1; }, std::nullopt},
         {"none", [](C& c) { c.referenceTokenCount = 0; },
          "referenceTokenCount must be at least 1, got 0"}});
}

TEST(RescorerText, LengthGuardAndStopwordMessage) {
    // The guard compares the shorter length with the longer: 3/8 is 0.375, under the 0.7 limit, so
    // the threshold rises to 0.8. It only ever raises: a caller already asking for 0.9 keeps 0.9.
    auto r = rescorer({});
    EXPECT_FLOAT_EQ(r.applyLengthGuard("abc", "abcdefgh", 0.7f, 0.5f), 0.8f);
    EXPECT_FLOAT_EQ(r.applyLengthGuard("abc", "abcdefgh", 0.7f, 0.9f), 0.9f);
    EXPECT_FLOAT_EQ(r.applyLengthGuard("abcde", "abcdefghij", 0.7f, 0.5f), 0.5f);  // 5 characters
    EXPECT_FLOAT_EQ(r.applyLengthGuard("abc", "abcd", 0.7f, 0.5f), 0.5f);          // ratio 0.75
    EXPECT_EQ(Rescorer::stopwordSpanMessage({"of", "mice"}, 0.85f),
              "    [STOPWORD] span 'of mice' contains stopword, raising threshold to 0.85");
    // The exact count guards the list against accidental edits, so adding or removing a stopword
    // means updating this number.
    EXPECT_EQ(Rescorer::stopwords().size(), 122u);
    // An empty span overlaps nothing, while a single shared index, 3, is enough to make a span
    // used.
    EXPECT_TRUE(Rescorer::isSpanUnused({}, {1}));
    EXPECT_FALSE(Rescorer::isSpanUnused({2, 3}, {3}));
}

// ---- span comparison ----

TEST(RescorerComparison, BonusAgainstTheRecognisedWords) {
    // The window from 0.0 to 0.2 s with no margin holds five frames of 0.04 s, enough for the four
    // tokens of "abc" with its mark. All other classes sit at -50, so no path through them can
    // disturb the two averages.
    auto r = rescorer({});
    // Frames: the recognised "abc" scores -5 per token, the term "xyz" -8.
    LogProbs frames(6, std::vector<float>(30, -50));
    for (std::size_t t = 0; t < 6; ++t) {
        frames[t][27] = -5;  // the word mark
        frames[t][0] = frames[t][1] = frames[t][2] = -5;
        frames[t][23] = frames[t][24] = frames[t][25] = -8;
    }
    // Three term ids are at the count where adaptiveCbw leaves the bonus unscaled, so the sums
    // below are exact: -8 + 3.0 = -5 and -8 + 3.5 = -4.5.
    Rescorer::CTCMatchCandidate candidate{"abc", "xyz", {23, 24, 25}, 0.4f, 1, {0}, 0.0, 0.2};
    auto tie = r.scoreCtcMatch(candidate, frames, 0.04, 3.0f, 0.0);
    EXPECT_FALSE(tie.shouldReplace);  // -8 + 3 equals -5: the recognised words stay
    EXPECT_FLOAT_EQ(tie.originalScore, -5);
    EXPECT_FLOAT_EQ(tie.boostedVocabScore, -5);
    EXPECT_EQ(tie.reason, "CTC-vs-CTC: 'xyz'=-5.00 > 'abc'=-5.00");
    // At -4.5 against -5 the term is strictly better, which is what a replacement requires.
    auto win = r.scoreCtcMatch(candidate, frames, 0.04, 3.5f, 0.0);
    EXPECT_TRUE(win.shouldReplace);
    // The capital of "Abc" carries over to the whole replacement, even though the phrase has two
    // words and the term has one.
    candidate.spanLength = 2;
    candidate.originalPhrase = "Abc de";
    EXPECT_EQ(r.scoreCtcMatch(candidate, frames, 0.04, 3.5f, 0.0).replacement, "Xyz");

    // A window past the last frame scores nothing on either side.
    Rescorer::CTCMatchCandidate late{"abc", "xyz", {23}, 0.4f, 1, {0}, 10.0, 11.0};
    // At 0.04 s per frame, 10 s is frame 250 of a matrix with six. A bonus added to minus infinity
    // changes nothing, so the comparison cannot favour the term.
    auto beyond = r.scoreCtcMatch(late, frames, 0.04, 3, 0.5);
    EXPECT_FALSE(beyond.shouldReplace);
    EXPECT_EQ(beyond.originalScore, -std::numeric_limits<float>::infinity());

    // The tokenizer is removed from a copy because r is needed intact for the empty-phrase check
    // further down.
    auto noTokenizer = r;
    noTokenizer.ctcTokenizer = nullptr;
    auto missing = noTokenizer.scoreCtcMatch(candidate, frames, 0.04, 3, 0);
    EXPECT_FALSE(missing.shouldReplace);
    EXPECT_EQ(missing.reason, "No tokenizer available");
    Rescorer::CTCMatchCandidate nothing{"", "xyz", {23}, 0.4f, 1, {0}, 0.0, 0.2};
    EXPECT_EQ(r.scoreCtcMatch(nothing, frames, 0.04, 3, 0).reason,
              "Empty tokens for original phrase");
}

// ---- resolution ----

TEST(RescorerResolution, ShorterSpansFirstAndNoWordTwice) {
    auto r = rescorer({});
    std::vector<Rescorer::WordTiming> words = {
        {"I", 0, 1}, {"saw", 1, 2}, {"Zefir,", 2, 3}, {"net.", 3, 4}, {"today", 4, 5}};
    // The span length is derived from the indices so the two cannot disagree. Each result already
    // says to replace, so only the order and overlap rules of the resolver decide what is applied.
    auto pending = [](std::vector<std::int64_t> span, float similarity, std::string replacement) {
        Rescorer::PendingReplacement p;
        p.candidate.spanIndices = span;
        p.candidate.spanLength = static_cast<std::int64_t>(span.size());
        p.candidate.originalPhrase = "phrase";
        p.result = {true, -4, -1, replacement, "why"};
        p.similarity = similarity;
        return p;
    };
    // Spans are taken by length, then by falling similarity. "saws" (0.7) claims word 1 and blocks
    // "sow"; "Zephyr" claims word 2 and blocks "Zephyrnet" despite its 0.99. The entry with an
    // empty span has no word to replace and is dropped.
    auto output = r.resolvePendingReplacements(
        {pending({2, 3}, 0.99f, "Zephyrnet"), pending({2}, 0.6f, "Zephyr"),
         pending({1}, 0.6f, "sow"), pending({1}, 0.7f, "saws"), pending({}, 1, "x")},
        words, {}, {});
    // The single-word replacements win; the better of the two for word 1 goes first.
    EXPECT_EQ(output.text, "I saws Zephyr, net. today");
    ASSERT_EQ(output.replacements.size(), 2u);
    EXPECT_EQ(output.replacements[0].replacementWord, "saws");
    EXPECT_EQ(output.replacements[1],
              (Rescorer::RescoringResult{"phrase", -4, std::string("Zephyr"), -1.0f, true, "why"}));
    EXPECT_TRUE(output.wasModified);

    // A two-word replacement keeps the punctuation outside the span and leaves no double space.
    auto joined = r.resolvePendingReplacements({pending({2, 3}, 0.9f, "Zephyrnet")}, words, {}, {});
    // The replacement takes the place of both words: the comma between them goes, and the full
    // stop after the last one stays.
    EXPECT_EQ(joined.text, "I saw Zephyrnet. today");

    auto nothing = r.resolvePendingReplacements({}, words, {}, {});
    EXPECT_EQ(nothing.text, "I saw Zefir, net. today");
    EXPECT_FALSE(nothing.wasModified);
}

// ---- term-centric pass ----

TEST(TermCentricPass, ReplacesSimilarWordsWhenTheBonusWins) {
    auto r = rescorer({term("zephyr")});
    // "Zefir" and "zephyr" are three edits apart over six characters, exactly 0.5, so the minimum
    // similarity is inclusive. The comma belongs to the word during matching and is put back after
    // the replacement, along with the capital.
    auto output = termCentric(r, {"I", "met", "Zefir", ",", "today"});
    EXPECT_EQ(output.text, "I met Zephyr, today");
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "Zefir,");
    // No bonus: equal evidence keeps the recognised word, and the text is rebuilt.
    auto kept = termCentric(r, {"I", "met", "Zefir", ",", "today"}, 0);
    EXPECT_EQ(kept.text, "I met Zefir, today");
    EXPECT_FALSE(kept.wasModified);
    // Capitalisation alone never leads to a replacement.
    EXPECT_FALSE(termCentric(r, {"Zephyr"}).wasModified);
}

TEST(TermCentricPass, NothingToDoKeepsTheTranscript) {
    auto r = rescorer({term("zephyr")});
    // Without words or without frames the pass returns before any rebuilding, so the given
    // transcript comes back untouched. The tests above get text rebuilt from the words instead.
    auto empty = r.rescoreTermCentric("as recognised", {}, uniform(10), 0.04, 3, 0.5, 0.5f);
    EXPECT_EQ(empty.text, "as recognised");
    auto noFrames =
        r.rescoreTermCentric("as recognised", timings({"zefir"}), {}, 0.04, 3, 0.5, 0.5f);
    EXPECT_EQ(noFrames.text, "as recognised");
    EXPECT_FALSE(noFrames.wasModified);
}

TEST(TermCentricPass, CompoundsOfTwoAndThreeWords) {
    // Neighbouring words are joined without a space before they are compared with a one-word term,
    // so "zephyr" and "net" match "zephyrnet" exactly.
    auto two = termCentric(rescorer({term("zephyrnet")}), {"the", "zephyr", "net", "works"});
    EXPECT_EQ(two.text, "the zephyrnet works");
    // At 0.7 only the three-word glue passes ("flow" + "hub" reaches 0.64).
    auto three =
        termCentric(rescorer({term("dataflowhub")}), {"data", "flow", "hub", "now"}, 3, 0.7f);
    EXPECT_EQ(three.text, "dataflowhub now");
    // At 0.5 the two-word span "flow hub" passes too, and shorter spans are applied first.
    auto shorter = termCentric(rescorer({term("dataflowhub")}), {"data", "flow", "hub", "now"});
    EXPECT_EQ(shorter.text, "data dataflowhub now");
    // A following word that already is the term keeps the stopword before it alone.
    auto pixel = termCentric(rescorer({term("pixel")}), {"the", "pixel"});
    EXPECT_FALSE(pixel.wasModified);
}

TEST(TermCentricPass, ThresholdsAndGuards) {
    // The frames are uniform and the bonus is 3, so the acoustic comparison always favours the
    // term. Whatever stays unreplaced was stopped by a threshold or a guard.
    struct Case {
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::string> words;
        float minSimilarity;
        std::string expected;
    };
    // Each refusal has a similarity above the given minimum, so it tests its own rule: "in" to
    // "inn" is 0.67, "abx" to "abcdefgh" 0.25 against 0.1, "zefir" to "zephyr" 0.5 against 0.3,
    // "ac" to "ab" 0.5 against 0.1, "onetwoo" to "onetwo" 0.86. The exception is the "new york"
    // pair, where 0.89 lies between the two minimums tried.
    const std::vector<Case> cases = {
        // A stopword is never replaced by a one-word term.
        {{term("inn")}, {"in", "town"}, 0.5f, "in town"},
        // 3 characters against 8: the length guard asks 0.8.
        {{term("abcdefgh")}, {"abx"}, 0.1f, "abx"},
        // Multi-word forms: 0.55 at a low minimum, the minimum itself above it.
        {{term("new york")}, {"knew", "york"}, 0.5f, "new york"},
        {{term("new york")}, {"knew", "york"}, 0.9f, "knew york"},
        // A phrase that is another term (or its alias) stays.
        {{term("zephyr"), term("zefir")}, {"zefir"}, 0.3f, "zefir"},
        {{term("zephyr", std::vector<std::string>{"zefirr"})}, {"zefirr"}, 0.3f, "zephyr"},
        // Terms shorter than the minimum length are skipped.
        {{term("ab")}, {"ac"}, 0.1f, "ac"},
        // Forms of five words are never matched, not even through single-word forms.
        {{term("one two three four five", std::vector<std::string>{"onetwo"})},
         {"onetwoo"},
         0.3f,
         "onetwoo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(termCentric(rescorer(c.terms), c.words, 3, c.minSimilarity).text, c.expected)
            << c.expected;
}

TEST(TermCentricPass, RefusesInputWithoutUsableFrames) {
    auto r = rescorer({term("zephyr")});
    // Times are divided by the frame duration to find frame indices, so it has to be positive and
    // finite.
    for (double frameDuration : {0.0, -0.04, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(
            r.rescoreTermCentric("t", timings({"zefir"}), uniform(5), frameDuration, 3, 0.5, 0.5f),
            ASRError);
    // This duration is positive and finite, yet 0.3 s divided by it is about 3e299, which no
    // integer frame index can hold.
    EXPECT_THROW(r.rescoreTermCentric("t", timings({"zefir"}), uniform(5), 1e-300, 3, 0.5, 0.5f),
                 ASRError);
    EXPECT_THROW(r.rescoreTermCentric("t", timings({"zefir"}), uniform(5), 0.04, 3, 0.5, 1.5f),
                 ASRError);
    // A NaN compares false with everything, so a range check written as two plain "outside"
    // comparisons would let it through.
    EXPECT_THROW(
        r.rescoreTermCentric("t", timings({"zefir"}), uniform(5), 0.04, 3, 0.5, std::nanf("")),
        ASRError);
}

// ---- word-centric pass ----

TEST(WordCentricPass, ReplacesThroughTheTreeAndTheScan) {
    for (bool tree : {true, false}) {
        auto r = rescorer({term("kubernetes"), term("New York")});
        // "kuber" and "netes" are joined for the one-word term, while "Knew York" is compared as
        // two words and is one edit from "New York". Tree and scan have to agree on both.
        EXPECT_EQ(wordCentric(r, {"deploy", "kuber", "netes", "now"}, 3, 0.52f, tree).text,
                  "deploy kubernetes now")
            << tree;
        EXPECT_EQ(wordCentric(r, {"Knew", "York", "rocks"}, 3, 0.52f, tree).text, "New York rocks")
            << tree;
    }
}

TEST(WordCentricPass, GuardsAndThresholds) {
    // "the" is a stopword whatever its similarity.
    EXPECT_EQ(wordCentric(rescorer({term("thee")}), {"the", "end"}).text, "the end");
    // A three-word span holding "of" needs 0.85.
    EXPECT_EQ(
        wordCentric(rescorer({term("bay of piggies")}), {"bay", "of", "pigz"}, 3, 0.5f, false).text,
        "bay of pigz");  // 0.71
    // Changing one letter of eleven gives 10/11, enough to pass the raised stopword threshold.
    EXPECT_EQ(
        wordCentric(rescorer({term("bay of pigs")}), {"bay", "of", "pigz"}, 3, 0.5f, false).text,
        "bay of pigs");  // 0.91
    // 3 characters against 8 at similarity 0.7 needs 0.8.
    EXPECT_EQ(wordCentric(rescorer({term("abcdefgh")}), {"abx"}, 3, 0.1f, false).text, "abx");
    // Another term's text stays; the candidate's own alias is allowed.
    EXPECT_EQ(wordCentric(rescorer({term("zephyr"), term("zefir")}), {"zefir"}, 3, 0.3f).text,
              "zefir");
    // The text matches a known form exactly, but that form belongs to the candidate itself, so it
    // is not protected and becomes the main spelling.
    EXPECT_EQ(wordCentric(rescorer({term("zephyr", std::vector<std::string>{"zefir"})}), {"zefir"},
                          3, 0.3f)
                  .text,
              "zephyr");
    // A word of punctuation starts no span and ends the following words of the word before.
    EXPECT_EQ(wordCentric(rescorer({term("kubernetes")}), {"kuber", "...", "netes"}).text,
              "kuber ... netes");
    // Terms under the minimum length are never proposed.
    EXPECT_EQ(wordCentric(rescorer({term("ab")}), {"ac"}, 3, 0.1f).text, "ac");
}

TEST(WordCentricPass, DispatcherFollowsTheTreeSwitch) {
    auto r = rescorer({term("kubernetes")});
    auto words = timings({"kuber", "netes"});
    // With the switch off the term-centric pass runs. Below, the switch is on without a tree, so
    // the word-centric pass falls back to its scan; both must give the same text.
    EXPECT_EQ(r.ctcTokenRescore("t", words, uniform(100), 0.04, 3, 0.5, 0.52f).text, "kubernetes");
    r.useBKTree = true;
    EXPECT_EQ(r.ctcTokenRescore("t", words, uniform(100), 0.04, 3, 0.5, 0.52f).text, "kubernetes");
    EXPECT_THROW(r.findCandidates("kuber", {}, 1.5f), ASRError);
}

TEST(RescorerDebug, LinesWhenDebugging) {
    // The minimum level is shared by the whole process, so it is saved here and restored before
    // the first check. Other tests then never run at debug level.
    const auto level = velto::rt::Logger::minimumLevel();
    velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::debug);
    sonaro::testing::LogCapture logs;
    auto r = rescorer({term("ab"), term("zephyr")});
    r.debugMode = true;
    auto output = termCentric(r, {"I", "met", "Zefir"}, 3, 0.5f);
    velto::rt::Logger::setMinimumLevel(level);
    EXPECT_EQ(output.text, "I met Zephyr");
    // Lines are looked up one by one, so their order is not checked. The 0.80 to 1.10 s span is
    // the third word from timings(), and "ab" is skipped because the minimum term length is 3.
    for (const std::string line :
         {"=== VocabularyRescorer (Constrained CTC - Term-Centric) ===", "Words: 3, Frames: 200",
          "Frame duration: 0.0400s", "CBW: 3.0, Margin: 0.5s, MinSimilarity: 0.5",
          "  Skipping 'ab': too short (2 < 3 chars)", "  'Zefir' vs 'zephyr' (sim=0.50, span=1)",
          "    TDT span: [0.80-1.10s]", "    -> REPLACE (vocab > original)", "Final: I met Zephyr",
          "Replacements: 1", "==========================================="})
        EXPECT_TRUE(logs.contains(line)) << line;
}

TEST(RescorerConstruction, TokenizerFromTheGivenFolder) {
    sonaro::testing::TempDir dir;
    CtcKeywordSpotter spotter(CtcModels{}, 29);
    // The folder is still empty at this point, so the tokenizer error has to come through make()
    // unchanged.
    EXPECT_THROW(Rescorer::make(spotter, {}, {}, dir.path()), CtcTokenizer::Error);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before make() reads it.
    std::ofstream(dir.path() / "tokenizer.json")
        << R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})";
    std::ofstream(dir.path() / "tokenizer_config.json") << "{}";
    auto r = Rescorer::make(spotter, {}, {}, dir.path());
    ASSERT_TRUE(r.ctcTokenizer);
    // This definition has no pre-tokenizer, so no word mark is added and each "a" maps straight to
    // id 0.
    EXPECT_EQ(r.ctcTokenizer->encode("aa"), (std::vector<std::int64_t>{0, 0}));
    EXPECT_FALSE(r.useBKTree);
    EXPECT_FALSE(r.bkTree.has_value());
    EXPECT_EQ(r.bkTreeMaxDistance, 3);
    EXPECT_FALSE(r.debugMode);
}
