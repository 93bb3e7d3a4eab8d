/*
 * Turns input text into chunks of phoneme tokens that are meant to fit a token budget. chunk runs
 * the stages in order: line breaks become spaces, the text is cut into sentences, short sentences
 * are merged, and segments that are too long are split at commas, semicolons and colons.
 * chunkSegment then resolves each word to tokens and closes a chunk when the next atom would not
 * fit. countTokens estimates the cost for the earlier stages, so its counting rules must stay in
 * step with chunkSegment. The word index and the override position run on across all segments.
 */
#include "Sonaro/TTS/Kokoro/KokoroChunker.h"

#include <unicode/brkiter.h>
#include <unicode/rbbi.h>

#include <algorithm>
#include <memory>

#include "Sonaro/TTS/Text/G2PModel.h"
#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"

namespace sonaro {

using namespace tts;

namespace {

using Tokens = std::vector<std::string>;

bool isAttaching(UChar32 c) {
    switch (c) {
        case u',':
        case u';':
        case u':':
        case u'!':
        case u'?':
        case u'.':
        case 0x2026:
        case 0x2014:
        case 0x2013:
        case u'\'':
        case u'"':
        case u')':
        case u']':
        case u'}':
        case 0x201D:
        case 0x2019:
            return true;
        default:
            return false;
    }
}

// Whether the first character of a (trimmed) text is one of the attaching punctuation marks.
bool startsWithAttaching(const icu::UnicodeString& text) {
    // An empty text has no first cluster, and ranges.front() below needs one.
    if (text.isEmpty()) return false;
    // Only the first cluster matters, so segmenting the first 8 UTF-16 units avoids walking the
    // whole text.
    auto ranges = graphemeRanges(substring(text, 0, std::min<int32_t>(text.length(), 8)));
    const auto [s, e] = ranges.front();
    // The cluster must be exactly one code point: a mark that carries a combining character is not
    // treated as attaching.
    return e - s == U16_LENGTH(text.char32At(0)) && isAttaching(text.char32At(0));
}

// The first code point decides for letters and digits, so a letter followed by combining accents
// is still a word character. An apostrophe counts only when it stands alone in its cluster, while
// an emoji may sit anywhere in it.
bool isWordCharacterAt(const icu::UnicodeString& s, int32_t start, int32_t end) {
    const UChar32 first = s.char32At(start);
    if (u_hasBinaryProperty(first, UCHAR_ALPHABETIC) || isNumericScalar(first)) return true;
    if (end - start == U16_LENGTH(first) && isApostropheVariant(first)) return true;
    return anyScalar(s, start, end, isEmojiScalar);
}

// Splits text into words and single punctuation marks; white space ends a word and is dropped.
// "Hi, Bob!" becomes word "Hi", punctuation ",", word "Bob", punctuation "!". Every cluster that
// is neither white space nor a word character becomes a punctuation atom, whether or not the
// vocabulary knows it; callers filter those later.
std::vector<KokoroChunker::AtomToken> atomsOf(const icu::UnicodeString& text) {
    std::vector<KokoroChunker::AtomToken> atoms;
    icu::UnicodeString pending;
    auto emit = [&] {
        if (pending.isEmpty()) return;
        atoms.push_back({u8(pending), KokoroChunker::AtomKind::word});
        pending.remove();
    };
    for (auto [s, e] : graphemeRanges(text)) {
        const UChar32 first = text.char32At(s);
        if (isWhiteSpaceScalar(first)) {
            emit();
        } else if (isWordCharacterAt(text, s, e)) {
            // Apostrophe variants are stored as the plain ASCII one, so the same word has one
            // spelling whichever variant the input used.
            if (e - s == U16_LENGTH(first) && isApostropheVariant(first))
                pending.append(u'\'');
            else
                pending.append(text, s, e - s);
        } else {
            emit();
            atoms.push_back({u8(substring(text, s, e)), KokoroChunker::AtomKind::punctuation});
        }
    }
    emit();
    return atoms;
}

// An empty function object would throw when called, so chunk replaces it here once and hands the
// result to every later stage.
KokoroChunker::Phonemizer orShared(const KokoroChunker::Phonemizer& phonemizer) {
    if (phonemizer) return phonemizer;
    return [](const std::string& word) { return G2PModel::shared().phonemize(word); };
}

std::string describeWords(const std::vector<std::string>& words) {
    return join(words, ", ");
}

}  // namespace

const AppLogger& KokoroChunker::logger() {
    static const AppLogger logger("com.sonaro.tts", "KokoroChunker");
    return logger;
}

// A capacity of 512 gives 498, or 497 with the extra token reserved. The result is at least 1 even
// for tiny or negative capacities, and the wider type keeps the subtraction from overflowing.
int KokoroChunker::tokenBudget(int tokenCapacity, bool reserveExtraToken) {
    const long long budget =
        static_cast<long long>(tokenCapacity) - 2 - (reserveExtraToken ? 1 : 0) - 12;
    return static_cast<int>(std::max<long long>(1, budget));
}

// Cuts at line breaks and joins the non-empty pieces with one space, so "a\n\nb" becomes "a b".
// Breaks at either end leave no space behind, and text made only of breaks becomes empty.
std::string KokoroChunker::collapseLineBreaks(std::string_view text8) {
    const auto text = u16(text8);
    std::vector<std::string> pieces;
    bool anyBreak = false;
    int32_t start = 0;
    for (auto [s, e] : graphemeRanges(text)) {
        if (!isLineBreakScalar(text.char32At(s))) continue;
        anyBreak = true;
        if (s > start) pieces.push_back(u8(substring(text, start, s)));
        start = e;
    }
    // Without a break the original bytes are returned, not the result of a round trip through
    // UTF-16.
    if (!anyBreak) return std::string(text8);
    if (start < text.length()) pieces.push_back(u8(substring(text, start, text.length())));
    return join(pieces, " ");
}

// Sentences come back trimmed and in text order, with blank ones left out. The list is never
// empty: if ICU fails or finds nothing, the whole input is its only entry, so callers must still
// check for blank text.
std::pair<std::vector<std::string>, std::string> KokoroChunker::splitSentences(
    std::string_view text8) {
    // No language recogniser here: English, the language of the Kokoro voices.
    const std::string language = "en";
    const auto text = u16(text8);
    std::vector<std::string> sentences;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createSentenceInstance(icu::Locale::getEnglish(), status));
    if (U_SUCCESS(status) && it) {
        it->setText(text);
        int32_t start = it->first();
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE;
             start = end, end = it->next()) {
            auto sentence = trimWhitespaceAndNewlines(substring(text, start, end));
            if (!sentence.isEmpty()) sentences.push_back(u8(sentence));
        }
    }
    if (sentences.empty()) sentences.emplace_back(text8);
    return {sentences, language};
}

