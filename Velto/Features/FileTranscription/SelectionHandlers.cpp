// The file's selection, its check by content and the load of its metadata and waveform.

#include <string>

#include "Velto/Features/FileTranscription/FileTranscriptionHandlers.h"
#include "runtime/Error.h"
#include "runtime/Task.h"

namespace velto::filetx {

E validate(const Clients& c, const std::filesystem::path& url) {
    // Opening the file's header is I/O, so the check runs as an effect; a later choice
    // supersedes an earlier one still being checked.
    return E::run([files = c.audioFile, url](Send send) {
                  auto problem = files.audioContentError(url);
                  if (!problem) return send(Feature::fileSelected{url});
                  // An unopenable file of another kind reads as the format the user knows.
                  send(Feature::fileSelectionFailed{problem->description()});
              })
        .cancellable(Feature::validationID, true);
}

namespace {
// A transcription still running goes with the file it reads: its answer would otherwise stand
// under whatever the window shows by then (an empty drop zone, another file's card) and be
// saved.
E endTranscription(State& s) {
    if (s.isTranscribing) {
        s.isTranscribing = false;
        s.transcriptionProgress = 0;
    }
    return E::cancel(Feature::transcriptionID);
}
}  // namespace

E onFileSelected(State& s, const std::filesystem::path& url) {
    auto ended = endTranscription(s);
    s.selectedFileURL = url;
    s.transcriptionResult.reset();
    s.errorMessage.reset();
    s.selectionRefused = false;
    s.isLoadingMetadata = true;
    // The previous file's figures never stand beside the new file's name.
    s.fileMetadata.reset();
    s.waveformData.clear();
    return E::merge(std::move(ended), E::send(Feature::loadMetadata{url}));
}

namespace {
// Levels are sent at whole-percent steps only: a long file reads thousands of blocks.
struct ProgressReporter {
    const Send& send;
    int lastPercent = -1;
    void operator()(double fraction) {
        rt::Task::checkCancellation();
        int percent = static_cast<int>(fraction * 100.0);
        if (percent == lastPercent) return;
        lastPercent = percent;
        send(Feature::metadataProgress{percent / 100.0});
    }
};

std::string tooShortMessage(std::int64_t frames) {
    return "The file holds too little audio to show (" + std::to_string(frames) +
           " samples; at least " + std::to_string(Feature::waveformBarCount) + " are needed)";
}
}  // namespace

E loadMetadata(State& s, const Clients& c, const std::filesystem::path& url) {
    s.isLoadingMetadata = true;
    s.metadataProgress = 0;
    return E::run([files = c.audioFile, transcription = c.transcription, url](Send send) {
               // The option cards show the provider of the model this file would go to.
               send(Feature::modelResolved{transcription.model()});
               AudioFileMetadata metadata;
               WaveformScan scan;
               try {
                   metadata = files.getMetadata(url);
                   ProgressReporter progress{send};
                   scan = files.scanWaveform(url, Feature::waveformBarCount, std::ref(progress));
               } catch (const rt::CancellationError&) {
                   throw;
               } catch (const std::exception& e) {
                   return send(Feature::metadataLoadFailed{rt::describe(e)});
               }
               if (scan.frames == 0)
                   return send(Feature::metadataLoadFailed{
                       AudioFileError(AudioFileError::Kind::noAudioData).description()});
               if (scan.frames < Feature::waveformBarCount)
                   return send(Feature::metadataLoadFailed{tooShortMessage(scan.frames)});
               // A header tells the length the file was meant to have; a truncated file's audio
               // ends earlier, and the card and the history show what there is to hear.
               if (scan.duration > 0 &&
                   (!(metadata.duration > 0) || scan.duration < metadata.duration))
                   metadata.duration = scan.duration;
               send(Feature::metadataLoaded{std::move(metadata), std::move(scan.levels)});
           })
        // A later file's load replaces an earlier one still running.
        .cancellable(Feature::loadMetadataID, true);
}

E onClearSelection(State& s) {
    s.selectedFileURL.reset();
    s.fileMetadata.reset();
    s.waveformData.clear();
    s.transcriptionResult.reset();
    s.errorMessage.reset();
    s.selectionRefused = false;
    s.isLoadingMetadata = false;
    return E::merge(E::cancel(Feature::loadMetadataID), E::cancel(Feature::validationID),
                    endTranscription(s));
}

// The file the user chose in place of the shown one cannot be used: the shown file and its
// result go too, so nothing on screen (nor a retry) belongs to an earlier choice.
E onFileSelectionFailed(State& s, const std::string& message) {
    auto cleared = onClearSelection(s);
    s.errorMessage = message;
    s.selectionRefused = true;
    return cleared;
}

}  // namespace velto::filetx
