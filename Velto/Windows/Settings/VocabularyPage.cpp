#include "Velto/Windows/Settings/VocabularyPage.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/VocabularyPillView.h"
#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Support/CalendarEnvironment.h"
#include "platform/persistence/TextComparison.h"

namespace velto {

std::string vocabularySyncText(const ModesSyncState& state, std::int64_t pending,
                               const std::optional<rt::Date>& lastSync, rt::Date now) {
    if (state.isRunning()) return "Syncing...";
    if (state.kind == ModesSyncState::Kind::error) return state.message;
    if (pending > 0) return std::to_string(pending) + " pending";
    if (!lastSync) return "Never synced";
    return core::relativeDateString(*lastSync, now, core::currentCalendarEnvironment(), core::RelativeUnits::abbreviated);
}

std::string vocabularyEntrySyncStatus(const rt::Uuid& entry,
                                      const std::vector<PendingVocabularyChange>& pending) {
    std::string status = "synced";
    for (const auto& change : pending) {
        if (change.entryId != entry) continue;
        if (change.failedAttempts > 0 || change.entryFailed) return "error";
        status = "pending";
    }
    return status;
}

std::vector<core::VocabularyEntryData> vocabularyPillOrder(
    std::vector<core::VocabularyEntryData> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return platform::persistence::localizedStandardCompare(a.input, b.input) < 0;
    });
    return entries;
}

VocabularyPage::VocabularyPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                               QWidget* parent)
    : SettingsPage(router, environment, parent) {
    auto& adding = section(QStringLiteral("Add Vocabulary"));
    auto* fields = new QHBoxLayout;
    word_ = new QLineEdit;
    word_->setObjectName(QStringLiteral("word"));
    word_->setPlaceholderText(QStringLiteral("Word or phrase..."));
    fields->addWidget(word_, 1);
    replacement_ = new QLineEdit;
    replacement_->setObjectName(QStringLiteral("replacement"));
    replacement_->setPlaceholderText(QStringLiteral("Replacement (optional)"));
    fields->addWidget(replacement_, 1);
    addButton_ = new QPushButton(QStringLiteral("+"));
    addButton_->setObjectName(QStringLiteral("add"));
    fields->addWidget(addButton_);
    adding.addLayout(fields);
    adding.addWidget(caption(QStringLiteral(
        "Words help improve transcription accuracy. Add replacements to auto-correct abbreviations.")));
    error_ = errorLabel();
    adding.addWidget(error_);
    connect(addButton_, &QPushButton::clicked, this, [this] { add(); });
    // A shown replacement field that is still empty is offered first; Return there adds.
    connect(word_, &QLineEdit::returnPressed, this, [this] {
        if (!replacement_->isHidden() && replacement_->text().isEmpty())
            replacement_->setFocus(Qt::OtherFocusReason);
        else
            add();
    });
    connect(replacement_, &QLineEdit::returnPressed, this, [this] { add(); });
    connect(word_, &QLineEdit::textChanged, this, [this](const QString& text) {
        addButton_->setEnabled(!text.trimmed().isEmpty());
        showReplacementAsTyped();
    });
    // The field stays while it has the focus, even with the word emptied meanwhile.
    connect(qApp, &QApplication::focusChanged, this, [this] { showReplacementAsTyped(); });
    addButton_->setEnabled(false);
    showReplacementAsTyped();

    auto* list = new QVBoxLayout;
    count_ = new QLabel;
    count_->setObjectName(QStringLiteral("count"));
    count_->setFont(Theme::Typography::headline());
    list->addWidget(count_);
    empty_ = new QLabel(QStringLiteral(
        "No Vocabulary\nAdd words or phrases to improve transcription accuracy."));
    empty_->setObjectName(QStringLiteral("empty"));
    empty_->setAlignment(Qt::AlignCenter);
    list->addWidget(empty_);
    // The pairs flow in lines, as many to a line as fit.
    pills_ = new FlowBoxLayout(8);
    list->addLayout(pills_);
    column().addLayout(list);

    auto* syncRow = new QHBoxLayout;
    sync_ = caption(QString());
    sync_->setObjectName(QStringLiteral("sync"));
    syncRow->addWidget(sync_, 1);
    syncButton_ = new QPushButton(QStringLiteral("Sync"));
    syncButton_->setObjectName(QStringLiteral("syncVocabulary"));
    syncButton_->setToolTip(QStringLiteral("Sync vocabulary"));
    connect(syncButton_, &QPushButton::clicked, this,
            [this] { send(SettingsFeature::triggerVocabSync{}); });
    syncRow->addWidget(syncButton_);
    column().addLayout(syncRow);
}

// The replacement field is offered once a word is typed: a word trimmed of spaces and tabs,
// not of line breaks (a pasted line break shows the field, though adding it sends nothing).
void VocabularyPage::showReplacementAsTyped() {
    const QString text = word_->text();
    const bool typed = std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        const bool lineBreak = u == u'\n' || u == u'\r' || u == u'\v' || u == u'\f' ||
                               u == 0x85 || u == 0x2028 || u == 0x2029;
        return lineBreak || !c.isSpace();
    });
    replacement_->setHidden(!typed && !replacement_->hasFocus());
}

void VocabularyPage::add() {
    const auto word = word_->text().trimmed().toStdString();
    if (word.empty()) return;
    const auto replacement = replacement_->text().trimmed().toStdString();
    send(SettingsFeature::addVocabularyEntry{
        word, replacement.empty() ? std::nullopt : std::optional<std::string>(replacement)});
    // After sending: the retry's own clearing of the last error must not end this add.
    pendingAdd_ = word;
}

