// Cutting a text into chunks of at most a token budget, and preparing each chunk for the model.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <set>

#include "Sonaro/TTS/PocketTTS/PocketTtsConstants.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Sonaro/TTS/PocketTTS/SubwordTokenizer.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"
#include "runtime/Text.h"

namespace sonaro {

namespace {

// Entries are lower case and without the final period, because splitIntoSentences strips the
// period and lowercases the word before looking it up.
const std::set<std::string, std::less<>>& sentenceAbbreviations() {
    static const std::set<std::string, std::less<>> set{
        "dr",  "mr",   "mrs", "ms",   "prof", "sr",  "jr",  "st",  "vs",     "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt",  "capt", "lt",  "col",  "maj", "cmdr", "adm", "rev",   "sen", "rep"};
    return set;
}

using vocabularytext::firstScalar;

// Splits at the space character alone; runs of spaces yield no empty words. The results are views
// into the argument, which has to outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool isNumber(std::string_view character) {
    const auto c = firstScalar(character);
    return c >= 0 && tts::isNumericScalar(c);
}

bool isUppercase(std::string_view character) {
    const auto c = firstScalar(character);
    return c >= 0 && u_isUUppercase(c);
}

bool isLetter(std::string_view character) {
    const auto c = firstScalar(character);
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

// The root locale keeps the result independent of the user's settings; under Turkish rules "i"
// would get a dotted capital. The result may be longer than the input, as "ß" becomes "SS".
std::string uppercased(std::string_view text) {
    auto unicode = tts::u16(text);
    unicode.toUpper(icu::Locale::getRoot());
    return tts::u8(unicode);
}

// Characters gathered into pieces; a finished piece is kept trimmed of spaces and tabs when
// anything is left.
struct Pieces {
    std::vector<std::string> done;
    std::string current;
    void finish() {
        auto trimmed = tts::trimSpacesAndTabs(current);
        if (!trimmed.empty()) done.push_back(std::move(trimmed));
        current.clear();
    }
};

std::size_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    return tokenizer.encode(text).size();
}

// A text of exactly maxTokens still fits. A negative budget counts as 0; cast directly it would
// become a huge number that nothing exceeds.
bool exceeds(const SentencePieceTokenizer& tokenizer, std::string_view text, int maxTokens) {
    return tokenCount(tokenizer, text) > static_cast<std::size_t>(std::max(maxTokens, 0));
}

}  // namespace

// Gathers characters and cuts after "!", "?" or a period that passes three tests: the word before
// it is no known abbreviation, it is no single capital, and no number follows directly.
std::vector<std::string> PocketTtsSynthesizer::splitIntoSentences(std::string_view text) {
    Pieces sentences;
    const auto chars = tts::graphemes(text);
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const auto& ch = chars[k];
        sentences.current += ch;
        if (ch == "!" || ch == "?") {
            sentences.finish();
            continue;
        }
        if (ch != ".") continue;
        // The gathered text ends in the period just added, so trimming can't empty it and pop_back
        // removes exactly that period.
        auto sentence = tts::trimSpacesAndTabs(sentences.current);
        sentence.pop_back();  // the period
        const std::string_view rest = sentence;
        const auto pieces = words(rest);
        // With nothing before the period there are no words, and the empty rest passes on as the
        // word. The views point into the local sentence, which must stay unchanged while they are
        // used.
        const auto word = pieces.empty() ? rest : pieces.back();
        if (sentenceAbbreviations().count(tts::lowercased(word)) != 0) continue;
        const auto wordChars = tts::graphemes(word);
        // Initials: the period in "J. Smith" doesn't end a sentence.
        if (wordChars.size() == 1 && isUppercase(wordChars.front())) continue;
        // In "3.14" a number follows the period, so the text runs on. The test on k comes first,
        // as a period at the very end has no next character.
        if (k + 1 == chars.size() || !isNumber(chars[k + 1])) sentences.finish();
    }
    // Keeps a last sentence that has no closing mark.
    sentences.finish();
    return sentences.done;
}