// The argument is taken as one cluster; longer text is judged by its first code point and by any
// emoji in it.
bool KokoroChunker::isWordCharacter(std::string_view character) {
    const auto u = u16(character);
    return !u.isEmpty() && isWordCharacterAt(u, 0, u.length());
}

std::vector<KokoroChunker::AtomToken> KokoroChunker::atomize(std::string_view text) {
    return atomsOf(u16(text));
}

// Adds up tokens without building chunks. Words of 2 and 3 tokens cost 2 + 1 + 3 = 6 with a
// separator between them; with an allowed comma between them the comma costs 1 and no separator is
// added, again 6. Counting stops once the total passes limit, so a result above limit only means
// "too many". Phonetic overrides are not considered here; chunkSegment checks the budget again
// with the tokens it really uses.
int KokoroChunker::countTokens(std::string_view text, const TtsLexicon& lexicon,
                               const TtsLexicon& caseSensitiveLexicon,
                               const TtsCustomLexicon* customLexicon, const TtsTokenSet& allowed,
                               int limit, const Phonemizer& phonemizer) {
    const auto atoms = atomize(text);
    int total = 0;
    bool afterWord = false;
    // Filled during the lookups but dropped on return; chunkSegment does the reporting, so
    // repeated counting does not repeat the warnings.
    std::set<std::string> missing;
    for (const auto& atom : atoms) {
        if (atom.kind == AtomKind::punctuation) {
            // A mark outside the vocabulary costs nothing and leaves afterWord as it was, so the
            // words on both sides still get their separator.
            if (!allowed.count(atom.text)) continue;
            ++total;
            afterWord = false;
            if (total > limit) return total;
            continue;
        }
        const auto key = lookupKey(atom.text);
        if (key.empty()) continue;
        std::size_t count = 0;
        bool have = false;
        if (customLexicon)
            if (const auto* custom = customLexicon->phonemes(atom.text)) {
                // Only tokens in the vocabulary count. An entry with none of them is treated as
                // absent, and the word goes on to the normal lookup.
                for (const auto& t : *custom) count += allowed.count(t);
                have = count > 0;
            }
        if (!have) {
            auto tokens = resolvePhonemes(atom.text, key, lexicon, caseSensitiveLexicon, allowed,
                                          missing, phonemizer);
            if (!tokens) continue;
            count = tokens->size();
        }
        total += static_cast<int>(count) + (afterWord ? 1 : 0);
        afterWord = true;
        if (total > limit) return total;
    }
    return total;
}

