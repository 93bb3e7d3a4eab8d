#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Sonaro/ASR/ASRResult.h"
#include "runtime/Logger.h"

namespace sonaro {

// Bridge to an optional native inverse-text-normalisation library with the "nemo_normalize"
// family of C functions. The functions are looked up among the symbols already loaded into the
// process when an instance is made (the library is never linked); without them every
// operation returns its input unchanged or an empty answer. Immutable after creation.
class TextNormalizer {
public:
    using NormalizeFn = char* (*)(const char*);
    using NormalizeSpanFn = char* (*)(const char*, std::uint32_t);
    using FreeStringFn = void (*)(char*);
    using AddRuleFn = void (*)(const char*, const char*);
    using RemoveRuleFn = std::int32_t (*)(const char*);
    using ClearRulesFn = void (*)();
    using RuleCountFn = std::uint32_t (*)();
    using VersionFn = const char* (*)();

    TextNormalizer();
    static TextNormalizer& shared();

    bool isNativeAvailable() const { return isNativeAvailable_; }

    // "nemo_normalize" on the text as given.
    std::string normalize(const std::string& text) const;
    // Word protection, then the best sentence function available.
    std::string normalizeSentence(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, std::uint32_t maxSpan) const;
    // The result with its text normalised; unchanged when the text normalises to itself,
    // otherwise without performance metrics.
    ASRResult normalize(const ASRResult& result) const;

    void addRule(const std::string& first, const std::string& second) const;
    bool removeRule(const std::string& rule) const;
    void clearRules() const;
    int ruleCount() const;
    std::optional<std::string> version() const;

    // The protected words (compared case-insensitively).
    static bool isProtectedWord(const std::string& word);

private:
    std::string protect(const std::string& text) const;
    // The library's answer as sanitised text (freed), or `text` when it gave none.
    std::string adopt(char* result, const std::string& text) const;
    std::string call(NormalizeFn fn, const std::string& text) const;
    std::string callSpan(const std::string& text, std::uint32_t span) const;

    velto::rt::Logger logger_{"Sonaro", "ITN"};
    bool isNativeAvailable_ = false;
    NormalizeFn nemoNormalize_ = nullptr;
    NormalizeFn nemoNormalizeSentence_ = nullptr;
    NormalizeSpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
    FreeStringFn nemoFreeString_ = nullptr;
    AddRuleFn nemoAddRule_ = nullptr;
    RemoveRuleFn nemoRemoveRule_ = nullptr;
    ClearRulesFn nemoClearRules_ = nullptr;
    RuleCountFn nemoRuleCount_ = nullptr;
    VersionFn nemoVersion_ = nullptr;
};

}  // namespace sonaro