std::vector<std::string> PocketTtsSynthesizer::splitIntoClauses(std::string_view text) {
    Pieces clauses;
    const auto chars = tts::graphemes(text);
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const auto& ch = chars[k];
        clauses.current += ch;
        if (ch != "," && ch != ";" && ch != ":") continue;
        // A comma between two numbers belongs to them, as in "1,000"; in "1, 2" a space follows,
        // so it cuts. The range tests on k protect both neighbour reads.
        if (ch == "," && k > 0 && k + 1 < chars.size() && isNumber(chars[k - 1]) &&
            isNumber(chars[k + 1]))
            continue;
        clauses.finish();
    }
    clauses.finish();
    return clauses.done;
}

// Fills each piece with as many whole words as the budget allows. Words are never cut, so a single
// word above the budget comes back as a piece that exceeds it.
std::vector<std::string> PocketTtsSynthesizer::splitByWords(std::string_view text,
                                                            const SentencePieceTokenizer& tokenizer,
                                                            int maxTokens) {
    const auto all = words(text);
    if (all.size() < 2) return {std::string(text)};
    std::vector<std::string> pieces;
    std::vector<std::string_view> current;
    for (const auto word : all) {
        // The joined text is encoded anew for each added word, since the token counts of separate
        // words need not add up to that of the whole.
        auto candidate = current;
        candidate.push_back(word);
        if (exceeds(tokenizer, velto::rt::text::joined(candidate, " "), maxTokens) &&
            !current.empty()) {
            pieces.push_back(velto::rt::text::joined(current, " "));
            current = {word};
        } else {
            current.push_back(word);
        }
    }
    if (!current.empty()) pieces.push_back(velto::rt::text::joined(current, " "));
    return pieces;
}

std::vector<std::string> PocketTtsSynthesizer::splitByClauses(std::string_view text,
                                                              const SentencePieceTokenizer& tokenizer,
                                                              int maxTokens) {
    std::vector<std::string> pieces;
    std::string current;
    for (const auto& clause : splitIntoClauses(text)) {
        const auto candidate = current.empty() ? clause : current + " " + clause;
        if (!exceeds(tokenizer, candidate, maxTokens)) {
            current = candidate;
            continue;
        }
        // What was gathered goes out before the long clause's own pieces, which keeps the pieces
        // in text order.
        if (!current.empty()) pieces.push_back(current);
        if (exceeds(tokenizer, clause, maxTokens)) {
            for (auto& piece : splitByWords(clause, tokenizer, maxTokens))
                pieces.push_back(std::move(piece));
            // The last words of a split clause are not joined with the next clause here;
            // splitIntoChunks may still merge them.
            current.clear();
        } else {
            current = clause;
        }
    }
    if (!current.empty()) pieces.push_back(current);
    // A text without any clause, such as one of blanks only, comes back as it is, so the result is
    // never empty.
    if (pieces.empty()) pieces.emplace_back(text);
    return pieces;
}

