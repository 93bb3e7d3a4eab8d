#pragma once

#include <QDialog>
#include <QPointer>
#include <array>
#include <optional>
#include <string>

#include "Velto/Windows/Settings/SettingsPage.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"

class QMenu;
class QMessageBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace velto {

class AccentToggle;
class CustomCardStrip;
class ExamplesDisclosure;
class CustomModeCard;
class ElidedLabel;
class GridCard;
class GridFootprint;
class LanguageFlowPicker;
class ModeSyncBadgeView;
class NucleoIconView;
class SelectableCard;

// A built-in mode as the modes page shows it: its stored value, card and the line under the
// card row while it is selected.
struct BuiltInMode {
    std::string rawValue;
    std::string title;
    core::NucleoIcon icon;
    std::string description;
};
const std::vector<BuiltInMode>& builtInModes();
inline constexpr std::size_t maxCustomModes = 10;
// How "selectedMode" names a custom mode: its id in upper case with hyphens.
std::string customModeSelection(const rt::Uuid& id);
// The sixteen icons a custom mode can carry, in the order the editor's grid shows them; a mode
// stores the icon's raw value.
const std::array<core::NucleoIcon, 16>& customModeIcons();
// The icon of a custom mode's stored icon name: one of the sixteen by its exact name, else the
// sparkle.
core::NucleoIcon customModeIcon(const std::optional<std::string>& iconName);
// The line under the built-in cards: a built-in mode's description, else the selected custom
// mode's instructions (the first 100 characters and "..." when longer), else nothing.
std::string selectedModeDescription(const std::string& selectedMode,
                                    const std::vector<core::CustomModeData>& modes);

// The badge a custom mode's card shows for its stored sync status: none once synced, "Error"
// by a red dot when a send failed, else "Syncing" by an orange dot (unknown text included).
struct ModeSyncBadge {
    std::string text;
    bool failed = false;
    friend bool operator==(const ModeSyncBadge&, const ModeSyncBadge&) = default;
};
std::optional<ModeSyncBadge> modeSyncBadge(const std::string& syncStatusRaw);

// What the editor holds for the language: the global settings, or a language and a target.
struct ModeLanguageChoice {
    bool useGlobal = true;
    std::string language = "auto";
    std::string translateTo;  // empty: no translation
    friend bool operator==(const ModeLanguageChoice&, const ModeLanguageChoice&) = default;
};

// The language fields of a mode's update: absent keeps the stored value (the user did not
// touch the language), "" clears it (back to the global settings), a code sets it.
struct ModeLanguageUpdate {
    std::optional<std::string> language;
    std::optional<std::string> translateTo;
    friend bool operator==(const ModeLanguageUpdate&, const ModeLanguageUpdate&) = default;
};
ModeLanguageUpdate modeLanguageUpdate(bool touched, const ModeLanguageChoice& choice);
// The line under the editor's flow picker: "Speak in A, transcribe to B" while translating,
// "Transcribe in A" for a language, else "Language will be automatically detected".
std::string modeLanguageSummary(const std::string& source, const std::string& translateTo);

// The sheet in which a custom mode is created or edited. Save (also Ctrl+Return, from any field)
// sends the operation and stays open until it succeeds; a failure shows in the footer and the
// next save clears it. Tab leaves the Prompt field like any other.
class CustomModeEditor final : public QDialog {
public:
    CustomModeEditor(SettingsErrorRouter& router, std::optional<core::CustomModeData> editing,
                     std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    // The sheet's frame where the display holds it.
    static QSize sheetSize();
    // Closes on the operation's success, shows its failure.
    void render(const SettingsFeature::State& state);
    QLabel* footerError() const { return error_; }
    LanguageFlowPicker* languageFlow() const { return flow_; }
    static constexpr std::size_t iconColumns = 8;
    static constexpr std::size_t maxVocabularyEntries = 100;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fitIntoScreen();
    void save();
    // Ctrl+Return saves when Save is enabled; true when the key was such a press.
    bool saveOnChord(QEvent* event);
    // "Icon": a grid of the icons a mode can carry, the chosen one marked; Tab stops at that one
    // and the arrows go through the others.
    QWidget* iconSection();
    void selectIcon(core::NucleoIcon icon);
    // "Language Settings": the global toggle, then its note or the flow picker and summary.
    QWidget* languageSection();
    void showLanguage();
    // "Mode Vocabulary": the counter, the mode's own pairs with their remove buttons, the fields
    // a pair is added from. Only the disabled Add holds the limit; duplicates are allowed.
    QWidget* vocabularySection();
    void addVocabularyEntry();
    void removeVocabularyEntry(const rt::Uuid& id);
    void showVocabulary();
    void enableAdd();

    SettingsErrorRouter& router_;
    std::optional<core::CustomModeData> editing_;
    std::shared_ptr<rt::Clock> clock_;
    QLineEdit* name_ = nullptr;
    QPlainTextEdit* prompt_ = nullptr;
    ExamplesDisclosure* examples_ = nullptr;
    struct IconCard {
        GridCard* card;
        NucleoIconView* icon;
    };
    std::vector<IconCard> icons_;  // in the grid's order
    core::NucleoIcon selectedIcon_ = core::NucleoIcon::sparkle;
    AccentToggle* useGlobal_ = nullptr;
    QWidget* global_ = nullptr;  // the global note's card
    QLabel* globalNote_ = nullptr;
    QWidget* own_ = nullptr;
    LanguageFlowPicker* flow_ = nullptr;
    QLabel* summary_ = nullptr;
    ModeLanguageChoice language_;
    QLabel* error_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    bool languageTouched_ = false;
    std::vector<core::ModeVocabularyEntryData> vocabulary_;
    QLabel* vocabularyCounter_ = nullptr;
    QWidget* vocabularyList_ = nullptr;  // its card
    QLineEdit* vocabularyInput_ = nullptr;
    QLineEdit* vocabularyReplacement_ = nullptr;
    QPushButton* addVocabulary_ = nullptr;
    std::optional<std::vector<core::CustomModeData>> savingOver_;
};

// The mode every dictation is shaped by ("selectedMode"): the built-in modes' cards, the
// enabled custom modes' cards three to a row, each with Edit and Delete in its context menu,
// "Create Custom Mode" up to the limit, and what leaves the computer while a mode is on.
class ModesPage final : public SettingsPage {
public:
    ModesPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
              QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;
    void openEditor(std::optional<core::CustomModeData> mode);
    CustomModeEditor* editor() const { return editor_; }
    // The question a card's Delete asks before the mode goes, while it is open.
    QMessageBox* deleteConfirmation() const;
    // A custom mode card's context menu, while it is open.
    QMenu* cardMenu() const;
    static constexpr int gridColumns = 3;

private:
    void select(const std::string& selection);
    void confirmRemove(const core::CustomModeData& mode);
    void remove(const core::CustomModeData& mode);
    void fillCustomCards(const std::vector<core::CustomModeData>& modes);
    struct CustomCard;
    CustomCard makeCustomCard(const core::CustomModeData& mode);
    const core::CustomModeData& shownMode(std::size_t index) const { return modes_[shown_[index]]; }
    // The mode as last shown, for its Edit and Delete.
    const core::CustomModeData* shownMode(const SelectableCard* card) const;
    void openCardMenu(CustomModeCard* card, QPoint at);
    void showSyncBadges();
    bool hasBadge(std::size_t index) const;
    // Each row's top in the strip, from its cards' badges (a card without one is shorter).
    void measureRows();
    int cardHeight(bool badge);
    // The shown modes whose cards are in the page's view, as [first, last).
    std::pair<std::size_t, std::size_t> cardsInView() const;
    // Makes the cards in view and those the keyboard needs, drops the rest, and places them.
    // With `place`, the keyboard goes to the card now at that index (its own mode was gone).
    void arrangeCards(std::optional<std::size_t> place = std::nullopt);
    void showCard(const CustomCard& card);
    void markSelected(const CustomCard& card, bool selected);
    QRect cardFrame(std::size_t index, int height) const;
    // The cards' strip over the grid's room, with the room the cards grow into around it.
    void placeStrip();
    // Moves the keyboard to the card at `index`, made if it was not; false when there is none.
    bool focusCard(std::size_t index, Qt::FocusReason reason);
    // Tab and Backtab between two cards; false elsewhere.
    bool stepFocus(bool next);
    // The arrows: by one card across, by a row up and down.
    void moveFocus(const GridCard* from, int key);

