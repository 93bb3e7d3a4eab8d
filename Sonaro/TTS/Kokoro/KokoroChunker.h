#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/TTS/Text/TtsCustomLexicon.h"
#include "Sonaro/TTS/Text/TtsPhoneticOverride.h"

namespace sonaro {

// One synthesis chunk: words, atoms (words and punctuation), phoneme tokens and display text.
struct TextChunk {
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    std::vector<std::string> phonemes;
    float totalFrames = 0;
    int pauseAfterMs = 0;
    std::string text;
    bool operator==(const TextChunk&) const = default;
};

// Turns the preprocessed text of one synthesis request into chunks of phoneme tokens that fit
// the Kokoro model's token capacity: sentences, short ones merged, long ones cut at clause
// punctuation, words resolved through overrides, the custom lexicon, the built-in lexicons,
// inflection rules, the grapheme-to-phoneme model, number words and letter names. Runs on the
// caller's thread; errors of the grapheme-to-phoneme model end it.
struct KokoroChunker {
    // The grapheme-to-phoneme prediction of a word (G2PModel::shared() unless given).
    using Phonemizer = std::function<std::optional<std::vector<std::string>>(const std::string&)>;

    static std::vector<TextChunk> chunk(std::string_view text, const TtsLexicon& lexicon,
                                        const TtsLexicon& caseSensitiveLexicon,
                                        const TtsCustomLexicon* customLexicon, int tokenCapacity,
                                        bool reserveExtraToken, const TtsTokenSet& allowedTokens,
                                        std::vector<TtsPhoneticOverride> phoneticOverrides,
                                        Phonemizer phonemizer = {});

    static int tokenBudget(int tokenCapacity, bool reserveExtraToken);

    // Atoms and sentences.
    enum class AtomKind { word, punctuation };
    struct AtomToken {
        std::string text;
        AtomKind kind;
        bool operator==(const AtomToken&) const = default;
    };
    static std::string collapseLineBreaks(std::string_view text);
    // The sentences and the language used (English unless the text says otherwise).
    static std::pair<std::vector<std::string>, std::string> splitSentences(std::string_view text);
    static bool isWordCharacter(std::string_view character);
    static std::vector<AtomToken> atomize(std::string_view text);
    static const AppLogger& logger();

    // Word phoneme resolution.
    static std::string lookupKey(std::string_view word);
    static std::optional<std::vector<std::string>> resolvePhonemes(
        const std::string& word, const std::string& key, const TtsLexicon& lexicon,
        const TtsLexicon& caseSensitiveLexicon, const TtsTokenSet& allowedTokens,
        std::set<std::string>& missingWords, const Phonemizer& phonemizer);
    static std::optional<std::vector<std::string>> pluralPhonemes(const std::string& key,
                                                                  const TtsLexicon& lexicon,
                                                                  const TtsTokenSet& allowedTokens);
    static std::optional<std::vector<std::string>> pastTensePhonemes(
        const std::string& key, const TtsLexicon& lexicon, const TtsTokenSet& allowedTokens);
    static std::optional<std::vector<std::string>> gerundPhonemes(const std::string& key,
                                                                  const TtsLexicon& lexicon,
                                                                  const TtsTokenSet& allowedTokens);
    static std::vector<std::string> appendPluralSuffix(std::vector<std::string> tokens);
    static std::vector<std::string> appendPastTenseSuffix(std::vector<std::string> tokens);
    static std::vector<std::string> appendGerundSuffix(std::vector<std::string> tokens);
    static std::optional<std::vector<std::string>> spelledOutNumberWords(std::string_view text);

    // Token counting and merging.
    static int countTokens(std::string_view text, const TtsLexicon& lexicon,
                           const TtsLexicon& caseSensitiveLexicon,
                           const TtsCustomLexicon* customLexicon, const TtsTokenSet& allowedTokens,
                           int limit, const Phonemizer& phonemizer);
    static std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences,
                                                        const TtsLexicon& lexicon,
                                                        const TtsLexicon& caseSensitiveLexicon,
                                                        const TtsCustomLexicon* customLexicon,
                                                        const TtsTokenSet& allowedTokens,
                                                        int budget, const Phonemizer& phonemizer);
    static std::string appendSegment(const std::string& current, std::string_view piece);

    // Phonemisation and chunk building.
    static std::vector<std::string> phonemesForOverride(const TtsPhoneticOverride& override,
                                                        const TtsTokenSet& allowedTokens);
    static std::vector<std::string> splitAtPunctuation(std::string_view text);
    static std::vector<TextChunk> chunkSegment(
        std::string_view segment, const TtsLexicon& lexicon, const TtsLexicon& caseSensitiveLexicon,
        const TtsCustomLexicon* customLexicon, const TtsTokenSet& allowedTokens, int budget,
        int& currentWordIndex, const std::vector<TtsPhoneticOverride>& sortedOverrides,
        std::size_t& nextOverrideIndex, const Phonemizer& phonemizer);
};

}  // namespace sonaro