// Attaching punctuation joins without a space: "Hello" and ", world" give "Hello, world", while
// "Hello" and "world" give "Hello world". A blank piece returns current unchanged.
std::string KokoroChunker::appendSegment(const std::string& current, std::string_view piece8) {
    const auto piece = trimWhitespaceAndNewlines(u16(piece8));
    if (piece.isEmpty()) return current;
    if (current.empty()) return u8(piece);
    if (startsWithAttaching(piece)) return current + u8(piece);
    return current + " " + u8(piece);
}

// Joins neighbouring sentences for as long as the joined text stays within the threshold, keeping
// their order. With a threshold of 242 and sentences of 100, 100 and 60 tokens that each end in an
// allowed mark, the first two join to 200; adding the third would make 260, so it starts a new
// segment.
std::vector<std::string> KokoroChunker::mergeShortSentences(
    const std::vector<std::string>& sentences, const TtsLexicon& lexicon,
    const TtsLexicon& caseSensitiveLexicon, const TtsCustomLexicon* customLexicon,
    const TtsTokenSet& allowed, int budget, const Phonemizer& phonemizer) {
    std::vector<std::string> output;
    if (sentences.empty()) return output;
    const int threshold = std::max(1, std::min(budget, 242));
    std::string current;
    bool joined = false;
    // Counting stops at the budget, not at the threshold. For a budget of 1 or more the threshold
    // is never larger, so a count cut short still compares as too long.
    auto count = [&](const std::string& s) {
        return countTokens(s, lexicon, caseSensitiveLexicon, customLexicon, allowed, budget,
                           phonemizer);
    };
    auto flush = [&] {
        auto trimmed = trimWhitespaceAndNewlines(std::string_view(current));
        if (!trimmed.empty()) output.push_back(std::move(trimmed));
        current.clear();
    };
    for (const auto& sentence : sentences) {
        const auto s = trimWhitespaceAndNewlines(std::string_view(sentence));
        if (s.empty()) continue;
        const int n = count(s);
        if (n > threshold) {
            // The collected text goes out first to keep sentence order. The long sentence then
            // stands alone, and chunk splits it later if it exceeds the budget.
            flush();
            output.push_back(s);
        } else if (current.empty()) {
            current = s;
        } else {
            auto candidate = appendSegment(current, s);
            if (count(candidate) > threshold) {
                flush();
                current = s;
            } else {
                current = std::move(candidate);
                joined = true;
            }
        }
    }
    flush();
    if (joined)
        logger().debug("Merged short sentences into " + std::to_string(output.size()) +
                       " segments (threshold=" + std::to_string(threshold) + " tokens)");
    return output;
}

// Tries three sources in turn: the tokens already in the vocabulary, the same tokens mapped to the
// vocabulary, then the mapped scalar tokens. The first non-empty result wins, and a partly valid
// list is used without its invalid tokens. An empty result tells chunkSegment to fall back to the
// lexicons.
std::vector<std::string> KokoroChunker::phonemesForOverride(const TtsPhoneticOverride& o,
                                                            const TtsTokenSet& allowed) {
    Tokens kept;
    for (const auto& t : o.tokens)
        if (allowed.count(t)) kept.push_back(t);
    if (!kept.empty()) return kept;
    auto mapped = TtsTextPreprocessor::mapTokensToVocabulary(o.tokens, allowed);
    if (!mapped.empty()) return mapped;
    if (!o.scalarTokens.empty()) {
        mapped = TtsTextPreprocessor::mapTokensToVocabulary(o.scalarTokens, allowed);
        if (!mapped.empty()) return mapped;
    }
    return {};
}

