#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/Windows/History/HistoryViewModel.h"
#include "VeltoCore/Models/DiarizedUtterance.h"

namespace velto::history_view {

// "Speaker 1" for "0" or "SPEAKER_00", "Speaker A" for "A", "Speaker" for blanks.
std::string speakerDisplayName(std::string_view speakerId);

// The text on screen is the recogniser's own: not edited, or switched to the original.
bool showsRawTranscript(const Item& item, bool showingOriginal);
// The merged utterances of a labelled entry shown raw; none otherwise or when they merge to
// nothing.
std::optional<std::vector<core::DiarizedUtterance>> speakerUtterances(const Item& item,
                                                                      bool showingOriginal);
// The distinct speaker ids, ascending as text.
std::vector<std::string> speakerIds(const std::vector<core::DiarizedUtterance>& utterances);

// "Labeling speakers…" or the failure line (with whether it offers "Retry"); none otherwise.
struct StatusLine {
    std::string text;
    bool failed = false;
    friend bool operator==(const StatusLine&, const StatusLine&) = default;
};
std::optional<StatusLine> statusLine(const Item& item, bool showingOriginal);

// The utterance blocks a row shows (speaker name, text) and the "N more…" line.
struct UtteranceList {
    std::vector<std::pair<std::string, std::string>> blocks;
    std::optional<std::string> hiddenLine;
    bool needsExpansion = false;
    friend bool operator==(const UtteranceList&, const UtteranceList&) = default;
};
UtteranceList utteranceList(const std::vector<core::DiarizedUtterance>& merged, bool isExpanded,
                            std::size_t collapsedLimit = 3);

// The clipboard texts.
std::string speakerLine(const core::DiarizedUtterance& u);
std::string copyWithSpeakersText(const std::vector<core::DiarizedUtterance>& utterances);
std::string copySpeakerOnlyText(const std::vector<core::DiarizedUtterance>& utterances,
                                const std::string& speakerId);

// The text export of one entry. `dateTime` is the entry's numeric date and short time.
std::string transcriptionExportText(const Item& item, bool showingOriginal, bool includeSpeakers,
                                    const std::string& dateTime);
// The "Model ID: " value: the canonical id of a namespaced id, else "" (an absent or bare id
// has none).
std::string exportModelId(const std::optional<std::string>& modelId);
// A proposed file name: the prefix, the date text and the extension, with every "/" and ":"
// (and other characters file systems refuse) replaced by "-".
std::string proposedFileName(std::string_view prefix, std::string_view date,
                             std::string_view extension);

// The row's menu: the context menu, whose second half is the action bar's "More options".
struct MenuEntry {
    enum class Kind {
        play, copyText, copyWithSpeakers, copySpeakerOnly, retrySpeakers, favorite,
        retryTranscription, addTag, exportText, exportWithSpeakers, viewDiagnostics,
        exportDiagnostics, copyDiagnostics, remove, separator, submenu
    };
    Kind kind = Kind::separator;
    std::string title;
    std::optional<core::NucleoIcon> icon;
    bool enabled = true;
    std::string speakerId;  // copySpeakerOnly
    std::vector<MenuEntry> children;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
// `full`: the context menu; otherwise the "More options" half.
std::vector<MenuEntry> rowMenu(const Item& item, const RowInputs& in, const RowLocalState& local,
                               bool full);

}  // namespace velto::history_view
