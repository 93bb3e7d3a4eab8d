/*
 * Copies a stored history entry's plain fields into a value that holds no reference to the stored
 * object, filling in a default for a missing language.
 */
#include "Velto/History/HistoryClientItem.h"

namespace velto {

HistoryClientItem toHistoryClientItem(const TranscriptionHistoryItem& item) {
    using K = TranscriptionHistoryItem::Keys;
    return HistoryClientItem{
        .id = item.id(),
        .text = item.text(),
        .date = item.timestamp(),
        .duration = item.duration(),
        .model = item.modelName(),
        .language = item.get(K::language).value_or("en"),
        .hasAudio = item.audioFilePath().has_value(),
        .wasEdited = item.get(K::wasEdited),
    };
}

}  // namespace velto
