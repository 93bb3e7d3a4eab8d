// Cutting a text into chunks of at most a token budget, and preparing each chunk for the model.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <set>

#include "Sonaro/TTS/PocketTTS/PocketTtsConstants.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Sonaro/TTS/PocketTTS/SentencePieceTokenizer.h"

namespace sonaro {

namespace {

const std::set<std::string, std::less<>>& sentenceAbbreviations() {
    static const std::set<std::string, std::less<>> set{
        "dr",  "mr",   "mrs", "ms",   "prof", "sr",  "jr",  "st",  "vs",     "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt",  "capt", "lt",  "col",  "maj", "cmdr", "adm", "rev",   "sen", "rep"};
    return set;
}

UChar32 firstScalar(std::string_view s) {
    if (s.empty()) return -1;
    UChar32 c = 0;
    int32_t at = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
    return c;
}

// The user-perceived characters (extended grapheme clusters) of a UTF-8 text.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && it) it->setText(utext, status);
    if (U_FAILURE(status) || !it) {
        utext_close(utext);
        for (std::size_t k = 0; k < text.size(); ++k) out.push_back(text.substr(k, 1));
        return out;
    }
    // Boundaries are UTF-8 offsets of the text itself.
    std::int32_t previous = it->first();
    for (std::int32_t next = it->next(); next != icu::BreakIterator::DONE; next = it->next()) {
        out.push_back(text.substr(static_cast<std::size_t>(previous),
                                  static_cast<std::size_t>(next - previous)));
        previous = next;
    }
    it.reset();
    utext_close(utext);
    return out;
}

bool isSpaceOrTab(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}
bool isNewline(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool isWhitespaceOrNewline(UChar32 c) {
    return isSpaceOrTab(c) || isNewline(c) || u_charType(c) == U_LINE_SEPARATOR ||
           u_charType(c) == U_PARAGRAPH_SEPARATOR;
}

// Trims leading and trailing scalars of the set.
template <class Pred>
std::string_view trimScalars(std::string_view text, Pred inSet) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t at = start;
        UChar32 c = 0;
        U8_NEXT(s, at, length, c);
        if (c < 0 || !inSet(c)) break;
        start = at;
    }
    int32_t end = length;
    while (end > start) {
        int32_t at = end;
        UChar32 c = 0;
        U8_PREV(s, 0, at, c);
        if (c < 0 || !inSet(c)) break;
        end = at;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view trimWhitespace(std::string_view text) {
    return trimScalars(text, isSpaceOrTab);
}
std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    return trimScalars(text, isWhitespaceOrNewline);
}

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

std::string joined(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += ' ';
        out += parts[k];
    }
    return out;
}

bool isNumber(std::string_view character) {
    const auto c = firstScalar(character);
    return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isUppercase(std::string_view character) {
    const auto c = firstScalar(character);
    return c >= 0 && u_isUUppercase(c);
}

bool isLetter(std::string_view character) {
    const auto c = firstScalar(character);
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

std::string caseMapped(std::string_view text, bool upper) {
    auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (upper)
        unicode.toUpper(icu::Locale::getRoot());
    else
        unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::size_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    return tokenizer.encode(text).size();
}

bool exceeds(const SentencePieceTokenizer& tokenizer, std::string_view text, int maxTokens) {
    return tokenCount(tokenizer, text) > static_cast<std::size_t>(std::max(maxTokens, 0));
}

}  // namespace

std::vector<std::string> PocketTtsSynthesizer::splitIntoSentences(std::string_view text) {
    std::vector<std::string> sentences;
    const auto chars = characters(text);
    std::string current;
    auto finish = [&] {
        const auto trimmed = trimWhitespace(current);
        if (!trimmed.empty()) sentences.emplace_back(trimmed);
        current.clear();
    };
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const auto ch = chars[k];
        current += ch;
        if (ch == "!" || ch == "?") {
            finish();
            continue;
        }
        if (ch != ".") continue;
        auto rest = trimWhitespace(current);
        rest.remove_suffix(1);  // the period
        const auto pieces = words(rest);
        const auto word = pieces.empty() ? rest : pieces.back();
        if (sentenceAbbreviations().count(caseMapped(word, false)) != 0) continue;
        const auto wordChars = characters(word);
        if (wordChars.size() == 1 && isUppercase(wordChars.front())) continue;
        if (k + 1 == chars.size() || !isNumber(chars[k + 1])) finish();
    }
    finish();
    return sentences;
}

