/*
 * Derives a fresh view model from the feature's state on each call, keeping nothing between calls,
 * with two text helpers supplying the file size and the character count.
 */
#include "Velto/Windows/FileTranscription/FileTranscriptionViewModel.h"

#include <QLocale>
#include <QString>
#include <QTextBoundaryFinder>

namespace velto {

std::string formattedFileSize(std::int64_t bytes) {
    // The C locale keeps the decimal point whatever the user's regional settings; steps are of
    // 1000, so 1536 bytes gives "1.5 kB".
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat).toStdString();
}

std::size_t perceivedCharacterCount(const std::string& text) {
    auto s = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    // Starting at 0, the finder stops at the end of each cluster and then returns -1, so "e" plus
    // a combining accent counts once and empty text gives 0.
    std::size_t count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

FileTranscriptionViewModel fileTranscriptionViewModel(const FileTranscriptionFeature::State& s) {
    using core::NucleoIcon;
    FileTranscriptionViewModel m;
    m.showDropZone = !s.selectedFileURL;
    m.showClear = s.selectedFileURL.has_value();
    m.dragHighlight = s.isDraggingOver;
    if (s.selectedFileURL && s.fileMetadata)
        m.fileCard = FileTranscriptionViewModel::FileCard{
            s.selectedFileURL->filename().string(), s.fileMetadata->formattedDuration(),
            s.fileMetadata->format, formattedFileSize(s.fileMetadata->fileSize)};
    if (s.selectedFileURL && s.isLoadingMetadata) m.loadingProgress = s.metadataProgress;
    // Without a selection the waveform stays empty, even if the state still holds samples.
    if (s.selectedFileURL) m.waveform = s.waveformData;
    // Both flags are false with no model or with a provider other than these two.
    const bool local = s.model && s.model->provider == core::ModelProvider::parakeet;
    const bool cloud = s.model && s.model->provider == core::ModelProvider::cloud;
    m.options = {{{NucleoIcon::microchip, "Fast", "Local processing", local},
                  {NucleoIcon::cloud, "Accurate", "Cloud processing", cloud}}};
    m.transcribeEnabled = s.selectedFileURL && !s.isTranscribing;
    m.transcribing = s.isTranscribing;
    if (s.transcriptionResult) {
        const auto& r = *s.transcriptionResult;
        m.result = FileTranscriptionViewModel::Result{
            r.text, std::to_string(r.wordCount()) + " words",
            std::to_string(perceivedCharacterCount(r.text)) + " characters"};
    }
    m.error = s.errorMessage;
    if (s.errorMessage) {
        m.errorTitle = s.selectionRefused ? "This File Cannot Be Transcribed" : "Transcription Failed";
        // A refusal rules out retry even while a file is selected.
        m.canRetry = !s.selectionRefused && s.selectedFileURL && !s.isTranscribing;
    }
    return m;
}

}  // namespace velto
