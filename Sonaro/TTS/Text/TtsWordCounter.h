#pragma once

// The word rule of phonetic overrides: letters, numbers, the apostrophe variants and emoji are
// word characters; any other character ends the word. Internal to Sonaro/TTS.
#include <unicode/unistr.h>

namespace sonaro::tts {

// Stands where an SSML phoneme element's content began while the later preprocessing steps
// run (a noncharacter: never part of real text, and no step's pattern matches it). Word
// counting steps over it.
inline constexpr UChar contentMarker = 0xFDD0;

bool isOverrideWordCharacter(const icu::UnicodeString& s, int32_t start, int32_t end);
bool isOnlyCombiningMarks(const icu::UnicodeString& s, int32_t start, int32_t end);

class WordCounter {
public:
    // `marksContinueWord`: a character made only of combining marks continues the word (the
    // inline notation) instead of ending it (SSML).
    explicit WordCounter(bool marksContinueWord) : marksContinueWord_(marksContinueWord) {}
    void feed(const icu::UnicodeString& s, int32_t start, int32_t end);
    // Ends the current word, if any.
    void endWord() {
        if (inWord_) ++count_;
        inWord_ = false;
    }
    int count() const { return count_; }
    bool inWord() const { return inWord_; }

private:
    bool marksContinueWord_;
    int count_ = 0;
    bool inWord_ = false;
};

}  // namespace sonaro::tts
