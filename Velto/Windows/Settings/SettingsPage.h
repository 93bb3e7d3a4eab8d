#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Velto/Windows/Settings/SettingsStore.h"
#include "runtime/Clock.h"
#include "runtime/Subscription.h"
#include "runtime/Uuid.h"
#include "VeltoCore/DesignSystem/DesignColor.h"

class QComboBox;
class QPalette;
class QLayout;
class QLabel;
class QVBoxLayout;

namespace velto {

class AccentToggle;
class ShortcutStore;

// A stored vocabulary change the server has not accepted yet: the entry it changes, how often
// sending it failed, and whether its entry is marked failed (a send refused while signed out
// counts no attempt, yet it failed).
struct PendingVocabularyChange {
    rt::Uuid entryId;
    std::int64_t failedAttempts = 0;
    bool entryFailed = false;
};

// What the pages reach beyond the store; the application fills it, tests replace parts.
struct SettingsEnvironment {
    // The recorders' global shortcuts.
    std::shared_ptr<ShortcutStore> shortcuts;
    // Animations of the design system's controls.
    std::shared_ptr<rt::Clock> clock;
    // A save dialog proposing a file name; the chosen path, absent when cancelled.
    std::function<std::optional<std::string>(const std::string& proposedName,
                                             const std::string& filter)>
        chooseSaveFile;
    // A modal message with one OK button.
    std::function<void(const std::string& message, const std::string& informative)> alert;
    // The clipboard's text.
    std::function<void(const std::string& text)> copyText;
    // Opens the history window and brings it to the front.
    std::function<void()> openHistory;
    // The vocabulary changes stored but not yet accepted by the server; read at each render.
    std::function<std::int64_t()> pendingVocabularyOperations;
    // The same changes by entry, with their failed attempts; read at each render.
    std::function<std::vector<PendingVocabularyChange>()> pendingVocabularyChanges;
    // Each stored custom mode's sync status text by id: given at once, then on the main thread
    // whenever the stored modes may have changed, until the subscription ends.
    using CustomModeSyncStatuses = std::unordered_map<rt::Uuid, std::string>;
    std::function<rt::Subscription(std::function<void(const CustomModeSyncStatuses&)>)>
        observeCustomModeSyncStatuses;
};

// The settings window's palette from the tokens in the current appearance: background, texts,
// fields and buttons, so the plain controls follow the appearance like the painted ones.
QPalette settingsPalette();

// A text from outside (a mode's name, a catalogue's label) as a button's label: its '&' shown as
// written, where the button would take it for the mark of a keyboard shortcut.
QString literalButtonText(const std::string& text);

// A settings page: a scrolling column that renders the settings state it is given and sends
// its controls' actions through the window's error router.
class SettingsPage : public QWidget {
public:
    SettingsPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                 QWidget* parent = nullptr);

    // Brings every control up to the state. Controls send on the user's clicks and choices
    // only (clicked, activated), never while being set.
    virtual void render(const SettingsFeature::State& state) = 0;
    // Each time the page comes on screen.
    virtual void appeared() {}

    // Empties a layout of rows; a row may be the sender of the click being handled, so its
    // widget goes once control returns to the event loop.
    static void clearRows(QLayout* layout);

protected:
    void send(SettingsFeature::Action action) { router_.send(std::move(action)); }
    void bind(SettingsFeature::Setting setting, SettingsFeature::SettingValue value) {
        send(SettingsFeature::binding{setting, std::move(value)});
    }
    const SettingsFeature::State& state() const { return router_.store().state(); }
    std::optional<std::string> errorFor(SettingsErrorOrigin page) const {
        return router_.errorFor(page);
    }
    const SettingsEnvironment& environment() const { return environment_; }

    QVBoxLayout& column() { return *column_; }
    // A section's title in the headline font, and the column its rows go in.
    QVBoxLayout& section(const QString& title);
    // The page's title and its line below.
    void header(const QString& title, const QString& subtitle);
    // A toggle that binds a persisted setting; render() sets it with setToggle.
    AccentToggle* toggle(QVBoxLayout& into, const QString& label, SettingsFeature::Setting setting);
    // A picker row: label and a combo box whose items carry their values as data.
    QComboBox* picker(QVBoxLayout& into, const QString& label);

    static QLabel* caption(const QString& text, QWidget* parent = nullptr);
    static QLabel* errorLabel(QWidget* parent = nullptr);
    static void setToggle(AccentToggle* toggle, bool on);
    // Selects the item whose data equals `value`; none when no item carries it.
    static void selectData(QComboBox* box, const QVariant& value);
    static void showError(QLabel* label, const std::optional<std::string>& error);

private:
    SettingsErrorRouter& router_;
    const SettingsEnvironment& environment_;
    QVBoxLayout* column_ = nullptr;
};

}  // namespace velto