// Cuts after clause marks and leaves the mark on the left piece: "Wait, then go: now" gives
// "Wait,", "then go:" and "now". The word iterator keeps "3,000" as one number token, so its comma
// is no place to cut.
std::vector<std::string> KokoroChunker::splitAtPunctuation(std::string_view text8) {
    if (text8.empty()) return {};
    const auto text = u16(text8);
    std::vector<std::string> pieces;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createWordInstance(icu::Locale::getEnglish(), status));
    int32_t start = 0;
    auto append = [&](int32_t from, int32_t to) {
        auto piece = trimWhitespaceAndNewlines(substring(text, from, to));
        if (!piece.isEmpty()) pieces.push_back(u8(piece));
    };
    if (U_SUCCESS(status) && it) {
        it->setText(text);
        int32_t tokenStart = it->first();
        for (int32_t tokenEnd = it->next(); tokenEnd != icu::BreakIterator::DONE;
             tokenStart = tokenEnd, tokenEnd = it->next()) {
            // Punctuation: a token of no word kind that is not white space.
            if (it->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) continue;
            if (isWhiteSpaceScalar(text.char32At(tokenStart))) continue;
            bool clause = false;
            for (int32_t i = tokenStart; i < tokenEnd; ++i) {
                const UChar c = text.charAt(i);
                clause = clause || c == u',' || c == u';' || c == u':';
            }
            if (!clause) continue;
            int32_t end = tokenEnd;
            // A second clause mark followed by a space is pulled into the same piece. In "a,; b"
            // the comma ends at 2 and the cut moves to 4.
            const auto rest = substring(text, end, std::min(end + 2, text.length()));
            if (rest == icu::UnicodeString(u": ") || rest == icu::UnicodeString(u"; ") ||
                rest == icu::UnicodeString(u", "))
                end += 2;
            // The iterator still visits a mark that was pulled in above. In "a,; b" the semicolon
            // ends at 3, before the new start of 4, and without this test the range would run
            // backwards.
            if (end < start) continue;
            append(start, end);
            start = end;
        }
    }
    append(start, text.length());
    // Blank but non-empty input leaves no piece, so the text itself is returned.
    if (pieces.empty()) pieces.emplace_back(text8);
    return pieces;
}

