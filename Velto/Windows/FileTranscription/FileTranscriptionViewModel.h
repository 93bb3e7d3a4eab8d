#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Features/FileTranscription/FileTranscriptionFeature.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"

namespace velto {

// Everything the file transcription window shows, derived from the feature's state; the widget
// only lays it out.
struct FileTranscriptionViewModel {
    struct FileCard {
        std::string name;  // the selected file's name, even while the figures are a previous file's
        std::string duration;
        std::string format;
        std::string size;
        friend bool operator==(const FileCard&, const FileCard&) = default;
    };
    struct OptionCard {
        core::NucleoIcon icon;
        std::string title;
        std::string subtitle;
        bool chosen = false;
        friend bool operator==(const OptionCard&, const OptionCard&) = default;
    };
    struct Result {
        std::string text;
        std::string words;       // "12 words"
        std::string characters;  // "64 characters"
        friend bool operator==(const Result&, const Result&) = default;
    };

    bool showDropZone = true;
    bool showClear = false;
    bool dragHighlight = false;
    std::optional<FileCard> fileCard;      // shown under "Selected File"
    std::optional<double> loadingProgress;  // while the file is being read
    std::vector<double> waveform;           // the audio preview, hidden when empty
    // "Fast" / "Local processing" and "Accurate" / "Cloud processing": the one marked chosen is
    // the provider of the model the file goes to; neither while it is not known yet.
    std::array<OptionCard, 2> options;
    bool transcribeEnabled = false;
    bool transcribing = false;
    std::optional<Result> result;
    std::optional<std::string> error;
    // The banner's heading, and whether it offers to transcribe the shown file again.
    std::string errorTitle;
    bool canRetry = false;

    friend bool operator==(const FileTranscriptionViewModel&,
                           const FileTranscriptionViewModel&) = default;
};

FileTranscriptionViewModel fileTranscriptionViewModel(const FileTranscriptionFeature::State& state);

// The platform's file-size text ("1.5 MB"), decimal units.
std::string formattedFileSize(std::int64_t bytes);
// User-perceived characters (grapheme clusters) of UTF-8 text.
std::size_t perceivedCharacterCount(const std::string& text);

}  // namespace velto