// Works from coarse to fine and back: sentences first, clauses and then words for those too long,
// and finally neighbouring pieces are merged again while they fit. The budget is measured before
// prepareText adds its period and padding, so the encoded prompt may be slightly longer than
// maxTokens.
std::vector<std::string> PocketTtsSynthesizer::splitIntoChunks(std::string_view text,
                                                               const SentencePieceTokenizer& tokenizer,
                                                               int maxTokens) {
    const auto trimmed = tts::trimWhitespaceAndNewlines(text);
    if (!exceeds(tokenizer, trimmed, maxTokens)) return {trimmed};
    std::vector<std::string> pieces;
    for (auto& sentence : splitIntoSentences(trimmed)) {
        if (exceeds(tokenizer, sentence, maxTokens)) {
            for (auto& piece : splitByClauses(sentence, tokenizer, maxTokens))
                pieces.push_back(std::move(piece));
        } else {
            pieces.push_back(std::move(sentence));
        }
    }
    std::vector<std::string> chunks;
    std::string current;
    for (const auto& piece : pieces) {
        // If pieces count 20, 20 and 30 tokens and the first two count 40 together, a budget of 50
        // gives two chunks: the first two joined, then the third. A piece above the budget on its
        // own becomes a chunk by itself.
        const auto candidate = current.empty() ? piece : current + " " + piece;
        if (exceeds(tokenizer, candidate, maxTokens)) {
            if (!current.empty()) chunks.push_back(current);
            current = piece;
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) chunks.push_back(current);
    // The caller gets at least one chunk, even for an empty text.
    if (chunks.empty()) chunks.push_back(trimmed);
    return chunks;
}

std::pair<std::string, int> PocketTtsSynthesizer::prepareText(std::string_view text) {
    const auto trimmed = tts::trimWhitespaceAndNewlines(text);
    // "\s+" to one space.
    std::string collapsed;
    {
        const auto* s = reinterpret_cast<const std::uint8_t*>(trimmed.data());
        const auto length = static_cast<int32_t>(trimmed.size());
        int32_t at = 0;
        bool inRun = false;
        while (at < length) {
            const auto start = at;
            UChar32 c = 0;
            // Moves the position past one code point. Ill-formed bytes give a negative value, fail
            // the whitespace test and are copied through unchanged.
            U8_NEXT(s, at, length, c);
            if (c >= 0 && u_isUWhiteSpace(c)) {
                if (!inRun) collapsed += ' ';
                inRun = true;
                continue;
            }
            inRun = false;
            collapsed.append(trimmed, static_cast<std::size_t>(start),
                             static_cast<std::size_t>(at - start));
        }
    }
    // Dropped so that "Hello," becomes "Hello." and not "Hello,.". A space that stood before the
    // mark is now last, which is why trimming follows.
    while (!collapsed.empty() &&
           (collapsed.back() == ',' || collapsed.back() == ';' || collapsed.back() == ':'))
        collapsed.pop_back();
    std::string prepared = tts::trimSpacesAndTabs(collapsed);
    const auto chars = tts::graphemes(prepared);
    // The rest is cut by the byte length of the original first character, not of its capital, as
    // the two may differ.
    if (!chars.empty() && isLetter(chars.front()))
        prepared = uppercased(chars.front()) + prepared.substr(chars.front().size());
    if (!chars.empty()) {
        // Split again because the capital may have changed the text. A text left empty skips this
        // and gets no period.
        const auto last = tts::graphemes(prepared).back();
        if (last != "." && last != "!" && last != "?") prepared += '.';
    }
    // Counted before padding. Short texts get eight leading spaces and their own number of frames
    // after the end of speech; long ones go unpadded.
    const auto count = static_cast<int>(words(prepared).size());
    if (count >= PocketTtsConstants::longTextMinWords)
        return {prepared, PocketTtsConstants::longTextFramesAfterEos};
    return {std::string(8, ' ') + prepared, PocketTtsConstants::shortTextFramesAfterEos};
}

// Allows 12.5 frames per word with two words to spare, rounded down: 10 words give 150 frames, 3
// words give 62, and an empty text still gets 25.
int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
    const auto count = static_cast<double>(words(text).size());
    return static_cast<int>((count + 2.0) * 12.5);
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(
    const std::vector<std::int64_t>& ids, const std::vector<float>& textEmbedTable) {
    constexpr std::int64_t rows = PocketTtsConstants::vocabSize;
    constexpr std::size_t width = PocketTtsConstants::textEmbeddingDim;
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(ids.size());
    // The loader checks the table's size; a shorter one yields only the rows it holds.
    const auto tableRows = static_cast<std::int64_t>(textEmbedTable.size() / width);
    for (auto id : ids) {
        if (id < 0 || id >= rows) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " +
                             std::to_string(rows) + "), clamping");
            id = std::clamp<std::int64_t>(id, 0, rows - 1);
        }
        // Checked after clamping, since a table with too few rows can lack even a valid id.
        if (id >= tableRows)
            throw PocketTtsConstantsLoader::LoadError::invalidSize(
                "text_embed_table", PocketTtsConstantsLoader::textEmbedTableValues,
                static_cast<std::int64_t>(textEmbedTable.size()));
        // Rows lie one after another, so with a width of 1024 id 2 starts at value 2048. The id
        // can't be negative here, which the unsigned product relies on.
        const auto begin = textEmbedTable.begin() + static_cast<std::ptrdiff_t>(id * width);
        embeddings.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return embeddings;
}

}  // namespace sonaro
