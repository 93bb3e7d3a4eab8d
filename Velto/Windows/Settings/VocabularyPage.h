#pragma once

#include <optional>
#include <string>

#include "Velto/DesignSystem/FlowLayout.h"
#include "Velto/Windows/Settings/SettingsPage.h"

class QLineEdit;
class QPushButton;

namespace velto {

// The vocabulary sync row's text: "Syncing...", the error, "N pending" or when the last sync
// was, seen from `now`, in the person's locale ("5 min. ago").
std::string vocabularySyncText(const ModesSyncState& state, std::int64_t pending,
                               const std::optional<rt::Date>& lastSync, rt::Date now);

// An entry's sync mark from the stored changes: "error" once sending one of its changes
// failed, "pending" while one waits, else "synced".
std::string vocabularyEntrySyncStatus(const rt::Uuid& entry,
                                      const std::vector<PendingVocabularyChange>& pending);

// The pairs in the order the store lists them, ascending input as a file browser orders names,
// whatever order they reached the feature in: a pair just added stands in its place, not last.
std::vector<core::VocabularyEntryData> vocabularyPillOrder(
    std::vector<core::VocabularyEntryData> entries);

// Words and replacements: the add fields, the list of pairs and the vocabulary's sync row. An
// add keeps the typed text until the entry arrives; a refused one keeps it and shows why.
class VocabularyPage final : public SettingsPage {
public:
    VocabularyPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                   QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;

private:
    void add();
    void showReplacementAsTyped();

    QLineEdit* word_ = nullptr;
    QLineEdit* replacement_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* empty_ = nullptr;
    FlowBoxLayout* pills_ = nullptr;
    QLabel* sync_ = nullptr;
    QPushButton* syncButton_ = nullptr;
    std::optional<std::string> pendingAdd_;
    std::vector<core::VocabularyEntryData> shown_;
    std::vector<std::string> shownStatuses_;
};

}  // namespace velto
