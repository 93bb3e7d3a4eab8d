/*
 * Turns token ids into readable text with a vocabulary read once from a JSON object whose keys are
 * the ids written as decimal strings. The constructor checks the entries and builds the id lookup;
 * decode joins the pieces, replaces word marks with spaces and trims the ends. decode changes no
 * member, so its result depends only on the ids and the loaded vocabulary.
 */
#include "Sonaro/ASR/Streaming/Tokenizer.h"

#include <charconv>
#include <optional>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Shared/ModelFile.h"
#include "runtime/Json.h"

namespace sonaro {

namespace {

constexpr std::string_view wordMark = "\xE2\x96\x81";  // U+2581

// Accepts an optional sign followed by decimal digits only: "+7" gives 7, while "-", "1a" and a
// number beyond 64 bits give none. The sign is taken off by hand because std::from_chars does not
// accept a leading plus.
std::optional<std::int64_t> parseId(const std::string& name) {
    std::string_view s = name;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char ch : s)
        if (ch < '0' || ch > '9') return std::nullopt;
    // Parse with the sign attached so the full 64-bit range is accepted.
    std::string digits = (negative ? "-" : "") + std::string(s);
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Leading and trailing Unicode space separators and tabs (not line breaks).
std::size_t spaceLength(std::string_view s, std::size_t at, bool backwards) {
    // Each entry is the full UTF-8 form of one character, so a match never cuts a character apart.
    // The result is its length in bytes, 0 when none matches; going backwards, at is the end of
    // the text to look at.
    static const std::string_view separators[] = {" ",
                                                  "\t",
                                                  "\xC2\xA0",
                                                  "\xE1\x9A\x80",
                                                  "\xE2\x80\x80",
                                                  "\xE2\x80\x81",
                                                  "\xE2\x80\x82",
                                                  "\xE2\x80\x83",
                                                  "\xE2\x80\x84",
                                                  "\xE2\x80\x85",
                                                  "\xE2\x80\x86",
                                                  "\xE2\x80\x87",
                                                  "\xE2\x80\x88",
                                                  "\xE2\x80\x89",
                                                  "\xE2\x80\x8A",
                                                  "\xE2\x80\xAF",
                                                  "\xE2\x81\x9F",
                                                  "\xE3\x80\x80"};
    for (auto sep : separators) {
        if (!backwards && s.substr(at).starts_with(sep)) return sep.size();
        if (backwards && s.substr(0, at).ends_with(sep)) return sep.size();
    }
    return 0;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabFile) {
    const auto json = velto::rt::json::parse(ModelFile(vocabFile.parent_path(), vocabFile.filename())
                                                 .read(ModelFile::vocabularyMaxBytes));
    if (!json.is_object())
        throw ASRError::processingFailed("vocab.json must hold an object of token strings");
    for (const auto& [name, value] : json.items()) {
        if (!value.is_string())
            throw ASRError::processingFailed("vocab.json must hold an object of token strings");
        vocab_[name] = value.get<std::string>();
    }
    // Keys that are not numbers get no id. Where two keys mean the same id, such as "7" and "07",
    // the first one met in vocab_ is kept.
    for (const auto& [name, token] : vocab_)
        if (auto id = parseId(name)) idToToken_.try_emplace(*id, token);
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& ids) const {
    std::string joined;
    // Ids without an entry are skipped and leave no trace in the text.
    for (auto id : ids)
        if (auto it = idToToken_.find(id); it != idToToken_.end()) joined += it->second;
    std::string text;
    text.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        // Marks are replaced after joining, so one whose bytes are spread over two tokens is still
        // found. The pieces "▁he", "llo" and "▁you" become " hello you", and the trimming below
        // leaves "hello you".
        if (std::string_view(joined).substr(i).starts_with(wordMark)) {
            text += ' ';
            i += wordMark.size();
        } else {
            text += joined[i++];
        }
    }
    // Trims by moving two byte offsets. In a text of spaces alone, begin reaches end, the second
    // loop does not run and the result is empty.
    std::size_t begin = 0, end = text.size();
    while (begin < end)
        if (auto n = spaceLength(text, begin, false))
            begin += n;
        else
            break;
    while (end > begin)
        if (auto n = spaceLength(std::string_view(text).substr(0, end), end, true))
            end -= n;
        else
            break;
    return text.substr(begin, end - begin);
}

}  // namespace sonaro
