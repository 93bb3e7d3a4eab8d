#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonaro {

// Phoneme tokens the synthesis model accepts (the keys of its vocabulary).
using TtsTokenSet = std::unordered_set<std::string>;

// One word's phoneme override: speak the word at `wordIndex` (words counted from 0 over the
// processed text) with these phonemes instead of looking it up.
struct TtsPhoneticOverride {
    int wordIndex = 0;
    std::vector<std::string> tokens;        // as written, split at white space
    std::vector<std::string> scalarTokens;  // every scalar of the phoneme text
    std::string raw;                        // the phoneme text
    std::string word;                       // the word as it reads in the processed text
    bool operator==(const TtsPhoneticOverride&) const = default;
};

// True when a scalar of the character (one grapheme cluster, UTF-8) has the Emoji or the
// Emoji_Presentation property (ASCII digits, "#" and "*" included).
bool containsEmoji(std::string_view character);

}  // namespace sonaro
