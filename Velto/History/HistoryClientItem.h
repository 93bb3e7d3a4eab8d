#pragma once

#include <string>

#include "Velto/Models/TranscriptionHistoryItem.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto {

// A small read-only summary of one history entry, without tags, segments or speaker data.
struct HistoryClientItem {
    rt::Uuid id;
    std::string text;
    rt::Date date;
    double duration = 0;  // seconds
    std::string model;    // display name
    std::string language;
    bool hasAudio = false;
    bool wasEdited = false;

    friend bool operator==(const HistoryClientItem&, const HistoryClientItem&) = default;
};

// The summary of a stored entry; an entry without a language reads as "en", and any stored
// recording path (the empty one too) counts as a recording.
HistoryClientItem toHistoryClientItem(const TranscriptionHistoryItem& item);

}  // namespace velto
