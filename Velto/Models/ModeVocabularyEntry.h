#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/Uuid.h"

namespace velto {

// The state of a locally stored mode or vocabulary entry against the server's copy.
enum class SyncStatus { synced, pending, error };
std::string_view rawValue(SyncStatus status);
// Case-sensitive; anything else is no status.
std::optional<SyncStatus> syncStatusFrom(std::string_view raw);

// One replacement pair of a custom mode.
struct ModeVocabularyEntry {
    rt::Uuid id;
    std::string input;
    std::optional<std::string> replacement;

    friend bool operator==(const ModeVocabularyEntry&, const ModeVocabularyEntry&) = default;
};

// Compact JSON array ("id" upper-case UUID text, "input", "replacement" only when present);
// "[]" when the list cannot be encoded.
std::string encodeModeVocabulary(const std::vector<ModeVocabularyEntry>& entries);
// Nothing when the text is not an array of well-formed entries (one bad element spoils all).
std::optional<std::vector<ModeVocabularyEntry>> decodeModeVocabulary(const std::string& text);

}  // namespace velto
