// The Kokoro chunker: atoms, sentences, word resolution, token counts, merging and chunks at
// the capacity edges, with the grapheme-to-phoneme model faked.
#include <gtest/gtest.h>

#include "Sonaro/TTS/Kokoro/KokoroChunker.h"
#include "tests/Sonaro/TTS/Text/TtsTestSupport.h"

namespace sonaro {
namespace {

using namespace ttstest;
using Tokens = std::vector<std::string>;
using Atom = KokoroChunker::AtomToken;
using Kind = KokoroChunker::AtomKind;

// "wN" has N tokens "x"; a few real words besides.
TtsLexicon sizedLexicon() {
    TtsLexicon lexicon;
    // Sizes run from 1 to 30, so a test can add up token counts by hand: "w5 w3" is 5 + 1 blank +
    // 3 = 9.
    for (int n = 1; n <= 30; ++n)
        lexicon["w" + std::to_string(n)] = Tokens(static_cast<std::size_t>(n), "x");
    lexicon["cat"] = {"k", "æ", "t"};
    lexicon["dog"] = {"d", "ɑ", "g"};
    lexicon["bus"] = {"b", "ʌ", "s"};
    lexicon["seat"] = {"s", "i", "t"};
    lexicon["want"] = {"w", "ɑ", "n", "t"};
    lexicon["run"] = {"r", "ʌ", "n"};
    lexicon["make"] = {"m", "e", "k"};
    lexicon["forty"] = {"f", "o", "r", "t", "i"};
    lexicon["two"] = {"t", "u"};
    // Q is outside allowedTokens, whose letters a to z are lowercase, so this entry is found but
    // yields nothing usable.
    lexicon["hidden"] = {"Q"};
    return lexicon;
}

// The vocabulary that entries are filtered against. ɔ and the blank are left out, and tests rely
// on that. Blanks that the chunker itself puts between words appear in the output even so.
TtsTokenSet allowedTokens() {
    TtsTokenSet set{".", ",", "!", "(", ")", "æ", "ɑ", "ʌ", "ɪ", "ŋ", "ᵻ", "ɾ", "ɛ", "ʤ", "ʧ", "ə"};
    for (char c = 'a'; c <= 'z'; ++c) set.insert(std::string(1, c));
    return set;
}

// Answers from a table, gives nothing for other words, and throws when fail is set. The function
// from phonemizer() holds a pointer to this object, so the object must outlive it and stay in
// place.
struct FakeG2P {
    std::vector<std::string> asked;
    std::map<std::string, Tokens> answers;
    bool fail = false;
    KokoroChunker::Phonemizer phonemizer() {
        return [this](const std::string& w) -> std::optional<Tokens> {
            asked.push_back(w);
            if (fail) throw std::runtime_error("model failed");
            auto it = answers.find(w);
            if (it == answers.end()) return std::nullopt;
            return it->second;
        };
    }
};

std::vector<Atom> atoms(std::initializer_list<std::pair<const char*, Kind>> list) {
    std::vector<Atom> out;
    for (auto [t, k] : list) out.push_back({t, k});
    return out;
}

TEST(ChunkerAtoms, WordsAndPunctuation) {
    const auto W = Kind::word, P = Kind::punctuation;
    // A right curly apostrophe inside a word becomes a plain one and keeps the word whole; the
    // left curly quote further down is punctuation and splits it.
    EXPECT_EQ(KokoroChunker::atomize("Don’t stop!"), atoms({{"Don't", W}, {"stop", W}, {"!", P}}));
    EXPECT_EQ(KokoroChunker::atomize("e-mail"), atoms({{"e", W}, {"-", P}, {"mail", W}}));
    EXPECT_EQ(KokoroChunker::atomize("3.14"), atoms({{"3", W}, {".", P}, {"14", W}}));
    EXPECT_EQ(KokoroChunker::atomize("#tag"), atoms({{"#tag", W}}));
    EXPECT_EQ(KokoroChunker::atomize("it‘s"), atoms({{"it", W}, {"‘", P}, {"s", W}}));
    EXPECT_EQ(KokoroChunker::atomize("Hello,world"), atoms({{"Hello", W}, {",", P}, {"world", W}}));
    EXPECT_EQ(KokoroChunker::atomize("a😀b"), atoms({{"a😀b", W}}));
    EXPECT_TRUE(KokoroChunker::atomize(" \n").empty());
}

TEST(ChunkerSentences, LineBreaksAndSentences) {
    // A run of line breaks, or a CR LF pair, turns into one blank; blanks already beside it stay,
    // so "A \nB" ends up with two.
    EXPECT_EQ(KokoroChunker::collapseLineBreaks("One\n\nTwo"), "One Two");
    EXPECT_EQ(KokoroChunker::collapseLineBreaks("A \nB"), "A  B");
    EXPECT_EQ(KokoroChunker::collapseLineBreaks("A\r\nB"), "A B");
    EXPECT_EQ(KokoroChunker::collapseLineBreaks("plain"), "plain");
    EXPECT_EQ(KokoroChunker::splitSentences("Hello there. How are you?  ").first,
              (Tokens{"Hello there.", "How are you?"}));
    EXPECT_EQ(KokoroChunker::splitSentences(KokoroChunker::collapseLineBreaks("Line one\nLine two"))
                  .first,
              Tokens{"Line one Line two"});
    // Blank text comes back as one sentence, not as an empty list; ChunksAtTheCapacityEdges shows
    // that chunk() still makes nothing of it.
    EXPECT_EQ(KokoroChunker::splitSentences("   ").first, Tokens{"   "});
    EXPECT_EQ(KokoroChunker::splitAtPunctuation("First part, second part; third"),
              (Tokens{"First part,", "second part;", "third"}));
    EXPECT_EQ(KokoroChunker::splitAtPunctuation("no clause here"), Tokens{"no clause here"});
}

struct ResolveCase {
    const char* word;
    std::optional<Tokens> expected;
};

TEST(ChunkerResolution, LexiconsRulesModelNumbersAndLetters) {
    const auto lexicon = sizedLexicon();
    const TtsLexicon caseSensitive{{"US", {"j", "u", "ɛ", "s"}}};
    auto allowed = allowedTokens();
    // The expected result for 42 has a blank token between the sounds of forty and two, so the
    // blank joins the vocabulary for this test.
    allowed.insert(" ");
    FakeG2P g2p;
    g2p.answers["zorb"] = {"z", "ɔ", "r", "b"};  // "ɔ" is not allowed
    // The ending depends on the stem's last sound: s after t in cats, z after g in dogs, ᵻ and z
    // after s in buses. In seated the t between vowels turns into ɾ, while in wanted it follows n
    // and stays. making matches make, whose final e is missing from the word.
    const ResolveCase cases[] = {
        {"US", Tokens{"j", "u", "ɛ", "s"}},
        {"Cat", Tokens{"k", "æ", "t"}},
        {"cats", Tokens{"k", "æ", "t", "s"}},
        {"dogs", Tokens{"d", "ɑ", "g", "z"}},
        {"buses", Tokens{"b", "ʌ", "s", "ᵻ", "z"}},
        {"wanted", Tokens{"w", "ɑ", "n", "t", "ᵻ", "d"}},
        {"seated", Tokens{"s", "i", "ɾ", "ᵻ", "d"}},
        {"running", Tokens{"r", "ʌ", "n", "ɪ", "ŋ"}},
        {"making", Tokens{"m", "e", "k", "ɪ", "ŋ"}},
        {"zorb", Tokens{"z", "r", "b"}},
        {"42", Tokens{"f", "o", "r", "t", "i", " ", "t", "u"}},
        {"q", Tokens{"k", "j", "u"}},
        {"hidden", std::nullopt},
        {"qwzx", std::nullopt},
    };
    std::set<std::string> missing;
    for (const auto& c : cases) {
        const std::string word = c.word;
        EXPECT_EQ(KokoroChunker::resolvePhonemes(word, KokoroChunker::lookupKey(word), lexicon,
                                                 caseSensitive, allowed, missing, g2p.phonemizer()),
                  c.expected)
            << word;
    }
    EXPECT_EQ(missing, (std::set<std::string>{"hidden", "qwzx"}));
    // A lexicon entry without allowed tokens never reaches the model.
    EXPECT_EQ(std::count(g2p.asked.begin(), g2p.asked.end(), "hidden"), 0);
    // Nothing is allowed: nothing resolves.
    std::set<std::string> none;
    EXPECT_EQ(KokoroChunker::resolvePhonemes("cat", "cat", lexicon, {}, {}, none, g2p.phonemizer()),
              std::nullopt);
    EXPECT_EQ(none, std::set<std::string>{"cat"});
}

TEST(ChunkerCounting, CountsAndEarlyStop) {
    const auto lexicon = sizedLexicon();
    const auto allowed = allowedTokens();
    FakeG2P g2p;
    auto count = [&](const char* text, int limit = 1000) {
        return KokoroChunker::countTokens(text, lexicon, {}, nullptr, allowed, limit,
                                          g2p.phonemizer());
    };
    EXPECT_EQ(count("w5. w3"), 9);  // no space after a punctuation mark
    EXPECT_EQ(count("w5 w3"), 9);   // one space between words
    // The first word alone brings the count to 5, above 4, and counting stops there. The result
    // then tells that the limit was passed, not the full 9.
    EXPECT_EQ(count("w5 w3", 4), 5);
    EXPECT_EQ(count("w5 ~ w3"), 9);  // a mark outside the vocabulary changes nothing
    // The custom entry wins over the five-token one in the lexicon, and ɔ is filtered out, leaving
    // 1.
    TtsCustomLexicon custom(TtsLexicon{{"w5", {"a", "ɔ"}}});
    EXPECT_EQ(
        KokoroChunker::countTokens("w5", lexicon, {}, &custom, allowed, 100, g2p.phonemizer()), 1);
}

TEST(ChunkerMerging, ShortSentencesUpToTheThreshold) {
    const auto lexicon = sizedLexicon();
    const auto allowed = allowedTokens();
    FakeG2P g2p;
    auto merge = [&](const Tokens& sentences, int budget) {
        return KokoroChunker::mergeShortSentences(sentences, lexicon, {}, nullptr, allowed, budget,
                                                  g2p.phonemizer());
    };
    // 10 tokens a sentence: 22 fit 228, the 23rd opens the next segment.
    const Tokens tens(23, "w9.");
    // Each sentence is 9 + 1 = 10 tokens and no blank is counted after its full stop: 22 make 220,
    // and 230 would pass 228.
    auto merged = merge(tens, 228);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(KokoroChunker::atomize(merged[0]).size(), 44u);
    EXPECT_EQ(merged[1], "w9.");
    // A long sentence stands alone; short ones are never joined across it.
    EXPECT_EQ(merge({"w3.", "w30 w30 w30.", "w3."}, 50), (Tokens{"w3.", "w30 w30 w30.", "w3."}));
    // A sentence starting with a closing mark joins without a space.
    EXPECT_EQ(merge({"w3 w3", ") w2."}, 50), Tokens{"w3 w3) w2."});
    CapturedLog log;
    merge({"w3.", "w3."}, 228);
    EXPECT_EQ(log.messages("KokoroChunker", velto::rt::LogLevel::debug),
              Tokens{"Merged short sentences into 1 segments (threshold=228 tokens)"});
}

class ChunkTest : public ::testing::Test {
protected:
    // Runs the chunker on the fixture's data with an empty case-sensitive lexicon. With false
    // after the capacity the budget is capacity - 14, so 34 leaves 20 tokens.
    std::vector<TextChunk> chunk(std::string_view text, int capacity,
                                 std::vector<TtsPhoneticOverride> overrides = {},
                                 const TtsCustomLexicon* custom = nullptr) {
        return KokoroChunker::chunk(text, lexicon, {}, custom, capacity, false, allowed,
                                    std::move(overrides), g2p.phonemizer());
    }
    static std::vector<std::string> texts(const std::vector<TextChunk>& chunks) {
        std::vector<std::string> out;
        for (const auto& c : chunks) out.push_back(c.text);
        return out;
    }
    static std::vector<std::size_t> sizes(const std::vector<TextChunk>& chunks) {
        std::vector<std::size_t> out;
        for (const auto& c : chunks) out.push_back(c.phonemes.size());
        return out;
    }
    TtsLexicon lexicon = sizedLexicon();
    TtsTokenSet allowed = allowedTokens();
    FakeG2P g2p;
};

TEST_F(ChunkTest, TokenBudget) {
    // 242 - 14 = 228, and the flag takes one more. At 14 the difference is 0 and is raised to 1,
    // so a chunk can still hold a token.
    EXPECT_EQ(KokoroChunker::tokenBudget(242, false), 228);
    EXPECT_EQ(KokoroChunker::tokenBudget(242, true), 227);
    EXPECT_EQ(KokoroChunker::tokenBudget(14, false), 1);
    EXPECT_EQ(KokoroChunker::tokenBudget(15, false), 1);
}

struct CapacityCase {
    const char* text;
    int capacity;  // budget = capacity - 14
    std::vector<std::string> texts;
    std::vector<std::size_t> sizes;
};

TEST_F(ChunkTest, ChunksAtTheCapacityEdges) {
    const CapacityCase cases[] = {
        // Budget 10, words of 4: 4 + 1 + 4 = 9 fits, the third word would make 14.
        {"w4 w4 w4", 24, {"w4 w4", "w4"}, {9, 4}},
        // Exactly at the budget: 4 + 1 + 5 = 10.
        {"w4 w5", 24, {"w4 w5"}, {10}},
        {"w4 w6", 24, {"w4", "w6"}, {4, 6}},
        // A word longer than the budget closes the open chunk and stands alone above it.
        {"w2 w12 w2", 24, {"w2", "w12", "w2"}, {2, 12, 2}},
        // A mark that would pass the budget opens the next chunk.
        {"w4 w5.", 24, {"w4 w5", "."}, {10, 1}},
        // Budget 1: one word of one token per chunk.
        {"w1 w1", 14, {"w1", "w1"}, {1, 1}},
        // Clause cut: 'w2 w2 w2,' (9) and 'w2 w2,' fit 20 together, the rest goes on.
        {"w2 w2 w2, w2 w2, w2 w2 w2 w2.", 34, {"w2 w2 w2, w2 w2,", "w2 w2 w2 w2."}, {15, 12}},
        // Over the budget without clause marks: cut at word boundaries.
        {"w6 w6 w6 w6", 34, {"w6 w6 w6", "w6"}, {20, 6}},
        {"( w2 )", 34, {"( w2)"}, {4}},
    };
    // In the last row the opening bracket is followed by a blank in the text but not in the
    // tokens: ( x x ) makes 4.
    for (const auto& c : cases) {
        auto chunks = chunk(c.text, c.capacity);
        EXPECT_EQ(texts(chunks), c.texts) << c.text;
        EXPECT_EQ(sizes(chunks), c.sizes) << c.text;
        // The blank between two words belongs to neither chunk once they are parted: "w4 w4 w4"
        // gives 9 and 4, not 9 and 5.
        for (const auto& ch : chunks) {
            ASSERT_FALSE(ch.phonemes.empty());
            EXPECT_NE(ch.phonemes.front(), " ");
            EXPECT_NE(ch.phonemes.back(), " ");
        }
    }
    EXPECT_TRUE(chunk(" \n ", 242).empty());
}

TEST_F(ChunkTest, NoSpaceAfterAComma) {
    auto chunks = chunk("w1 w1, w1", 242);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].phonemes, (Tokens{"x", " ", "x", ",", "x"}));
    EXPECT_EQ(chunks[0].words, (Tokens{"w1", "w1", "w1"}));
    EXPECT_EQ(chunks[0].atoms, (Tokens{"w1", "w1", ",", "w1"}));
}

