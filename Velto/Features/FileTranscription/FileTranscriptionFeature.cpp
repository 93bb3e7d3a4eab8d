/*
 * Reduces the file transcription page's actions. Choosing a file passes through validation, which
 * comes before the selection is accepted, and metadata, transcription and saving report back
 * through actions of their own. Simple changes are made here in place, while steps with more logic
 * go to the filetx handlers, which receive the state, the clients or both. The clients are fixed
 * when the feature is constructed and shared by all its calls.
 */
#include "Velto/Features/FileTranscription/FileTranscriptionFeature.h"


#include "Velto/Features/FileTranscription/FileTranscriptionHandlers.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"

namespace velto {

namespace rt {
// Compiles the effect and send templates for this action type in full here, so their code exists
// in one known place.
template class Effect<FileTranscriptionFeature::Action>;
template class Send<FileTranscriptionFeature::Action>;
}  // namespace rt

using Feature = FileTranscriptionFeature;
using E = rt::Effect<Feature::Action>;

// Out of line: the state is large and every user of the root state would compile these.
// A new state holds the stored settings, before the observation's first load arrives. Read
// through the settings client of the dependencies current where the state is made, the one the
// feature made there reads and writes.
Feature::State::State() : settings(Settings::load(rt::dependency<SettingsClient>())) {}
Feature::State::State(const State&) = default;
Feature::State::State(State&&) noexcept = default;
Feature::State& Feature::State::operator=(const State&) = default;
Feature::State& Feature::State::operator=(State&&) noexcept = default;
Feature::State::~State() = default;
bool operator==(const Feature::State&, const Feature::State&) = default;

// The clients are filled in by position, so this order must follow the order of the fields in
// Clients. They are held as const behind a shared pointer and looked up only here.
Feature::FileTranscriptionFeature()
    : clients_(std::make_shared<const Clients>(
          Clients{rt::dependency<HistoryClient>(), rt::dependency<ModelClient>(),
                  rt::dependency<ClipboardClient>(), rt::dependency<AudioFileClient>(),
                  rt::dependency<AudioStorageClient>(), rt::dependency<SpeakerLabelingClient>(),
                  rt::dependency<TranscriptionClient>(), rt::dependency<rt::UuidKey>(),
                  rt::dependency<rt::DateKey>(), rt::dependency<SettingsClient>()})) {}

Feature::Settings Feature::Settings::load(const SettingsClient& c) {
    namespace K = core::SettingsKey;
    // Supplies the fallback for each key, so a default is changed in the struct alone.
    const Settings d;
    return Settings{
        .selectedLanguage = c.get(K::selectedLanguage, d.selectedLanguage),
        .saveToHistory = c.get(K::saveToHistory, d.saveToHistory),
        .speakerLabelingEnabled = c.get(K::speakerLabelingEnabled, d.speakerLabelingEnabled),
    };
}

// Each handler changes the state before it returns; the returned effect carries only work that
// comes later.
E Feature::reduce(State& state, const Action& action) const {
    using namespace filetx;
    const Clients& c = *clients_;
    return std::visit(
        rt::overloaded{
            [&](const binding& a) {
                (a.field == Field::isDraggingOver ? state.isDraggingOver : state.showFilePicker) =
                    a.value;
                // A field other than isDraggingOver lands in showFilePicker above, so a further
                // Field value needs a branch of its own there.
                return E::none();
            },
            [&](const settingsLoaded& a) {
                // Replaces all the settings together, so a load must carry the complete set and
                // not just the changed one.
                state.settings = a.settings;
                return E::none();
            },
            [&](const observeSettings&) {
                return observeStoredSettings<settingsLoaded, Action>(c.settings, state.settings,
                                                                     settingsObserverID);
            },
            [](const selectFile& a) { return E::send(_validateAndSelectFile{a.url}); },
            [&](const _validateAndSelectFile& a) { return validate(c, a.url); },
            [&](const fileSelected& a) { return onFileSelected(state, a.url); },
            [&](const fileSelectionFailed& a) { return onFileSelectionFailed(state, a.message); },
            [&](const loadMetadata& a) { return filetx::loadMetadata(state, c, a.url); },
            [&](const metadataLoaded& a) {
                // Metadata and waveform arrive in one action, so the page does not show one
                // without the other.
                state.fileMetadata = a.metadata;
                state.waveformData = a.waveform;
                state.isLoadingMetadata = false;
                // Set here so that the bar ends full even if the last progress report stopped
                // short, at 0.9 for example.
                state.metadataProgress = 1.0;
                return E::none();
            },
            [&](const metadataLoadFailed& a) {
                // The selection is left as it is; only the loading ends, with a message.
                state.errorMessage = a.message;
                state.isLoadingMetadata = false;
                return E::none();
            },
            [&](const metadataProgress& a) {
                state.metadataProgress = a.fraction;
                return E::none();
            },
            [&](const transcriptionProgress& a) {
                state.transcriptionProgress = a.value;
                return E::none();
            },
            [&](const transcriptionCompleted& a) { return onTranscriptionCompleted(state, a); },
            [&](const transcriptionFailed& a) {
                // Both fields are reset along with the message, so a new attempt starts from zero
                // and not from the progress of the failed one.
                state.isTranscribing = false;
                state.transcriptionProgress = 0;
                state.errorMessage = a.message;
                return E::none();
            },
            [&](const modelResolved& a) {
                state.model = a.model;
                return E::none();
            },
            [&](const clearSelection&) { return onClearSelection(state); },
            [&](const startTranscription&) { return filetx::startTranscription(state, c); },
            [&](const cancelTranscription&) {
                // The page leaves the transcribing state at once, without waiting for the running
                // work to notice the cancellation. The id must be the one the transcription effect
                // was started under, or the cancel reaches nothing.
                state.isTranscribing = false;
                state.transcriptionProgress = 0;
                return E::cancel(transcriptionID);
            },
            [&](const copyResult&) { return filetx::copyResult(state, c); },
            [&](const saveToHistory&) { return filetx::saveToHistory(state, c); },
            [&](const historySaveFailed& a) {
                // Only the message changes, so a transcription that could not be saved stays on
                // the page.
                state.errorMessage = a.message;
                return E::none();
            },
            [&](const clearError&) {
                // The message and the refusal mark are cleared together, so dismissing the error
                // leaves no trace of a refused selection.
                state.errorMessage.reset();
                state.selectionRefused = false;
                return E::none();
            },
        },
        action);
}

}  // namespace velto
