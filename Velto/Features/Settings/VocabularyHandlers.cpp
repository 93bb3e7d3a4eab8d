/*
 * Carries out the edits of vocabulary and custom modes as effects that call a client and report
 * the outcome. The vocabulary client's refusals are read from its return values and become
 * errorOccurred, while exceptions from the custom mode client become customModeError. Each failure
 * branch returns, so a success action goes out only once the checks before it have passed. Adding,
 * creating and deleting report the one item concerned; updating and importing send the whole list
 * again.
 */
#include "Velto/Features/Settings/SettingsHandlers.h"

namespace velto::settings {

// The vocabulary client refuses without throwing (nothing, false or 0); each refusal is told
// to the user with its own text instead of passing in silence.
namespace text {
// One text names several causes because addEntry answers each refusal with the same empty result.
constexpr const char* addRefused =
    "Could not add the entry: it is empty, already in the vocabulary, or could not be saved.";
constexpr const char* updateRefused = "Could not update the entry: it could not be found or saved.";
// Deleting has two texts because it can fail at two points: deleteEntry returns false, or the
// entry is still found afterwards.
constexpr const char* deleteRefused = "Could not delete the entry: it could not be found.";
constexpr const char* deleteUnsaved = "Could not delete the entry: the change could not be saved.";
constexpr const char* importNothing =
    "Import failed: the file held no entries that could be saved.";
constexpr const char* exportUnwritable = "Export failed: the vocabulary could not be written.";
constexpr const char* modeDeleteUnsaved =
    "Could not delete the mode: the change could not be saved.";
}  // namespace text

E onLoadVocabulary(State& s, const Clients& c) {
    // The flag is set here because the effect below has no access to State.
    s.isLoadingVocabulary = true;
    return E::run([vocabulary = c.vocabulary](Send send) {
        send(Feature::vocabularyLoaded{vocabulary.fetchEntries()});
    });
}

E onAddVocabularyEntry(const Clients& c, const Feature::addVocabularyEntry& a) {
    // The action is copied into the closure, since the reference belongs to the caller and may be
    // gone when the effect runs.
    return E::run([vocabulary = c.vocabulary, a](Send send) {
        auto entry = vocabulary.addEntry(a.input, a.replacement);
        if (!entry) {
            send(Feature::errorOccurred{text::addRefused});
            return;
        }
        send(Feature::vocabularyEntryAdded{std::move(entry)});
    });
}

E onUpdateVocabularyEntry(const Clients& c, const Feature::updateVocabularyEntry& a) {
    return E::run([vocabulary = c.vocabulary, a](Send send) {
        if (!vocabulary.updateEntry(a.id, a.input, a.replacement, a.isEnabled)) {
            send(Feature::errorOccurred{text::updateRefused});
            return;
        }
        // updateEntry only tells whether it worked, so the list is fetched again to show the entry
        // as it is now stored.
        send(Feature::vocabularyLoaded{vocabulary.fetchEntries()});
    });
}

E onDeleteVocabularyEntry(const Clients& c, const Feature::deleteVocabularyEntry& a) {
    return E::run([vocabulary = c.vocabulary, id = a.id](Send send) {
        // This test has to come first: an id that was never there is also not found by fetchEntry
        // below, and would otherwise pass for a finished deletion.
        if (!vocabulary.deleteEntry(id)) {
            send(Feature::errorOccurred{text::deleteRefused});
            return;
        }
        // The client reports a deletion whose save failed as done and rolls it back: the entry
        // is still there, so it stays in the list.
        if (vocabulary.fetchEntry(id)) {
            send(Feature::errorOccurred{text::deleteUnsaved});
            return;
        }
        send(Feature::vocabularyEntryDeleted{id});
    });
}

E onImportVocabulary(const Clients& c, const Feature::importVocabulary& a) {
    return E::run([vocabulary = c.vocabulary, data = a.data](Send send) {
        // 0 stands for a file without importable entries and for a save that failed alike.
        if (vocabulary.importEntries(data) <= 0) {
            send(Feature::errorOccurred{text::importNothing});
            return;
        }
        send(Feature::vocabularyLoaded{vocabulary.fetchEntries()});
    });
}

E onExportVocabulary(const Clients& c) {
    return E::run([vocabulary = c.vocabulary, file = c.file](Send send) {
        auto data = vocabulary.exportEntries();
        // Missing data and empty data are different cases: the first is an error told to the user,
        // the second ends the export below with neither a file nor a message.
        if (!data) {
            send(Feature::errorOccurred{text::exportUnwritable});
            return;
        }
        if (data->empty()) return;
        // Only the saving is guarded. A save that succeeds sends no action, as the export changes
        // nothing in the state.
        try {
            file.saveFile(*data, "vocabulary.json", {kJsonContentType});
        } catch (...) {
            send(Feature::errorOccurred{"Export failed: " + describe(std::current_exception())});
        }
    });
}

E onLoadCustomModes(State& s, const Clients& c) {
    s.isLoadingModes = true;
    return E::run([modes = c.customMode](Send send) {
        send(Feature::customModesLoaded{modes.fetchModes()});
    });
}

E onCreateCustomMode(const Clients& c, const Feature::createCustomMode& a) {
    return E::run([modes = c.customMode, params = a.params](Send send) {
        // Declared outside the try so that the success action can be sent after it; an exception
        // raised while sending is then not reported as a failed creation.
        std::optional<core::CustomModeData> mode;
        try {
            mode = modes.createMode(params);
        } catch (...) {
            send(Feature::customModeError{describe(std::current_exception())});
            return;
        }
        send(Feature::customModeCreated{std::move(mode)});
    });
}

E onUpdateCustomMode(const Clients& c, const Feature::updateCustomMode& a) {
    return E::run([modes = c.customMode, a](Send send) {
        try {
            modes.updateMode(a.id, a.params);
        } catch (...) {
            send(Feature::customModeError{describe(std::current_exception())});
            return;
        }
        // Reached only when updateMode did not throw. The whole list is read again because no
        // updated mode is returned here.
        send(Feature::customModesLoaded{modes.fetchModes()});
    });
}

E onDeleteCustomMode(const Clients& c, const Feature::deleteCustomMode& a) {
    return E::run([modes = c.customMode, id = a.id](Send send) {
        try {
            modes.deleteMode(id);
        } catch (...) {
            send(Feature::customModeError{describe(std::current_exception())});
            return;
        }
        // A deletion whose save failed is rolled back by the store and still reported as done.
        if (modes.fetchMode(id)) {
            send(Feature::customModeError{text::modeDeleteUnsaved});
            return;
        }
        send(Feature::customModeDeleted{id});
    });
}

}  // namespace velto::settings
