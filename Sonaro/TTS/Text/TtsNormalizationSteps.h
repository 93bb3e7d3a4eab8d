#pragma once

// The preprocessing steps on UTF-16 text, so that the pipeline converts once. Internal to
// Sonaro/TTS; TtsTextPreprocessor's public steps wrap them.
#include <unicode/unistr.h>

#include <vector>

#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"

namespace sonaro::tts {

icu::UnicodeString telephoneStep(const icu::UnicodeString& text);
icu::UnicodeString separatorStep(const icu::UnicodeString& text);
icu::UnicodeString rangeStep(const icu::UnicodeString& text);
// "100%" as "100 percent".
icu::UnicodeString percentStep(const icu::UnicodeString& text);
// "-5" and "−5" (U+2212) as "minus 5".
icu::UnicodeString signStep(const icu::UnicodeString& text);
icu::UnicodeString currencyStep(const icu::UnicodeString& text);
icu::UnicodeString clockStep(const icu::UnicodeString& text);
icu::UnicodeString decimalStep(const icu::UnicodeString& text);
icu::UnicodeString yearStep(const icu::UnicodeString& text);
icu::UnicodeString unitStep(const icu::UnicodeString& text,
                            const std::vector<TtsTextPreprocessor::Unit>& table);
// "1/2" as "one half", "3/4" as "three quarters".
icu::UnicodeString fractionStep(const icu::UnicodeString& text);
icu::UnicodeString integerStep(const icu::UnicodeString& text);
icu::UnicodeString abbreviationStep(const icu::UnicodeString& text);
icu::UnicodeString bracketAliasStep(const icu::UnicodeString& text);

}  // namespace sonaro::tts
