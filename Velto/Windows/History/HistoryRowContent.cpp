/*
 * Turns a history entry and its row's view state into plain data a widget can show: speaker names,
 * a status line, utterance blocks, clipboard and export texts, and menu entries. Nothing is kept
 * between calls. showsRawTranscript is the gate: speakerUtterances and statusLine give a result
 * only while the recogniser's own text is on screen. The merged utterances of speakerUtterances
 * then decide whether rowMenu offers the speaker entries and whether transcriptionExportText
 * writes labelled lines. Raw speaker ids travel through the data and become display names only in
 * the texts.
 */
#include "Velto/Windows/History/HistoryRowContent.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "VeltoCore/Models/DiarizationAttribution.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "runtime/Text.h"

namespace velto::history_view {

using core::NucleoIcon;

namespace {

// Strips ASCII blanks from both ends. The result is a view into the caller's text, so that text
// has to outlive it.
std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A whole decimal integer with an optional sign, within 64 bits.
std::optional<long long> integer(std::string_view s) {
    // from_chars reads a leading minus but not a plus, so the plus is taken off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || (s.size() == 1 && s.front() == '-')) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Both tests are needed: the error code catches missing digits and values beyond 64 bits, the
    // end pointer catches trailing text. "12a" parses as 12 but stops at the "a", so it is no
    // integer.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Ids count from 0 and names from 1, so "0" reads "Speaker 1".
std::string numbered(long long n) {
    // One more than the id, which cannot overflow for the largest id only in wider arithmetic.
    return "Speaker " + (n == std::numeric_limits<long long>::max() ? std::string("9223372036854775808")
                                                                     : std::to_string(n + 1));
}

}  // namespace

// Tries the whole id as a number, then its last piece between underscores, then falls back to the
// id itself. "SPEAKER_00" splits into "SPEAKER" and "00", which gives 0 and so "Speaker 1";
// "guest_b" has no number at its end and stays "Speaker guest_b".
std::string speakerDisplayName(std::string_view speakerId) {
    const auto id = trimmed(speakerId);
    if (auto n = integer(id)) return numbered(*n);
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start <= id.size();) {
        // find gives npos after the last underscore, which min turns into the length; start then
        // passes the length and the loop ends. Empty pieces are dropped, so "SPEAKER_00_" still
        // ends in "00".
        const auto end = std::min(id.find('_', start), id.size());
        if (end > start) pieces.push_back(id.substr(start, end - start));
        start = end + 1;
    }
    // An id that is empty or all underscores leaves no piece, and back() on an empty vector would
    // be undefined.
    if (!pieces.empty())
        if (auto n = integer(pieces.back())) return numbered(*n);
    if (id.empty()) return "Speaker";
    return "Speaker " + std::string(id);
}

bool showsRawTranscript(const Item& item, bool showingOriginal) {
    return !item.wasEdited || showingOriginal;
}

std::optional<std::vector<core::DiarizedUtterance>> speakerUtterances(const Item& item,
                                                                      bool showingOriginal) {
    // The utterances belong to the recogniser's text, so an edited text on screen must not be
    // paired with them.
    if (item.diarizationStatus != DiarizationStatus::ready ||
        !showsRawTranscript(item, showingOriginal) || !item.diarizedUtterances)
        return std::nullopt;
    auto merged = core::DiarizationAttribution::mergeConsecutiveUtterances(*item.diarizedUtterances);
    if (merged.empty()) return std::nullopt;
    return merged;
}

// The set drops duplicates and orders by bytes, so "10" comes before "2".
std::vector<std::string> speakerIds(const std::vector<core::DiarizedUtterance>& utterances) {
    std::set<std::string> ids;
    for (const auto& u : utterances) ids.insert(u.speakerId);
    return {ids.begin(), ids.end()};
}

std::optional<StatusLine> statusLine(const Item& item, bool showingOriginal) {
    if (!showsRawTranscript(item, showingOriginal)) return std::nullopt;
    if (item.diarizationStatus == DiarizationStatus::pending)
        return StatusLine{"Labeling speakers\u2026", false};
    if (item.diarizationStatus == DiarizationStatus::failed)
        return StatusLine{item.diarizationErrorMessage
                              ? "Speaker labeling failed: " + *item.diarizationErrorMessage
                              : std::string("Speaker labeling failed."),
                          true};
    return std::nullopt;
}

// Expects utterances already merged, as speakerUtterances returns them. With five of them and a
// limit of 3, a collapsed row gets three blocks and "2 more…", an expanded one five blocks and no
// such line.
UtteranceList utteranceList(const std::vector<core::DiarizedUtterance>& merged, bool isExpanded,
                            std::size_t collapsedLimit) {
    UtteranceList list;
    const std::size_t shown = isExpanded ? merged.size() : std::min(collapsedLimit, merged.size());
    for (std::size_t i = 0; i < shown; ++i)
        list.blocks.emplace_back(speakerDisplayName(merged[i].speakerId), merged[i].text);
    if (!isExpanded && shown < merged.size())
        list.hiddenLine = std::to_string(merged.size() - shown) + " more\u2026";
    // Worked out without regard to isExpanded, so the answer stays the same once the row is open
    // and it can still be collapsed. Besides a long list, one utterance with a line break or with
    // more than 180 graphemes is enough.
    list.needsExpansion =
        merged.size() > collapsedLimit ||
        std::any_of(merged.begin(), merged.end(), [](const core::DiarizedUtterance& u) {
            // The multi-byte breaks are searched as whole UTF-8 sequences, since their single
            // bytes also occur inside other characters. Exactly 180 graphemes still fit; 181 do
            // not.
            return u.text.find_first_of("\n\r\v\f") != std::string::npos ||
                   u.text.find("\xC2\x85") != std::string::npos ||
                   u.text.find("\xE2\x80\xA8") != std::string::npos ||
                   u.text.find("\xE2\x80\xA9") != std::string::npos ||
                   rt::text::graphemeCount(u.text, 181) > 180;
        });
    return list;
}

std::string speakerLine(const core::DiarizedUtterance& u) {
    return speakerDisplayName(u.speakerId) + ": " + u.text;
}

std::string copyWithSpeakersText(const std::vector<core::DiarizedUtterance>& utterances) {
    std::vector<std::string> lines;
    for (const auto& u : utterances) lines.push_back(speakerLine(u));
    return rt::text::joined(lines, "\n");
}

// Compares raw ids, not display names: "0" and "SPEAKER_00" both read "Speaker 1" but are copied
// apart.
std::string copySpeakerOnlyText(const std::vector<core::DiarizedUtterance>& utterances,
                                const std::string& speakerId) {
    std::vector<std::string> lines;
    for (const auto& u : utterances)
        if (u.speakerId == speakerId) lines.push_back(u.text);
    return rt::text::joined(lines, "\n");
}

std::string exportModelId(const std::optional<std::string>& modelId) {
    if (!modelId || !core::TranscriptionModelID::isNamespaced(*modelId)) return "";
    return core::TranscriptionModelID::canonical(*modelId);
}

// Only the prefix and the date are cleaned; the extension is added afterwards as given. A date of
// "3/4/25" becomes "3-4-25".
std::string proposedFileName(std::string_view prefix, std::string_view date,
                             std::string_view extension) {
    std::string name = std::string(prefix) + std::string(date);
    // Bytes of multi-byte UTF-8 characters are 0x80 or above. Without the cast a signed char would
    // hold them as negative numbers, below 0x20, and they would be replaced too.
    for (auto& c : name)
        if (c == '/' || c == ':' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '-';
    return name + std::string(extension);
}

// Writes the header lines, a blank line, the body and a closing line break. The "Model ID: " line
// is written even when its value is empty, while "Tags: " is left out for an entry without tags.
std::string transcriptionExportText(const Item& item, bool showingOriginal, bool includeSpeakers,
                                    const std::string& dateTime) {
    std::string out = "Transcription\n";
    out += "Date: " + dateTime + "\n";
    out += "Model: " + item.modelName + "\n";
    out += "Model ID: " + exportModelId(item.modelId) + "\n";
    out += "Provider: " + item.modelProvider + "\n";
    out += "Duration: " + formatTime(item.duration) + "\n";
    out += "Words: " + std::to_string(item.wordCount()) + "\n";
    if (!item.tags.empty()) out += "Tags: " + rt::text::joined(item.tags, ", ") + "\n";
    out += "\n";
    // Asking for speakers is a wish: when speakerUtterances has none to give, the plain text is
    // written instead.
    const auto speakers = includeSpeakers ? speakerUtterances(item, showingOriginal) : std::nullopt;
    if (speakers) {
        std::vector<std::string> lines;
        for (const auto& u : *speakers) lines.push_back(speakerLine(u));
        out += rt::text::joined(lines, "\n");
    } else {
        // The original is taken only when it is on screen and was stored; otherwise the current
        // text goes out.
        out += showingOriginal && item.originalText ? *item.originalText : item.text;
    }
    return out + "\n";
}

std::vector<MenuEntry> rowMenu(const Item& item, const RowInputs& in, const RowLocalState& local,
                               bool full) {
    using K = MenuEntry::Kind;
    std::vector<MenuEntry> menu;
    // The recording and the speakers are settled once here, so both halves of the menu agree on
    // what the entry has.
    const bool hasRecording = item.audioFilePath.has_value();
    const auto speakers = speakerUtterances(item, local.showingOriginal);
    if (full) {
        if (hasRecording) {
            // A recording loaded but paused offers "Play Recording". The kind is the same for both
            // titles; what a press does is settled when the entry is chosen.
            const bool pausing = in.playingItemId == item.id && in.isPlaying;
            menu.push_back({K::play, pausing ? "Pause Recording" : "Play Recording", NucleoIcon::mediaPlay});
        }
        menu.push_back({K::copyText, "Copy Text", NucleoIcon::copy});
        if (speakers) {
            menu.push_back({K::copyWithSpeakers, "Copy With Speakers", NucleoIcon::copy});
            MenuEntry sub{K::submenu, "Copy Speaker Only"};
            // The title carries the display name and the entry the raw id, which
            // copySpeakerOnlyText needs to find the utterances.
            for (const auto& id : speakerIds(*speakers))
                sub.children.push_back({K::copySpeakerOnly, "Copy " + speakerDisplayName(id) + " Only",
                                        std::nullopt, true, id});
            menu.push_back(std::move(sub));
        }
        // Cannot appear beside "Copy With Speakers", which needs the status to be ready.
        if (showsRawTranscript(item, local.showingOriginal) &&
            item.diarizationStatus == DiarizationStatus::failed)
            menu.push_back({K::retrySpeakers, "Retry Speaker Labeling", NucleoIcon::arrowRotateClockwise});
        menu.push_back({K::favorite, item.isFavorite ? "Remove from Favorites" : "Add to Favorites",
                        NucleoIcon::star});
        // Stays in the menu but disabled while a retry of the entry is running.
        if (hasRecording)
            menu.push_back({K::retryTranscription, "Retry Transcription",
                            NucleoIcon::arrowRotateClockwise, !in.isRetrying});
        menu.push_back({K::separator});
    }
    menu.push_back({K::addTag, "Add Tag", NucleoIcon::tag});
    menu.push_back({K::separator});
    menu.push_back({K::exportText, "Export", NucleoIcon::download});
    if (speakers) menu.push_back({K::exportWithSpeakers, "Export With Speakers", NucleoIcon::download});
    // Stored data is enough: data that does not decode opens the sheet's empty state.
    if (item.diagnosticsData) {
        menu.push_back({K::viewDiagnostics, "View Diagnostics", NucleoIcon::chartActivity});
        menu.push_back({K::exportDiagnostics, "Export Diagnostics", NucleoIcon::download});
        menu.push_back({K::copyDiagnostics, "Copy Diagnostics", NucleoIcon::copy});
    }
    menu.push_back({K::separator});
    menu.push_back({K::remove, "Delete", NucleoIcon::trash});
    return menu;
}

}  // namespace velto::history_view