    SettingsErrorRouter& router_;
    struct BuiltInCard {
        std::string rawValue;
        SelectableCard* card;
        NucleoIconView* icon;
        QLabel* title;
    };
    std::vector<BuiltInCard> builtInCards_;
    QLabel* description_ = nullptr;
    QWidget* privacy_ = nullptr;
    QLabel* counter_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    CustomCardStrip* strip_ = nullptr;
    GridFootprint* footprint_ = nullptr;
    QWidget* empty_ = nullptr;
    QPushButton* create_ = nullptr;
    QLabel* limit_ = nullptr;
    QLabel* error_ = nullptr;
    CustomModeEditor* editor_ = nullptr;
    QPointer<QMessageBox> deleteConfirmation_;
    QPointer<QMenu> cardMenu_;
    QPointer<CustomModeCard> menuCard_;        // the card whose menu is open: kept while it is
    std::vector<core::CustomModeData> modes_;  // the feature's list as last shown
    std::vector<std::size_t> shown_;           // the enabled ones, by their place in modes_
    struct CustomCard {
        std::size_t index;  // in shown_
        rt::Uuid id;
        CustomModeCard* card;
        NucleoIconView* icon;
        ElidedLabel* name;
        ModeSyncBadgeView* badge;
    };
    std::vector<CustomCard> customCards_;  // the cards made, in the shown order
    // Never shown: measures a card's height with and without its badge.
    std::optional<CustomCard> prototype_;
    int cardHeights_[2] = {0, 0};
    std::vector<int> tops_;              // each row's top, then the strip's height and a gap
    std::optional<std::size_t> pinned_;  // a card the keyboard is about to enter
    bool arranging_ = false;
    // The stored records' statuses; a mode not read yet shows no badge.
    SettingsEnvironment::CustomModeSyncStatuses syncStatuses_;
    rt::Subscription syncStatusObservation_;  // ends first: it calls into the page
};

}  // namespace velto