// Builds the chunks of one segment. sortedOverrides must be ascending by word index, and the two
// reference counters must be carried from one segment to the next, because override indexes count
// words over the whole input. A word is never divided: one that needs more than the budget gets
// into a chunk whole.
std::vector<TextChunk> KokoroChunker::chunkSegment(
    std::string_view segment, const TtsLexicon& lexicon, const TtsLexicon& caseSensitiveLexicon,
    const TtsCustomLexicon* customLexicon, const TtsTokenSet& allowed, int budget,
    int& currentWordIndex, const std::vector<TtsPhoneticOverride>& sortedOverrides,
    std::size_t& nextOverrideIndex, const Phonemizer& phonemizer) {
    std::vector<TextChunk> chunks;
    const auto atoms = atomize(segment);
    if (atoms.empty()) return chunks;
    std::set<std::string> missingWords, warnedCustomWords;
    Tokens pendingWords, pendingAtoms, pendingPhonemes;
    int pendingTokenCount = 0;
    bool needsSeparator = false;

    // Closes the collected chunk, or does nothing when no tokens are waiting. Clearing
    // needsSeparator here is what keeps a new chunk from starting with a space token.
    auto flushChunk = [&] {
        if (pendingPhonemes.empty()) return;
        if (pendingPhonemes.back() == " ") {
            pendingPhonemes.pop_back();
            --pendingTokenCount;
        }
        icu::UnicodeString text;
        // The chunk text is rebuilt from the atoms that gave tokens, so words without phonemes and
        // marks outside the vocabulary are missing from it, and original spacing is not kept.
        for (const auto& atom : pendingAtoms) {
            const auto t = trimWhitespaceAndNewlines(u16(atom));
            if (t.isEmpty()) continue;
            if (!text.isEmpty() && !startsWithAttaching(t)) text.append(u' ');
            text.append(t);
        }
        chunks.push_back(TextChunk{pendingWords, pendingAtoms, pendingPhonemes, 0, 0,
                                   u8(trimWhitespaceAndNewlines(text))});
        pendingWords.clear();
        pendingAtoms.clear();
        pendingPhonemes.clear();
        pendingTokenCount = 0;
        needsSeparator = false;
    };

    // The tokens of one word atom, or nothing; advances the word index either way.
    auto wordTokens = [&](const std::string& w) -> std::optional<Tokens> {
        // The destructor raises the index on every way out, including words that give no tokens.
        // Skipping even one would shift all later overrides to the wrong word.
        struct Advance {
            int& index;
            ~Advance() { ++index; }
        } advance{currentWordIndex};
        const auto key = lookupKey(w);
        if (key.empty()) return std::nullopt;
        // With the word index at 5 and overrides at 3, 5 and 9, the first is skipped as stale, the
        // second is used up and the third waits. When two share an index only the first is tried;
        // the other turns stale at the next word.
        while (nextOverrideIndex < sortedOverrides.size()) {
            const auto& o = sortedOverrides[nextOverrideIndex];
            if (o.wordIndex < currentWordIndex) {
                logger().warning("Skipping stale phonetic override for word index " +
                                 std::to_string(o.wordIndex));
                logger().debug("Stale phonetic override for word: " + o.word + " (index " +
                               std::to_string(o.wordIndex) + ")");
                ++nextOverrideIndex;
                continue;
            }
            if (o.wordIndex > currentWordIndex) break;
            ++nextOverrideIndex;
            auto tokens = phonemesForOverride(o, allowed);
            if (!tokens.empty()) return tokens;
            logger().warning("Phonetic override for word index " + std::to_string(o.wordIndex) +
                             " produced no valid tokens; falling back to lexicon");
            logger().debug("The override without valid tokens is for word: " + o.word);
            break;
        }
        if (customLexicon)
            if (const auto* custom = customLexicon->phonemes(w)) {
                Tokens kept, invalid;
                // One valid token is enough to use the entry, without its invalid ones. With none,
                // a warning is given once per word and segment, and the lookup goes on to the
                // lexicons.
                for (const auto& t : *custom) (allowed.count(t) ? kept : invalid).push_back(t);
                if (!kept.empty()) return kept;
                if (warnedCustomWords.insert(w).second) {
                    if (invalid.size() > 12) invalid.resize(12);
                    const auto shown = join(invalid, " ");
                    // The entry's word is the user's text: it goes to the debug log only.
                    if (shown.empty()) {
                        logger().warning(
                            "A custom lexicon entry produced no usable phoneme tokens.");
                        logger().debug("Custom lexicon entry for '" + w +
                                       "' produced no usable phoneme tokens.");
                    } else {
                        logger().warning(
                            "A custom lexicon entry has no tokens in Kokoro vocabulary (first "
                            "invalid: " +
                            shown + "). Ensure your custom phonemes match the Kokoro vocabulary.");
                        logger().debug("The custom lexicon entry without usable tokens is for '" +
                                       w + "'");
                    }
                }
            }
        auto resolved = resolvePhonemes(w, key, lexicon, caseSensitiveLexicon, allowed,
                                        missingWords, phonemizer);
        if (!resolved || resolved->empty()) return std::nullopt;
        return resolved;
    };

    for (const auto& atom : atoms) {
        if (atom.kind == AtomKind::punctuation) {
            if (allowed.empty() || !allowed.count(atom.text)) continue;
            // The pending check stops an empty chunk from being closed when a single atom already
            // fills the budget.
            if (pendingTokenCount + 1 > budget && !pendingPhonemes.empty()) flushChunk();
            pendingPhonemes.push_back(atom.text);
            pendingAtoms.push_back(atom.text);
            ++pendingTokenCount;
            // Punctuation takes the place of the separator, so no space token follows it.
            needsSeparator = false;
            continue;
        }
        auto tokens = wordTokens(atom.text);
        if (!tokens) continue;
        const int n = static_cast<int>(tokens->size());
        // The separator is part of the price: with a budget of 10, 8 tokens waiting and a word of
        // 2, the total is 8 + 2 + 1 = 11 and the chunk closes. The word then opens the next chunk
        // with 2 tokens, because needsSeparator is read again after the flush.
        if (pendingTokenCount + n + (needsSeparator ? 1 : 0) > budget && !pendingPhonemes.empty())
            flushChunk();
        if (needsSeparator) {
            pendingPhonemes.emplace_back(" ");
            ++pendingTokenCount;
        }
        pendingPhonemes.insert(pendingPhonemes.end(), tokens->begin(), tokens->end());
        pendingTokenCount += n;
        pendingWords.push_back(atom.text);
        pendingAtoms.push_back(atom.text);
        needsSeparator = true;
    }
    flushChunk();
    if (!missingWords.empty()) {
        // The warning carries only the number; the words themselves go to the debug log.
        logger().warning("Missing phoneme entries for " + std::to_string(missingWords.size()) +
                         " words");
        logger().debug(
            "Missing phoneme entries for: " +
            describeWords(std::vector<std::string>(missingWords.begin(), missingWords.end())));
    }
    return chunks;
}