TEST_F(ChunkTest, ATrailingSpaceTokenOfACustomEntryIsDroppedAtTheChunkEnd) {
    // Without this the vocabulary would filter the entry's blank, and the trim at the chunk's end
    // would have nothing to remove.
    allowed.insert(" ");
    TtsCustomLexicon custom(TtsLexicon{{"w2", {"a", " "}}});
    auto chunks = chunk("w1 w2", 242, {}, &custom);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].phonemes, (Tokens{"x", " ", "a"}));
}

TEST_F(ChunkTest, ALaterClauseAboveTheBudgetPassesTheSegmentOnWhole) {
    CapturedLog log;
    // The first clause is 3 tokens, but the second is 12 + 1 + 12 + 1 = 26, above the budget of
    // 20. The whole segment then goes to the chunk builder, which takes 3 + 12 = 15 and opens a
    // new chunk, as 15 + 1 + 12 = 28 is too many.
    auto chunks = chunk("w2, w12 w12.", 34);
    EXPECT_EQ(texts(chunks), (Tokens{"w2, w12", "w12."}));
    EXPECT_EQ(log.messages("KokoroChunker", velto::rt::LogLevel::error),
              Tokens{"segmentsByPeriodsSplit[0]: no punctuation-based split within capacity; "
                     "deferring to chunk builder"});
}