void VocabularyPage::render(const SettingsFeature::State& s) {
    const auto error = errorFor(SettingsErrorOrigin::vocabulary);
    showError(error_, error);
    if (pendingAdd_) {
        const bool arrived = std::any_of(s.vocabularyEntries.begin(), s.vocabularyEntries.end(),
                                         [&](const auto& e) { return e.input == *pendingAdd_; });
        // Cleared once the entry is stored; a refusal keeps the text for another try.
        if (arrived) {
            word_->clear();
            replacement_->clear();
            word_->setFocus();
            pendingAdd_.reset();
        } else if (error) {
            pendingAdd_.reset();
        }
    }
    count_->setText(QStringLiteral("Vocabulary (%1)").arg(s.vocabularyEntries.size()));
    count_->setVisible(!s.vocabularyEntries.empty());
    empty_->setVisible(s.vocabularyEntries.empty());
    const auto& changes = environment().pendingVocabularyChanges;
    const auto pendingChanges = changes ? changes() : std::vector<PendingVocabularyChange>{};
    const auto entries = vocabularyPillOrder(s.vocabularyEntries);
    std::vector<std::string> statuses;
    for (const auto& entry : entries)
        statuses.push_back(vocabularyEntrySyncStatus(entry.id, pendingChanges));
    if (shown_ != entries) {
        // The pills are kept by pair: adding or deleting one makes or drops one pill, where
        // building a long vocabulary's every pill again held the main thread for seconds.
        std::unordered_map<rt::Uuid, std::vector<VocabularyPillView*>> previous;
        std::optional<std::size_t> focused;  // the place of the pill the keyboard is on
        QWidget* hadFocus = nullptr;
        for (std::size_t i = 0; i < shown_.size(); ++i)
            if (auto* item = pills_->itemAt(int(i))) {
                previous[shown_[i].id].push_back(static_cast<VocabularyPillView*>(item->widget()));
                if (item->widget()->hasFocus()) {
                    focused = i;
                    hadFocus = item->widget();
                }
            }
        while (auto* item = pills_->takeAt(0)) delete item;
        // Pills added to a page in sight are each shown later, and each showing lays out the
        // whole page again: made by the thousand (a long vocabulary shown for the first time)
        // they held the main thread for most of a minute. They are shown here with the page's
        // layout held, which then lays them out once.
        QWidget* host = pills_->parentWidget();
        QLayout* pageLayout = host ? host->layout() : nullptr;
        const bool holdLayout = host && host->isVisible() && pageLayout && pageLayout->isEnabled();
        if (holdLayout) pageLayout->setEnabled(false);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = entries[i];
            VocabularyPillEntry shown{entry.input, entry.replacement, statuses[i]};
            VocabularyPillView* pill = nullptr;
            if (auto kept = previous.find(entry.id); kept != previous.end() && !kept->second.empty()) {
                pill = kept->second.front();
                kept->second.erase(kept->second.begin());
                pill->setEntry(std::move(shown));
            } else {
                pill = new VocabularyPillView(
                    std::move(shown),
                    [this, id = entry.id] { send(SettingsFeature::deleteVocabularyEntry{id}); },
                    // A failed pair is retried with the whole vocabulary.
                    [this] { send(SettingsFeature::triggerVocabSync{}); });
            }
            pill->setObjectName(QString::fromStdString(entry.input));
            pills_->addWidget(pill);
            if (holdLayout && pill->isHidden()) pill->show();
        }
        // Tab goes through the pills as they are shown, from the add button to the sync button
        // (kept pills would otherwise keep their place in the order they were made).
        QWidget* before = addButton_;
        for (int i = 0; i < pills_->count(); ++i) {
            auto* pill = pills_->itemAt(i)->widget();
            setTabOrder(before, pill);
            before = pill;
        }
        setTabOrder(before, syncButton_);
        if (holdLayout) {
            pageLayout->setEnabled(true);
            pageLayout->activate();
        }
        bool focusLeft = false;
        for (auto& [id, unused] : previous)
            for (auto* pill : unused) {
                focusLeft = focusLeft || pill == hadFocus;
                pill->hide();
                pill->setParent(nullptr);  // out of the page at once: a lookup finds the new pills
                pill->deleteLater();
            }
        // A pair deleted from the keyboard hands the focus to the pill now in its place, or to
        // the word field when it was the last.
        if (focusLeft && focused) {
            if (pills_->count() > 0)
                pills_->itemAt(std::min(int(*focused), pills_->count() - 1))
                    ->widget()
                    ->setFocus(Qt::TabFocusReason);
            else
                word_->setFocus(Qt::TabFocusReason);
        }
        shown_ = entries;
    } else if (shownStatuses_ != statuses) {
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            const auto& entry = entries[i];
            static_cast<VocabularyPillView*>(pills_->itemAt(int(i))->widget())
                ->setEntry({entry.input, entry.replacement, statuses[i]});
        }
    }
    shownStatuses_ = std::move(statuses);
    const auto& pending = environment().pendingVocabularyOperations;
    sync_->setText(QString::fromStdString(
        vocabularySyncText(s.vocabSyncState, pending ? pending() : 0, s.vocabLastSyncDate, rt::Date::systemNow())));
    syncButton_->setEnabled(!s.vocabSyncState.isRunning());
}

}  // namespace velto