std::vector<std::string> PocketTtsSynthesizer::splitIntoClauses(std::string_view text) {
    std::vector<std::string> clauses;
    const auto chars = characters(text);
    std::string current;
    auto finish = [&] {
        const auto trimmed = trimWhitespace(current);
        if (!trimmed.empty()) clauses.emplace_back(trimmed);
        current.clear();
    };
    for (std::size_t k = 0; k < chars.size(); ++k) {
        const auto ch = chars[k];
        current += ch;
        if (ch != "," && ch != ";" && ch != ":") continue;
        if (ch == "," && k > 0 && k + 1 < chars.size() && isNumber(chars[k - 1]) &&
            isNumber(chars[k + 1]))
            continue;
        finish();
    }
    finish();
    return clauses;
}

std::vector<std::string> PocketTtsSynthesizer::splitByWords(std::string_view text,
                                                            const SentencePieceTokenizer& tokenizer,
                                                            int maxTokens) {
    const auto all = words(text);
    if (all.size() < 2) return {std::string(text)};
    std::vector<std::string> pieces;
    std::vector<std::string_view> current;
    for (const auto word : all) {
        auto candidate = current;
        candidate.push_back(word);
        if (exceeds(tokenizer, joined(candidate), maxTokens) && !current.empty()) {
            pieces.push_back(joined(current));
            current = {word};
        } else {
            current.push_back(word);
        }
    }
    if (!current.empty()) pieces.push_back(joined(current));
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
        if (!current.empty()) pieces.push_back(current);
        if (exceeds(tokenizer, clause, maxTokens)) {
            for (auto& piece : splitByWords(clause, tokenizer, maxTokens))
                pieces.push_back(std::move(piece));
            current.clear();
        } else {
            current = clause;
        }
    }
    if (!current.empty()) pieces.push_back(current);
    if (pieces.empty()) pieces.emplace_back(text);
    return pieces;
}

std::vector<std::string> PocketTtsSynthesizer::splitIntoChunks(std::string_view text,
                                                               const SentencePieceTokenizer& tokenizer,
                                                               int maxTokens) {
    const auto trimmed = trimWhitespaceAndNewlines(text);
    if (!exceeds(tokenizer, trimmed, maxTokens)) return {std::string(trimmed)};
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
        const auto candidate = current.empty() ? piece : current + " " + piece;
        if (exceeds(tokenizer, candidate, maxTokens)) {
            if (!current.empty()) chunks.push_back(current);
            current = piece;
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) chunks.push_back(current);
    if (chunks.empty()) chunks.emplace_back(trimmed);
    return chunks;
}

std::pair<std::string, int> PocketTtsSynthesizer::prepareText(std::string_view text) {
    const auto trimmed = trimWhitespaceAndNewlines(text);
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
            U8_NEXT(s, at, length, c);
            if (c >= 0 && u_isUWhiteSpace(c)) {
                if (!inRun) collapsed += ' ';
                inRun = true;
                continue;
            }
            inRun = false;
            collapsed.append(trimmed.substr(static_cast<std::size_t>(start),
                                            static_cast<std::size_t>(at - start)));
        }
    }
    while (!collapsed.empty() &&
           (collapsed.back() == ',' || collapsed.back() == ';' || collapsed.back() == ':'))
        collapsed.pop_back();
    std::string prepared(trimWhitespace(collapsed));
    const auto chars = characters(prepared);
    if (!chars.empty() && isLetter(chars.front()))
        prepared = caseMapped(chars.front(), true) + prepared.substr(chars.front().size());
    if (!chars.empty()) {
        const auto last = characters(prepared).back();
        if (last != "." && last != "!" && last != "?") prepared += '.';
    }
    const auto count = static_cast<int>(words(prepared).size());
    if (count >= PocketTtsConstants::longTextMinWords)
        return {prepared, PocketTtsConstants::longTextFramesAfterEos};
    return {std::string(8, ' ') + prepared, PocketTtsConstants::shortTextFramesAfterEos};
}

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
        if (id >= tableRows)
            throw PocketTtsConstantsLoader::LoadError::invalidSize(
                "text_embed_table", PocketTtsConstantsLoader::textEmbedTableValues,
                static_cast<std::int64_t>(textEmbedTable.size()));
        const auto begin = textEmbedTable.begin() + static_cast<std::ptrdiff_t>(id * width);
        embeddings.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return embeddings;
}

}  // namespace sonaro
