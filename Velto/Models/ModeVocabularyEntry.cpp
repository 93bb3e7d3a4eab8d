/*
 * Converts sync states and replacement pairs to their stored text and back. Writing falls back to
 * a fixed text when it cannot encode, while reading reports failure as nothing and leaves the
 * fallback to the caller.
 */
#include "Velto/Models/ModeVocabularyEntry.h"

#include "runtime/Json.h"

namespace velto {

std::string_view rawValue(SyncStatus status) {
    switch (status) {
        case SyncStatus::synced:
            return "synced";
        case SyncStatus::pending:
            return "pending";
        case SyncStatus::error:
            return "error";
    }
    // Reached just when the enum holds a value outside the three named ones.
    return "pending";
}

std::optional<SyncStatus> syncStatusFrom(std::string_view raw) {
    if (raw == "synced") return SyncStatus::synced;
    if (raw == "pending") return SyncStatus::pending;
    if (raw == "error") return SyncStatus::error;
    return std::nullopt;
}

std::string encodeModeVocabulary(const std::vector<ModeVocabularyEntry>& entries) {
    try {
        rt::Json array = rt::Json::array();
        for (const auto& e : entries) {
            rt::Json o = rt::Json::object();
            o["id"] = e.id.uuidString();
            o["input"] = e.input;
            // Leaving the key out keeps an absent replacement distinct from an empty string.
            if (e.replacement) o["replacement"] = *e.replacement;
            array.push_back(std::move(o));
        }
        return rt::json::dump(array);
    } catch (const std::exception&) {
        return "[]";
    }
}

std::optional<std::vector<ModeVocabularyEntry>> decodeModeVocabulary(const std::string& text) {
    if (!rt::json::isValidUtf8(text)) return std::nullopt;
    try {
        const auto json = rt::json::parse(text);
        // The text "[]" passes and gives an empty list, whereas "{}" gives nothing.
        if (!json.is_array()) return std::nullopt;
        std::vector<ModeVocabularyEntry> out;
        out.reserve(json.size());
        for (const auto& element : json) {
            if (!element.is_object()) return std::nullopt;
            ModeVocabularyEntry e;
            // A std::exception from these readers ends in the catch below, so entries already
            // collected are dropped too.
            e.id = rt::json::requireUuid(element, "id");
            e.input = rt::json::requireString(element, "input");
            e.replacement = rt::json::optionalString(element, "replacement");
            out.push_back(std::move(e));
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velto