// Blank input gives no chunks. The overrides are taken by value because they are sorted here.
std::vector<TextChunk> KokoroChunker::chunk(std::string_view input, const TtsLexicon& lexicon,
                                            const TtsLexicon& caseSensitiveLexicon,
                                            const TtsCustomLexicon* customLexicon,
                                            int tokenCapacity, bool reserveExtraToken,
                                            const TtsTokenSet& allowed,
                                            std::vector<TtsPhoneticOverride> phoneticOverrides,
                                            Phonemizer phonemizer) {
    const auto text = trimWhitespaceAndNewlines(input);
    if (text.empty()) return {};
    const auto g2p = orShared(phonemizer);
    const int budget = tokenBudget(tokenCapacity, reserveExtraToken);
    std::vector<std::string> sentences;
    // Binding to the member keeps the temporary pair alive for the whole loop.
    for (auto& s : splitSentences(collapseLineBreaks(text)).first) {
        auto trimmed = trimWhitespaceAndNewlines(std::string_view(s));
        if (!trimmed.empty()) sentences.push_back(std::move(trimmed));
    }
    if (sentences.empty()) {
        logger().info("Kokoro chunker produced no segments after refinement");
        return {};
    }
    const auto segments = mergeShortSentences(sentences, lexicon, caseSensitiveLexicon,
                                              customLexicon, allowed, budget, g2p);
    auto count = [&](const std::string& s) {
        return countTokens(s, lexicon, caseSensitiveLexicon, customLexicon, allowed, budget, g2p);
    };

    std::vector<std::string> fitted;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        // Segments that fit skip the punctuation split and stay as they are.
        if (count(segment) <= budget) {
            fitted.push_back(segment);
            continue;
        }
        std::vector<std::string> result;
        std::string current;
        bool abandoned = false;
        auto flushPiece = [&] {
            auto trimmed = trimWhitespaceAndNewlines(std::string_view(current));
            if (!trimmed.empty()) result.push_back(std::move(trimmed));
            current.clear();
        };
        for (const auto& piece : splitAtPunctuation(segment)) {
            const auto t = trimWhitespaceAndNewlines(std::string_view(piece));
            if (t.empty()) continue;
            auto candidate = appendSegment(current, t);
            // With current empty the piece is accepted whatever its size, since there is nothing
            // to flush; chunkSegment applies the budget again later.
            if (count(candidate) > budget && !current.empty()) {
                flushPiece();
                current = t;
                // A piece that is too long alone after a flush cancels the split. The pieces
                // gathered so far are dropped and the whole segment is passed on, so that
                // chunkSegment can break it between words.
                if (count(t) > budget) {
                    abandoned = true;
                    result.clear();
                    break;
                }
            } else {
                current = std::move(candidate);
            }
        }
        if (!abandoned) flushPiece();
        if (!result.empty()) {
            fitted.insert(fitted.end(), result.begin(), result.end());
        } else {
            logger().warning(
                "segmentsByPeriodsSplit[" + std::to_string(i) +
                "]: no punctuation-based split within capacity; deferring to chunk builder");
            fitted.push_back(segment);
        }
    }

    // chunkSegment walks the overrides only forwards, so they must be in index order. The stable
    // sort keeps the caller's order for equal indexes, and so the first one given is the one
    // tried.
    std::stable_sort(phoneticOverrides.begin(), phoneticOverrides.end(),
                     [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    std::size_t nextOverrideIndex = 0;
    int currentWordIndex = 0;
    std::vector<TextChunk> chunks;
    for (const auto& segment : fitted) {
        auto part =
            chunkSegment(segment, lexicon, caseSensitiveLexicon, customLexicon, allowed, budget,
                         currentWordIndex, phoneticOverrides, nextOverrideIndex, g2p);
        chunks.insert(chunks.end(), std::make_move_iterator(part.begin()),
                      std::make_move_iterator(part.end()));
    }
    // What remains here was not reached while walking the words, for example an index beyond the
    // last one. The warning counts all of them, while the debug line names at most five.
    if (nextOverrideIndex < phoneticOverrides.size()) {
        std::vector<std::string> unused;
        for (auto i = nextOverrideIndex; i < phoneticOverrides.size() && unused.size() < 5; ++i)
            unused.push_back(phoneticOverrides[i].word);
        logger().warning("Unused phonetic overrides: " +
                         std::to_string(phoneticOverrides.size() - nextOverrideIndex));
        logger().debug("Unused phonetic overrides for words: " + describeWords(unused));
    }
    return chunks;
}

}  // namespace sonaro