TEST_F(ChunkTest, OverridesCustomLexiconAndLexiconInThatOrder) {
    TtsCustomLexicon custom(TtsLexicon{{"cat", {"m", "j", "u"}}, {"dog", {"ɔ"}}});
    // Word indexes count from 0, so this hits the second cat and the first falls to the custom
    // entry.
    const TtsPhoneticOverride tomato{1, {"t", "ə", "m"}, {}, "təm", "cat"};
    CapturedLog log;
    auto chunks = chunk("cat cat dog dog", 242, {tomato}, &custom);
    ASSERT_EQ(chunks.size(), 1u);
    // Override on word 1, custom entry on word 0, the lexicon for "dog" whose custom tokens are
    // all outside the vocabulary (warned once in the segment).
    EXPECT_EQ(chunks[0].phonemes,
              (Tokens{"m", "j", "u", " ", "t", "ə", "m", " ", "d", "ɑ", "g", " ", "d", "ɑ", "g"}));
    const auto warnings = log.messages("KokoroChunker", velto::rt::LogLevel::error);
    EXPECT_EQ(
        warnings,
        Tokens{"A custom lexicon entry has no tokens in Kokoro vocabulary (first invalid: ɔ). "
               "Ensure your custom phonemes match the Kokoro vocabulary."});
    // User words reach the debug log only.
    for (const auto& w : warnings) EXPECT_EQ(w.find("dog"), std::string::npos);
}

