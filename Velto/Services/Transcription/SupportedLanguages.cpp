/*
 * Turns language codes into display names, puts a set of codes in picker order and decides whether
 * a model can take a given language. Two constant tables feed all of this: the position in the
 * main one is also the sort rank, while the additional one supplies names only. The compatibility
 * check gets its code list from the model, names the language through the same lookup as the
 * pickers, and attaches one fixed suggestion when the language is not in the list.
 */
#include "Velto/Services/Transcription/SupportedLanguages.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

#include "Velto/Services/Transcription/TranscriptionModel.h"
#include "runtime/Text.h"

namespace velto {

// Row order is behaviour: orderedLanguages uses the index as rank, so moving a row reorders the
// pickers.
const std::vector<SupportedLanguages::Language>& SupportedLanguages::all() {
    static const std::vector<Language> table{
        {"en", "English"},    {"es", "Spanish"},    {"fr", "French"},      {"de", "German"},
        {"it", "Italian"},    {"pt", "Portuguese"}, {"zh", "Chinese"},     {"ja", "Japanese"},
        {"ko", "Korean"},     {"ar", "Arabic"},     {"ru", "Russian"},     {"hi", "Hindi"},
        {"af", "Afrikaans"},  {"az", "Azerbaijani"}, {"be", "Belarusian"}, {"bg", "Bulgarian"},
        {"bs", "Bosnian"},    {"ca", "Catalan"},    {"cs", "Czech"},       {"cy", "Welsh"},
        {"da", "Danish"},     {"el", "Greek"},      {"et", "Estonian"},    {"fa", "Persian"},
        {"fi", "Finnish"},    {"gl", "Galician"},   {"he", "Hebrew"},      {"hr", "Croatian"},
        {"hu", "Hungarian"},  {"hy", "Armenian"},   {"id", "Indonesian"},  {"is", "Icelandic"},
        {"kk", "Kazakh"},     {"kn", "Kannada"},    {"lt", "Lithuanian"},  {"lv", "Latvian"},
        {"mi", "Maori"},      {"mk", "Macedonian"}, {"mr", "Marathi"},     {"ms", "Malay"},
        {"ne", "Nepali"},     {"nl", "Dutch"},      {"no", "Norwegian"},   {"pl", "Polish"},
        {"ro", "Romanian"},   {"sk", "Slovak"},     {"sl", "Slovenian"},   {"sr", "Serbian"},
        {"sv", "Swedish"},    {"sw", "Swahili"},    {"ta", "Tamil"},       {"th", "Thai"},
        {"tl", "Tagalog"},    {"tr", "Turkish"},    {"uk", "Ukrainian"},   {"ur", "Urdu"},
        {"vi", "Vietnamese"},
    };
    return table;
}

// Codes found only here get no rank of their own and sort after the whole main table. "ur" stands
// in both tables under the same name, so it keeps its main-table rank.
const std::vector<std::pair<std::string, std::string>>& SupportedLanguages::additionalNames() {
    static const std::vector<std::pair<std::string, std::string>> table{
        {"as", "Assamese"}, {"bn", "Bengali"},  {"bho", "Bhojpuri"}, {"brx", "Bodo"},
        {"doi", "Dogri"},   {"gu", "Gujarati"}, {"kok", "Konkani"},  {"ks", "Kashmiri"},
        {"mai", "Maithili"}, {"ml", "Malayalam"}, {"mni", "Manipuri"}, {"or", "Odia"},
        {"pa", "Punjabi"},  {"sat", "Santali"}, {"sd", "Sindhi"},    {"te", "Telugu"},
        {"ur", "Urdu"},
    };
    return table;
}

namespace {

std::optional<std::string> icuName(const std::string& code) {
    if (code.empty()) return std::nullopt;
    icu::Locale locale(code.c_str());
    // Only a bare language code in ICU's own spelling passes. "pt-BR" parses to language "pt",
    // which differs from the input, so it gets no name here and displayName falls back to "PT-BR".
    if (locale.isBogus() || std::string(locale.getLanguage()) != code) return std::nullopt;
    icu::UnicodeString name;
    locale.getDisplayLanguage(icu::Locale::getEnglish(), name);
    std::string out;
    name.toUTF8String(out);
    // ICU echoes a code it cannot name.
    if (out.empty() || out == code) return std::nullopt;
    return out;
}

}  // namespace

std::string SupportedLanguages::displayName(const std::string& code) {
    if (code == "auto") return "Auto-detect";
    for (const auto& [c, name] : additionalNames())
        if (c == code) return name;
    for (const auto& language : all())
        if (language.code == code) return language.name;
    if (auto name = icuName(code)) return *name;
    return rt::text::asciiUppercased(code);
}

std::vector<SupportedLanguages::Language> SupportedLanguages::orderedLanguages(
    const std::set<std::string>& codes) {
    const auto& table = all();
    auto rank = [&](const std::string& code) {
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].code == code) return i;
        // One past the last index, shared by every code outside the table, which leaves their
        // order to the name.
        return table.size();
    };
    struct Ranked {
        std::size_t rank;
        std::string key;
        Language language;
    };
    std::vector<Ranked> ranked;
    for (const auto& code : codes) {
        auto name = displayName(code);
        // Braced initialisers run left to right, so the lowercased key is made before name is
        // moved from.
        ranked.push_back(
            {rank(code), rt::text::asciiLowercased(name), Language{code, std::move(name)}});
    }
    // Example: {"as", "bn", "de", "en"} gets ranks 57, 57, 3 and 0 and comes out as en, de, as,
    // bn, with Assamese before Bengali by key.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.key < b.key;
    });
    std::vector<Language> out;
    for (auto& r : ranked) out.push_back(std::move(r.language));
    return out;
}

std::vector<std::string> SupportedLanguages::languageCodes(const TranscriptionModel& model) {
    if (const ModelInfo* info = model.modelInfo()) return info->languages;
    std::vector<std::string> codes;
    // An on-device model that knows only English is English-only, not a model for any
    // language; a multilingual one detects the language itself and is not restricted.
    if (const ParakeetModel* local = model.parakeet(); local && local->supportedLanguages.size() == 1)
        codes.push_back(local->supportedLanguages.front().first);
    return codes;
}

const SupportedLanguages::CompatibilityResult::SuggestedModel&
SupportedLanguages::suggestedModel() {
    static const CompatibilityResult::SuggestedModel model{"cloud/q7-ultra", "V7 Erozi"};
    return model;
}

SupportedLanguages::CompatibilityResult SupportedLanguages::checkCompatibility(
    const std::string& language, const TranscriptionModel& model) {
    // Starts out compatible with no suggestion, so both early returns below hand it back
    // unchanged.
    CompatibilityResult result{true, displayName(language), model.displayName(), std::nullopt};
    if (language == "auto") return result;
    const auto codes = languageCodes(model);
    // The match is on the exact string: a list holding "en" does not accept "en-US".
    if (codes.empty() || std::find(codes.begin(), codes.end(), language) != codes.end())
        return result;
    result.isCompatible = false;
    result.suggestedModel = suggestedModel();
    return result;
}

}  // namespace velto
