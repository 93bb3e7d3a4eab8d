/*
 * Passes text through C functions of a normalisation library that may or may not be present in the
 * process. The constructor looks the functions up once, and later calls go through the stored
 * pointers. The sentence methods pick the most specific function found and fall back to plainer
 * ones, and each returned string goes through adopt, which copies and frees it. Without the
 * library, text comes back as it was given and the rule calls do nothing.
 */
#include "Sonaro/Shared/TextNormalizer.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <unicode/unistr.h>

#include "runtime/Text.h"

namespace sonaro {

namespace {

// dlsym gives null for a name that no loaded object exports. The cast is unchecked, so Fn must
// match the C signature exactly.
template <class Fn>
Fn lookup(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

// Decodes UTF-8, replacing invalid sequences.
std::string sanitize(const char* text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toUTF8String(out);
    return out;
}

}  // namespace

// This is the only place where symbols are looked up: a library loaded after an instance was made
// stays unnoticed by that instance, shared() included.
TextNormalizer::TextNormalizer() {
    auto normalize = lookup<NormalizeFn>("nemo_normalize");
    auto freeString = lookup<FreeStringFn>("nemo_free_string");
    auto version = lookup<VersionFn>("nemo_version");
    // These three are required together, and if one is missing all pointers stay null. The
    // functions looked up below are optional, so each use has to test its own pointer.
    if (!normalize || !freeString || !version) return;
    nemoNormalize_ = normalize;
    nemoFreeString_ = freeString;
    nemoVersion_ = version;
    nemoNormalizeSentence_ = lookup<NormalizeFn>("nemo_normalize_sentence");
    nemoNormalizeSentenceMaxSpan_ =
        lookup<NormalizeSpanFn>("nemo_normalize_sentence_with_max_span");
    nemoAddRule_ = lookup<AddRuleFn>("nemo_add_rule");
    nemoRemoveRule_ = lookup<RemoveRuleFn>("nemo_remove_rule");
    nemoClearRules_ = lookup<ClearRulesFn>("nemo_clear_rules");
    nemoRuleCount_ = lookup<RuleCountFn>("nemo_rule_count");
    isNativeAvailable_ = true;
    logger_.debug("Native text normalisation available");
}

TextNormalizer& TextNormalizer::shared() {
    // The instance is never deleted, so it can still be used by destructors of other static
    // objects at exit.
    static TextNormalizer* instance = new TextNormalizer();
    return *instance;
}

bool TextNormalizer::isProtectedWord(const std::string& word) {
    static const char* words[] = {"period", "dash", "colon", "pipe",   "slash",
                                  "dot",    "plus", "hash",  "percent"};
    // The root locale's mapping: under a Turkish default "PIPE" would lower-case to "pıpe".
    const std::string lower = velto::rt::text::lowercased(word);
    return std::any_of(std::begin(words), std::end(words),
                       [&](const char* w) { return lower == w; });
}

// The text is copied before the buffer is released, and the release goes through the library's own
// function because the library allocated it. A null result falls back to the text the caller
// passed in, and nothing is freed.
std::string TextNormalizer::adopt(char* result, const std::string& text) const {
    if (!result) return text;
    std::string out = sanitize(result);
    nemoFreeString_(result);
    return out;
}

// fn and nemoFreeString_ must not be null; callers test both first.
std::string TextNormalizer::call(NormalizeFn fn, const std::string& text) const {
    return adopt(fn(text.c_str()), text);
}

std::string TextNormalizer::callSpan(const std::string& text, std::uint32_t span) const {
    return adopt(nemoNormalizeSentenceMaxSpan_(text.c_str(), span), text);
}

std::string TextNormalizer::normalize(const std::string& text) const {
    if (!isNativeAvailable_ || !nemoNormalize_ || !nemoFreeString_) return text;
    return call(nemoNormalize_, text);
}

std::string TextNormalizer::protect(const std::string& text) const {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t j = text.find(' ', i);
        const std::size_t end = j == std::string::npos ? text.size() : j;
        if (end > i) words.push_back(text.substr(i, end - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    if (words.empty()) return text;
    if (std::none_of(words.begin(), words.end(), isProtectedWord)) return text;
    std::string joined;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k) joined += ' ';
        joined += words[k];
    }
    return joined;
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    if (!isNativeAvailable_) return text;
    const std::string protectedText = protect(text);
    if (nemoNormalizeSentence_ && nemoFreeString_)
        return call(nemoNormalizeSentence_, protectedText);
    if (nemoNormalize_ && nemoFreeString_) return call(nemoNormalize_, protectedText);
    return protectedText;
}

// The span limit only has an effect when the span function was found; the fallbacks below take no
// such argument and run without it.
std::string TextNormalizer::normalizeSentence(const std::string& text,
                                              std::uint32_t maxSpan) const {
    if (!isNativeAvailable_) return text;
    const std::string protectedText = protect(text);
    if (nemoNormalizeSentenceMaxSpan_ && nemoFreeString_) return callSpan(protectedText, maxSpan);
    if (nemoNormalizeSentence_ && nemoFreeString_)
        return call(nemoNormalizeSentence_, protectedText);
    if (nemoNormalize_ && nemoFreeString_) return call(nemoNormalize_, protectedText);
    return protectedText;
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    // An unchanged text returns the original result with its metrics still in place.
    if (text == result.text) return result;
    ASRResult out = result;
    out.text = std::move(text);
    out.performanceMetrics.reset();
    return out;
}

// The library function takes no handle, so the rule is held by the library and this object stays
// unchanged, which is why the method can be const.
void TextNormalizer::addRule(const std::string& first, const std::string& second) const {
    if (nemoAddRule_) nemoAddRule_(first.c_str(), second.c_str());
}

bool TextNormalizer::removeRule(const std::string& rule) const {
    return nemoRemoveRule_ ? nemoRemoveRule_(rule.c_str()) != 0 : false;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_) nemoClearRules_();
}

int TextNormalizer::ruleCount() const {
    return nemoRuleCount_ ? static_cast<int>(nemoRuleCount_()) : 0;
}

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
    // Unlike the normalised strings, this one is a const pointer that remains the library's, so it
    // is copied and not freed.
    const char* v = nemoVersion_();
    if (!v) return std::nullopt;
    return sanitize(v);
}

}  // namespace sonaro