TEST_F(ChunkTest, OverrideIndexesCountWordsAcrossSegments) {
    // Two sentences too long to merge at budget 20: the override for word 3 lands in the second.
    const TtsPhoneticOverride fourth{3, {"k"}, {}, "k", "w4"};
    const TtsPhoneticOverride stale{3, {"d"}, {}, "d", "w4"};
    // The text has five words, indexes 0 to 4, so index 9 is not reached and is counted as unused.
    const TtsPhoneticOverride later{9, {"z"}, {}, "z", "w9"};
    CapturedLog log;
    // The sentences take 10 and 12 tokens, 22 together against a budget of 20, so they stay apart.
    // The overrides are passed out of index order, yet word 3 gets its own; of the two for it, the
    // one listed first wins.
    auto chunks = chunk("W4 w4. W4 w4 w1.", 34, {later, fourth, stale});
    ASSERT_EQ(texts(chunks), (Tokens{"W4 w4.", "W4 w4 w1."}));
    EXPECT_EQ(chunks[1].phonemes, (Tokens{"x", "x", "x", "x", " ", "k", " ", "x", "."}));
    EXPECT_EQ(log.messages("KokoroChunker", velto::rt::LogLevel::error),
              (Tokens{"Skipping stale phonetic override for word index 3",
                      "Unused phonetic overrides: 1"}));
}

TEST_F(ChunkTest, MissingWordsAreReportedOncePerSegmentAndModelErrorsEndTheRequest) {
    CapturedLog log;
    // An unresolved word is dropped and the rest of the text is still chunked. qwzx occurs twice
    // but counts as 1 missing word.
    auto chunks = chunk("qwzx qwzx w1", 242);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].words, Tokens{"w1"});
    EXPECT_EQ(log.messages("KokoroChunker", velto::rt::LogLevel::error),
              Tokens{"Missing phoneme entries for 1 words"});
    // The error line gives just the number; the words themselves go to the debug log, as its last
    // entry here.
    EXPECT_EQ(log.messages("KokoroChunker", velto::rt::LogLevel::debug).back(),
              "Missing phoneme entries for: qwzx");
    // w1 comes from the lexicon, so the throw comes from asking the model for unknownword; unlike
    // a missing answer, it ends the whole call.
    g2p.fail = true;
    EXPECT_THROW(chunk("w1 unknownword", 242), std::runtime_error);
}

}  // namespace
}  // namespace sonaro
