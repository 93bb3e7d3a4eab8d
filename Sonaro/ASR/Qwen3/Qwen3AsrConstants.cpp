/*
 * Holds one table of languages and answers each lookup from it: an enum value indexes straight to
 * its row, while a code or name is found by scanning. The list of languages and the map of prompt
 * token ids are derived from that table once, on first use, and shared afterwards. Because the
 * enum value is the index, the rows must stay in the enum's declaration order.
 */
#include "Sonaro/ASR/Qwen3/Qwen3AsrConstants.h"

#include "runtime/Text.h"

namespace sonaro {

namespace Qwen3AsrConstants {

namespace {

struct Entry {
    Language language;
    std::string_view code;
    std::string_view name;
    // The ids that differ by language; qwen3LanguageTokenIds() places them between ids shared by
    // every language.
    std::vector<std::int32_t> hint;
};

const std::vector<Entry>& table() {
    static const std::vector<Entry> entries{
        {Language::chinese, "zh", "Chinese", {8449}},
        {Language::english, "en", "English", {6364}},
        {Language::cantonese, "yue", "Cantonese", {56782, 26730}},
        {Language::arabic, "ar", "Arabic", {17900}},
        {Language::german, "de", "German", {6581}},
        {Language::french, "fr", "French", {8620}},
        {Language::spanish, "es", "Spanish", {14610}},
        {Language::portuguese, "pt", "Portuguese", {42322}},
        {Language::indonesian, "id", "Indonesian", {66986}},
        {Language::italian, "it", "Italian", {15333}},
        {Language::korean, "ko", "Korean", {15791}},
        {Language::russian, "ru", "Russian", {10479}},
        {Language::thai, "th", "Thai", {40764}},
        {Language::vietnamese, "vi", "Vietnamese", {48416}},
        {Language::japanese, "ja", "Japanese", {11411}},
        {Language::turkish, "tr", "Turkish", {38703}},
        {Language::hindi, "hi", "Hindi", {43083}},
        {Language::malay, "ms", "Malay", {80985}},
        {Language::dutch, "nl", "Dutch", {19227}},
        {Language::swedish, "sv", "Swedish", {54259}},
        {Language::danish, "da", "Danish", {39093}},
        {Language::finnish, "fi", "Finnish", {56391}},
        {Language::polish, "pl", "Polish", {34827}},
        {Language::czech, "cs", "Czech", {51728}},
        {Language::filipino, "fil", "Filipino", {66847}},
        {Language::persian, "fa", "Persian", {59181}},
        {Language::greek, "el", "Greek", {18173}},
        {Language::hungarian, "hu", "Hungarian", {57751}},
        {Language::macedonian, "mk", "Macedonian", {17067, 103881}},
        {Language::romanian, "ro", "Romanian", {56949}},
    };
    return entries;
}

// Language::chinese has the value 0 and gets the first row. The index is used as it comes, so the
// argument must be a declared enumerator, and a new enumerator needs its row at the same position.
const Entry& entry(Language language) {
    return table()[static_cast<std::size_t>(language)];
}

}  // namespace

const std::array<Language, 30>& allLanguages() {
    static const auto all = [] {
        std::array<Language, 30> a{};
        // The loop reads as many rows as the array type holds, so the size 30, the enum and the
        // table must change together.
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = table()[i].language;
        return a;
    }();
    return all;
}

std::string_view rawValue(Language language) {
    return entry(language).code;
}
std::string_view englishName(Language language) {
    return entry(language).name;
}

std::optional<Language> languageFromRawValue(std::string_view code) {
    for (const auto& e : table())
        if (e.code == code) return e.language;
    return std::nullopt;
}

std::optional<Language> languageFrom(std::string_view text) {
    const auto lower = velto::rt::text::lowercased(text);
    // Codes win over names. "DE" becomes "de" and matches here; "German" becomes "german", matches
    // no code and is found by the name scan below.
    if (auto byCode = languageFromRawValue(lower)) return byCode;
    for (const auto& e : table())
        if (velto::rt::text::lowercased(e.name) == lower) return e.language;
    return std::nullopt;
}

}  // namespace Qwen3AsrConstants

const std::map<Qwen3AsrConstants::Language, std::vector<std::int32_t>>& qwen3LanguageTokenIds() {
    static const auto hints = [] {
        std::map<Qwen3AsrConstants::Language, std::vector<std::int32_t>> m;
        for (auto language : Qwen3AsrConstants::allLanguages()) {
            // English becomes 3246, 56541, 279, 7461, 311, 6364, 1467, 13. Cantonese has a two-id
            // hint and gets nine ids, so the prompt length depends on the language.
            std::vector<std::int32_t> ids{3246, 56541, 279, 7461, 311};
            const auto& part = Qwen3AsrConstants::entry(language).hint;
            ids.insert(ids.end(), part.begin(), part.end());
            ids.insert(ids.end(), {1467, 13});
            m.emplace(language, std::move(ids));
        }
        return m;
    }();
    return hints;
}

}  // namespace sonaro
