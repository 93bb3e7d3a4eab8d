#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Sonaro/TTS/Text/TtsPhoneticOverride.h"

namespace sonaro {

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending by word index
    bool operator==(const SSMLProcessingResult&) const = default;
};

struct SSMLParsedTag {
    struct phoneme {
        std::string alphabet, ph, content;
    };
    struct sub {
        std::string alias, content;
    };
    struct sayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
    };
    using TagType = std::variant<phoneme, sub, sayAs>;
    TagType type;
    // UTF-16 offsets of the whole element in the parsed text.
    int start = 0;
    int end = 0;
};

// Resolves the SSML elements phoneme, sub and say-as in a text; any other markup stays as
// written. Elements do not nest. Stateless; safe on any thread.
struct SSMLProcessor {
    static SSMLProcessingResult process(std::string_view text);
    // Sorted by start, the last element first.
    static std::vector<SSMLParsedTag> parseTags(std::string_view text);
    // The number of word ends before the UTF-16 offset `position`.
    static int countWordsBefore(std::string_view text, int position);
    // The SSML form of override tokens.
    static std::vector<std::string> phonemeTokens(std::string_view ph);

    // The result text keeps a marker where each phoneme element's content begins, and the
    // overrides keep the element order (left to right), for the preprocessor to place them on
    // its final text.
    static SSMLProcessingResult processMarked(std::string_view text);
};

}  // namespace sonaro
